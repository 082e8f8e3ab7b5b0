# speed.R: the measurements of bench/speed.sh, which see.
#   Rscript bench/speed.R OUT_DIR RUNS FE_PREFIX THREADS [CASES]
# Prints a Markdown table: per data set, test set and thread count, the
# whole-process wall time (median of RUNS paired rounds, vorlap and plink1.9
# back to back in each; the ratio is the median of the rounds' ratios) and
# the peak resident memory (one run
# under /usr/bin/time -v) of vorlap_scan() from the .bed and of the plink1.9
# run of the same tests, 1,000 permutations, with their ratios and the goal.

args <- commandArgs(trailingOnly = TRUE)
out <- normalizePath(args[1L])
runs <- as.integer(args[2L])
fe <- args[3L]
threads <- as.integer(strsplit(args[4L], ",")[[1L]])
only <- if (length(args) >= 5L && nzchar(args[5L])) strsplit(args[5L], ",")[[1L]] else NULL
n_perm <- 1000L
# Options of the Rscript that runs vorlap_scan(), e.g. --default-packages=NULL
# to start R as the command line starts it (without attaching R's default
# packages, which the package does not need).
rscript_flags <- Sys.getenv("VORLAP_RSCRIPT_FLAGS")

cc8 <- c("trend", "trend_dom", "trend_rec", "allelic", "dominant", "recessive",
         "genotypic", "hwe_cases")
model5 <- c("trend", "allelic", "dominant", "recessive", "genotypic")

# The simulated filesets, made by plink1.9 --simulate when missing: null
# SNPs of frequencies 0.05 to 0.5, half the individuals cases (or a
# quantitative trait in the .fam), 0.5% of the genotypes missing.
simulated <- function(kind, n_ind, n_snp) {
  prefix <- file.path(out, sprintf("%s_%dx%d", kind, n_ind, n_snp))
  if (!file.exists(paste0(prefix, ".bed"))) {
    sim_file <- tempfile(fileext = ".txt")
    writeLines(sprintf("%d null 0.05 0.5 %s", n_snp,
                       if (kind == "cc") "1 1" else "0 0"), sim_file)
    flags <- if (kind == "cc") {
      c("--simulate", sim_file, "--simulate-ncases", n_ind / 2, "--simulate-ncontrols", n_ind / 2)
    } else {
      c("--simulate-qt", sim_file, "--simulate-n", n_ind)
    }
    status <- system2("plink1.9", c(flags, "--simulate-missing", "0.005", "--seed", "1",
                                    "--make-bed", "--out", prefix), stdout = FALSE)
    if (status != 0L) stop("plink1.9 --simulate failed for ", prefix)
    unlink(paste0(prefix, c("-temporary.simfreq", ".simfreq")))
  }
  prefix
}

# One case: a data set, vorlap's tests and the plink1.9 options of the same,
# with the goals: `goal` the ratio on one thread (NA: none),
# `goal_threads` the ratio on more threads and `goal_scaling` the speed-up
# from the fewest threads to the most (the large case-control scan alone).
cases <- list(
  list(id = "fe_model5", data = fe, label = "for.exercise, 5 `--model` tests",
       tests = model5, plink = "--model", goal = 0.7),
  list(id = "fe_cc8", data = fe, label = "for.exercise, all 8 case-control tests",
       tests = cc8, plink = "--model", goal = 1.0),
  list(id = "fe_trend", data = fe, label = "for.exercise, trend",
       tests = "trend", plink = "--model trend-only", goal = 0.5),
  list(id = "fe_allelic", data = fe, label = "for.exercise, allelic",
       tests = "allelic", plink = "--assoc", goal = NA),
  list(id = "fe_qt", data = fe, label = "for.exercise, quantitative (anova + regression)",
       tests = c("anova", "regression"), plink = "--assoc", goal = 0.7,
       pheno = paste0(fe, ".pheno")),
  list(id = "s10k_cc8", data = c("cc", 10000, 10000), label = "10,000 x 10,000, 8 case-control tests",
       tests = cc8, plink = "--model", goal = 1.0),
  list(id = "s10k_model5", data = c("cc", 10000, 10000), label = "10,000 x 10,000, 5 `--model` tests",
       tests = model5, plink = "--model", goal = 0.7),
  list(id = "s10k_qt", data = c("qt", 10000, 10000), label = "10,000 x 10,000, quantitative",
       tests = c("anova", "regression"), plink = "--assoc", goal = 0.7),
  list(id = "s50k_model5", data = c("cc", 50000, 5000), label = "50,000 x 5,000, 5 `--model` tests",
       tests = model5, plink = "--model", goal = 0.7, goal_threads = 1.0, goal_scaling = 6),
  list(id = "s50k_qt", data = c("qt", 50000, 5000), label = "50,000 x 5,000, quantitative",
       tests = c("anova", "regression"), plink = "--assoc", goal = 0.7)
)
if (!is.null(only)) cases <- Filter(function(k) k$id %in% only, cases)

# The commands of one case at `t` threads: vorlap_scan() in an R script of
# its own (so that the shell needs no quoting), the filter opened to match
# plink1.9's (no frequency, missingness or Hardy-Weinberg bound).
commands <- function(k, prefix, t) {
  script <- file.path(out, sprintf("scan_%s_%d.R", k$id, t))
  pheno <- if (is.null(k$pheno)) "" else
    sprintf("phenotype = '%s', pheno_name = 'trait', ", k$pheno)
  writeLines(c(
    "suppressMessages(library(vorlap))",
    sprintf(paste0("invisible(suppressMessages(vorlap_scan('%s', %stests = c(%s), ",
                   "n_perm = %d, seed = 1, maf = 0, hwe = 0, max_missing = 0.99, ",
                   "progress = FALSE, threads = %d)))"),
            prefix, pheno, paste0("'", k$tests, "'", collapse = ", "), n_perm, t)),
    script)
  plink_pheno <- if (is.null(k$pheno)) "" else
    sprintf("--pheno %s --pheno-name trait", k$pheno)
  c(vorlap = paste("Rscript", rscript_flags, script),
    plink = paste("plink1.9 --bfile", prefix, plink_pheno, k$plink,
                  sprintf("mperm=%d --threads %d --seed 1 --allow-no-sex", n_perm, t),
                  "--out", file.path(out, paste0("plink_", k$id, "_", t)), "> /dev/null"))
}

# Peak resident memory in MB of one run.
peak_mb <- function(cmd) {
  log <- tempfile()
  system2("/usr/bin/time", c("-v", "-o", log, "sh", "-c", shQuote(cmd)),
          stdout = FALSE, stderr = FALSE)
  line <- grep("Maximum resident set size", readLines(log), value = TRUE)
  as.numeric(sub(".*:\\s*", "", line)) / 1024
}

# Wall time of one run of a shell command.
wall_time <- function(cmd) {
  t <- system.time(status <- system(cmd, ignore.stdout = TRUE, ignore.stderr = TRUE))
  if (status != 0L) stop("failed: ", cmd)
  t[["elapsed"]]
}
rows <- list()
for (k in cases) {
  prefix <- if (length(k$data) == 1L) k$data else
    simulated(k$data[1L], as.integer(k$data[2L]), as.integer(k$data[3L]))
  for (t in threads) {
    cmd <- commands(k, prefix, t)
    # Paired rounds, each running both commands back to back and the next
    # round in the other order: a shared machine that slows down for a
    # while slows both programs of a round alike.
    wall <- matrix(NA_real_, runs, 2L, dimnames = list(NULL, names(cmd)))
    for (r in seq_len(runs)) {
      for (w in if (r %% 2L == 1L) 1:2 else 2:1) wall[r, w] <- wall_time(cmd[[w]])
    }
    utils::write.csv(wall, file.path(out, sprintf("wall_%s_%d.csv", k$id, t)), row.names = FALSE)
    med <- apply(wall, 2L, stats::median)
    mem <- vapply(cmd, peak_mb, numeric(1))
    rows[[length(rows) + 1L]] <- data.frame(
      case = k$label, threads = t, vorlap = med[["vorlap"]], plink = med[["plink"]],
      ratio = stats::median(wall[, "vorlap"] / wall[, "plink"]),
      goal = if (t == 1L) k$goal else if (is.null(k$goal_threads)) NA else k$goal_threads,
      vorlap_mb = mem[["vorlap"]], plink_mb = mem[["plink"]],
      mem_ratio = mem[["vorlap"]] / mem[["plink"]], stringsAsFactors = FALSE)
    message(k$id, " threads ", t, ": ", sprintf("%.2f s / %.2f s", med[["vorlap"]], med[["plink"]]))
  }
}
tab <- do.call(rbind, rows)

cpu <- tryCatch(system("lscpu", intern = TRUE), error = function(e) character())
cpu_model <- sub("^[^:]*:\\s*", "", grep("^Model name", cpu, value = TRUE)[1L])
cat("# vorlap against plink1.9, whole processes\n\n")
cat(sprintf("Machine: %s, %d cores. %d permutations; wall time the median of %d paired rounds, the ratio the median of their ratios ",
            cpu_model, parallel::detectCores(), n_perm, runs),
    "(vorlap_scan() from the .bed in Rscript", if (nzchar(rscript_flags))
      paste0(" ", rscript_flags), ", start-up included, `threads` against ",
    "plink1.9's `--threads`; vorlap's filter opened: maf = 0, hwe = 0, max_missing = 0.99); ",
    "peak memory the maximum resident set of one run (/usr/bin/time -v).\n\n", sep = "")
cat("| Data, tests | threads | vorlap | plink1.9 | ratio | goal | vorlap MB | plink1.9 MB | memory ratio |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("| %s | %d | %.2f s | %.2f s | %.2f | %s | %.0f | %.0f | %.2f |\n",
              r$case, r$threads, r$vorlap, r$plink, r$ratio,
              if (is.na(r$goal)) "none" else sprintf("<= %.1f", r$goal), r$vorlap_mb,
              r$plink_mb, r$mem_ratio))
}
# Thread scaling of vorlap, where both counts ran.
if (length(threads) > 1L) {
  cat("\n| Data, tests | vorlap ", min(threads), " / ", max(threads),
      " threads | plink1.9 ", min(threads), " / ", max(threads), " threads | goal |\n",
      "|---|---|---|---|\n", sep = "")
  for (k in cases) {
    a <- tab[tab$case == k$label & tab$threads == min(threads), ]
    b <- tab[tab$case == k$label & tab$threads == max(threads), ]
    if (nrow(a) == 1L && nrow(b) == 1L) {
      cat(sprintf("| %s | %.2f x | %.2f x | %s |\n", k$label, a$vorlap / b$vorlap,
                  a$plink / b$plink,
                  if (is.null(k$goal_scaling)) "none" else sprintf(">= %g x", k$goal_scaling)))
    }
  }
}
