# tables.R: how fast the command line writes its per-SNP table.
#   Rscript bench/tables.R [PLINK_PREFIX [N_PERM]]
#   (with R_LIBS pointing at the installed package, e.g. build/Rlib)
#
# Scans PLINK_PREFIX (default /work/benchdata/fe, for.exercise: 28,501 SNPs)
# once, then times, as the median of 5 writes, the scan table PREFIX.vorlap.tsv
# written as the command line writes it (6 significant digits, and with
# --full-precision), beside data.table::fwrite of the same unrounded table
# straight to its path and utils::write.table of the 6-digit text (how the
# tables were written before), on one thread and on VORLAP_TABLE_THREADS
# (default 8).  Prints seconds and file sizes.

args <- commandArgs(trailingOnly = TRUE)
prefix <- if (length(args) >= 1L) args[1L] else "/work/benchdata/fe"
n_perm <- if (length(args) >= 2L) as.integer(args[2L]) else 99L
suppressPackageStartupMessages(library(vorlap))

res <- suppressMessages(vorlap_scan(prefix, n_perm = n_perm, seed = 1, progress = FALSE))
tab <- vorlap:::.cli_scan_table(res)
dir <- tempfile("tables")
dir.create(dir)
median_time <- function(f) {
  stats::median(vapply(1:5, function(i) system.time(f())[["elapsed"]], 0))
}
path <- function(name) file.path(dir, name)
text6 <- function(df) {
  for (k in names(df)) {
    x <- df[[k]]
    if (is.double(x) && !all(is.na(x) | !is.finite(x) | x == round(x))) {
      t <- sprintf("%.6g", x)
      t[is.na(x)] <- "NA"
      df[[k]] <- t
    }
  }
  df
}
# On one thread and on `threads` (the command line's --threads; fwrite's
# nThread).
threads <- as.integer(Sys.getenv("VORLAP_TABLE_THREADS", "8"))
rows <- list(
  "vorlap, 6 digits, 1 thread" = function() vorlap:::.cli_write(tab, path("six.tsv"), 6L),
  "vorlap, 6 digits, threads" = function() {
    vorlap:::.cli_write(tab, path("six.tsv"), 6L, threads = threads)
  },
  "vorlap, --full-precision, 1 thread" = function() {
    vorlap:::.cli_write(tab, path("full.tsv"), NULL)
  },
  "vorlap, --full-precision, threads" = function() {
    vorlap:::.cli_write(tab, path("full.tsv"), NULL, threads = threads)
  },
  "data.table::fwrite, unrounded, 1 thread" = function() {
    data.table::fwrite(tab, path("fwrite.tsv"), sep = "\t", quote = FALSE, nThread = 1L)
  },
  "data.table::fwrite, unrounded, threads" = function() {
    data.table::fwrite(tab, path("fwrite.tsv"), sep = "\t", quote = FALSE, nThread = threads)
  },
  "write.table, 6-digit text" = function() {
    utils::write.table(text6(tab), path("old.tsv"), sep = "\t", quote = FALSE,
                       row.names = FALSE)
  })
names(rows) <- sub("threads$", paste(threads, "threads"), names(rows))
files <- c("six.tsv", "six.tsv", "full.tsv", "full.tsv", "fwrite.tsv", "fwrite.tsv", "old.tsv")
cat(sprintf("%s: %d SNPs x %d columns\n", prefix, nrow(tab), ncol(tab)))
for (i in seq_along(rows)) {
  s <- median_time(rows[[i]])
  cat(sprintf("  %-44s %6.3f s  %5.1f MB\n", names(rows)[i], s,
              file.size(path(files[i])) / 1e6))
}
unlink(dir, recursive = TRUE)
