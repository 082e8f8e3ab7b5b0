# vs_plink.R: the measurements of bench/vs_plink.sh, which see.
#   Rscript bench/vs_plink.R PREFIX OUT_DIR RUNS BENCH_CSV
# Prints a Markdown report: the machine, vorlap's native scans on data in
# memory and its public scan from the .bed, each beside the plink1.9 run of
# the same tests on the same fileset (single-threaded, medians of RUNS runs),
# and the fast paths against the reference path (Google Benchmark).

args <- commandArgs(trailingOnly = TRUE)
prefix <- file.path(normalizePath(dirname(args[1L])), basename(args[1L]))
out <- normalizePath(args[2L])
runs <- as.integer(args[3L])
bench_csv <- if (length(args) >= 4L) args[4L] else ""
suppressMessages(library(vorlap))
n_perm <- 1000L
seed <- 1L
cc_tests <- c("trend", "trend_dom", "trend_rec", "allelic", "dominant",
              "recessive", "genotypic", "hwe_cases")

# ---- The machine -------------------------------------------------------------

cpu <- tryCatch(system("lscpu", intern = TRUE), error = function(e) character())
cpu_model <- sub("^[^:]*:\\s*", "", grep("^Model name", cpu, value = TRUE)[1L])
fileset <- sprintf("%s (%d individuals, %d SNPs)", basename(prefix),
                   length(readLines(paste0(prefix, ".fam"))),
                   length(readLines(paste0(prefix, ".bim"))))

# ---- Whole programs: plink1.9 and vorlap_scan() from the .bed, by hyperfine ----

plink <- function(out_name, ...) {
  paste("plink1.9 --bfile", prefix, ..., "mperm=1000 --threads 1 --seed 1",
        "--allow-no-sex --out", file.path(out, out_name), "> /dev/null")
}
# One R script per public scan, so that hyperfine needs no quoting.
vorlap_cmd <- function(name, call) {
  path <- file.path(out, paste0("scan_", name, ".R"))
  writeLines(c("suppressMessages(library(vorlap))",
               sprintf("invisible(suppressMessages(%s))", call)), path)
  paste("Rscript", path)
}
scan_call <- function(tests, exact = "character()", pheno = FALSE) {
  sprintf(paste0("vorlap_scan('%s', %stests = c(%s), exact = %s, n_perm = %d, ",
                 "seed = %d, progress = FALSE)"),
          prefix,
          if (pheno) sprintf("phenotype = '%s.pheno', pheno_name = 'trait', ", prefix) else "",
          paste0("'", tests, "'", collapse = ", "), exact, n_perm, seed)
}
programs <- c(
  plink_model = plink("plink_model", "--model"),
  plink_trend = plink("plink_trend", "--model trend-only"),
  plink_qt = plink("plink_qt", "--pheno", paste0(prefix, ".pheno"),
                   "--pheno-name trait --assoc"),
  vorlap_cc8 = vorlap_cmd("cc8", scan_call(cc_tests)),
  vorlap_trend = vorlap_cmd("trend", scan_call("trend")),
  vorlap_qt = vorlap_cmd("qt", scan_call(c("anova", "regression"), pheno = TRUE)),
  vorlap_qt_p = vorlap_cmd("qt_p", scan_call(c("anova", "regression"),
                                             "'regression'", pheno = TRUE))
)
csv <- file.path(out, "hyperfine.csv")
status <- system2("hyperfine", c("--runs", runs, "--style", "none", "--export-csv", csv,
                                 rbind("--command-name", names(programs)),
                                 shQuote(programs)),
                  stdout = FALSE)
if (status != 0L) stop("hyperfine failed")
hf <- utils::read.csv(csv, stringsAsFactors = FALSE)
wall <- stats::setNames(hf$median, hf$command)

# ---- vorlap's native scans on data in memory -----------------------------------

g <- vorlap_genotypes(prefix)
levels <- vorlap:::.default_levels
native_input <- function(y) {
  keep <- !is.na(y)
  n_ind <- sum(keep)
  list(keep = keep, n_ind = n_ind,
       geno = vorlap:::.geno_block(list(read_block = g$read_block, keep = keep),
                                   seq_len(g$n_snp)),
       pheno = as.vector(vorlap:::.make_replicates(y[keep], n_perm, seed)),
       max_missing = as.integer(floor(0.05 * n_ind + 1e-9)))
}
native_time <- function(input, fun, tests, n_exact = 0L) {
  codes <- vorlap:::.tests$code[match(tests, vorlap:::.tests$name)]
  native <- vorlap:::.tests$native[match(tests, vorlap:::.tests$name)]
  n_t <- length(codes)
  n_q <- n_t - n_exact
  qt <- vorlap:::.quantile_tables(native[seq_len(n_q)], levels, input$n_ind,
                                  input$max_missing)
  n_snp <- g$n_snp
  n_rep <- n_perm + 1L
  call <- function() {
    fun(geno = input$geno, n_ind = input$n_ind, n_snp = n_snp,
        max_missing = input$max_missing, hwe_max = stats::qchisq(1 - 1e-6, 1),
        maf_min = 0.01, pheno = input$pheno, n_rep = n_rep, levels = levels,
        n_levels = length(levels), test_codes = codes, write_flags = integer(n_t),
        paths = rep("", n_t), n_qtests = n_q, n_ptests = n_t - n_q,
        quantiles = qt$quantiles, quant_offsets = qt$quant_offsets,
        level_counts = integer(n_t * n_rep * length(levels)),
        pvalues = double(n_snp * n_t), snp_status = integer(n_snp),
        hwe_stat = double(n_snp), maf = double(n_snp),
        exceed_counts = integer(n_snp * n_t))
  }
  times <- numeric(runs)
  for (i in seq_len(runs)) {
    times[i] <- system.time(res <- call())[["elapsed"]]
  }
  list(median = stats::median(times), analysed = sum(res$snp_status))
}
cc_in <- native_input(vorlap_phenotype(g, NULL))
qt_in <- native_input(vorlap_phenotype(g, paste0(prefix, ".pheno"), "trait"))
native <- list(
  cc8 = native_time(cc_in, vorlap:::.discr_main_block, cc_tests),
  trend = native_time(cc_in, vorlap:::.discr_main_block, "trend"),
  qt = native_time(qt_in, vorlap:::.cont_main_block, c("anova", "regression")),
  qt_p = native_time(qt_in, vorlap:::.cont_main_block, c("anova", "regression"), 1L)
)

# ---- Report --------------------------------------------------------------------

row <- function(what, mine, theirs, goal) {
  sprintf("| %s | %.2f s | %.2f s | %.2f | %s |\n", what, mine, theirs, mine / theirs, goal)
}
cat("# vorlap against plink1.9\n\n")
cat(sprintf("Machine: %s, %d cores (one used). Fileset: %s. %d permutations; medians of %d runs.\n\n",
            cpu_model, parallel::detectCores(), fileset, n_perm, runs))
cat("| Scan | vorlap | plink1.9 | ratio | goal |\n|---|---|---|---|---|\n")
cat(row(sprintf("8 case-control Q tests, native in memory (%d SNPs analysed)", native$cc8$analysed),
        native$cc8$median, wall[["plink_model"]], "<= 1.0 x `--model mperm`"))
cat(row("additive trend Q test, native in memory", native$trend$median,
        wall[["plink_trend"]], "<= 0.5 x `--model trend-only mperm`"))
cat(row(sprintf("F and Reg Q tests, native in memory (%d SNPs analysed)", native$qt$analysed),
        native$qt$median, wall[["plink_qt"]], "<= 1.0 x `--assoc mperm` (quantitative)"))
cat(row("F Q test, Reg P test (R's `pt` per replicate), native in memory",
        native$qt_p$median, wall[["plink_qt"]], "reported"))
cat(row("`vorlap_scan()` from the .bed, 8 case-control tests", wall[["vorlap_cc8"]],
        wall[["plink_model"]], "<= 1.2"))
cat(row("`vorlap_scan()` from the .bed, trend test", wall[["vorlap_trend"]],
        wall[["plink_trend"]], "<= 1.2"))
cat(row("`vorlap_scan()` from the .bed, F and Reg", wall[["vorlap_qt"]],
        wall[["plink_qt"]], "<= 1.2"))
cat(row("`vorlap_scan()` from the .bed, F and exact Reg", wall[["vorlap_qt_p"]],
        wall[["plink_qt"]], "reported"))
cat("\nWhole programs (plink1.9, `Rscript` running `vorlap_scan()`) are timed by",
    "hyperfine, start-up included; native scans by `system.time()` around the",
    "`.C` call on genotypes and permutations already in memory.\n")

# Fast paths against the reference path: the exported per-SNP workers run
# SNP by SNP on the bundled example, from the Google Benchmark program's
# results (bench/bench_scans.cpp) that vs_plink.sh wrote.
if (nzchar(bench_csv) && file.exists(bench_csv)) {
  lines <- readLines(bench_csv)
  b <- utils::read.csv(text = lines[grep("^name,", lines)[1L]:length(lines)],
                       stringsAsFactors = FALSE)
  # Medians when the runs were repeated, the single run otherwise.
  if (any(grepl("_median$", b$name))) {
    b <- b[grepl("_median$", b$name), ]
    b$name <- sub("_median$", "", b$name)
  }
  b$path <- sub("/(fast|reference)$", "", b$name)
  b$kind <- sub("^.*/(fast|reference)$", "\\1", b$name)
  cat("\n| Fast path against the reference path (example data, 1,000 permutations) |",
      "fast | reference | speedup |\n|---|---|---|---|\n")
  for (p in unique(b$path)) {
    f <- b$snp_reps[b$path == p & b$kind == "fast"]
    r <- b$snp_reps[b$path == p & b$kind == "reference"]
    cat(sprintf("| `%s` | %.1f M SNP-replicates/s | %.2f M/s | %.0f x |\n",
                p, f / 1e6, r / 1e6, f / r))
  }
} else {
  cat("\n(No benchmark results: fast against reference not measured.)\n")
}
