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

# The lower-tail quantiles of the chi-square, F and t distributions: R's
# own functions, as stats' qchisq, qf and qt call them (the same arguments,
# recycled alike, the same attributes), without loading the stats namespace
# and the namespaces it imports into a command-line run.
.qchisq <- function(p, df) .Call(C_vorlap_quantile, 0L, p, df, 0)
.qf <- function(p, df1, df2) .Call(C_vorlap_quantile, 1L, p, df1, df2)
.qt <- function(p, df) .Call(C_vorlap_quantile, 2L, p, df, 0)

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
      .qf(at(1 - levels)[ok, , drop = FALSE], (classes - 1)[ok], (n - classes)[ok])
    }),
    Reg = rows_of(n - 2 > 0, function(ok) {
      .qt(at(1 - levels / 2)[ok, , drop = FALSE], (n - 2)[ok])
    }),
    Gen = .crit(.qchisq(at(1 - levels), classes - 1)),
    .crit(.qchisq(at(1 - levels), 1 + 0 * classes)))
}

# The table of one test as a matrix, one row per table row, one column per
# level.  `max_missing` is the largest missing count a SNP selecting a row
# can have: the filter's bound for the permutation scans, n_ind for the
# unfiltered null-histogram scans.  A row is what the last missing count
# and class count selecting it (in that order, counts ascending) give; the
# tests hold this against filling the rows pair by pair.  Rows that every
# missing count selects (the chi-square tests') are worked out once.
.quantile_rows <- function(native, levels, n_ind, max_missing) {
  out <- matrix(NA_real_, .quantile_n_rows(native, n_ind, max_missing), length(levels))
  at <- .quantile_rows_at(native, levels, n_ind, 0:min(max_missing, n_ind))
  out[at$row, ] <- at$values
  out
}

# The rows of a test's table that SNPs with the missing counts `m`
# (ascending, distinct) select, two or three classes each: `row` (from 1)
# and their critical values `values` (one row each), every row what the
# last pair selecting it gives.
.quantile_rows_at <- function(native, levels, n_ind, m) {
  # The chi-square tests' rows and values do not depend on the missing
  # count: the last one's pairs give them.
  if (!native %in% c("F", "Reg")) m <- m[length(m)]
  m <- rep(m, each = 2L)
  classes <- rep(2:3, length.out = length(m))
  row <- .quantile_row(native, m, classes, n_ind) + 1
  last <- !duplicated(row, fromLast = TRUE)
  list(row = row[last],
       values = .critical_values(native, levels, n_ind - m[last], classes[last]))
}

# The concatenated tables of the Q tests (`native`: their native names, in
# scan order) and the offset, in doubles, of each test's table.
#
# The tables of F and Reg have rows for every missing count up to the bound,
# two per count for F; with the filter opened to nearly every genotype
# missing in a large sample that is n_ind quantiles of F per level.  With
# `on_demand`, from .quantile_on_demand missing counts on, those rows are
# filled as the blocks need them (.block_quantiles, which every block of the
# scan must go through): `fill` then holds the tables and which missing
# counts have their rows, and a row not yet needed holds the unreachable
# value.  The rows a scan reads are those of the full table.
.quantile_tables <- function(native, levels, n_ind, max_missing, on_demand = FALSE) {
  most <- min(max_missing, n_ind)
  lazy <- on_demand & native %in% c("F", "Reg") & most + 1 >= .quantile_on_demand
  tables <- lapply(seq_along(native), function(i) {
    t <- native[i]
    if (!lazy[i]) {
      return(as.vector(t(.quantile_rows(t, levels, n_ind, max_missing))))
    }
    rep(.unreachable, .quantile_n_rows(t, n_ind, max_missing) * length(levels))
  })
  sizes <- vapply(tables, length, integer(1))
  qt <- list(
    quantiles = as.double(unlist(tables)),
    quant_offsets = as.integer(cumsum(c(0L, sizes))[seq_along(native)])
  )
  if (any(lazy)) {
    fill <- new.env(parent = emptyenv())
    fill$native <- native[lazy]
    fill$offsets <- qt$quant_offsets[lazy]
    fill$levels <- levels
    fill$n_ind <- n_ind
    fill$done <- logical(most + 1)
    fill$quantiles <- qt$quantiles
    # The last missing count's rows hold the row of a single class as well.
    .fill_quantile_rows(fill, most)
    qt$quantiles <- fill$quantiles
    qt$fill <- fill
  }
  qt
}

# Missing counts from which F and Reg rows are made on demand.
.quantile_on_demand <- 256

# Fills the rows of the tables in `fill` (.quantile_tables) that SNPs with
# the missing counts `m` select, where not done yet; counts past the bound
# select no row.
.fill_quantile_rows <- function(fill, m) {
  m <- sort(unique(m[m >= 0 & m < length(fill$done)]))
  m <- m[!fill$done[m + 1]]
  if (length(m) == 0L) {
    return(invisible(fill))
  }
  n_lev <- length(fill$levels)
  q <- fill$quantiles
  fill$quantiles <- NULL
  for (i in seq_along(fill$native)) {
    at <- .quantile_rows_at(fill$native[i], fill$levels, fill$n_ind, m)
    idx <- fill$offsets[i] + as.vector(outer(seq_len(n_lev), (at$row - 1) * n_lev, `+`))
    q[idx] <- as.vector(t(at$values))
  }
  fill$quantiles <- q
  fill$done[m + 1] <- TRUE
  invisible(fill)
}

# The job's quantile tables (job$qt) with the rows the block's SNPs (`geno`,
# `nb` SNPs of the kept individuals) select filled.
.block_quantiles <- function(job, geno, nb) {
  qt <- job$qt
  if (is.null(qt$fill) || nb == 0L || job$data$n_ind == 0L) {
    return(qt)
  }
  threads <- if (is.null(job$threads)) 1L else job$threads
  n_ind <- job$data$n_ind
  got <- .Call(C_vorlap_genotyped, geno, as.integer(n_ind), as.integer(threads))
  .fill_quantile_rows(qt$fill, n_ind - got)
  qt$quantiles <- qt$fill$quantiles
  qt
}
