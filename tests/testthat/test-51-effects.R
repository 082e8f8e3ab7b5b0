# Effect sizes: odds ratios, frequencies and genotype counts of a
# case-control trait, slopes of a quantitative one, computed from the
# observed phenotype for the allele a1 that the codes count.

block_effects <- getFromNamespace(".block_effects", "vorlap")

test_that("odds ratios and Woolf intervals follow the allele table, Haldane's 0.5 only with an empty cell", {
  # Cases (a1a1, a1a2, a2a2) and controls for four SNPs: full table, a cell
  # of zero a1 copies in controls, monomorphic, and a SNP with missing codes.
  y <- rep(0:1, each = 10)
  g <- cbind(c(rep(0:2, c(5, 4, 1)), rep(0:2, c(2, 5, 3))),
             c(rep(0L, 10), rep(0:2, c(6, 3, 1))),
             rep(0L, 20),
             c(NA, NA, rep(0:2, c(4, 3, 1)), rep(0:2, c(2, 5, 3))))
  e <- block_effects(as.vector(g), 4L, y, "case-control")
  woolf <- function(a, b, c, d) {
    or <- a * d / (b * c)
    h <- qnorm(0.975) * sqrt(1 / a + 1 / b + 1 / c + 1 / d)
    c(or, exp(log(or) - h), exp(log(or) + h))
  }
  # Cases carry 11 a1 and 9 a2 copies, controls 6 and 14.
  expect_equal(unlist(e[1, c("or", "or_l95", "or_u95")], use.names = FALSE),
               woolf(11, 9, 6, 14))
  expect_equal(unlist(e[2, c("or", "or_l95", "or_u95")], use.names = FALSE),
               woolf(5.5, 15.5, 0.5, 20.5))
  expect_true(all(is.na(e[3, c("or", "or_l95", "or_u95")])))
  expect_equal(e$freq_cases, c(11, 5, 0, 11) / 20)
  expect_equal(e$freq_controls, c(6 / 20, 0, 0, 5 / 16))
  expect_identical(e$n, c(20L, 20L, 20L, 18L))
  expect_identical(unlist(e[4, c("cases_a1a1", "cases_a1a2", "cases_a2a2",
                                 "controls_a1a1", "controls_a1a2", "controls_a2a2")],
                          use.names = FALSE), c(3L, 5L, 2L, 1L, 3L, 4L))
  # Counting the other allele inverts the odds ratio and its interval.
  flip <- block_effects(as.vector(2L - g), 4L, y, "case-control")
  expect_equal(flip$or, 1 / e$or)
  expect_equal(flip$or_u95, 1 / e$or_l95)
  expect_equal(flip$freq_cases, 1 - e$freq_cases)
})

test_that("case-control effects equal a SNP-by-SNP count, with empty status groups and cells", {
  set.seed(11)
  n <- 40L
  y <- rep(0:1, c(15, 25))
  g <- matrix(sample(c(0:2, NA), n * 30, replace = TRUE, prob = c(4, 3, 2, 1)), n, 30)
  g[y == 1L, 1] <- NA                     # no genotyped case
  g[y == 0L, 2] <- NA                     # no genotyped control
  g[, 3] <- NA                            # nobody genotyped
  g[, 4] <- 0L                            # monomorphic
  g[y == 0L, 5] <- 2L                     # one allele in controls
  g[, 6:12] <- sample(0:1, n * 7, replace = TRUE)  # no a1a1
  e <- block_effects(as.vector(g), ncol(g), y, "case-control")
  expect_s3_class(e, "data.frame")
  expect_identical(nrow(e), ncol(g))
  for (j in seq_len(ncol(g))) {
    cnt <- function(grp, k) sum(g[y == grp, j] == k, na.rm = TRUE)
    ref <- c(controls_a2a2 = cnt(0, 0), controls_a1a2 = cnt(0, 1), controls_a1a1 = cnt(0, 2),
             cases_a2a2 = cnt(1, 0), cases_a1a2 = cnt(1, 1), cases_a1a1 = cnt(1, 2))
    expect_identical(unlist(e[j, names(ref)]), ref)
    n_ctl <- sum(ref[1:3])
    n_cas <- sum(ref[4:6])
    cells <- c(a = 2 * ref[[6]] + ref[[5]], b = 2 * ref[[4]] + ref[[5]],
               c = 2 * ref[[3]] + ref[[2]], d = 2 * ref[[1]] + ref[[2]])
    expect_identical(e$freq_cases[j], if (n_cas > 0) cells[["a"]] / (2 * n_cas) else NA_real_)
    expect_identical(e$freq_controls[j],
                     if (n_ctl > 0) cells[["c"]] / (2 * n_ctl) else NA_real_)
    none <- n_cas == 0 || n_ctl == 0 || cells[["a"]] + cells[["c"]] == 0 ||
      cells[["b"]] + cells[["d"]] == 0
    if (any(cells == 0)) cells <- cells + 0.5
    or <- (cells[["a"]] * cells[["d"]]) / (cells[["b"]] * cells[["c"]])
    expect_identical(e$or[j], if (none) NA_real_ else or)
    expect_identical(is.na(e$or_l95[j]), none)
  }
  # No SNP: the columns of a table without rows.
  empty <- block_effects(integer(), 0L, y, "case-control")
  expect_identical(names(empty), names(e))
  expect_identical(nrow(empty), 0L)
})

test_that("case-control effects are the vector form's to the bit, halves of haploid counts too", {
  # The straightforward vector form of the odds ratio, its interval and the
  # frequencies, in R's arithmetic.
  reference <- function(counts) {
    ctl0 <- counts[1L, ]; ctl1 <- counts[2L, ]; ctl2 <- counts[3L, ]
    cas0 <- counts[4L, ]; cas1 <- counts[5L, ]; cas2 <- counts[6L, ]
    n_cas <- cas0 + cas1 + cas2
    n_ctl <- ctl0 + ctl1 + ctl2
    a <- 2 * cas2 + cas1; b <- 2 * cas0 + cas1; c <- 2 * ctl2 + ctl1; d <- 2 * ctl0 + ctl1
    freq_cases <- a / (2 * n_cas)
    freq_cases[n_cas <= 0] <- NA_real_
    freq_controls <- c / (2 * n_ctl)
    freq_controls[n_ctl <= 0] <- NA_real_
    one_allele <- a + c == 0 | b + d == 0
    empty <- a == 0 | b == 0 | c == 0 | d == 0
    a[empty] <- a[empty] + 0.5; b[empty] <- b[empty] + 0.5
    c[empty] <- c[empty] + 0.5; d[empty] <- d[empty] + 0.5
    or <- (a * d) / (b * c)
    half <- qnorm(0.975) * sqrt(1 / a + 1 / b + 1 / c + 1 / d)
    none <- n_cas == 0 | n_ctl == 0 | one_allele
    or[none] <- half[none] <- NA_real_
    list(n = as.integer(n_cas + n_ctl), or = or, or_l95 = exp(log(or) - half),
         or_u95 = exp(log(or) + half), freq_cases = freq_cases, freq_controls = freq_controls)
  }
  cc_effects <- getFromNamespace(".cc_effects", "vorlap")
  set.seed(8)
  whole <- matrix(sample(0:600, 6 * 3000, TRUE) * rbinom(6 * 3000, 1, 0.8), 6)
  whole[, 1:6] <- c(0L, 0L, 0L, 0L, 0L, 0L, 5L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 7L, 3L, 0L, 0L,
                    0L, 4L, 0L, 0L, 4L, 0L, 1L, 1L, 1L, 0L, 0L, 0L, 2L, 0L, 2L, 2L, 0L, 2L)
  storage.mode(whole) <- "integer"
  halves <- whole / 2
  for (counts in list(whole, halves)) {
    got <- cc_effects(counts)
    want <- reference(counts)
    for (k in names(want)) expect_identical(got[[k]], want[[k]], label = k)
    expect_identical(got$cases_a1a1, counts[6L, ])
    expect_identical(got$controls_a2a2, counts[1L, ])
  }
})

test_that("slopes, standard errors and signed t equal lm() on the genotyped individuals", {
  set.seed(3)
  n <- 60L
  g <- matrix(sample(0:2, n * 4, replace = TRUE), n, 4)
  g[sample(n * 4, 20)] <- NA
  g[, 4] <- 1L
  g[1, 4] <- NA
  y <- 1e4 + 0.8 * g[, 1] + rnorm(n)
  y[is.na(y)] <- 1e4
  e <- block_effects(as.vector(g), 4L, y, "quantitative")
  for (j in 1:3) {
    fit <- summary(lm(y ~ g[, j]))$coefficients[2, 1:3]
    expect_equal(unlist(e[j, c("beta", "se", "t")], use.names = FALSE), unname(fit),
                 tolerance = 1e-9)
    expect_identical(e$n[j], sum(!is.na(g[, j])))
  }
  # A SNP with one genotype class has no slope.
  expect_true(all(is.na(e[4, c("beta", "se", "t")])))
  expect_identical(e$n[4], n - 1L)
  expect_equal(block_effects(as.vector(2L - g), 4L, y, "quantitative")$t, -e$t)
})

test_that("scan and filter report the effects of the kept individuals for a1", {
  set.seed(8)
  n <- 120L
  m <- matrix(sample(0:2, n * 6, replace = TRUE, prob = c(0.5, 0.3, 0.2)), n, 6)
  map <- data.frame(chr = "1", pos = 1:6, a1 = "T", a2 = "C")
  g <- vorlap_genotypes(m, map = map)
  y <- m[, 2] + rnorm(n)
  y[1:5] <- NA
  f <- suppressMessages(vorlap_filter(g, y, tests = "regression", maf = 0))
  fit <- summary(lm(y ~ m[, 2]))$coefficients[2, ]
  expect_equal(f$beta[2], fit[["Estimate"]], tolerance = 1e-9)
  expect_identical(f$n[2], n - 5L)
  expect_identical(f$a1, rep("T", 6))

  status <- rep(0:1, length.out = n)
  res <- vorlap_scan(g, status, tests = "allelic", n_perm = 9, seed = 1, maf = 0)
  expect_identical(res$effects$a1, rep("T", 6))
  expect_equal(res$effects[, -1], block_effects(as.vector(m), 6L, status, "case-control"))
  wide <- as.data.frame(res)
  expect_identical(wide$or, res$effects$or)
  expect_identical(nrow(as.data.frame(res, format = "long")), 6L)
})

test_that("effects taken with the scanned blocks equal those of a pass of their own", {
  # A scan in this session takes each block's effects and filter reasons as
  # it scans it; workers' scans (and resumed blocks) read the blocks again.
  set.seed(3)
  n <- 90L
  m <- matrix(sample(c(0:2, NA), n * 14, replace = TRUE, prob = c(0.5, 0.3, 0.15, 0.05)), n)
  m[, 3] <- 0L
  y <- rbinom(n, 1, 0.5)
  y[2] <- NA
  scan <- function(...) {
    suppressMessages(vorlap_scan(m, y, tests = c("trend", "genotypic"), n_perm = 9, seed = 2,
                                 block_size = 4, progress = FALSE, ...))
  }
  here <- scan()
  expect_identical(nrow(here$effects), 14L)
  if (.Platform$OS.type == "unix") {
    pass <- scan(workers = 2)
    expect_identical(pass$effects, here$effects)
    expect_identical(pass$snps$filter, here$snps$filter)
  }
  expect_true("monomorphic" %in% here$snps$filter)
})
