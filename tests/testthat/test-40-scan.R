# vorlap_scan() end to end on the bundled example fileset: invariance to the
# block size and to reruns, Q tests against P tests on the same replicates,
# min-P values against the kept per-test files, replicates within strata and
# from the user, the filter and null-histogram front ends, plots and the
# command line.

example_prefix <- function() {
  sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
}
example_pheno <- function() system.file("extdata", "example.pheno", package = "vorlap")

geno <- vorlap_genotypes(example_prefix())
all_levels <- c(1e-8, 1e-6, 1e-4, 1e-3, 0.01, 0.05, 0.2, 0.5, 1)

# A scan quietly (the example drops individuals with a missing phenotype).
quiet_scan <- function(...) suppressMessages(vorlap_scan(geno, ...))

# Rows of a kept per-test file: n_rep x analysed SNPs.
file_rows <- function(res, test) {
  n_rep <- res$n_perm + 1L
  n <- sum(res$snps$analysed) * n_rep
  v <- readBin(res$files[[test]], "double", n = n + 1L)
  expect_length(v, n)
  matrix(v, nrow = n_rep)
}

result_parts <- function(res) {
  res[c("snps", "p", "emp", "emp_mid", "padj", "exceed", "ties",
        "level_counts", "min_p", "thresholds", "level_table")]
}

test_that("results do not depend on the block size, and a seed reproduces them", {
  set.seed(99)
  old_seed <- .Random.seed
  a <- quiet_scan(n_perm = 40, seed = 11, exact = "allelic")
  expect_identical(.Random.seed, old_seed)
  b <- quiet_scan(n_perm = 40, seed = 11, exact = "allelic", block_size = 337)
  c <- quiet_scan(n_perm = 40, seed = 11, exact = "allelic", block_size = 3000)
  expect_identical(result_parts(a), result_parts(b))
  expect_identical(result_parts(a), result_parts(c))
  other <- quiet_scan(n_perm = 40, seed = 12, exact = "allelic")
  expect_identical(other$p, a$p)
  expect_false(identical(other$level_counts, a$level_counts))
  # Without a seed the session's stream is used, so set.seed() reproduces.
  set.seed(3)
  d <- quiet_scan(n_perm = 10, tests = "trend")
  set.seed(3)
  e <- quiet_scan(n_perm = 10, tests = "trend")
  expect_identical(result_parts(d), result_parts(e))
})

test_that("Q-test replicate values are the smallest level at or above the P-test p-values", {
  # All tests of both traits; a loose missingness bound selects many rows of
  # the F and regression tables (missing counts 3 to 145 in the example).
  for (pheno in list(NULL, example_pheno())) {
    tests <- if (is.null(pheno)) vorlap_tests("case-control")$name else c("anova", "regression")
    args <- list(pheno, tests = tests, n_perm = 25, seed = 5, levels = all_levels,
                 max_missing = 0.1, keep_files = TRUE)
    q <- do.call(quiet_scan, args)
    p <- do.call(quiet_scan, c(args, exact = TRUE))
    expect_gt(sum(q$snps$analysed), 2900)
    expect_identical(q$p, p$p)
    expect_identical(q$exceed, p$exceed)
    for (t in tests) {
      q_vals <- file_rows(q, t)[-1L, ]
      p_vals <- file_rows(p, t)[-1L, ]
      ceiling_level <- p_vals
      ceiling_level[] <- c(all_levels, 1)[findInterval(p_vals, all_levels, left.open = TRUE) + 1L]
      ceiling_level[is.na(p_vals)] <- 1
      expect_identical(q_vals, ceiling_level, label = t)
    }
    expect_identical(q$level_counts, p$level_counts)
  }
})

test_that("empirical and min-P adjusted p-values match the kept per-test files", {
  dir <- tempfile("scan-files")
  dir.create(dir)
  res <- quiet_scan(tests = c("trend", "recessive", "genotypic"),
                    exact = c("recessive", "genotypic"), n_perm = 60, seed = 2,
                    out_dir = dir, keep_files = TRUE)
  expect_identical(sub("^vorlap_[0-9a-f]{10}_(.*)\\.bin$", "\\1", basename(res$files)),
                   res$tests$name)
  ok <- res$snps$analysed
  for (t in res$tests$name[res$tests$exact]) {
    rows <- file_rows(res, t)
    obs <- rows[1L, ]
    expect_identical(obs, unname(res$p[ok, t]))
    reps <- rows[-1L, , drop = FALSE]
    reps[is.na(reps)] <- 1
    min_p <- apply(reps, 1L, min)
    expect_identical(unname(res$min_p[, t]), min_p)
    # "At most" up to the last bits of floating-point ties.
    padj <- vapply(obs, function(x) (sum(min_p <= x * (1 + 1e-9) + 1e-15) + 1) / 61, numeric(1))
    expect_equal(unname(res$padj[ok, t]), padj)
    # The counts judge ties on the statistic, the files hold p-values: the
    # two agree on which replicates reach the observed value.
    reach <- colSums(rows[-1L, , drop = FALSE] <= rep(obs * (1 + 1e-9) + 1e-15, each = 60),
                     na.rm = TRUE)
    defined <- !is.na(obs)
    expect_identical(unname(res$exceed[ok, t] + res$ties[ok, t])[defined],
                     as.integer(reach)[defined])
    expect_equal(unname(res$emp[ok, t])[defined], (reach[defined] + 1) / 61)
  }
  expect_true(all(res$emp_mid <= res$emp, na.rm = TRUE))
  expect_identical(res$emp_ties, res$emp)
  # Without keep_files the folder is left as it was found.
  quiet_scan(tests = "trend", n_perm = 5, seed = 1, out_dir = dir, keep_files = FALSE)
  expect_setequal(list.files(dir), basename(res$files))
  expect_null(quiet_scan(tests = "trend", n_perm = 5, seed = 1)$files)
})

test_that("a counted test gives the same emp, padj and thresholds as the test run exact", {
  # Every test of both traits, counted and exact on the same permutations:
  # only the level-quantised replicate rows tell the two apart.
  for (pheno in list(NULL, example_pheno())) {
    tests <- if (is.null(pheno)) vorlap_tests("case-control")$name else c("anova", "regression")
    args <- list(pheno, tests = tests, n_perm = 60, seed = 9, max_missing = 0.1,
                 threshold_quantiles = c(0.05, 0.2))
    q <- do.call(quiet_scan, args)
    p <- do.call(quiet_scan, c(args, exact = TRUE))
    for (k in c("p", "emp", "emp_mid", "exceed", "ties", "padj", "thresholds")) {
      expect_identical(q[[k]], p[[k]], label = k)
    }
    # A counted replicate's statistic may come from an algebraically equal
    # form: its minimum p-value 1 - F agrees within 1e-12 or a few steps of
    # F near 1.
    expect_identical(is.na(q$min_p), is.na(p$min_p))
    d <- abs(q$min_p - p$min_p)
    expect_true(all(d <= pmax(1e-12 * pmax(q$min_p, p$min_p), 4 * .Machine$double.eps),
                    na.rm = TRUE))
    # The observed p-value is not rounded to a level: padj takes more values
    # than there are levels below 1, at SNPs between two levels.
    between <- q$p > 1e-4 & q$p < 1e-3 & !is.na(q$p)
    expect_gt(length(unique(q$padj[between])), 2L)
    # "p <= threshold" and "padj <= alpha" agree at every SNP and level.
    for (k in seq_len(nrow(q$thresholds))) {
      th <- q$thresholds[k, ]
      ok <- !is.na(q$p[, th$test])
      expect_identical(q$p[ok, th$test] <= th$threshold,
                       q$padj[ok, th$test] <= th$quantile, label = th$test)
    }
  }
})

test_that("level counts of user replicates equal the observed counts of each replicate", {
  # For a quantitative trait the filter does not look at the phenotype, so
  # replicate r's counts are those of a filter scan of phenotype r.
  y <- vorlap_phenotype(geno, example_pheno())
  keep <- !is.na(y)
  set.seed(8)
  shuffled <- y
  shuffled[keep] <- sample(y[keep]) + 0.5
  reps <- cbind(rnorm(length(y)), shuffled)
  res <- suppressMessages(vorlap_scan(geno, y, replicates = reps, exact = TRUE,
                                      levels = all_levels, trait = "quantitative"))
  expect_identical(res$n_perm, 2L)
  for (r in 1:2) {
    f <- suppressMessages(vorlap_filter(geno, ifelse(keep, reps[, r], NA),
                                        tests = res$tests$name))
    expect_identical(f$analysed, res$snps$analysed)
    for (t in res$tests$name) {
      counted <- colSums(outer(f[[paste0("p_", t)]], all_levels, "<="), na.rm = TRUE)
      expect_identical(unname(res$level_counts[, r + 1L, t]), as.integer(counted))
    }
  }
  expect_message(vorlap_scan(geno, y, n_perm = 1, seed = 1),
                 "^Dropped 10 individuals with a missing phenotype\\.")
})

test_that("permutations within strata keep every stratum's phenotypes", {
  y <- rep(c(0L, 1L, 0L, 1L, 1L), 4)
  strata <- rep(c("a", "b"), c(8, 12))
  reps <- vorlap:::.make_replicates(y, 30L, 4L, strata)
  expect_identical(reps[, 1], y)
  for (s in c("a", "b")) {
    in_s <- strata == s
    expect_true(all(apply(reps[in_s, ], 2, function(col) identical(sort(col), sort(y[in_s])))))
  }
  expect_gt(length(unique(apply(reps, 2, paste, collapse = ""))), 25)
  # Through the scan: with the status itself as strata nothing can move, so
  # every replicate is the observed phenotype.
  status <- vorlap_phenotype(geno)
  res <- quiet_scan(tests = "trend", exact = "trend", n_perm = 4, seed = 1,
                    strata = ifelse(is.na(status), 2, status))
  expect_true(all(res$exceed[res$snps$analysed, ] == 0L))
  counts <- res$level_counts[, , "trend"]
  expect_true(all(counts == counts[, 1L]))
})

test_that("vorlap_filter and null_histogram agree with the permutation scan", {
  res <- quiet_scan(tests = c("trend", "allelic"), n_perm = 8, seed = 9,
                    exact = "allelic")
  f <- suppressMessages(vorlap_filter(geno, tests = c("trend", "allelic")))
  expect_identical(f$analysed, res$snps$analysed)
  expect_identical(f$p_trend, unname(res$p[, "trend"]))
  expect_identical(f$maf, res$snps$maf)
  expect_named(f, c("snp", "chr", "pos", "a1", "a2", "analysed", "filter", "maf",
                    "hwe_stat", "n", "or", "or_l95", "or_u95", "freq_cases",
                    "freq_controls", "cases_a1a1", "cases_a1a2", "cases_a2a2",
                    "controls_a1a1", "controls_a1a2", "controls_a2a2",
                    "p_trend", "p_allelic"))

  # Unfiltered: replicate 0 of a P test counts what a filter that lets
  # every polymorphic SNP through gives.
  h <- suppressMessages(null_histogram(geno, tests = c("trend", "allelic"),
                                       exact = "allelic", n_perm = 3, seed = 9))
  expect_named(h, c("test", "replicate", "level", "count"))
  expect_identical(nrow(h), 2L * 4L * length(res$levels))
  open <- suppressMessages(vorlap_filter(geno, tests = "allelic", max_missing = Inf,
                                         hwe = 0, maf = 0))
  rep0 <- h[h$test == "allelic" & h$replicate == 0, ]
  expect_identical(rep0$count, as.integer(colSums(outer(open$p_allelic, res$levels, "<="),
                                                  na.rm = TRUE)))
  # Unfiltered SNPs select every row of the quantitative tables (any missing
  # count): Q tests count exactly like P tests.
  q_args <- list(geno, example_pheno(), tests = c("anova", "regression"),
                 n_perm = 3, seed = 2, levels = all_levels)
  hq <- suppressMessages(do.call(null_histogram, q_args))
  hp <- suppressMessages(do.call(null_histogram, c(q_args, exact = TRUE)))
  expect_identical(hq, hp)
  expect_gt(sum(hq$count), 0)
})

test_that("plots draw headless into PNG files", {
  skip_if_not(capabilities("png"))
  res <- quiet_scan(tests = c("trend", "allelic"), n_perm = 20, seed = 1)
  for (type in c("manhattan", "qq")) {
    path <- tempfile(fileext = ".png")
    grDevices::png(path, width = 800, height = 500)
    expect_invisible(plot(res, type = type, test = "allelic"))
    grDevices::dev.off()
    expect_gt(file.size(path), 5000)
  }
  expect_error_snapshot(quote(plot(res, test = "genotypic")))
})

test_that("a plot of one chromosome has position ticks, labelled SNPs and fixed lines", {
  j <- which(geno$snps$chr == "3")
  m <- geno$read_block(j)
  colnames(m) <- geno$snps$snp[j]
  one <- vorlap_genotypes(m, map = geno$snps[j, ])
  res <- suppressMessages(vorlap_scan(one, vorlap_phenotype(geno), tests = "trend",
                                      n_perm = 20, seed = 1))
  # The strings drawn, from the device's display list.
  drawn <- function(...) {
    grDevices::pdf(NULL)
    grDevices::dev.control("enable")
    plot(res, ...)
    rec <- grDevices::recordPlot()
    grDevices::dev.off()
    unlist(lapply(rec[[1]], function(e) Filter(is.character, e[[2]])))
  }
  top <- res$snps$snp[order(res$p[, "trend"])][1:2]
  s <- drawn(lines = c(suggestive = 1e-5, "genome-wide" = 5e-8), label = 2,
             highlight = top)
  expect_true(all(c("Position on chromosome 3 (Mb)", "5", "10", top,
                    "suggestive (1e-05)", "genome-wide (5e-08)") %in% s))
  expect_false("3" %in% s) # no chromosome label
  expect_true(all(c("Position on chromosome 3 (Mb)", "rs625660") %in%
                  drawn(type = "manhattan", label = "rs625660", threshold = NULL)))
  expect_true("rs625660" %in% drawn(type = "qq", label = "rs625660"))
  expect_error(plot(res, lines = 5e-8 * c(1, -1)), "`lines` must be p-values")
})

test_that("the command line writes the scan's tables", {
  out <- file.path(tempfile("cli"), "run")
  dir.create(dirname(out))
  args <- c("scan", "--bfile", example_prefix(), "--tests", "trend,allelic",
            "--exact", "allelic", "--perm", "20", "--seed", "1", "--maf", "0.02",
            "--geno", "0.03", "--hwe", "1e-4", "--block-size", "500",
            "--full-precision", "--out", out, "--quiet")
  expect_identical(vorlap_cli(args), 0L)
  tsv <- utils::read.delim(paste0(out, ".vorlap.tsv"), stringsAsFactors = FALSE)
  ref <- quiet_scan(tests = c("trend", "allelic"), exact = "allelic", n_perm = 20,
                    seed = 1, maf = 0.02, max_missing = 0.03, hwe = 1e-4)
  expect_identical(tsv$snp, ref$snps$snp)
  expect_equal(tsv$p_trend, unname(ref$p[, "trend"]), tolerance = 1e-14)
  expect_equal(tsv$padj_allelic, unname(ref$padj[, "allelic"]), tolerance = 1e-14)
  lv <- utils::read.delim(paste0(out, ".levels.tsv"))
  expect_identical(lv$observed, ref$level_table$observed)
  expect_true(file.exists(paste0(out, ".thresholds.tsv")))
  expect_output(vorlap_cli("--help"), "Usage: vorlap")
  expect_error_snapshot(quote(vorlap_cli(c("scan", "--bfile", example_prefix(), "--perms", "3"))))
  expect_error_snapshot(quote(vorlap_cli(c("scan", "--perm", "3"))))

  # The installed script: exit status 0, and 1 with a message on bad input;
  # run through a link elsewhere with no library path given, it finds the
  # package in the library it is installed in.
  skip_on_os("windows")
  script <- system.file("bin", "vorlap", package = "vorlap")
  expect_identical(system2(script, "--help", stdout = TRUE)[1L],
                   "Usage: vorlap <command> [options]")
  err <- tempfile("vorlap-cli-")
  status <- suppressWarnings(system2(script, c("scan", "--bfile", "no/such/prefix"),
                                     stdout = FALSE, stderr = err))
  expect_identical(status, 1L)
  expect_match(readLines(err)[1L], "^vorlap: error: `genotypes` must name a PLINK fileset")
  link_dir <- tempfile("vorlap-bin-")
  dir.create(link_dir)
  on.exit(unlink(c(link_dir, err), recursive = TRUE), add = TRUE)
  link <- file.path(link_dir, "vorlap")
  skip_if_not(file.symlink(script, link))
  expect_identical(system2(link, "--help", stdout = TRUE,
                           env = c("R_LIBS=", "R_LIBS_USER=", "R_LIBS_SITE="))[1L],
                   "Usage: vorlap <command> [options]")
})

# Without kept files the Q tests' per-replicate smallest p-values come from
# the level counts instead of the replicate rows; both must give the same
# min-P adjusted p-values and thresholds, bit for bit.

test_that("min-P from level counts equals min-P from the replicate rows", {
  bed <- system.file("extdata", "example.bed", package = "vorlap")
  g <- vorlap_genotypes(sub("\\.bed$", "", bed))
  tests <- c("trend", "trend_rec", "allelic", "genotypic", "hwe_cases")
  scan <- function(...) {
    suppressMessages(vorlap_scan(g, tests = tests, exact = "allelic", n_perm = 60,
                                 seed = 11, block_size = 700, progress = FALSE, ...))
  }
  from_counts <- scan()
  dir <- tempfile("vorlap-minp-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  from_rows <- scan(out_dir = dir, keep_files = TRUE)
  expect_identical(from_counts$min_p, from_rows$min_p)
  expect_identical(from_counts$padj, from_rows$padj)
  expect_identical(from_counts$thresholds, from_rows$thresholds)
})

test_that("a status as case/control text scans as 0/1, and exact-only tests are announced", {
  status <- vorlap_phenotype(geno)
  text <- ifelse(status == 1, "case", "control")
  text[which(status == 1)[1:3]] <- "CASE"
  coded <- quiet_scan(status, tests = "trend", n_perm = 9, seed = 2)
  expect_identical(quiet_scan(text, tests = "trend", n_perm = 9, seed = 2)$p, coded$p)
  expect_error(vorlap_scan(geno, replace(text, 5, "affected")),
               "`phenotype` as text must hold \"case\" and \"control\".*'affected'")

  expect_message(res <- vorlap_scan(geno, status, tests = "trend", exact = "allelic",
                                    n_perm = 9, seed = 2),
                 "Added to `tests` the test named in `exact` only: allelic.", fixed = TRUE)
  expect_identical(res$tests$name[res$tests$exact], "allelic")
})
