# helper-peers-sex.R: chromosomes X, Y, XY and MT against PLINK 1.9, on
# testdata's 400 subjects with their sexes (214 males, 186 females): its
# autosomes 1 to 19, its own X chromosome (155 SNPs, the males' calls
# hemizygous) and its chromosomes 20, 21 and 22 relabelled Y, XY and MT.
# Relabelled SNPs carry calls that their ploidy rules out: heterozygous
# calls of males on Y and of everyone on MT, and females' calls on Y.  A
# fileset from a genotyping centre has few of them, so all but 5% of them
# (seeded) are set missing, the treatment PLINK gives them; the 5% left in
# are the errors both tools have to set missing.  The comparisons are
# records of peer_compare (helper-peers-compare.R).  Nothing here calls
# testthat.

peer_sex_dataset <- "testdata X, Y, XY, MT"
peer_sex_relabel <- c("20" = "Y", "21" = "XY", "22" = "MT")
peer_sex_chromosomes <- c("X", "Y", "XY", "MT")
peer_sex_left_in <- 0.05

peer_sex_data <- function() {
  peer_cached("data-sex", {
    base <- peer_data("testdata")
    e <- new.env()
    utils::data(list = "testdata", package = "snpStats", envir = e)
    ids <- rownames(base$geno)
    x <- e$Xchromosome[ids, ]
    raw <- as.integer(x@.Data)
    xg <- matrix(ifelse(raw == 0L, NA_integer_, raw - 1L), nrow(x),
                 dimnames = dimnames(x))
    chr <- as.character(base$chromosome)
    relabel <- chr %in% names(peer_sex_relabel)
    chr[relabel] <- peer_sex_relabel[chr[relabel]]
    chr <- c(chr, rep("X", ncol(xg)))
    geno <- cbind(base$geno, xg)
    # PLINK wants each chromosome's SNPs together: 1 to 19, X, Y, XY, MT.
    by_chr <- order(match(chr, c(1:19, peer_sex_chromosomes)))
    chr <- chr[by_chr]
    geno <- geno[, by_chr]
    # The .fam's codes: 1 male, 2 female.
    sex <- match(as.character(e$subject.data$sex[match(ids, rownames(e$subject.data))]),
                 c("Male", "Female"))
    male <- matrix(sex == 1L, nrow(geno), ncol(geno))
    on <- function(k) matrix(chr == k, nrow(geno), ncol(geno), byrow = TRUE)
    impossible <- !is.na(geno) &
      ((on("Y") & (!male | geno == 1L)) | (on("MT") & geno == 1L))
    left_in <- peer_with_seed(20240612L, stats::runif(length(geno))) < peer_sex_left_in
    geno[impossible & !left_in] <- NA_integer_
    list(name = peer_sex_dataset, geno = geno, chr = chr, sex = sex,
         status = base$status, trait = base$trait, position = seq_len(ncol(geno)),
         left_in = sum(impossible & left_in))
  })
}

# The calls as the tests count them: per individual and SNP the copies of
# allele B and the number of alleles (ploidy), NA and 0 where the call does
# not count: missing, a heterozygous haploid call, a female's call on Y.
peer_sex_calls <- function(d) {
  n <- nrow(d$geno)
  on <- function(k) matrix(d$chr == k, n, ncol(d$geno), byrow = TRUE)
  male <- matrix(d$sex == 1L, n, ncol(d$geno))
  haploid <- (on("X") & male) | on("Y") | on("MT")
  absent <- on("Y") & !male
  g <- d$geno
  g[absent | (haploid & !is.na(g) & g == 1L)] <- NA_integer_
  ploidy <- ifelse(haploid, 1L, 2L)
  list(copies = ifelse(haploid, g %/% 2L, g),
       alleles = ifelse(is.na(g), 0L, ploidy), calls = g,
       het_haploid = sum(haploid & !absent & !is.na(d$geno) & d$geno == 1L),
       absent = sum(absent & !is.na(d$geno)))
}

peer_sex_fileset <- function() {
  peer_cached("bfile-sex", {
    d <- peer_sex_data()
    prefix <- file.path(peer_dir(), "sexchr")
    ids <- rownames(d$geno)
    raw <- d$geno + 1L
    raw[is.na(raw)] <- 0L
    storage.mode(raw) <- "raw"
    snps <- methods::new("SnpMatrix", raw)
    dimnames(snps) <- dimnames(d$geno)
    n_snp <- ncol(snps)
    utils::capture.output(snpStats::write.plink(
      prefix, snps = snps, pedigree = ids, id = ids,
      father = rep(0L, length(ids)), mother = rep(0L, length(ids)),
      sex = d$sex, phenotype = d$status + 1L, chromosome = d$chr,
      genetic.distance = rep(0, n_snp), position = d$position,
      allele.1 = rep("A", n_snp), allele.2 = rep("B", n_snp)))
    utils::write.table(data.frame(ids, ids, sprintf("%.17g", d$trait)),
                       paste0(prefix, ".qt"), quote = FALSE,
                       row.names = FALSE, col.names = FALSE)
    prefix
  })
}

# PLINK on the sexed fileset, once per option set (as peer_run_plink).
peer_sex_plink <- function(key, args, ext) {
  out <- peer_cached(paste("plink-sex", key), {
    prefix <- peer_sex_fileset()
    out <- file.path(peer_dir(), paste0("sexchr-", key))
    status <- system2(peer_plink(), c("--bfile", prefix, args, "--threads", "1",
                                      "--out", out),
                      stdout = FALSE, stderr = FALSE)
    if (!identical(status, 0L)) {
      log <- paste0(out, ".log")
      stop("plink1.9 ", paste(args, collapse = " "), " failed: ",
           if (file.exists(log)) paste(readLines(log), collapse = "\n"))
    }
    out
  })
  if (is.null(ext)) out else peer_read_report(paste0(out, ".", ext))
}

peer_sex_assoc <- c("--assoc", "--keep-allele-order", "--ci", "0.95")

# The value of `expr` with the messages it gave as attribute "messages".
peer_with_messages <- function(expr) {
  msgs <- character()
  res <- withCallingHandlers(expr, message = function(m) {
    msgs <<- c(msgs, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  structure(res, messages = msgs)
}

# vorlap_filter() on the sexed fileset's X, Y, XY and MT, the filter opened
# wide, with its messages.
peer_sex_vorlap <- function(trait) {
  peer_cached(paste("vorlap-sex", trait), {
    prefix <- peer_sex_fileset()
    peer_with_messages(vorlap::vorlap_filter(
      prefix, phenotype = if (trait == "quantitative") paste0(prefix, ".qt"),
      chromosomes = peer_sex_chromosomes, maf = 0, hwe = 0,
      max_missing = nrow(peer_sex_data()$geno), progress = FALSE))
  })
}

# The number a vorlap message gives, as in "Set 1,234 heterozygous ...".
peer_message_count <- function(msgs, pattern) {
  hit <- grep(pattern, msgs, value = TRUE)
  if (length(hit) != 1L) return(NA_integer_)
  as.integer(gsub(",", "", sub(paste0(".*?([0-9,]+) ", pattern, ".*"), "\\1", hit,
                                perl = TRUE)))
}

# The allele tables of the SNPs of X, Y, XY and MT as the tests count them
# (A and B alleles of controls and of cases, a haploid call one allele):
# their smallest expected count, whether no count is zero, and the number
# of call classes; with the chromosome of each SNP and whether a
# heterozygous call is left on it.
peer_sex_tables <- function() {
  peer_cached("sex-tables", {
    d <- peer_sex_data()
    calls <- peer_sex_calls(d)
    j <- which(d$chr %in% peer_sex_chromosomes)
    count <- function(x, rows) colSums(x[rows, j, drop = FALSE], na.rm = TRUE)
    case <- d$status == 1L
    b_ctl <- count(calls$copies, !case)
    n_ctl <- count(calls$alleles, !case)
    b_cas <- count(calls$copies, case)
    n_cas <- count(calls$alleles, case)
    data.frame(
      snp = colnames(d$geno)[j], chr = d$chr[j],
      min_expected = peer_min_expected(list(n_ctl - b_ctl, b_ctl),
                                       list(n_cas - b_cas, b_cas)),
      full = b_ctl > 0 & b_cas > 0 & n_ctl > b_ctl & n_cas > b_cas,
      classes = apply(calls$calls[, j, drop = FALSE], 2L,
                      function(x) length(unique(x[!is.na(x)]))),
      het = colSums(!is.na(d$geno[, j, drop = FALSE]) & d$geno[, j, drop = FALSE] == 1L) > 0,
      stringsAsFactors = FALSE)
  })
}

# Comparisons on the SNPs of X, Y, XY and MT, each with attribute `chr`
# (the chromosome of each SNP compared) and `classes` (the call classes of
# the SNPs vorlap gives no value for, as the tests count the calls).
peer_sex <- function() peer_cached("sex", peer_sex_())

peer_sex_ <- function() {
  cc <- peer_sex_vorlap("case-control")
  qt <- peer_sex_vorlap("quantitative")
  kao <- "--keep-allele-order"
  assoc <- peer_sex_plink("assoc", peer_sex_assoc, "assoc")
  q <- peer_sex_plink("qassoc", c("--assoc", kao, "--pheno",
                                  paste0(peer_sex_fileset(), ".qt")), "qassoc")
  frq <- peer_sex_plink("freq", "--freq", "frq")
  snp <- cc$snp
  tb <- peer_sex_tables()
  tb <- tb[match(snp, tb$snp), ]
  assoc <- assoc[match(snp, assoc$SNP), ]
  q <- q[match(snp, q$SNP), ]
  frq <- frq[match(snp, frq$SNP), ]
  stopifnot(!anyNA(tb$snp), nrow(tb) == nrow(peer_sex_tables()),
            identical(qt$snp, snp), !anyNA(assoc$SNP), !anyNA(q$SNP), !anyNA(frq$SNP))
  chr <- tb$chr
  plain <- tb$min_expected >= 5
  same <- function(a1, x) {
    x[a1 != cc$a1] <- NA_real_
    x
  }
  hap <- "males hemizygous on X, Y in males alone, MT haploid, heterozygous haploid calls missing"
  out <- list()
  pl <- peer_num(assoc$CHISQ)
  out$allelic <- peer_compare(
    "allelic chi-square (X, Y, XY, MT)", "PLINK --assoc CHISQ",
    paste0("equal where no expected allele count is below 5; ", hap),
    snp, peer_chisq_from_p(cc$p_allelic, 1), pl, peer_plink_tol(pl), keep = plain)
  pl <- peer_num(assoc$P)
  out$allelic_p <- peer_compare(
    "allelic p-value (X, Y, XY, MT)", "PLINK --assoc P", "equal on the same SNPs",
    snp, cc$p_allelic, pl, peer_plink_tol(pl) + 2 * .Machine$double.eps, keep = plain)
  for (k in list(c("or", "OR", "odds ratio of A1 (X, Y, XY, MT)"),
                 c("or_l95", "L95", "odds ratio, lower 95% bound (X, Y, XY, MT)"),
                 c("or_u95", "U95", "odds ratio, upper 95% bound (X, Y, XY, MT)"))) {
    pl <- same(assoc$A1, peer_num(assoc[[k[2]]]))
    out[[k[1]]] <- peer_compare(
      k[3], paste0("PLINK --assoc --ci 0.95 ", k[2]),
      "equal where no allele count is zero; a haploid call one allele",
      snp, cc[[k[1]]], pl, peer_plink_tol(pl), keep = tb$full)
  }
  for (k in list(c("freq_cases", "F_A", "A1 frequency in cases (X, Y, XY, MT)"),
                 c("freq_controls", "F_U", "A1 frequency in controls (X, Y, XY, MT)"))) {
    pl <- same(assoc$A1, peer_num(assoc[[k[2]]]))
    out[[k[1]]] <- peer_compare(
      k[3], paste0("PLINK --assoc ", k[2]),
      "equal, on every SNP with a call in the group; a male's X call one allele, a female's two",
      snp, cc[[k[1]]], pl, peer_plink_tol(pl))
  }
  pl <- peer_num(frq$MAF)
  out$maf <- peer_compare(
    "minor allele frequency (X, Y, XY, MT)", "PLINK --freq MAF",
    paste("equal: each call counted once per allele its carrier has; on MT only SNPs",
          "without heterozygous calls: PLINK's --freq counts MT calls as diploid, a",
          "heterozygous one as one allele of each (its --assoc, as vorlap, sets them missing)"),
    snp, cc$maf, pl, peer_plink_tol(pl), keep = chr != "MT" | !tb$het)
  for (k in list(c("beta", "BETA", "slope per copy of A1 (X, Y, XY, MT)"),
                 c("se", "SE", "standard error of the slope (X, Y, XY, MT)"),
                 c("t", "T", "signed t of the slope (X, Y, XY, MT)"))) {
    pl <- same(q$A1, peer_num(q[[k[2]]]))
    out[[paste0("qt_", k[1])]] <- peer_compare(
      k[3], paste0("PLINK --assoc qt ", k[2]),
      "equal: a haploid call coded as its homozygote (0 or 2 copies), as PLINK codes it",
      snp, qt[[k[1]]], pl, peer_plink_tol(pl))
  }
  pl <- peer_num(q$P)
  out$qt_p <- peer_compare(
    "regression p-value (X, Y, XY, MT)", "PLINK --assoc qt P", "equal",
    snp, qt$p_regression, pl, peer_plink_tol(pl) + 2 * .Machine$double.eps)
  pl <- same(q$A1, peer_num(q$NMISS))
  out$qt_n <- peer_compare(
    "individuals counted (X, Y, XY, MT)", "PLINK --assoc qt NMISS",
    "equal: Y counts males alone, a heterozygous haploid call is missing",
    snp, qt$n, pl, 0, relative = FALSE)
  lapply(out, function(cmp) {
    at <- match(cmp$snp, snp)
    structure(cmp, dataset = peer_sex_dataset, chr = chr[at],
              classes = tb$classes[match(attr(cmp, "unmatched"), snp)])
  })
}

# The default scan of the sexed fileset: the SNPs it scans against PLINK's
# --autosome, and the SNPs it leaves out by chromosome against the
# chromosomes PLINK reads from the .bim (23 to 26 in its reports).
peer_sex_default <- function() {
  peer_cached("sex-default", {
    prefix <- peer_sex_fileset()
    res <- peer_with_messages(vorlap::vorlap_scan(prefix, tests = "allelic", n_perm = 1,
                                                  seed = 1, progress = FALSE))
    auto <- readLines(paste0(peer_sex_plink("autosome", c("--autosome", "--write-snplist"),
                                            NULL), ".snplist"))
    frq <- peer_sex_plink("freq", "--freq", "frq")
    codes <- c(X = "23", Y = "24", XY = "25", MT = "26")
    plink_n <- vapply(codes, function(k) sum(frq$CHR == k), integer(1))
    list(scanned = res$snps$snp, plink_autosomes = auto,
         left_out = res$left_out, plink_left_out = plink_n,
         message = grep("^Left out", attr(res, "messages"), value = TRUE))
  })
}

# Heterozygous haploid calls: the count vorlap says it set missing (X, Y
# and MT) and the calls of females it ignored on Y, against the direct
# counts and against PLINK's .hh file, which lists those of X and Y.
peer_sex_het <- function() {
  peer_cached("sex-het", {
    d <- peer_sex_data()
    calls <- peer_sex_calls(d)
    msgs <- attr(peer_sex_vorlap("case-control"), "messages")
    hh <- paste0(peer_sex_plink("assoc", peer_sex_assoc, NULL), ".hh")
    hh <- if (file.exists(hh)) utils::read.table(hh, colClasses = "character") else
      data.frame(V1 = character(), V2 = character(), V3 = character())
    male <- d$sex == 1L
    het <- function(k, rows) {
      g <- d$geno[rows, d$chr == k, drop = FALSE]
      sum(!is.na(g) & g == 1L)
    }
    list(vorlap = peer_message_count(msgs, "heterozygous haploid call"),
         direct = calls$het_haploid,
         direct_xy = het("X", male) + het("Y", male),
         direct_mt = het("MT", TRUE),
         plink_hh = nrow(hh),
         vorlap_ignored = peer_message_count(msgs, "calls? of individuals not male"),
         direct_ignored = calls$absent)
  })
}

# EMP1 and EMP2 of PLINK's --assoc mperm beside vorlap's emp_mid and padj
# on the 5 SNPs of each of X, Y, XY and MT with the largest allelic
# chi-square among those whose smallest expected allele count is at least
# 10 (so that no replicate table comes near vorlap's continuity
# correction), and EMP1 of --assoc qt mperm on the 5 of each with the
# smallest regression p-value.  PLINK permutes the status (the trait) over
# all 400 subjects and tests Y in the males; vorlap permutes over all and
# takes the males' rows of each replicate: the same null distribution.
peer_sex_emp1 <- function() {
  peer_cached("sex-emp1", {
    tb <- peer_sex_tables()
    cc <- peer_sex_vorlap("case-control")
    qt <- peer_sex_vorlap("quantitative")
    n_ind <- nrow(peer_sex_data()$geno)
    pick <- function(p, ok) {
      unlist(lapply(peer_sex_chromosomes, function(k) {
        at <- which(ok & cc$chr == k & !is.na(p))
        cc$snp[at[order(p[at])][seq_len(min(5L, length(at)))]]
      }))
    }
    ok <- tb$min_expected[match(cc$snp, tb$snp)] >= 10
    sets <- list(allelic = pick(cc$p_allelic, ok),
                 regression = pick(qt$p_regression, TRUE))
    prefix <- peer_sex_fileset()
    out <- lapply(names(sets), function(t) {
      list_file <- file.path(peer_dir(), paste0("sexchr-", t, "-strongest.txt"))
      writeLines(sets[[t]], list_file)
      sub <- peer_sex_plink(paste0(t, "-strongest"), c("--extract", list_file, "--make-bed"),
                            NULL)
      qfile <- paste0(prefix, ".qt")
      r <- peer_sex_plink(paste0(t, "-perm"),
                          c("--extract", list_file,
                            if (t == "regression") c("--pheno", qfile), "--assoc",
                            paste0("mperm=", peer_n_perm), "perm-count", "--seed", "1"),
                          if (t == "regression") "qassoc.mperm" else "assoc.mperm")
      scan <- suppressMessages(vorlap::vorlap_scan(
        sub, if (t == "regression") qfile, tests = t,
        exact = if (t == "allelic") t else character(), n_perm = peer_n_perm, seed = 1L,
        max_missing = n_ind, hwe = 0, maf = 0, chromosomes = peer_sex_chromosomes,
        progress = FALSE))
      snp <- scan$snps$snp
      data.frame(test = t, snp = snp, chr = scan$snps$chr,
                 plink = peer_num(r$EMP1)[match(snp, r$SNP)],
                 mid = round(scan$emp_mid[, t] * (peer_n_perm + 1) - 1, 1),
                 plink_adj = peer_num(r$EMP2)[match(snp, r$SNP)],
                 adj = round(scan$padj[, t] * (peer_n_perm + 1) - 1),
                 stringsAsFactors = FALSE)
    })
    do.call(rbind, out)
  })
}
