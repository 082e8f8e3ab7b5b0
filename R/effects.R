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
# trait).  Returns a data frame with one row per SNP.
.block_effects <- function(geno, nb, y, trait) {
  n_ind <- length(y)
  dim(geno) <- c(n_ind, nb)
  if (trait == "case-control") .cc_effects(geno, y) else .qt_effects(geno, y)
}

# Case-control: genotype counts by status, the allelic 2 x 2 table of a1
# and a2 copies in cases and controls, its odds ratio (a1 in cases against
# controls) and Woolf's interval exp(log(OR) +- z sqrt(1/a + 1/b + 1/c +
# 1/d)).  A table with an empty cell gets 0.5 added to each of its four
# cells (Haldane's correction) for the odds ratio and its interval; other
# tables are left as counted.
.cc_effects <- function(geno, y) {
  # Per status group: genotyped individuals and a1a1, a1a2 genotypes; the
  # a2a2 count is what remains.
  tally <- function(rows) {
    g <- geno[rows, , drop = FALSE]
    n <- colSums(!is.na(g))
    n2 <- colSums(g == 2L, na.rm = TRUE)
    n1 <- colSums(g == 1L, na.rm = TRUE)
    list(n = n, n2 = n2, n1 = n1, n0 = n - n2 - n1)
  }
  cs <- tally(y == 1L)
  ct <- tally(y != 1L)
  cas2 <- cs$n2
  cas1 <- cs$n1
  cas0 <- cs$n0
  ctl2 <- ct$n2
  ctl1 <- ct$n1
  ctl0 <- ct$n0
  # Allele counts: a1 and a2 copies of cases and of controls.
  a <- 2 * cas2 + cas1
  b <- 2 * cas0 + cas1
  c <- 2 * ctl2 + ctl1
  d <- 2 * ctl0 + ctl1
  one_allele <- a + c == 0 | b + d == 0
  empty <- a == 0 | b == 0 | c == 0 | d == 0
  a[empty] <- a[empty] + 0.5
  b[empty] <- b[empty] + 0.5
  c[empty] <- c[empty] + 0.5
  d[empty] <- d[empty] + 0.5
  or <- (a * d) / (b * c)
  half <- .z95 * sqrt(1 / a + 1 / b + 1 / c + 1 / d)
  n_cas <- cs$n
  n_ctl <- ct$n
  # A status group without a genotype has no frequency, and a table without
  # one of the alleles (a monomorphic SNP) or one of the groups no odds
  # ratio.
  none <- n_cas == 0 | n_ctl == 0 | one_allele
  or[none] <- half[none] <- NA_real_
  data.frame(
    n = as.integer(n_cas + n_ctl),
    or = or, or_l95 = exp(log(or) - half), or_u95 = exp(log(or) + half),
    freq_cases = ifelse(n_cas > 0, (2 * cas2 + cas1) / (2 * n_cas), NA_real_),
    freq_controls = ifelse(n_ctl > 0, (2 * ctl2 + ctl1) / (2 * n_ctl), NA_real_),
    cases_a1a1 = as.integer(cas2), cases_a1a2 = as.integer(cas1),
    cases_a2a2 = as.integer(cas0), controls_a1a1 = as.integer(ctl2),
    controls_a1a2 = as.integer(ctl1), controls_a2a2 = as.integer(ctl0))
}

# Quantitative: the least-squares fit y = alpha + beta g over each SNP's
# genotyped individuals, g the copies of a1.  beta = Sxy / Sxx with sums of
# centred products, SE = sqrt(RSS / (n - 2) / Sxx), t = beta / SE.  Sums
# over the genotyped individuals come from matrix products with the
# genotyped mask, the phenotype centred once beforehand so that the
# centring of each SNP's sums cancels little.  NA where the fit is
# undefined (fewer than three individuals, or no variation in g).
.qt_effects <- function(geno, y) {
  y <- y - mean(y)
  ok <- !is.na(geno)
  g <- geno
  g[!ok] <- 0L
  storage.mode(g) <- "double"
  m <- ok
  storage.mode(m) <- "double"
  n <- colSums(m)
  sx <- colSums(g)
  sxx <- colSums(g * g)
  sy <- drop(crossprod(m, y))
  syy <- drop(crossprod(m, y * y))
  sxy <- drop(crossprod(g, y))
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
  data.frame(n = as.integer(n), beta = beta, se = se, t = beta / se)
}

# Effect sizes of every SNP of a scan: one pass over the blocks of the
# scan's data (`s` from .scan_setup), in this session, with the annotation
# allele `a1` first.  The filter does not enter: SNPs it rejected get their
# effects too, and the result's `analysed` says which were tested.
.scan_effects <- function(s) {
  d <- s$d
  data <- list(read_block = d$g$read_block, keep = d$keep)
  blocks <- .blocks(d$g$n_snp, s$block_size)
  parts <- lapply(blocks, function(j) {
    .block_effects(.geno_block(data, j), length(j), d$y, d$trait)
  })
  out <- if (length(parts)) do.call(rbind, parts) else
    .block_effects(integer(), 0L, d$y, d$trait)
  a1 <- d$g$snps$a1
  if (is.null(a1)) a1 <- rep(NA_character_, d$g$n_snp)
  out <- cbind(data.frame(a1 = as.character(a1), stringsAsFactors = FALSE), out)
  rownames(out) <- NULL
  out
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
.with_effects <- function(s, res) {
  res$effects <- .scan_effects(s)
  res$left_out <- s$d$left_out
  res
}
