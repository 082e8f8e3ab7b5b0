# effects.R: per-SNP effect sizes from the observed phenotype.
#
# What a hit is reported with besides its p-values, computed once per SNP
# from the observed data (the replicates never enter): for a case-control
# trait the allelic odds ratio of the counted allele a1 with its Woolf 95%
# interval, the a1 frequencies of cases and controls and the genotype counts
# of both; for a quantitative trait the least-squares slope per copy of a1,
# its standard error and the signed t.  Both report the number of genotyped
# individuals and the allele the effect refers to.  Genotype codes count a1
# in every source (the .bim's A1, a VCF's ALT, snpStats' allele B), so the
# effects need no reorientation: the scans' own orientation by the minor
# allele leaves the tests' statistics unchanged and does not apply here.

# The z quantile of a two-sided 95% interval.
.z95 <- stats::qnorm(0.975)

# Effect columns of one block: `geno` the block's codes as .geno_block()
# gives them (n_ind x nb, SNP-major, 0/1/2 with NA missing), `y` the
# observed phenotype of the kept individuals (0/1 for a case-control
# trait).  Returns a data frame with one row per SNP.  The native side only
# counts and sums per SNP (effects.cpp, reading the block in place through
# effects_call.cpp); the statistics are formed here, vectorised over the
# block's SNPs.
.block_effects <- function(geno, nb, y, trait) {
  .block_extras(geno, nb, y, trait, NULL)$effects
}

# The effect columns of a block (.block_effects) and, under the quality
# filter `f` (the job's: max_missing, hwe_max, maf_min; NULL: none), its
# filter reasons (see .filter_reasons), from one native pass over the block
# on up to `threads` threads.
.block_extras <- function(geno, nb, y, trait, f, threads = 1L) {
  n_ind <- length(y)
  if (length(geno) != n_ind * nb) {
    .abort("A genotype block of ", nb, " SNPs must hold ", n_ind * nb,
           " codes; it holds ", length(geno), ".")
  }
  # (An integer block is read in place: as.integer() would copy it without
  # its dimensions.)
  if (!is.integer(geno)) {
    geno <- as.integer(geno)
  }
  cc <- trait == "case-control"
  # Centred once, so that the per-SNP centring of the sums cancels little
  # (the filter reads the trait's genotype counts only).
  pheno <- if (cc) as.integer(y) else as.double(y) - mean(y)
  if (n_ind == 0L) {
    # Nobody genotyped: every SNP's one (empty) class fails polymorphism.
    got <- list(sums = if (cc) integer(6 * nb) else double(6 * nb),
                reasons = if (!is.null(f)) rep(2L, nb))
  } else {
    got <- .Call(C_vorlap_block_extras, geno, pheno,
                 if (!is.null(f)) as.integer(f$max_missing),
                 as.double(f$hwe_max), as.double(f$maf_min),
                 as.integer(if (is.null(threads)) 1L else threads))
  }
  sums <- matrix(got$sums, 6L)
  list(effects = if (cc) .cc_effects(sums) else .qt_effects(sums),
       reasons = if (!is.null(f)) .filter_reason_names[got$reasons + 1L])
}

# .block_extras of a case-control block from its genotype counts (six per
# SNP, controls with 0, 1, 2 copies of a1, then cases), as the counted call
# gives them, for a block of `n_ind` individuals: the same effects and
# filter reasons.
.extras_from_counts <- function(counts, n_ind, f) {
  list(effects = .cc_effects(matrix(counts, 6L)),
       reasons = if (!is.null(f)) .filter_reason_names[
         .Call(C_vorlap_cc_reasons, counts, as.integer(n_ind), as.integer(f$max_missing),
               as.double(f$hwe_max), as.double(f$maf_min)) + 1L])
}

# Case-control, from the genotype counts (6 x SNPs: controls with 0, 1, 2
# copies of a1, then cases): the allelic 2 x 2 table of a1 and a2 copies in
# cases and controls, its odds ratio (a1 in cases against controls) and
# Woolf's interval exp(log(OR) +- z sqrt(1/a + 1/b + 1/c + 1/d)).  A table
# with an empty cell gets 0.5 added to each of its four cells (Haldane's
# correction) for the odds ratio and its interval; other tables are left as
# counted.
.cc_effects <- function(counts) {
  e <- .Call(C_vorlap_cc_effects, as.double(counts), .z95)
  if (!ncol(counts)) {
    # (No SNP: the frequencies are logical, as ifelse() gives them.)
    e[[5L]] <- e[[6L]] <- logical()
  }
  .effect_frame(list(
    n = e[[1L]], or = e[[2L]], or_l95 = e[[3L]], or_u95 = e[[4L]],
    freq_cases = e[[5L]], freq_controls = e[[6L]],
    cases_a1a1 = counts[6L, ], cases_a1a2 = counts[5L, ], cases_a2a2 = counts[4L, ],
    controls_a1a1 = counts[3L, ], controls_a1a2 = counts[2L, ],
    controls_a2a2 = counts[1L, ]))
}

# A data frame of equal-length columns, as data.frame() makes it without
# checking them one by one (a block's effects are made for every block).
.effect_frame <- function(cols) {
  list2DF(cols, nrow = length(cols[[1L]]))
}

# Quantitative, from the sums over each SNP's genotyped individuals (6 x
# SNPs: n, sum g, sum g^2, sum y, sum y^2, sum g y; g the copies of a1):
# the least-squares fit y = alpha + beta g, beta = Sxy / Sxx with sums of
# centred products, SE = sqrt(RSS / (n - 2) / Sxx), t = beta / SE.  NA
# where the fit is undefined (fewer than three individuals, or one
# genotype class).
.qt_effects <- function(sums) {
  n <- sums[1L, ]
  sx <- sums[2L, ]
  sxx <- sums[3L, ]
  sy <- sums[4L, ]
  syy <- sums[5L, ]
  sxy <- sums[6L, ]
  cxx <- sxx - sx * sx / n
  cxy <- sxy - sx * sy / n
  cyy <- syy - sy * sy / n
  # Integer genotype sums make cxx exact up to rounding: a SNP with one
  # class gives 0, or a residue far below 1 / n.
  flat <- n < 3 | cxx <= 1e-9 * pmax(sxx, 1)
  beta <- cxy / cxx
  rss <- pmax(cyy - beta * cxy, 0)
  se <- sqrt(rss / (n - 2) / cxx)
  beta[flat] <- se[flat] <- NA_real_
  .effect_frame(list(n = as.integer(n), beta = beta, se = se, t = beta / se))
}

# Effect sizes of every SNP of a scan: one pass over the blocks of the
# scan's data (`s` from .scan_setup), in this session, with the annotation
# allele `a1` first.  The filter does not enter: SNPs it rejected get their
# effects too, and the result's `analysed` says which were tested.
#
# The same pass gives, when the scan has a quality filter, each SNP's
# filter reason (.filter_reasons) as the attribute "filter".  `done` holds
# what the block loop already worked out, block by block (.block_extras;
# NULL for a block it did not scan in this session), which is not read
# again.  The other blocks are read on forked workers when the scan has
# them (`backend`), else here.
.scan_effects <- function(s, done = NULL, backend = NULL) {
  if (!is.null(s$job$covariates)) return(.adjusted_effects(s))
  d <- s$d
  data <- list(read_block = d$g$read_block, keep = d$keep)
  blocks <- .blocks(d$g$n_snp, s$block_size)
  f <- s$job$filter
  # A worker process of its own scans its block on one thread.
  threads <- if (identical(backend$kind, "fork") && isTRUE(backend$n > 1L)) 1L else
    s$job$threads
  reasons <- list()
  todo <- which(vapply(seq_along(blocks), function(b) {
    b > length(done) || is.null(done[[b]])
  }, logical(1)))
  if (length(todo) > 1L && identical(backend$kind, "fork") && isTRUE(backend$n > 1L)) {
    got <- .fork_round(as.list(todo), function(b) {
      .block_extras(.geno_block(data, blocks[[b]]), length(blocks[[b]]), d$y, d$trait, f,
                    threads)
    }, backend$n, Sys.getpid())
    done <- c(as.list(done), vector("list", length(blocks) - length(done)))
    # A block a worker did not finish is read here.
    for (k in seq_along(todo)) {
      if (is.list(got[[k]]) && is.data.frame(got[[k]]$effects)) done[[todo[k]]] <- got[[k]]
    }
  }
  parts <- lapply(seq_along(blocks), function(b) {
    x <- if (b <= length(done)) done[[b]]
    if (is.null(x)) {
      j <- blocks[[b]]
      .collect_before(d$n_ind, length(j))
      x <- .block_extras(.geno_block(data, j), length(j), d$y, d$trait, f, threads)
    }
    if (!is.null(f)) {
      reasons[[b]] <<- x$reasons
    }
    x$effects
  })
  if (length(parts) == 0L) {
    parts <- list(.block_effects(integer(), 0L, d$y, d$trait))
  }
  # Joined column by column: rbind() of data frames is slow.
  cols <- names(parts[[1L]])
  joined <- lapply(.set_names(cols, cols), function(col) {
    unlist(lapply(parts, `[[`, col), use.names = FALSE)
  })
  a1 <- d$g$snps$a1
  if (is.null(a1)) a1 <- rep(NA_character_, d$g$n_snp)
  out <- .effect_frame(c(list(a1 = as.character(a1)), joined))
  if (!is.null(f)) {
    attr(out, "filter") <- as.character(unlist(reasons, use.names = FALSE))
  }
  out
}

# The filter reasons, in the order of their native codes (filter_rules.h):
# the first check a SNP fails, or "pass".
.filter_reason_names <- c("pass", "missing", "monomorphic", "hwe", "maf")

# Why the quality filter `f` (the job's: max_missing, hwe_max, maf_min) left
# out each SNP of a block (.geno_block's codes) on the observed phenotype
# `y`: judged natively by the scans' own summaries and checks, one SNP at
# a time (the straightforward path .block_extras is held against).
.filter_reasons <- function(geno, y, f) {
  pheno <- if (is.integer(y)) y else as.double(y)
  # (An integer block goes as it is: the native side reads its codes only.)
  if (!is.integer(geno)) {
    geno <- as.integer(geno)
  }
  code <- .Call(C_vorlap_filter_reasons, geno, pheno,
                as.integer(f$max_missing), as.double(f$hwe_max),
                as.double(f$maf_min))
  .filter_reason_names[code + 1L]
}

# The line of a scan's print and summary on the SNPs the filter left out,
# counted by reason in the order of the checks; none when it left none out.
.not_analysed_line <- function(filter) {
  counts <- table(factor(filter, .filter_reason_names[-1L]))
  counts <- counts[counts > 0]
  if (length(counts) == 0L) {
    return(NULL)
  }
  paste0("Not analysed: ", paste(names(counts), .fmt_int(as.integer(counts)),
                                 collapse = ", "))
}

# A SNP table with the filter reasons of `effects` (.scan_effects) as the
# column `filter` after `analysed`.
.with_filter_column <- function(snps, effects) {
  why <- attr(effects, "filter")
  if (is.null(why)) {
    return(snps)
  }
  at <- match("analysed", names(snps))
  cbind(snps[seq_len(at)], filter = why, snps[-seq_len(at)], stringsAsFactors = FALSE)
}

# The effect columns that as.data.frame() and the filter add after the SNP
# annotation (whose `a1` is the allele the effects refer to).
.effect_columns <- function(effects) {
  if (is.null(effects)) NULL else effects[, names(effects) != "a1", drop = FALSE]
}

# The SNP annotation of a result with its effect columns, for its table.
.snps_with_effects <- function(x) {
  eff <- .effect_columns(x$effects)
  if (is.null(eff)) x$snps else cbind(x$snps, eff)
}

# A scan's result with the effect sizes of its SNPs (`effects`) and the
# table of SNPs its chromosomes left out (`left_out`, chromosomes.R).
.with_effects <- function(s, res, done = NULL, backend = NULL) {
  res$effects <- .all_effects(s, done, backend)
  res$snps <- .with_filter_column(res$snps, res$effects)
  attr(res$effects, "filter") <- NULL
  res$left_out <- s$d$left_out
  res
}
