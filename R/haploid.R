# haploid.R: chromosomes X, Y and MT on request, with haploid calls.
#
# Males carry one X and one Y and everyone one mitochondrial genome, so a
# call there is one allele, not two.  The SNPs of these chromosomes are
# scanned in a pass of their own after the block loop, on the very
# replicate matrix of the autosomes, and joined to the same results: their
# level counts add, their per-replicate minima enter the same min-P family,
# their rows follow the other SNPs' in the result.  Individuals and coding:
#
#   X   the individuals of known sex (code 1 male, 2 female in the .fam;
#       those of unknown sex are left out of the X SNPs, with a message);
#       males haploid, females diploid;
#   Y   the males alone, haploid;
#   MT  everyone, haploid.
#
# A haploid call coded 0 or 2 is 0 or 1 copy of a1; a heterozygous haploid
# call (code 1) is set missing, with a message.  A case-control trait gets
# the allelic test with each individual's copies counted once per allele it
# carries (a male's X one allele, a female's two), through the native
# haploid scan; the other case-control tests have no meaning for a
# hemizygous call and are left out on these SNPs, with a message.  A
# quantitative trait gets both its tests on the calls as coded, a haploid
# call 0/2 like a homozygote (the dosage compensation coding: a male's one
# copy weighs like a female's two), through the ordinary counted scan.

.haploid_codes <- c(X = 23L, Y = 24L, MT = 26L)

# The kept individuals a pass over chromosome `chr` takes (`rows`, into the
# kept individuals) and how many alleles each carries (`ploidy`), from
# their sex (1 male, 2 female, NA unknown).
.haploid_people <- function(chr, sex) {
  rows <- switch(chr, X = which(sex %in% 1:2), Y = which(sex %in% 1L),
                 MT = seq_along(sex))
  ploidy <- if (chr == "X") ifelse(sex[rows] == 1L, 1L, 2L) else rep(1L, length(rows))
  list(rows = rows, ploidy = as.integer(ploidy))
}

# The passes of the chromosomes among X, Y and MT that `codes` names and
# `g` holds: per chromosome its SNPs as a genotype source (`g`) and its
# people (.haploid_people).  `sex` is that of the kept individuals.  Says
# whom each pass leaves out; refuses X and Y without sexes.
.haploid_passes <- function(g, code, codes, sex) {
  passes <- list()
  for (chr in names(.haploid_codes)) {
    take <- which(!is.na(code) & code == .haploid_codes[[chr]])
    if (!.haploid_codes[[chr]] %in% codes || length(take) == 0L) next
    if (chr != "MT" && all(is.na(sex))) {
      .abort("`chromosomes` names ", chr, ", which needs the sex of the individuals ",
             "(column 5 of the .fam: 1 male, 2 female), and `genotypes` has none. ",
             "Give a PLINK fileset with sexes, or set `genotypes$samples$sex`.")
    }
    people <- .haploid_people(chr, sex)
    if (length(people$rows) < 2L) {
      .abort("Chromosome ", chr, " has ", length(people$rows), " individual",
             if (length(people$rows) == 1L) "" else "s", " to scan (", if (chr == "Y")
               "males" else "individuals of known sex", "); at least 2 are needed.")
    }
    n_unknown <- sum(is.na(sex))
    if (chr == "X" && n_unknown > 0L) {
      message(sprintf("Left out %s individual%s of unknown sex from the %s SNPs of chromosome X.",
                      .fmt_int(n_unknown), if (n_unknown == 1L) "" else "s",
                      .fmt_int(length(take))))
    }
    if (chr == "Y") {
      message(sprintf("Chromosome Y: %s SNPs scanned in the %s males.",
                      .fmt_int(length(take)), .fmt_int(length(people$rows))))
    }
    passes[[chr]] <- c(list(chr = chr, g = .subset_genotypes(g, take)), people)
  }
  passes
}

# The tests (rows of the job's test table) that run on haploid calls.
.haploid_tests <- function(tab, trait) {
  if (trait == "case-control") which(tab$native == "Chi1_Add") else seq_len(nrow(tab))
}

# One block of a pass's SNPs `j`: the codes of the pass's people, the
# heterozygous haploid calls set missing; as .geno_block() gives them, with
# the number of calls set missing as attribute `het_haploid` and that of
# the calls of the individuals the pass leaves out (females and unknown sex
# on Y, unknown sex on X) as `ignored`.
.haploid_block <- function(p, keep, j) {
  blk <- .geno_block(list(read_block = p$g$read_block, keep = keep), j)
  blk <- matrix(blk, sum(keep))
  ignored <- sum(!is.na(blk[-p$rows, , drop = FALSE]))
  blk <- blk[p$rows, , drop = FALSE]
  het <- which(p$ploidy == 1L & blk == 1L)
  blk[het] <- NA_integer_
  dim(blk) <- NULL
  structure(blk, het_haploid = length(het), ignored = ignored)
}

# Scans every pass (.haploid_passes) of the scan `s` as its job says (a
# permutation scan, or the filter's observed tests), appending replicate
# rows to the kept files `kept` (by test) when the job keeps them.  Returns
# per pass the per-SNP results of .scan_one_block (all tests' columns, NA
# where a test does not run), its level counts and per-replicate minima
# laid out as the job's.
.scan_haploid <- function(s, kept = character()) {
  passes <- s$d$haploid
  if (length(passes) == 0L) {
    return(list())
  }
  job <- s$job
  d <- s$d
  tab <- job$tests
  run <- .haploid_tests(tab, d$trait)
  cc <- d$trait == "case-control"
  skipped <- tab$name[-run]
  if (length(skipped) > 0L) {
    message("On chromosome", if (length(passes) > 1L) "s", " ",
            paste(names(passes), collapse = ", "),
            " only the allelic test is run (a haploid call counts as one allele); ",
            paste(skipped, collapse = ", "), " left out there.")
  }
  if (length(run) == 0L) {
    return(lapply(passes, function(p) .haploid_nothing(p$g$n_snp, job, tab)))
  }
  counted <- job$kind == "permutation"
  n_rep <- job$reps$n_rep
  levels <- if (counted) job$levels else 0.05
  sub <- tab[run, , drop = FALSE]
  if (!counted) sub$exact <- TRUE
  n_q <- sum(!sub$exact)
  het_total <- 0L
  y_ignored <- 0L
  # The passes take every replicate at once: their SNPs (X, Y and MT) are
  # few, and the native scan of haploid calls has no chunks.
  all_reps <- if (n_rep == 1L) job$reps$y else .replicate_chunk(job$reps, 1, n_rep - 1L)
  out <- lapply(passes, function(p) {
    n <- length(p$rows)
    pheno <- matrix(all_reps, d$n_ind)[p$rows, , drop = FALSE]
    dim(pheno) <- NULL
    max_missing <- .missing_bound(s$missing_arg, n)
    qt <- .quantile_tables(sub$native[!sub$exact], levels, n, max_missing)
    paths <- if (length(kept) > 0L) unname(kept[sub$name]) else rep("", nrow(sub))
    f <- job$filter
    acc <- list(level_counts = integer(nrow(sub) * n_rep * length(levels)),
                min_p = rep(1, nrow(sub) * n_rep), parts = list())
    for (j in .blocks(p$g$n_snp, s$block_size)) {
      geno <- .haploid_block(p, d$keep, j)
      het_total <<- het_total + attr(geno, "het_haploid")
      if (p$chr == "Y") y_ignored <<- y_ignored + attr(geno, "ignored")
      attributes(geno) <- NULL
      nb <- length(j)
      args <- c(
        list(geno = geno),
        if (cc) list(ploidy = p$ploidy),
        list(n_ind = n, n_snp = nb, max_missing = max_missing,
             hwe_max = f$hwe_max, maf_min = f$maf_min, pheno = pheno,
             n_rep = n_rep, levels = levels, n_levels = length(levels),
             test_codes = sub$code, write_flags = as.integer(sub$write & counted),
             paths = paths, n_qtests = n_q, n_ptests = nrow(sub) - n_q,
             quantiles = qt$quantiles, quant_offsets = qt$quant_offsets,
             level_counts = acc$level_counts, pvalues = double(nb * nrow(sub)),
             snp_status = integer(nb), hwe_stat = double(nb), maf = double(nb),
             exceed = integer(nb * nrow(sub)), ties = integer(nb * nrow(sub)),
             min_p = acc$min_p),
        if (cc) list(maf_controls = double(nb)))
      label <- paste("chromosome", p$chr, .block_label(j))
      res <- if (cc) {
        .run_native(.discr_haploid_counts_block, args, label)
      } else {
        .haploid_qt_block(args, p$ploidy, label)
      }
      acc$level_counts <- res$level_counts
      acc$min_p <- res$min_p
      acc$parts[[length(acc$parts) + 1L]] <- .haploid_snps(res, nb, run, nrow(tab), counted)
    }
    .haploid_result(acc, job, tab, run, n_rep, levels, counted)
  })
  if (y_ignored > 0L) {
    message(sprintf("Ignored %s call%s of individuals not male on chromosome Y.",
                    .fmt_int(y_ignored), if (y_ignored == 1L) "" else "s"))
  }
  if (het_total > 0L) {
    message(sprintf("Set %s heterozygous haploid call%s to missing (males on X and Y, everyone on MT).",
                    .fmt_int(het_total), if (het_total == 1L) "" else "s"))
  }
  out
}

# The quantitative counted scan of one block of haploid calls (`args` of
# .cont_counts_block): the Hardy-Weinberg statistic of the diploid
# individuals alone (0 without any) and the frequency with each call
# counted once per allele (.haploid_freq) bound the SNPs here, and the
# SNPs within both bounds go to the native scan without them, which still
# bounds missingness and needs two classes.  The native outputs come back
# for every SNP of the block.
.haploid_qt_block <- function(args, ploidy, label) {
  n <- args$n_ind
  nb <- args$n_snp
  geno <- matrix(args$geno, n)
  dip <- ploidy == 2L
  hwe <- rep(0, nb)
  if (sum(dip) > 0L) {
    hwe <- .cont_filter_and_stats(
      geno = geno[dip, , drop = FALSE], n_ind = sum(dip), n_snp = nb,
      pheno = double(sum(dip)), max_missing = sum(dip), hwe_max = Inf,
      maf_min = -1, test_codes = 2L, n_tests = 1L, pvalues = double(nb),
      snp_status = integer(nb), hwe_stat = double(nb), maf = double(nb))$hwe_stat
  }
  maf <- .haploid_freq(geno, ploidy)
  within <- which(hwe < args$hwe_max & maf > args$maf_min)
  n_t <- length(args$test_codes)
  out <- args
  out$snp_status <- integer(nb)
  out$hwe_stat <- hwe
  out$maf <- maf
  if (length(within) > 0L) {
    sub <- args
    sub$geno <- as.vector(geno[, within, drop = FALSE])
    sub$n_snp <- length(within)
    sub$hwe_max <- Inf
    sub$maf_min <- -1
    for (k in c("pvalues", "exceed", "ties")) sub[[k]] <- args[[k]][seq_len(length(within) * n_t)]
    for (k in c("snp_status", "hwe_stat", "maf")) sub[[k]] <- args[[k]][within]
    res <- .run_native(.cont_counts_block, sub, label)
    out$level_counts <- res$level_counts
    out$min_p <- res$min_p
    out$snp_status[within] <- res$snp_status
    at <- as.vector(outer(seq_len(n_t), (within - 1L) * n_t, `+`))
    for (k in c("pvalues", "exceed", "ties")) out[[k]][at] <- res[[k]]
  }
  out
}

# The frequency of a1 (folded to at most 0.5) with each call counted once
# per allele its individual carries (`ploidy`), in a block of calls
# (individuals x SNPs, missing NA).
.haploid_freq <- function(geno, ploidy) {
  ok <- !is.na(geno)
  copies <- geno
  copies[ploidy == 1L, ] <- geno[ploidy == 1L, , drop = FALSE] %/% 2L
  copies[!ok] <- 0L
  f <- colSums(copies) / colSums(ok * ploidy)
  ifelse(f > 0.5, 1 - f, f)
}

# The per-SNP results of one native call, in all `n_t` test columns.
.haploid_snps <- function(res, nb, run, n_t, counted) {
  ok <- res$snp_status == 1L
  by_snp <- function(v, na) {
    out <- matrix(na, nb, n_t)
    out[ok, run] <- matrix(v, nb, length(run), byrow = TRUE)[ok, , drop = FALSE]
    out
  }
  snps <- list(analysed = ok, maf = res$maf, hwe_stat = res$hwe_stat,
               p = by_snp(res$pvalues, NA_real_))
  if (counted) {
    snps$exceed <- by_snp(res$exceed, NA_integer_)
    snps$ties <- by_snp(res$ties, NA_integer_)
  }
  if (!is.null(res$maf_controls)) snps$maf_controls <- res$maf_controls
  snps
}

# A pass's joined per-SNP results, level counts (levels x replicates x the
# job's tests, as a vector) and minima (replicates 1 up x tests, 1 where a
# test did not run).
.haploid_result <- function(acc, job, tab, run, n_rep, levels, counted) {
  snps <- .loop_outputs(list(head = NULL, parts = acc$parts))$snps
  n_t <- nrow(tab)
  lc <- NULL
  minp <- NULL
  if (counted) {
    lc <- array(0L, c(length(levels), n_rep, n_t))
    lc[, , run] <- acc$level_counts
    minp <- matrix(1, n_rep - 1L, n_t)
    minp[, run] <- matrix(acc$min_p, n_rep, length(run))[-1L, , drop = FALSE]
  }
  list(snps = snps, level_counts = as.vector(lc), minp = minp)
}

# A pass whose tests all have no haploid form: its SNPs not analysed.
.haploid_nothing <- function(nb, job, tab) {
  counted <- job$kind == "permutation"
  n_t <- nrow(tab)
  snps <- list(analysed = rep(FALSE, nb), maf = rep(NA_real_, nb),
               hwe_stat = rep(NA_real_, nb), p = matrix(NA_real_, nb, n_t))
  if (counted) {
    snps$exceed <- snps$ties <- matrix(NA_integer_, nb, n_t)
  }
  if (job$trait == "case-control") snps$maf_controls <- rep(NA_real_, nb)
  n_rep <- job$reps$n_rep
  list(snps = snps,
       level_counts = if (counted) integer(length(job$levels) * n_rep * n_t),
       minp = if (counted) matrix(1, n_rep - 1L, n_t))
}

# The block loop's outputs `out` with the passes' results joined: per-SNP
# results after the loop's SNPs, level counts added, minima lowered.
.join_haploid <- function(out, passes) {
  for (h in passes) {
    if (is.null(out$snps)) {
      out$snps <- h$snps
    } else {
      out$snps <- lapply(.set_names(names(out$snps), names(out$snps)), function(f) {
        a <- out$snps[[f]]
        if (is.matrix(a)) rbind(a, h$snps[[f]]) else c(a, h$snps[[f]])
      })
    }
    if (!is.null(out$level_counts) && !is.null(h$level_counts)) {
      out$level_counts <- out$level_counts + h$level_counts
    }
    if (!is.null(out$minp) && !is.null(h$minp)) {
      out$minp <- pmin(out$minp, h$minp)
    }
  }
  out
}

# The scan's data with the SNP table of every SNP scanned: the block loop's,
# then those of the passes.
.scanned_data <- function(d) {
  for (p in d$haploid) {
    d$g$snps <- rbind(d$g$snps, p$g$snps)
  }
  rownames(d$g$snps) <- NULL
  d$g$n_snp <- nrow(d$g$snps)
  d
}

# Effect sizes of the passes' SNPs (the columns of .scan_effects), counted
# as the tests count: a haploid call is one allele, a heterozygous haploid
# call missing.  Case-control: odds ratio and frequencies from the allele
# table with each individual's own number of alleles; the genotype counts
# count a haploid call as its homozygote.  Quantitative: the slope on the
# calls as coded (haploid 0/2).
.haploid_effects <- function(s) {
  d <- s$d
  parts <- list()
  for (p in d$haploid) {
    y <- d$y[p$rows]
    n <- length(p$rows)
    for (j in .blocks(p$g$n_snp, s$block_size)) {
      geno <- .haploid_block(p, d$keep, j)
      attributes(geno) <- NULL
      nb <- length(j)
      eff <- if (d$trait == "case-control") {
        .haploid_cc_effects(matrix(geno, n), p$ploidy, y)
      } else {
        .block_effects(geno, nb, y, d$trait)
      }
      parts[[length(parts) + 1L]] <- cbind(
        data.frame(a1 = as.character(p$g$snps$a1[j]), stringsAsFactors = FALSE), eff)
    }
  }
  if (length(parts) == 0L) NULL else do.call(rbind, parts)
}

# Case-control effects of a block (individuals x SNPs, missing NA) whose
# individuals carry `ploidy` alleles; `y` 0/1.
.haploid_cc_effects <- function(geno, ploidy, y) {
  ok <- !is.na(geno)
  copies <- geno
  copies[ploidy == 1L, ] <- geno[ploidy == 1L, , drop = FALSE] %/% 2L
  copies[!ok] <- 0L
  alleles <- ok * ploidy
  case <- y == 1
  cas_a1 <- colSums(copies[case, , drop = FALSE])
  cas_n <- colSums(alleles[case, , drop = FALSE])
  ctl_a1 <- colSums(copies[!case, , drop = FALSE])
  ctl_n <- colSums(alleles[!case, , drop = FALSE])
  # The allele table in the genotype-count form of .cc_effects: half the
  # allele counts in the homozygote rows give back the allele counts.
  eff <- .cc_effects(rbind((ctl_n - ctl_a1) / 2, 0, ctl_a1 / 2,
                           (cas_n - cas_a1) / 2, 0, cas_a1 / 2))
  count <- function(rows, code) colSums(ok[rows, , drop = FALSE] &
                                          geno[rows, , drop = FALSE] == code, na.rm = TRUE)
  eff$n <- as.integer(colSums(ok))
  eff$cases_a1a1 <- count(case, 2L)
  eff$cases_a1a2 <- count(case, 1L)
  eff$cases_a2a2 <- count(case, 0L)
  eff$controls_a1a1 <- count(!case, 2L)
  eff$controls_a1a2 <- count(!case, 1L)
  eff$controls_a2a2 <- count(!case, 0L)
  eff
}

#' Counted allelic scan of one block of SNPs with haploid calls
#'
#' The case-control counted scan (`.discr_counts_block()`) of SNPs on which
#' individual i carries `ploidy[i]` alleles (1 or 2): the allelic test
#' alone, each replicate's allele table summed with the ploidies.
#' @return The list of all arguments after the call.
#' @noRd
.discr_haploid_counts_block <- function(geno, ploidy, n_ind, n_snp, max_missing,
                                        hwe_max, maf_min, pheno, n_rep, levels,
                                        n_levels, test_codes, write_flags, paths,
                                        n_qtests, n_ptests, quantiles,
                                        quant_offsets, level_counts, pvalues,
                                        snp_status, hwe_stat, maf, exceed, ties,
                                        min_p, maf_controls) {
  a <- mget(names(formals()))
  if (length(ploidy) != n_ind || anyNA(ploidy) || !all(ploidy %in% 1:2)) {
    .abort("`ploidy` must hold 1 or 2 for each of the n_ind = ", n_ind, " individuals.")
  }
  args <- .native_args_typed("counts", "case-control", a[names(a) != "ploidy"])
  args <- c(args[1L], list(ploidy = as.integer(ploidy)), args[-1L])
  do.call(.C, c(list(C_Discr_haploid_counts_block), args, NAOK = TRUE))
}

# The effect sizes of every SNP of the scan `s`: the block loop's SNPs
# (.scan_effects), then the passes', with the filter reasons of the block
# loop's SNPs (attribute "filter"); the passes apply their own filter, whose
# reasons are not recorded (NA).
.all_effects <- function(s, done = NULL, backend = NULL) {
  eff <- .scan_effects(s, done, backend)
  hap <- .haploid_effects(s)
  if (is.null(hap)) {
    return(eff)
  }
  why <- attr(eff, "filter")
  out <- rbind(eff, hap)
  if (!is.null(why)) {
    attr(out, "filter") <- c(why, rep(NA_character_, nrow(hap)))
  }
  out
}
