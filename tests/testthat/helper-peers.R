# helper-peers.R: vorlap against PLINK 1.9 and snpStats on the genotypes that
# snpStats ships.  Data preparation, the peer runs (cached for the session),
# the parsing of PLINK's reports, direct formulas for the statistics and
# vorlap's own observed values; the comparisons built on them are in
# helper-peers-compare.R.  Nothing here calls testthat.

peer_plink <- function() unname(Sys.which("plink1.9"))

# NULL when both peers are usable, otherwise why not.
peers_missing <- function() {
  if (!nzchar(peer_plink())) {
    return("plink1.9 is not installed (make deps installs it)")
  }
  if (!requireNamespace("snpStats", quietly = TRUE)) {
    return("snpStats is not installed (make deps installs r-bioc-snpstats)")
  }
  NULL
}

# Everything a session computes once: data sets, filesets, peer reports.
peer_cache <- new.env(parent = emptyenv())

peer_cached <- function(key, expr) {
  if (!exists(key, envir = peer_cache, inherits = FALSE)) {
    assign(key, expr, envir = peer_cache)
  }
  get(key, envir = peer_cache, inherits = FALSE)
}

peer_dir <- function() {
  peer_cached("dir", {
    d <- file.path(tempdir(), "vorlap-peers")
    dir.create(d, showWarnings = FALSE, recursive = TRUE)
    d
  })
}

# Evaluates expr with the random number generator seeded, leaving the
# caller's stream as it was.
peer_with_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", envir = globalenv())) {
    get(".Random.seed", envir = globalenv())
  }
  on.exit(if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, envir = globalenv())
  })
  set.seed(seed)
  expr
}

peer_datasets <- c("for.exercise", "testdata")

# One data set as vorlap and the peers see it: the SnpMatrix, genotype codes
# (individuals x SNPs, counting copies of snpStats' allele B, NA missing),
# case-control status (0/1) and a simulated quantitative trait.
peer_data <- function(name) {
  peer_cached(paste0("data-", name), {
    # The namespace brings the SnpMatrix methods (subsetting keeps the class).
    loadNamespace("snpStats")
    e <- new.env()
    utils::data(list = name, package = "snpStats", envir = e)
    if (name == "for.exercise") {
      snps <- e$snps.10
      status <- as.integer(e$subject.support$cc)
      chromosome <- rep(10L, ncol(snps))
      position <- e$snp.support$position
    } else {
      # PLINK wants each chromosome's SNPs together.
      by_chr <- order(e$Asnps$chromosome)
      snps <- e$Autosomes[, by_chr]
      status <- as.integer(e$subject.data$cc == "case")
      chromosome <- e$Asnps$chromosome[by_chr]
      position <- seq_len(ncol(snps))
    }
    # SnpMatrix cells: 0 missing, 1, 2, 3 = zero, one, two copies of allele B.
    raw <- as.integer(snps@.Data)
    geno <- matrix(ifelse(raw == 0L, NA_integer_, raw - 1L), nrow(snps),
                   dimnames = dimnames(snps))
    list(name = name, snps = snps, geno = geno, status = status,
         chromosome = chromosome, position = position,
         trait = peer_trait(geno))
  })
}

# A quantitative trait from the genotypes: three additive loci of common
# alleles, effect 0.25 each in units of the residual SD, fixed seed.  A
# missing genotype contributes nothing.
peer_trait <- function(geno) {
  peer_with_seed(20240611L, {
    p <- colMeans(geno, na.rm = TRUE) / 2
    common <- which(p > 0.2 & p < 0.8 & colSums(is.na(geno)) < 10L)
    loci <- sort(sample(common, 3L))
    g <- geno[, loci]
    g[is.na(g)] <- 0L
    structure(as.vector(g %*% rep(0.25, 3L)) + stats::rnorm(nrow(geno)),
              loci = loci)
  })
}

# Genotype codes for vorlap's native scans: SNP-major int32, -1 missing.
peer_codes <- function(d) {
  g <- d$geno
  g[is.na(g)] <- -1L
  as.vector(g)
}

# ---- PLINK --------------------------------------------------------------

peer_fileset <- function(name) {
  peer_cached(paste0("bfile-", name), {
    d <- peer_data(name)
    prefix <- file.path(peer_dir(), name)
    ids <- rownames(d$snps)
    utils::capture.output(snpStats::write.plink(
      prefix, snps = d$snps, pedigree = ids, id = ids,
      father = rep(0L, length(ids)), mother = rep(0L, length(ids)),
      sex = rep(1L, length(ids)), phenotype = d$status + 1L,
      chromosome = d$chromosome, genetic.distance = rep(0, ncol(d$snps)),
      position = d$position, allele.1 = rep("A", ncol(d$snps)),
      allele.2 = rep("B", ncol(d$snps))))
    utils::write.table(data.frame(ids, ids, sprintf("%.17g", d$trait)),
                       paste0(prefix, ".qt"), quote = FALSE,
                       row.names = FALSE, col.names = FALSE)
    prefix
  })
}

# Runs PLINK once per data set and option set; returns the --out prefix.
peer_run_plink <- function(name, key, args) {
  peer_cached(paste("plink", name, key), {
    prefix <- peer_fileset(name)
    out <- file.path(peer_dir(), paste(name, key, sep = "-"))
    status <- system2(peer_plink(),
                      c("--bfile", prefix, args, "--allow-no-sex",
                        "--threads", "1", "--out", out),
                      stdout = FALSE, stderr = FALSE)
    if (!identical(status, 0L)) {
      log <- paste0(out, ".log")
      stop("plink1.9 ", paste(args, collapse = " "), " failed: ",
           if (file.exists(log)) paste(readLines(log), collapse = "\n"))
    }
    out
  })
}

# A PLINK report as printed: every column a character vector.
peer_read_report <- function(path) {
  utils::read.table(path, header = TRUE, colClasses = "character",
                    check.names = FALSE, comment.char = "", na.strings = "NA")
}

peer_num <- function(x) suppressWarnings(as.numeric(x))

# PLINK prints four significant digits: half a unit of the fourth one.
peer_half_unit <- function(x) {
  ifelse(x == 0, 0, 0.5 * 10^(floor(log10(abs(x))) - 3))
}

# ---- Direct formulas ------------------------------------------------------
# Written from the definitions, vectorised over SNPs, independent of the
# native code.

# Genotype counts per SNP in a subset of individuals, columns n0, n1, n2 of
# the codes 0, 1, 2 (copies of allele B).
peer_counts <- function(geno, keep = rep(TRUE, nrow(geno))) {
  g <- geno[keep, , drop = FALSE]
  cbind(n0 = colSums(g == 0L, na.rm = TRUE), n1 = colSums(g == 1L, na.rm = TRUE),
        n2 = colSums(g == 2L, na.rm = TRUE))
}

# Smallest expected count of the 2 x k tables given as a list of row-0 cell
# vectors and a list of row-1 cell vectors.
peer_min_expected <- function(row0, row1) {
  r0 <- Reduce(`+`, row0)
  r1 <- Reduce(`+`, row1)
  n <- r0 + r1
  cj <- mapply(`+`, row0, row1, SIMPLIFY = FALSE)
  do.call(pmin, lapply(cj, function(c) pmin(r0, r1) * c / n))
}

# Case-control tables of one data set: controls and cases, oriented so that
# class 2 is the homozygote of the allele rarer in the pooled sample.
peer_tables <- function(d) {
  peer_cached(paste0("tables-", d$name), {
    ctl <- peer_counts(d$geno, d$status == 0L)
    cas <- peer_counts(d$geno, d$status == 1L)
    swap <- ctl[, "n2"] + cas[, "n2"] > ctl[, "n0"] + cas[, "n0"]
    flip <- function(m) {
      m[swap, c("n0", "n2")] <- m[swap, c("n2", "n0")]
      m
    }
    list(ctl = flip(ctl), cas = flip(cas),
         tie = ctl[, "n2"] + cas[, "n2"] == ctl[, "n0"] + cas[, "n0"])
  })
}

# The allelic 2 x 2 table: (A, B alleles of controls; of cases).
peer_allele_rows <- function(ctl, cas) {
  list(list(2 * ctl[, 1] + ctl[, 2], 2 * ctl[, 3] + ctl[, 2]),
       list(2 * cas[, 1] + cas[, 2], 2 * cas[, 3] + cas[, 2]))
}

# Hardy-Weinberg chi-square goodness of fit of three genotype counts against
# the proportions p^2, 2pq, q^2 of the sample's allele frequency (1 df).
peer_hwe_gof <- function(n) {
  tot <- rowSums(n)
  p <- (2 * n[, 1] + n[, 2]) / (2 * tot)
  e <- cbind(tot * p^2, 2 * tot * p * (1 - p), tot * (1 - p)^2)
  rowSums((n - e)^2 / e)
}

# ---- vorlap ---------------------------------------------------------------

peer_vorlap_fun <- function(name) getFromNamespace(name, "vorlap")

peer_native_names <- c("F", "Reg", "Armitage_Add", "Armitage_Dom", "Armitage_Rec",
                       "Chi1_Add", "Chi1_Dom", "Chi1_Rec", "Gen", "HWE_cases")

# vorlap's observed results for every SNP of a data set through the
# filter-and-statistics scan, the filter opened wide (any missingness, no
# Hardy-Weinberg bound, any frequency): p-values of all tests of the trait
# (SNPs x tests, NA where not tested), status, hwe_stat and maf.
vorlap_observed <- function(name, trait) {
  peer_cached(paste("vorlap", name, trait), {
    d <- peer_data(name)
    cc <- trait == "case-control"
    codes <- if (cc) 3:10 else 1:2
    n_ind <- nrow(d$geno)
    n_snp <- ncol(d$geno)
    fun <- peer_vorlap_fun(if (cc) ".discr_filter_and_stats" else ".cont_filter_and_stats")
    res <- fun(geno = peer_codes(d), n_ind = n_ind, n_snp = n_snp,
               pheno = if (cc) d$status else d$trait, max_missing = n_ind,
               hwe_max = Inf, maf_min = -1, test_codes = codes,
               n_tests = length(codes),
               pvalues = rep(NA_real_, n_snp * length(codes)),
               snp_status = integer(n_snp), hwe_stat = double(n_snp),
               maf = double(n_snp))
    list(p = matrix(res$pvalues, n_snp, length(codes), byrow = TRUE,
                    dimnames = list(colnames(d$geno), peer_native_names[codes])),
         status = res$snp_status, hwe_stat = res$hwe_stat, maf = res$maf)
  })
}

# vorlap reports p-values, formed as 1 - lower tail.  For a lower tail of at
# least 1/2 that subtraction is exact, so 1 - p gives the lower tail back
# and its quantile the statistic; the uncertainty is that of the lower tail
# (a few units in its last place) divided by the density.  A p-value of 0
# only says that the upper tail is below the rounding step near 1: the
# statistic is then known to exceed `floor`, the quantile of an upper tail
# of 1e-15.
peer_lower_tail_ulps <- 8 * .Machine$double.eps / 2

peer_recovered <- function(x, density, p, floor) {
  zero <- !is.na(p) & p == 0
  x[zero] <- NA
  list(x = x, tol = peer_lower_tail_ulps / density,
       floor = ifelse(zero, floor, NA_real_))
}

peer_chisq_from_p <- function(p, df) {
  x <- stats::qchisq(1 - p, df)
  peer_recovered(x, stats::dchisq(x, df), p,
                 stats::qchisq(1e-15, df, lower.tail = FALSE))
}

# The regression p-value is 2 (1 - pt(|t|, df)), and pt(|t|) >= 1/2.
peer_t_from_p <- function(p, df) {
  x <- stats::qt(1 - p / 2, df)
  peer_recovered(x, stats::dt(x, df), p, stats::qt(5e-16, df, lower.tail = FALSE))
}

# The ANOVA p-value is 1 - pf(F, df1, df2).
peer_f_from_p <- function(p, df1, df2) {
  x <- stats::qf(1 - p, df1, df2)
  peer_recovered(x, stats::df(x, df1, df2), p,
                 stats::qf(1e-15, df1, df2, lower.tail = FALSE))
}
