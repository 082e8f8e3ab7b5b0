# Wall time of a genome-wide permutation scan on 1, 2, 4 and 8 workers,
# beside PLINK 1.9's --model mperm on the same number of threads.
#   Rscript bench/parallel.R [OUT_DIR]
# Settings from the environment: COPIES (copies of the bundled example's
# 3,000 SNPs, default 34: 102,000 SNPs of 1,500 individuals), N_PERM (1000),
# WORKERS ("1 2 4 8"), BLOCK (SNPs per block, 1000), TESTS (default the five
# tests of --model: trend,allelic,genotypic,dominant,recessive), BACKEND
# ("parallel": forked processes; "future": a multisession plan of that many
# workers, started before the clock runs), PLINK (plink1.9).  The scaled fileset is written to OUT_DIR (bench/out), never
# committed.  Every multi-worker result is checked against one worker.

library(vorlap)

env_num <- function(name, default) as.numeric(Sys.getenv(name, default))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1L] else file.path("bench", "out")
copies <- env_num("COPIES", "34")
n_perm <- env_num("N_PERM", "1000")
block <- env_num("BLOCK", "1000")
workers <- as.integer(strsplit(Sys.getenv("WORKERS", "1 2 4 8"), "[ ,]+")[[1L]])
tests <- strsplit(Sys.getenv("TESTS", "trend,allelic,genotypic,dominant,recessive"), ",")[[1L]]
plink <- Sys.which(Sys.getenv("PLINK", "plink1.9"))
backend <- Sys.getenv("BACKEND", "parallel")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# The example fileset repeated `copies` times along each chromosome: each
# chromosome's .bed records tiled, SNP ids suffixed with the copy and the
# positions of copy k moved on by k - 1 chromosome lengths.
scaled_fileset <- function(copies, dir) {
  prefix <- file.path(dir, sprintf("scaled_x%d", copies))
  if (all(file.exists(paste0(prefix, c(".bed", ".bim", ".fam"))))) {
    return(prefix)
  }
  ex <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
  bim <- utils::read.table(paste0(ex, ".bim"), colClasses = "character")
  n_ind <- length(readLines(paste0(ex, ".fam")))
  bytes <- ceiling(n_ind / 4)
  bed <- readBin(paste0(ex, ".bed"), "raw", file.size(paste0(ex, ".bed")))
  records <- matrix(bed[-(1:3)], nrow = bytes)
  con <- file(paste0(prefix, ".bed"), "wb")
  writeBin(bed[1:3], con)
  tiled <- list()
  for (chr in unique(bim$V1)) {
    j <- which(bim$V1 == chr)
    span <- max(as.numeric(bim$V4[j])) + 1
    for (k in seq_len(copies)) {
      writeBin(as.vector(records[, j]), con)
      b <- bim[j, ]
      b$V2 <- paste0(b$V2, "_", k)
      b$V4 <- format(as.numeric(b$V4) + (k - 1) * span, scientific = FALSE, trim = TRUE)
      tiled[[length(tiled) + 1L]] <- b
    }
  }
  close(con)
  utils::write.table(do.call(rbind, tiled), paste0(prefix, ".bim"), quote = FALSE,
                     sep = "\t", row.names = FALSE, col.names = FALSE)
  file.copy(paste0(ex, ".fam"), paste0(prefix, ".fam"), overwrite = TRUE)
  prefix
}

prefix <- scaled_fileset(copies, out_dir)
g <- vorlap_genotypes(prefix)
cores <- parallel::detectCores()
cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  trimws(sub("^[^:]*:", "", m))
}, error = function(e) NA_character_, warning = function(e) NA_character_)
cat(sprintf("Data: %s SNPs x %s individuals (%s); %d permutations; tests %s; blocks of %d SNPs; workers: %s\n",
            format(g$n_snp, big.mark = ","), format(g$n_ind, big.mark = ","),
            prefix, n_perm, paste(tests, collapse = ","), block,
            if (backend == "future") "future multisession" else "forked processes"))
cat(sprintf("Machine: %d logical cores (parallel::detectCores())%s\n", cores,
            if (is.na(cpu)) "" else paste0(", ", cpu)))
if (max(workers) > cores) {
  cat(sprintf("Note: %d workers exceed the %d cores; those rows share cores.\n",
              max(workers), cores))
}

# What the machine gives: N copies of a CPU-bound loop at once against one,
# as a ceiling for the speed-up of any N-process job (shared or virtual
# machines often give less than N).
spin <- function(i) {
  x <- 0
  for (k in 1:3e7) x <- x + k
  x
}
ceiling_speedup <- function(n) {
  one <- system.time(spin(1))[["elapsed"]]
  all <- system.time(parallel::mclapply(seq_len(n), spin, mc.cores = n))[["elapsed"]]
  n * one / all
}

parts <- function(res) res[c("p", "exceed", "emp_ties", "padj", "level_counts", "min_p")]
wall <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.numeric(difftime(Sys.time(), t0, units = "secs"))
}

reference <- NULL
rows <- list()
for (w in workers) {
  res <- NULL
  how <- w
  if (backend == "future") {
    future::plan("multisession", workers = w)
    how <- "future"
  }
  secs <- wall(res <- suppressMessages(vorlap_scan(
    g, tests = tests, n_perm = n_perm, seed = 1, block_size = block,
    workers = how, progress = FALSE)))
  if (is.null(reference)) {
    reference <- res
  } else if (!identical(parts(res), parts(reference))) {
    stop("the scan on ", w, " workers differs from the first one")
  }
  plink_secs <- NA_real_
  if (nzchar(plink)) {
    plink_out <- file.path(out_dir, sprintf("plink_t%d", w))
    plink_secs <- wall(status <- system2(plink, c(
      "--bfile", prefix, "--model", paste0("mperm=", n_perm), "--seed", "1",
      "--threads", w, "--maf", "0.01", "--geno", "0.05", "--hwe", "1e-6",
      "--allow-no-sex", "--out", plink_out), stdout = FALSE, stderr = FALSE))
    if (status != 0L) {
      warning("plink1.9 failed with status ", status, "; see ", plink_out, ".log")
      plink_secs <- NA_real_
    }
  }
  rows[[length(rows) + 1L]] <- data.frame(workers = w, vorlap_s = secs,
                                          plink_s = plink_secs,
                                          machine_ceiling = ceiling_speedup(w))
  cat(sprintf("  %d worker%s: vorlap %.1f s, plink1.9 %s\n", w,
              if (w == 1L) "" else "s", secs,
              if (is.na(plink_secs)) "not run" else sprintf("%.1f s", plink_secs)))
}
tab <- do.call(rbind, rows)
base <- tab$vorlap_s[tab$workers == min(tab$workers)] * min(tab$workers)
tab$speedup <- base / tab$vorlap_s
tab$efficiency <- tab$speedup / tab$workers
plink_base <- tab$plink_s[tab$workers == min(tab$workers)] * min(tab$workers)
tab$plink_speedup <- plink_base / tab$plink_s
tab$vorlap_vs_plink <- tab$plink_s / tab$vorlap_s
cat(sprintf("\nAnalysed SNPs: %s of %s; all results identical to the first run.\n",
            format(sum(reference$snps$analysed), big.mark = ","),
            format(g$n_snp, big.mark = ",")))
cat("speedup = time on 1 worker / time; efficiency = speedup / workers;",
    "vorlap_vs_plink = plink time / vorlap time (above 1: vorlap faster);",
    "machine_ceiling = speed-up of as many CPU-bound R loops at once\n\n")
tab <- tab[, c("workers", "vorlap_s", "speedup", "efficiency", "machine_ceiling",
               "plink_s", "plink_speedup", "vorlap_vs_plink")]
print(format(tab, digits = 3), row.names = FALSE)
