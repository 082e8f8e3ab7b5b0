# Bad input to the public functions: every case is an R error that names
# the argument, raised before any native scan runs and before anything is
# written to the output folder.

set.seed(5)
geno_m <- matrix(sample(0:2, 30 * 8, replace = TRUE), 30, 8)
g <- vorlap_genotypes(geno_m)
status <- rep(0:1, 15)
trait_q <- rnorm(30)
out <- tempfile("errors-out")
dir.create(out)

# A .bed that is one byte short of its .bim and .fam.
short_bed <- function() {
  prefix <- tempfile("short")
  src <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
  for (ext in c(".bim", ".fam")) file.copy(paste0(src, ext), paste0(prefix, ext))
  bytes <- readBin(paste0(src, ".bed"), "raw", file.size(paste0(src, ".bed")))
  writeBin(bytes[-length(bytes)], paste0(prefix, ".bed"))
  prefix
}

cases <- list(
  list(quote(vorlap_scan(g, status[-1], out_dir = out)),
       "`phenotype` must have one value per individual \\(30 individuals\\), not 29"),
  list(quote(vorlap_scan(g, status, strata = 1:3, out_dir = out)),
       "`strata` must have one value per individual"),
  list(quote(vorlap_scan(g, status, replicates = matrix(0L, 29, 3), out_dir = out)),
       "`replicates` must have one row per individual \\(30 individuals\\), not 29"),
  list(quote(vorlap_scan(g, status, strata = status, replicates = matrix(0L, 30, 3),
                         out_dir = out)),
       "Give `strata` or `replicates`, not both"),
  list(quote(vorlap_scan(g, status, replicates = matrix(2L, 30, 3), out_dir = out)),
       "`replicates` of a case-control trait must hold 0 \\(control\\) and 1 \\(case\\) only"),
  list(quote(vorlap_scan(replace(geno_m, 7, 3L), status, out_dir = out)),
       "`genotypes` must hold only 0, 1, 2 and NA; found 3"),
  list(quote(vorlap_scan(g, rep(0:2, 10), trait = "case-control", out_dir = out)),
       "A case-control `phenotype` must have two values \\(controls and cases\\); it has 3"),
  list(quote(vorlap_scan(g, rep(c(1, 3), 15), out_dir = out)),
       "must be coded 0/1 or 1/2"),
  list(quote(vorlap_scan(g, c(1, rep(NA, 29)), out_dir = out)),
       "At least two individuals with a phenotype are needed; there is 1"),
  list(quote(vorlap_scan(g, rep(5, 30), out_dir = out)),
       "`phenotype` is constant"),
  list(quote(vorlap_scan(g, status, tests = c("trend", "trnd"), out_dir = out)),
       "`tests` has unknown case-control tests: \"trnd\". Known: \"trend\", \"trend_dom\""),
  list(quote(vorlap_scan(g, status, tests = "anova", out_dir = out)),
       "\"anova\" is for a quantitative trait"),
  list(quote(vorlap_scan(g, trait_q, exact = "allelic", out_dir = out)),
       "`exact` has unknown quantitative tests: \"allelic\""),
  list(quote(vorlap_scan(g, status, levels = c(0.05, 0.01), out_dir = out)),
       "`levels` must be ascending values in \\(0, 1\\]\\."),
  list(quote(vorlap_scan(g, status, levels = c(0, 0.05), out_dir = out)),
       "`levels` must be ascending values in \\(0, 1\\]\\."),
  list(quote(vorlap_scan(g, status, levels = c(0.5, 2), out_dir = out)),
       "`levels` must be ascending values in \\(0, 1\\]\\."),
  list(quote(vorlap_scan(g, status, n_perm = -1, out_dir = out)),
       "`n_perm` must be a whole number >= 0"),
  list(quote(vorlap_scan(g, status, n_perm = 2.5, out_dir = out)),
       "`n_perm` must be a whole number >= 0"),
  list(quote(vorlap_scan(g, status, seed = "a", out_dir = out)),
       "`seed` must be a whole number"),
  list(quote(vorlap_scan(g, status, max_missing = 1.5, out_dir = out)),
       "`max_missing` must be a whole count >= 1 or a fraction in \\[0, 1\\)"),
  list(quote(vorlap_scan(g, status, hwe = 1e-3, hwe_stat_max = 10, out_dir = out)),
       "Give only one of `hwe` and `hwe_stat_max`"),
  list(quote(vorlap_scan(g, status, maf = 0.7, out_dir = out)),
       "`maf` must be a frequency in \\[0, 0.5\\]"),
  list(quote(vorlap_scan(g, status, block_size = 0, out_dir = out)),
       "`block_size` must be a whole number >= 1"),
  list(quote(vorlap_scan(g, status, trait = "binary", out_dir = out)),
       "`trait` must be one of \"auto\", \"quantitative\", \"case-control\""),
  list(quote(vorlap_scan("no/such/fileset", out_dir = out)),
       "`genotypes` must name a PLINK fileset .*'no/such/fileset.bed' does not exist"),
  list(quote(vorlap_scan(short_bed(), out_dir = out)),
       "`genotypes`: .* has 1125002 bytes but .* 1125003 bytes were expected"),
  list(quote(vorlap_scan(g, status, out_dir = file.path(out, "missing"))),
       "`out_dir` must be an existing folder; '.*missing' does not exist"),
  list(quote(vorlap_filter(g, status, tests = "regression")),
       "`tests` has unknown case-control tests: \"regression\""),
  list(quote(null_histogram(g, trait_q, levels = 0.5, n_perm = -2)),
       "`n_perm` must be a whole number >= 0")
)

test_that("each bad input stops with its own message before any native scan", {
  ns <- asNamespace("vorlap")
  wrappers <- c(".cont_main_block", ".discr_main_block", ".cont_filter_and_stats",
                ".discr_filter_and_stats", ".cont_hist_count", ".discr_hist_count")
  for (w in wrappers) {
    suppressMessages(trace(w, quote(stop("a native scan ran")), where = ns, print = FALSE))
  }
  on.exit(for (w in wrappers) suppressMessages(untrace(w, where = ns)))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  expect_identical(list.files(out, all.files = TRUE, no.. = TRUE), character())
})

test_that("a folder that cannot be written is refused", {
  skip_if(identical(unname(Sys.info()["effective_user"]), "root"), "root can write anywhere")
  locked <- tempfile("locked")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  on.exit(Sys.chmod(locked, "0755"))
  expect_error(vorlap_scan(g, status, out_dir = locked), "`out_dir` must be a writable folder")
})
