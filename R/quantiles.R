# quantiles.R: the Q tests' quantile tables, and the one rule for the row a SNP reads.
#
# A Q test counts a replicate by comparing its statistic with precomputed
# critical values instead of calling a distribution function.  Entry k of a
# row is the critical value for p-value level k.  The native p-values are
# formed as 1 minus a lower-tail probability, so p <= level exactly when
# the statistic reaches the lower-tail quantile of 1 - level, and that is
# what the rows hold.  Which row holds which distribution is written once,
# in .quantile_row(); the table builder and the argument checks of the
# native calls (validate.R) both follow it.

# Stands for a critical value that no statistic reaches (a row whose
# distribution does not exist, such as F with no residual degrees of
# freedom).  A finite number, so that .C passes it without NA checks.
.unreachable <- .Machine$double.xmax

.crit <- function(q) {
  q[is.na(q)] <- .unreachable
  q
}

# The row (from 0) of a test's table that a SNP reads, for `m` missing
# genotypes, `classes` genotype classes present and `n_ind` individuals
# (N = n_ind - m genotyped):
#   anova (F):        row 2m: F(2, N - 3) for three classes, row 2m + 1:
#                     F(1, N - 2) for two; a single class reads row 2 n_ind
#                     (only unfiltered scans have it: unreachable values)
#   regression (Reg): row m: t(N - 2), two-sided
#   genotypic (Gen):  row df - 1: chi-square(df), df = classes - 1
#   other tests:      row 0: chi-square(1)
# Vectorised over `m` and `classes`.
.quantile_row <- function(native, m, classes, n_ind) {
  switch(native,
    F = ifelse(classes == 1, 2 * n_ind, 2 * m + 3 - classes),
    Reg = m + 0 * classes,
    Gen = classes - 2 + 0 * m,
    0 * m * classes)
}

# The rows of a test's table for SNPs with at most `max_missing` missing
# genotypes: one past the last row that two or three classes select.
.quantile_n_rows <- function(native, n_ind, max_missing) {
  max(.quantile_row(native, min(max_missing, n_ind), 2:3, n_ind)) + 1
}

# The critical values that SNPs with `classes` genotype classes among `n`
# genotyped individuals are held against (see .quantile_row): one row per
# SNP (`n` and `classes` of equal length), one column per level.  A
# distribution function called on vectors gives each element what it gives
# that element alone, so every row is what the test's distribution gives
# for its degrees of freedom one at a time.
.critical_values <- function(native, levels, n, classes) {
  k <- length(n)
  at <- function(p) matrix(p, k, length(levels), byrow = TRUE)
  # Rows whose distribution does not exist (no residual degrees of
  # freedom) hold the unreachable value, the others the quantiles.
  rows_of <- function(ok, q) {
    out <- matrix(.unreachable, k, length(levels))
    if (any(ok)) out[ok, ] <- .crit(q(ok))
    out
  }
  switch(native,
    F = rows_of(n - classes > 0, function(ok) {
      stats::qf(at(1 - levels)[ok, , drop = FALSE], (classes - 1)[ok], (n - classes)[ok])
    }),
    Reg = rows_of(n - 2 > 0, function(ok) {
      stats::qt(at(1 - levels / 2)[ok, , drop = FALSE], (n - 2)[ok])
    }),
    Gen = .crit(stats::qchisq(at(1 - levels), classes - 1)),
    .crit(stats::qchisq(at(1 - levels), 1 + 0 * classes)))
}

# The table of one test as a matrix, one row per table row, one column per
# level.  `max_missing` is the largest missing count a SNP selecting a row
# can have: the filter's bound for the permutation scans, n_ind for the
# unfiltered null-histogram scans.  A row is what the last missing count
# and class count selecting it (in that order, counts ascending) give; the
# tests hold this against filling the rows pair by pair.  Rows that every
# missing count selects (the chi-square tests') are worked out once.
.quantile_rows <- function(native, levels, n_ind, max_missing) {
  m <- rep(0:min(max_missing, n_ind), each = 2L)
  classes <- rep(2:3, length.out = length(m))
  row <- .quantile_row(native, m, classes, n_ind) + 1
  last <- !duplicated(row, fromLast = TRUE)
  out <- matrix(NA_real_, .quantile_n_rows(native, n_ind, max_missing), length(levels))
  out[row[last], ] <- .critical_values(native, levels, n_ind - m[last], classes[last])
  out
}

# The concatenated tables of the Q tests (`native`: their native names, in
# scan order) and the offset, in doubles, of each test's table.
.quantile_tables <- function(native, levels, n_ind, max_missing) {
  tables <- lapply(native, function(t) {
    as.vector(t(.quantile_rows(t, levels, n_ind, max_missing)))
  })
  sizes <- vapply(tables, length, integer(1))
  list(
    quantiles = as.double(unlist(tables)),
    quant_offsets = as.integer(cumsum(c(0L, sizes))[seq_along(native)])
  )
}
