# cli_overhead.R: the command line against vorlap_scan() on the same job,
# whole processes, runs interleaved so that a busy machine slows both alike.
#
#   Rscript bench/cli_overhead.R OUT_DIR [RUNS [PREFIXES]]
#
# PREFIXES: comma-separated PLINK filesets (default VORLAP_FE, else
# /work/benchdata/fe); a fileset with PREFIX.pheno beside it is also scanned
# as a quantitative trait (anova + regression, column `trait`).  Per fileset
# and trait, RUNS rounds (default 7) each run, in turn: vorlap_scan() in
# Rscript, the same with the checkpoint the command line records when given a
# seed, and `vorlap scan` with the options that give that job (1,000
# permutations, seed 1, one thread, the filter opened as bench/speed.sh
# opens it).  Prints the median wall and processor time of each, and the
# command line's over vorlap_scan() with and without the checkpoint.  The
# package is taken from VORLAP_LIB (default build/Rlib).

args <- commandArgs(trailingOnly = TRUE)
out <- normalizePath(args[1L], mustWork = TRUE)
runs <- if (length(args) >= 2L) as.integer(args[2L]) else 7L
fe <- Sys.getenv("VORLAP_FE", "/work/benchdata/fe")
prefixes <- if (length(args) >= 3L) strsplit(args[3L], ",")[[1L]] else fe
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                          value = TRUE)[1L])))
lib <- normalizePath(Sys.getenv("VORLAP_LIB", file.path(dirname(here), "build", "Rlib")))
cli <- file.path(lib, "vorlap", "bin", "vorlap")
if (!file.exists(cli)) stop("vorlap is not installed in ", lib)

cc5 <- c("trend", "allelic", "dominant", "recessive", "genotypic")

# The three commands of one job.
commands <- function(prefix, id, qt) {
  tests <- if (qt) c("anova", "regression") else cc5
  pheno <- paste0(prefix, ".pheno")
  scan <- function(checkpoint) {
    script <- file.path(out, sprintf("cli_overhead_%s%s.R", id, if (checkpoint) "_ck" else ""))
    writeLines(c(
      "suppressMessages(library(vorlap))",
      sprintf(paste0("invisible(suppressMessages(vorlap_scan('%s', %stests = c(%s), ",
                     "n_perm = 1000, seed = 1, maf = 0, hwe = 0, max_missing = 0.99, ",
                     "progress = FALSE, threads = 1%s)))"),
              prefix,
              if (qt) sprintf("phenotype = '%s', pheno_name = 'trait', ", pheno) else "",
              paste0("'", tests, "'", collapse = ", "),
              if (checkpoint) sprintf(", checkpoint = '%s'",
                                      file.path(out, paste0("cli_overhead_", id, ".ck"))) else "")),
      script)
    c("Rscript", script)
  }
  list(
    vorlap_scan = scan(FALSE),
    `vorlap_scan + checkpoint` = scan(TRUE),
    `vorlap scan` = c(cli, "scan", "--bfile", prefix,
                      if (qt) c("--pheno", pheno, "--pheno-name", "trait"),
                      "--tests", paste(tests, collapse = ","), "--perm", "1000",
                      "--seed", "1", "--maf", "0", "--hwe", "0", "--geno", "0.99",
                      "--threads", "1", "--quiet",
                      "--out", file.path(out, paste0("cli_overhead_", id))))
}

# Wall time and processor time (user + system of the process and its
# children) of one run; the processor time is the steadier on a shared machine.
timed <- function(cmd) {
  t <- system.time(status <- system2(cmd[1L], shQuote(cmd[-1L]), stdout = FALSE,
                                     stderr = FALSE, env = paste0("R_LIBS=", lib)))
  if (status != 0L) stop("failed: ", paste(cmd, collapse = " "))
  c(wall = t[["elapsed"]], cpu = t[["user.child"]] + t[["sys.child"]])
}

cat("| Data, tests | time | vorlap_scan() | with checkpoint | vorlap scan | vorlap scan / vorlap_scan() | / with checkpoint |\n")
cat("|---|---|---|---|---|---|---|\n")
for (prefix in prefixes) {
  for (qt in c(FALSE, TRUE)) {
    if (qt && !file.exists(paste0(prefix, ".pheno"))) next
    id <- paste0(basename(prefix), if (qt) "_qt" else "_cc")
    cmds <- commands(prefix, id, qt)
    times <- array(NA_real_, c(runs, length(cmds), 2L),
                   dimnames = list(NULL, names(cmds), c("wall", "cpu")))
    for (r in seq_len(runs)) {
      # Each round in another order.
      for (k in c(seq_along(cmds), seq_along(cmds))[r %% length(cmds) + seq_along(cmds)]) {
        times[r, k, ] <- timed(cmds[[k]])
      }
    }
    for (what in c("wall", "cpu")) {
      med <- apply(times[, , what, drop = FALSE], 2L, stats::median)
      cat(sprintf("| %s, %s | %s | %.2f s | %.2f s | %.2f s | %.3f | %.3f |\n", basename(prefix),
                  if (qt) "anova + regression" else "5 case-control tests",
                  if (what == "wall") "wall" else "processor",
                  med[1L], med[2L], med[3L], med[3L] / med[1L], med[3L] / med[2L]))
    }
  }
}
