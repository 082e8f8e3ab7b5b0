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
