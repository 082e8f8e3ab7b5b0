# The Q tests' quantile tables against the straightforward construction:
# every row filled pair by pair, one missing count and class count at a
# time, with the distribution function called for one row's degrees of
# freedom at a time.

reference_quantile_rows <- function(native, levels, n_ind, max_missing) {
  unreachable <- .Machine$double.xmax
  crit <- function(q) {
    q[is.na(q)] <- unreachable
    q
  }
  critical <- function(n, classes) {
    switch(native,
      F = if (n - classes <= 0) rep(unreachable, length(levels)) else
        crit(stats::qf(1 - levels, classes - 1, n - classes)),
      Reg = if (n - 2 <= 0) rep(unreachable, length(levels)) else
        crit(stats::qt(1 - levels / 2, n - 2)),
      Gen = crit(stats::qchisq(1 - levels, classes - 1)),
      crit(stats::qchisq(1 - levels, 1)))
  }
  row_of <- vorlap:::.quantile_row
  out <- matrix(NA_real_, vorlap:::.quantile_n_rows(native, n_ind, max_missing),
                length(levels))
  for (m in 0:min(max_missing, n_ind)) {
    for (classes in 2:3) {
      out[row_of(native, m, classes, n_ind) + 1, ] <- critical(n_ind - m, classes)
    }
  }
  out
}

reference_quantile_tables <- function(native, levels, n_ind, max_missing) {
  tables <- lapply(native, function(t) {
    as.vector(t(reference_quantile_rows(t, levels, n_ind, max_missing)))
  })
  sizes <- vapply(tables, length, integer(1))
  list(quantiles = as.double(unlist(tables)),
       quant_offsets = as.integer(cumsum(c(0L, sizes))[seq_along(native)]))
}

test_that("quantile tables are bit for bit those filled row by row", {
  every <- vorlap::vorlap_tests()$native
  quantitative <- c("F", "Reg")
  default <- vorlap:::.default_levels
  # n_ind and max_missing: single individuals and rows without residual
  # degrees of freedom, a bound past n_ind (the adjusted scan's shifted
  # count), unfiltered histogram tables (max_missing = n_ind) and filters
  # opened to nearly every genotype missing, at small and large n.
  cases <- data.frame(
    n_ind = c(1, 1, 2, 3, 4, 5, 10, 10, 200, 1000, 1000, 1000, 5000, 30000),
    max_missing = c(0, 1, 0, 3, 1, 9, 0, 10, 2, 50, 990, 999, 4950, 29700))
  level_sets <- list(default, 0.05, c(1e-300, 0.5, 1))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n_ind[i]
    mm <- cases$max_missing[i]
    # The chi-square tests' rows do not depend on n: their reference loop
    # is the slow one, so the largest sample takes the quantitative tests.
    tests <- if (n > 5000) quantitative else every
    for (lv in if (n > 1000) list(default) else level_sets) {
      info <- sprintf("n_ind %d, max_missing %d, %d levels", n, mm, length(lv))
      got <- vorlap:::.quantile_tables(tests, lv, n, mm)
      want <- reference_quantile_tables(tests, lv, n, mm)
      expect_identical(got$quant_offsets, want$quant_offsets, info = info)
      # Bit for bit (identical() alone takes 0 and -0 for one number).
      expect_identical(writeBin(got$quantiles, raw()), writeBin(want$quantiles, raw()),
                       info = info)
    }
  }
})

test_that("F and Reg rows made on demand are those of the full table wherever SNPs read them", {
  levels <- vorlap:::.default_levels
  n_ind <- 700
  for (mm in c(300, 693, n_ind)) {
    lazy <- vorlap:::.quantile_tables(c("F", "Reg", "Gen"), levels, n_ind, mm, on_demand = TRUE)
    full <- vorlap:::.quantile_tables(c("F", "Reg", "Gen"), levels, n_ind, mm)
    expect_identical(lazy$quant_offsets, full$quant_offsets)
    expect_length(lazy$quantiles, length(full$quantiles))
    # Two blocks' missing counts, the second with counts past the bound.
    vorlap:::.fill_quantile_rows(lazy$fill, c(0, 3, 3, 17))
    vorlap:::.fill_quantile_rows(lazy$fill, c(17, 250, mm, mm + 1, n_ind))
    seen <- c(0, 3, 17, 250, mm)
    read <- list(F = c(2 * seen, 2 * seen + 1, if (mm >= n_ind) 2 * n_ind),
                 Reg = seen, Gen = 0:1)
    for (i in 1:3) {
      at <- lazy$quant_offsets[i] + as.vector(outer(seq_along(levels), read[[i]] * length(levels), `+`))
      expect_identical(writeBin(lazy$fill$quantiles[at], raw()),
                       writeBin(full$quantiles[at], raw()), info = paste(mm, i))
    }
  }
  # Below the threshold, or asked for a full table, nothing is left to fill.
  expect_null(vorlap:::.quantile_tables("F", levels, n_ind, 100, on_demand = TRUE)$fill)
  expect_null(vorlap:::.quantile_tables("F", levels, n_ind, mm)$fill)
})

test_that("scans with rows made on demand equal those with full tables", {
  set.seed(12)
  n <- 400
  g <- matrix(rbinom(n * 60, 2, 0.3), n, 60)
  # Missing counts from none to nearly everybody, and SNPs of one or two classes.
  for (k in 1:60) g[sample(n, sample(c(0:5, 50, 200, 390), 1)), k] <- NA
  g[, 5] <- 0L
  g[, 6] <- pmin(g[, 6], 1L)
  y <- rnorm(n)
  run <- function() {
    list(
      scan = suppressMessages(vorlap_scan(g, y, tests = c("anova", "regression"),
                                          n_perm = 30, seed = 3, max_missing = 0.99,
                                          maf = 0, hwe = 0, progress = FALSE,
                                          block_size = 25, threads = 2)),
      hist = suppressMessages(null_histogram(g, y, tests = c("anova", "regression"),
                                             n_perm = 10, seed = 4, progress = FALSE,
                                             block_size = 25)))
  }
  lazy <- run()
  expect_false(is.null(vorlap:::.quantile_tables("F", 0.05, n, 0.99 * n, on_demand = TRUE)$fill))
  threshold <- vorlap:::.quantile_on_demand
  assignInNamespace(".quantile_on_demand", Inf, "vorlap")
  on.exit(assignInNamespace(".quantile_on_demand", threshold, "vorlap"))
  full <- run()
  expect_identical(lazy, full)
})

test_that("the package's chi-square, F and t quantiles are stats' to the bit", {
  p <- matrix(c(0, 1e-300, 0.05, 0.5, 0.95, 1 - 1e-16, 1, NA, NaN, 0.3), 5, 2,
              dimnames = list(letters[1:5], c("u", "v")))
  df <- c(1, 2, 0.5, 1e6, Inf)
  cases <- list(
    list(p, df), list(p, 1L), list(0.9, df), list(c(0.1, 0.9), c(1, NA, 3, NaN)),
    list(numeric(), 1), list(matrix(numeric(), 0, 2), 1), list(0.5, numeric()),
    list(structure(0.95, names = "x"), 1:3), list(c(TRUE, FALSE), 2))
  for (i in seq_along(cases)) {
    a <- cases[[i]]
    expect_identical(vorlap:::.qchisq(a[[1]], a[[2]]), stats::qchisq(a[[1]], a[[2]]),
                     info = paste("qchisq, case", i))
    expect_identical(vorlap:::.qt(a[[1]], a[[2]]), stats::qt(a[[1]], a[[2]]),
                     info = paste("qt, case", i))
    for (df2 in list(3, rev(df), numeric())) {
      expect_identical(vorlap:::.qf(a[[1]], a[[2]], df2), stats::qf(a[[1]], a[[2]], df2),
                       info = paste("qf, case", i))
    }
  }
  # Undefined quantiles warn as stats' do.
  expect_warning(vorlap:::.qchisq(0.5, -1), "NaNs produced")
  expect_warning(stats::qchisq(0.5, -1), "NaNs produced")
  expect_identical(suppressWarnings(vorlap:::.qf(0.5, -1, 2)),
                   suppressWarnings(stats::qf(0.5, -1, 2)))
})
