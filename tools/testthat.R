# Runs the testthat suite against the package installed in R_LIBS and ends
# with one summary line: "testthat: N passed, N failed, N skipped".
args <- commandArgs(trailingOnly = TRUE)
# Snapshot tests (expect_snapshot) run only off CRAN.
Sys.setenv(NOT_CRAN = "true")
filter <- if (length(args) && nzchar(args[1])) args[1] else NULL
res <- testthat::test_dir("tests/testthat", package = "vorlap",
                          load_package = "installed", filter = filter,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
n_fail <- sum(df$failed) + sum(df$error)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
            sum(df$passed), n_fail, sum(df$skipped)))
quit(status = if (n_fail > 0) 1 else 0)
