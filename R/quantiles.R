# quantiles.R: the quantile tables of the Q tests.  A Q test counts a
# replicate by comparing its statistic with precomputed critical values
# instead of calling a distribution function.  Entry k of a row is the
# critical value for p-value level k.  The native p-values are formed as
# 1 minus a lower-tail probability, so p <= level exactly when the
# statistic reaches the lower-tail quantile of 1 - level, and that is what
# the rows hold.
#
# Rows of each test's table (m = number of missing genotypes of a SNP,
# N = n_ind - m genotyped individuals):
#   anova (F):        row 2m: F(2, N - 3), row 2m + 1: F(1, N - 2)
#   regression (Reg): row m: t(N - 2), two-sided
#   genotypic (Gen):  row 0: chi-square(1), row 1: chi-square(2)
#   other tests:      row 0: chi-square(1)

# Stands for a critical value that no statistic reaches (a row whose
# distribution does not exist, such as F with no residual degrees of
# freedom).  A finite number, so that .C passes it without NA checks.
.unreachable <- .Machine$double.xmax

.crit <- function(q) {
  q[is.na(q)] <- .unreachable
  q
}

# Critical values of each distribution for every level; NaN degrees of
# freedom (<= 0) give unreachable rows.
.q_chisq <- function(levels, df) .crit(stats::qchisq(1 - levels, df))

.q_f <- function(levels, df1, df2) {
  if (df2 <= 0) {
    return(rep(.unreachable, length(levels)))
  }
  .crit(stats::qf(1 - levels, df1, df2))
}

.q_t2 <- function(levels, df) {
  if (df <= 0) {
    return(rep(.unreachable, length(levels)))
  }
  .crit(stats::qt(1 - levels / 2, df))
}

# The table of one test as a matrix, one row per table row, one column per
# level.  `max_missing` is the largest missing count a SNP selecting a row
# can have: the filter's bound for the permutation scans, n_ind for the
# unfiltered null-histogram scans.
.quantile_rows <- function(native, levels, n_ind, max_missing) {
  m_max <- min(max_missing, n_ind)
  switch(native,
    F = {
      rows <- lapply(0:m_max, function(m) {
        n <- n_ind - m
        rbind(.q_f(levels, 2, n - 3), .q_f(levels, 1, n - 2))
      })
      do.call(rbind, rows)
    },
    Reg = do.call(rbind, lapply(0:m_max, function(m) .q_t2(levels, n_ind - m - 2))),
    Gen = rbind(.q_chisq(levels, 1), .q_chisq(levels, 2)),
    matrix(.q_chisq(levels, 1), nrow = 1L)
  )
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
