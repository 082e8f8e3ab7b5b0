# The six scan entry points, called through their internal .C wrappers.

cont_perm <- vorlap:::.cont_main_block
discr_perm <- vorlap:::.discr_main_block
cont_filter <- vorlap:::.cont_filter_and_stats
discr_filter <- vorlap:::.discr_filter_and_stats
cont_hist <- vorlap:::.cont_hist_count
discr_hist <- vorlap:::.discr_hist_count

# level_counts as [level, replicate, test].
counts_array <- function(out, n_tests) {
  array(out$level_counts, c(out$n_levels, out$n_rep, n_tests))
}

# ---- Quantitative permutation scan -------------------------------------------

test_that("the traced SNP gives every output and both file rows", {
  a <- traced_snp()
  a$write_flags <- c(1L, 1L)
  a$paths <- scan_files(2)
  run <- with_console(do.call(cont_perm, a))
  out <- run$value

  # Every successful open echoes its path.
  expect_identical(run$console, a$paths)
  y <- a$pheno
  g <- a$geno[, 1]
  p_f <- 1 - pf(16, 2, 3)
  p_reg <- vapply(1:3, function(r) quantitative_p(g, y[, r])[["Reg"]], 0)
  expect_identical(out$snp_status, 1L)
  expect_identical(out$maf, 0.5)
  expect_identical(out$hwe_stat, 0)
  expect_equal(out$pvalues, c(p_f, p_reg[1]))
  expect_identical(out$exceed_counts, c(0L, 0L))
  # F: replicate 0 at 0.05 only, replicate 1 at 0.05 (16 < 30.8), replicate 2
  # nowhere; Reg: replicates 0 and 1 at both levels, replicate 2 nowhere.
  expect_identical(out$level_counts, c(0L, 1L, 0L, 1L, 0L, 0L,
                                       1L, 1L, 1L, 1L, 0L, 0L))

  f_row <- read_rows(a$paths[1], 3)
  reg_row <- read_rows(a$paths[2], 3)
  expect_identical(dim(f_row), c(1L, 3L))
  expect_identical(f_row[1, 1], out$pvalues[1])
  expect_identical(f_row[1, 2:3], c(0.05, 1.0))
  expect_identical(reg_row[1, 1], out$pvalues[2])
  expect_equal(reg_row[1, ], p_reg)
  expect_equal(reg_row[1, 3], 0.1087, tolerance = 1e-3)
})

test_that("shapes of the traced scan: n_rep 1, no levels, no tests, no SNPs, write flags, one shared path", {
  full <- traced_snp()
  p_f <- 1 - pf(16, 2, 3)
  cases <- list(
    list(name = "n_rep = 1",
         edit = function(a) { a$pheno <- a$pheno[, 1]; a$n_rep <- 1L
           a$level_counts <- integer(4); a }, flags = c(1L, 1L),
         rows = function(out) list(out$pvalues[1], out$pvalues[2]),
         counts = c(0L, 1L, 1L, 1L)),
    list(name = "no levels",
         edit = function(a) { a$levels <- double(0); a$n_levels <- 0L
           a$level_counts <- integer(0); a }, flags = c(1L, 1L),
         rows = function(out) list(c(out$pvalues[1], 1, 1), NULL),
         counts = integer(0)),
    list(name = "write flag 0 for F",
         edit = identity, flags = c(0L, 1L),
         rows = function(out) list(double(0), NULL),
         counts = c(0L, 1L, 0L, 1L, 0L, 0L, 1L, 1L, 1L, 1L, 0L, 0L)))
  for (case in cases) {
    a <- case$edit(full)
    a$write_flags <- case$flags
    a$paths <- scan_files(2)
    run <- with_console(do.call(cont_perm, a))
    out <- run$value
    expect_identical(run$console, a$paths[case$flags == 1L], info = case$name)
    expect_equal(out$pvalues, c(p_f, out$pvalues[2]), info = case$name)
    expect_identical(out$exceed_counts, c(0L, 0L), info = case$name)
    expect_identical(out$level_counts, case$counts, info = case$name)
    want <- case$rows(out)
    got_f <- as.vector(t(read_rows(a$paths[1], a$n_rep)))
    expect_identical(got_f, want[[1]], info = case$name)
    if (!is.null(want[[2]])) {
      expect_identical(as.vector(t(read_rows(a$paths[2], a$n_rep))), want[[2]],
                       info = case$name)
    }
  }

  # No tests: the SNP is analysed, nothing is counted or written.
  a <- full
  a$test_codes <- integer(0); a$write_flags <- integer(0); a$paths <- character(0)
  a$n_qtests <- 0L; a$n_ptests <- 0L; a$quant_offsets <- integer(0)
  a$level_counts <- integer(0); a$pvalues <- double(0); a$exceed_counts <- integer(0)
  run <- with_console(do.call(cont_perm, a))
  expect_identical(run$console, character(0))
  expect_identical(run$value[c("snp_status", "maf", "hwe_stat")],
                   list(snp_status = 1L, maf = 0.5, hwe_stat = 0))

  # No SNPs: the files are opened (and echoed) and closed, nothing is written.
  a <- full
  a$geno <- integer(0); a$n_snp <- 0L
  a[c("pvalues", "exceed_counts", "snp_status", "hwe_stat", "maf")] <-
    list(double(0), integer(0), integer(0), double(0), double(0))
  a$write_flags <- c(1L, 1L)
  a$paths <- scan_files(2)
  run <- with_console(do.call(cont_perm, a))
  expect_identical(run$console, a$paths)
  expect_identical(unname(file.size(a$paths)), c(0, 0))
  expect_identical(run$value$level_counts, full$level_counts)

  # Two tests on one path: per SNP, the F row and then the Reg row.
  a <- full
  a$write_flags <- c(1L, 1L)
  a$paths <- rep(scan_files(1), 2)
  out <- with_console(do.call(cont_perm, a))$value
  rows <- read_rows(a$paths[1], 3)
  expect_identical(nrow(rows), 2L)
  expect_identical(rows[, 1], out$pvalues)
  expect_identical(rows[1, 2:3], c(0.05, 1.0))
})

# ---- Case-control permutation scan -------------------------------------------

test_that("a case-control block agrees with its tables recomputed in R", {
  levels <- c(0.001, 0.01, 0.05)
  block <- case_control_block()
  codes <- c(9L, 6L, 3L, 4L, 5L, 7L, 8L, 10L)
  n_q <- 2L
  tests <- case_control_tests(codes, n_q, levels)
  n_tests <- length(codes)
  a <- perm_args(block, tests, levels, write_flags = rep(1L, n_tests),
                 paths = scan_files(n_tests))
  run <- with_console(do.call(discr_perm, a))
  expect_identical(run$console, character(0))  # no echo in case-control scans
  out <- run$value
  n_snp <- a$n_snp
  n_rep <- a$n_rep
  expect_identical(out$snp_status, rep(1L, n_snp))

  pvalues <- matrix(out$pvalues, n_snp, n_tests, byrow = TRUE)
  exceed <- matrix(out$exceed_counts, n_snp, n_tests, byrow = TRUE)
  rows <- lapply(a$paths, read_rows, n_rep = n_rep)
  for (s in seq_len(n_snp)) {
    g <- block$geno[, s]
    tabs <- lapply(seq_len(n_rep), function(r) oriented_table(g, block$pheno[, r]))
    ctrl <- controls_summary(tabs[[1]])
    expect_equal(out$maf[s], ctrl$maf)
    expect_equal(out$hwe_stat[s], ctrl$hwe)
    stats <- lapply(tabs, function(m) case_control_stats(m)[match(codes, 3:10), ])
    expect_equal(pvalues[s, ], stats[[1]]$p, tolerance = 1e-9)
    for (t in seq_len(n_tests)) {
      stat_r <- vapply(stats[-1], function(x) x$stat[t], 0)
      obs <- stats[[1]]$stat[t]
      # Exceedance is strict: ties (identical tables) never count.
      expect_gte(exceed[s, t], sum(stat_r > obs * (1 + 1e-9)))
      expect_lte(exceed[s, t], sum(stat_r > obs * (1 - 1e-9)))
      row <- rows[[t]][s, ]
      expect_identical(row[1], pvalues[s, t])
      if (t <= n_q) {
        crit <- lapply(stats[-1], function(x) qchisq(1 - levels, x$df[t]))
        want <- mapply(level_of, stat_r, crit, MoreArgs = list(levels = levels))
        expect_identical(row[-1], want)
      } else {
        expect_equal(row[-1], vapply(stats[-1], function(x) x$p[t], 0),
                     tolerance = 1e-9)
      }
    }
  }
  # Every recorded value was counted at exactly the levels it reaches.
  got <- counts_array(out, n_tests)
  for (t in seq_len(n_tests)) {
    expect_equal(t(got[, , t]), counts_from_rows(rows[[t]], levels), ignore_attr = TRUE)
  }
})

test_that("filter-and-statistics p-values equal the permutation scans' observed ones", {
  qblock <- quantitative_block(n_snp = 6)
  qtests <- quantitative_tests(c(1L, 2L), 1L, nrow(qblock$geno))
  cblock <- case_control_block(n_snp = 6)
  ctests <- case_control_tests(CASE_CONTROL_CODES, 3L)
  kinds <- list(
    list(perm = cont_perm, filter = cont_filter,
         a = perm_args(qblock, qtests, maf_min = 0.3)),
    list(perm = discr_perm, filter = discr_filter,
         a = perm_args(cblock, ctests, maf_min = 0.3)))
  for (k in kinds) {
    perm <- do.call(k$perm, k$a)
    filt <- do.call(k$filter, filter_args(k$a))
    # Some SNPs fall below the frequency bound, some are tested.
    expect_true(any(perm$snp_status == 0L) && any(perm$snp_status == 1L))
    expect_identical(filt[FILTER_OUTPUTS], perm[FILTER_OUTPUTS])
  }
  # The quantitative p-values are those of lm().
  out <- do.call(cont_filter, filter_args(kinds[[1]]$a))
  pv <- matrix(out$pvalues, ncol = 2, byrow = TRUE)
  for (s in which(out$snp_status == 1L)) {
    expect_equal(pv[s, ], unname(quantitative_p(qblock$geno[, s], qblock$pheno[, 1])),
                 tolerance = 1e-8)
  }
  # The same code twice gives the same p-value twice.
  fa <- filter_args(kinds[[2]]$a)
  fa$test_codes <- c(6L, 6L)
  fa$n_tests <- 2L
  fa$pvalues <- rep(SENTINEL_DBL, 2 * fa$n_snp)
  pv <- matrix(do.call(discr_filter, fa)$pvalues, ncol = 2, byrow = TRUE)
  expect_identical(pv[, 1], pv[, 2])
})

test_that("level_counts add up over calls and over half blocks; rows follow each other", {
  levels <- c(0.1, 0.5)  # wide, so that null data count somewhere
  cblock <- case_control_block(n_snp = 6)
  ctests <- case_control_tests(c(9L, 3L, 8L), 1L, levels)
  qblock <- quantitative_block(n_snp = 6)
  qtests <- quantitative_tests(c(1L, 2L), 1L, nrow(qblock$geno), levels)
  half <- function(block, cols) list(geno = block$geno[, cols, drop = FALSE],
                                     pheno = block$pheno)
  kinds <- list(
    list(name = "Discr_main_block", run = discr_perm, block = cblock, tests = ctests,
         args = function(b, t, p) perm_args(b, t, levels, write_flags = c(1L, 1L, 1L),
                                            paths = p)),
    list(name = "cont_hist_count", run = cont_hist, block = qblock, tests = qtests,
         args = function(b, t, p) hist_args(b, t, levels, write_flags = c(1L, 1L),
                                            paths = p)))
  for (k in kinds) {
    n_tests <- length(k$tests$codes)
    p_full <- scan_files(n_tests)
    p_half <- scan_files(n_tests)
    full <- with_console(do.call(k$run, k$args(k$block, k$tests, p_full)))$value
    expect_true(sum(full$level_counts) > 0, info = k$name)

    a1 <- k$args(half(k$block, 1:3), k$tests, p_half)
    first <- with_console(do.call(k$run, a1))$value
    a2 <- k$args(half(k$block, 4:6), k$tests, p_half)
    a2$level_counts <- first$level_counts
    second <- with_console(do.call(k$run, a2))$value
    expect_identical(second$level_counts, full$level_counts, info = k$name)
    for (t in seq_len(n_tests)) {
      expect_identical(readBin(p_half[t], "raw", 1e6), readBin(p_full[t], "raw", 1e6),
                       info = k$name)
    }

    # The same block again on the same vector doubles every count.
    again <- k$args(k$block, k$tests, rep("", n_tests))
    again$write_flags <- rep(0L, n_tests)
    again$level_counts <- full$level_counts
    twice <- do.call(k$run, again)
    expect_identical(twice$level_counts, 2L * full$level_counts, info = k$name)
  }
})

test_that("a rejected SNP writes only maf, hwe_stat and its status", {
  # Each case is one SNP of 20 individuals that stops at the filter or at
  # the frequency bound; maf and hwe_stat are given by the direct formulas.
  g_common <- c(rep(0L, 10), rep(1L, 8), rep(2L, 2))
  status <- rep(0:1, 10)
  cases <- list(
    list(name = "Hardy-Weinberg bound", kind = "cont", geno = g_common, hwe_max = 0),
    list(name = "too many missing", kind = "cont",
         geno = replace(g_common, 1:3, c(-1L, 3L, NA)), max_missing = 2L),
    list(name = "maf equal to maf_min", kind = "cont",
         geno = c(rep(0L, 10), rep(1L, 10)), maf_min = 0.25),
    list(name = "maf equal to maf_min", kind = "discr",
         geno = c(rep(0L, 10), rep(1L, 10)), maf_min = 0.25),
    list(name = "monomorphic", kind = "discr", geno = rep(0L, 20), maf_min = 0))
  for (case in cases) {
    st <- if (is.null(case$status)) status else case$status
    pheno <- if (case$kind == "cont") cbind(seq_len(20), 20:1) else cbind(st, rev(st))
    block <- list(geno = matrix(case$geno, 20, 1), pheno = pheno)
    tests <- if (case$kind == "cont") quantitative_tests(c(1L, 2L), 1L, 20L)
             else case_control_tests(c(9L, 3L), 1L)
    a <- perm_args(block, tests, max_missing = case$max_missing %||% 5L,
                   hwe_max = case$hwe_max %||% 1e6, maf_min = case$maf_min %||% 0.01,
                   write_flags = c(1L, 1L), paths = scan_files(2))
    if (case$kind == "cont") {
      ok <- case$geno %in% 0:2
      n <- tabulate(case$geno[ok] + 1L, 3)
      want_maf <- folded((n[1] + 0.5 * n[2]) / sum(n))
      want_hwe <- hwe_2x2(n)
      perm <- with_console(do.call(cont_perm, a))$value
      filt <- do.call(cont_filter, filter_args(a))
    } else {
      m <- oriented_table(case$geno, st)
      want_maf <- controls_summary(m)$maf
      want_hwe <- controls_summary(m)$hwe
      perm <- do.call(discr_perm, a)
      filt <- do.call(discr_filter, filter_args(a))
    }
    info <- paste(case$kind, case$name)
    for (out in list(perm, filt)) {
      expect_identical(out$snp_status, 0L, info = info)
      expect_identical(out$pvalues, rep(SENTINEL_DBL, 2), info = info)
      expect_equal(out$maf, want_maf, info = info)
      expect_equal(out$hwe_stat, want_hwe, info = info)
    }
    expect_identical(perm$exceed_counts, rep(SENTINEL_INT, 2), info = info)
    expect_identical(perm$level_counts, a$level_counts, info = info)
    expect_identical(unname(file.size(a$paths)), c(0, 0), info = info)
  }
})

# ---- Null-histogram scans ----------------------------------------------------

test_that("the null-histogram scans record level values from replicate 0 on and never filter", {
  # Traced SNP: F as a Q test records a level value for every replicate.
  a <- hist_args(list(geno = traced_snp()$geno, pheno = traced_snp()$pheno),
                 list(codes = c(1L, 2L), n_qtests = 1L,
                      quantiles = traced_snp()$quantiles, quant_offsets = 0L),
                 write_flags = c(1L, 1L), paths = scan_files(2))
  run <- with_console(do.call(cont_hist, a))
  expect_identical(run$console, a$paths)
  f_row <- read_rows(a$paths[1], 3)
  expect_identical(f_row[1, ], c(0.05, 0.05, 1.0))
  p_reg <- vapply(1:3, function(r) quantitative_p(a$geno, a$pheno[, r])[["Reg"]], 0)
  expect_equal(read_rows(a$paths[2], 3)[1, ], p_reg)

  # Case-control: every SNP, a monomorphic and a mostly missing one included,
  # gets a row; values against the recomputed statistics and the counts
  # against the rows.
  levels <- c(0.01, 0.05, 0.2)
  block <- case_control_block(n_snp = 4, n_rep = 5)
  block$geno[, 3] <- 0L
  block$geno[1:100, 4] <- -1L
  codes <- c(6L, 9L, 3L, 10L)
  tests <- case_control_tests(codes, 2L, levels)
  a <- hist_args(block, tests, levels = levels, write_flags = rep(1L, 4),
                 paths = scan_files(4))
  a$test_levels <- c(levels, levels, levels / 2, levels)  # own row per test
  out <- do.call(discr_hist, a)
  rows <- lapply(a$paths, read_rows, n_rep = 5)
  expect_true(all(vapply(rows, nrow, 0L) == 4L))
  test_levels <- matrix(a$test_levels, ncol = 4)
  for (s in 1:4) {
    stats <- lapply(1:5, function(r)
      case_control_stats(oriented_table(block$geno[, s], block$pheno[, r]))[match(codes, 3:10), ])
    for (t in 1:2) {
      want <- vapply(stats, function(x) {
        if (is.nan(x$stat[t])) return(1)
        level_of(x$stat[t], qchisq(1 - levels, x$df[t]), test_levels[, t])
      }, 0)
      expect_identical(rows[[t]][s, ], want, info = paste(s, t))
    }
    for (t in 3:4) {
      expect_equal(rows[[t]][s, ], vapply(stats, function(x) x$p[t], 0),
                   tolerance = 1e-9, info = paste(s, t))
    }
  }
  got <- counts_array(out, 4)
  for (t in 1:4) {
    expect_equal(t(got[, , t]), counts_from_rows(rows[[t]], test_levels[, t]),
                 ignore_attr = TRUE)
  }
})

test_that("null-histogram scans with no replicates or no levels", {
  a <- hist_args(quantitative_block(n_snp = 2), quantitative_tests(c(1L, 2L), 1L, 60L),
                 write_flags = c(1L, 1L), paths = scan_files(2))
  # n_rep = 0: files opened and echoed, nothing counted or appended.
  z <- a
  z$pheno <- double(0); z$n_rep <- 0L; z$level_counts <- integer(0)
  run <- with_console(do.call(cont_hist, z))
  expect_identical(run$console, a$paths)
  expect_identical(unname(file.size(a$paths)), c(0, 0))
  # No levels: Q tests record exactly 1.0, P tests their p-values.
  z <- a
  z$test_levels <- double(0); z$n_levels <- 0L; z$level_counts <- integer(0)
  with_console(do.call(cont_hist, z))
  expect_identical(as.vector(read_rows(a$paths[1], 4)), rep(1, 8))
  p <- read_rows(a$paths[2], 4)
  expect_true(all(p > 0 & p <= 1))
})
