# Times reading a .bim or .fam table natively against the line-by-line
# reader and data.table's fread (loaded beforehand; the load is timed
# apart), on the given files and on made .bim files of 570,000 and
# 2,850,000 lines (the first file's lines with their SNP ids made unique,
# 20 and 100 times over).  Each reader's columns are checked against the
# line-by-line reader's first.  Medians of RUNS runs, wall and CPU seconds.
#   R_LIBS=build/Rlib Rscript bench/plink_text.R RUNS FILE...
args <- commandArgs(trailingOnly = TRUE)
runs <- as.integer(args[1L])
files <- args[-1L]
suppressPackageStartupMessages(library(vorlap))
ns <- asNamespace("vorlap")
load_dt <- system.time(loadNamespace("data.table"))

timed <- function(fun, n = runs) {
  t <- replicate(n, system.time(fun()))
  c(wall = stats::median(t["elapsed", ]),
    cpu = stats::median(t["user.self", ] + t["sys.self", ]))
}

fread_table <- function(path) {
  got <- data.table::fread(path, header = FALSE, colClasses = "character", quote = "",
                           na.strings = NULL, sep = "auto", strip.white = TRUE,
                           showProgress = FALSE, data.table = FALSE)
  lapply(unname(as.list(got)), function(x) c(x))
}

made <- character()
if (length(files)) {
  first <- readLines(files[1L])
  fields <- strsplit(first, "[ \t]+")
  for (k in c(20L, 100L)) {
    path <- tempfile(fileext = ".bim")
    con <- file(path, "w")
    for (i in seq_len(k)) {
      writeLines(vapply(fields, function(f) {
        f[2L] <- paste0(f[2L], "_", i)
        paste(f, collapse = "\t")
      }, ""), con)
    }
    close(con)
    made <- c(made, path)
  }
}

rows <- list()
for (path in c(files, made)) {
  n <- if (path %in% made) max(1L, runs %/% 3L) else runs
  ref <- ns$.read_plink_lines(path, 6L, "", "file")
  same <- function(x) identical(serialize(x, NULL), serialize(ref, NULL))
  stopifnot(same(ns$.read_plink_native(path, 6L)))
  fread_same <- same(fread_table(path))
  lines <- timed(function() ns$.read_plink_lines(path, 6L, "", "file"), n)
  native <- timed(function() ns$.read_plink_native(path, 6L), n)
  fread <- timed(function() fread_table(path), n)
  rows[[length(rows) + 1L]] <- data.frame(
    file = if (path %in% made) sprintf("made, %d lines", length(ref[[1L]])) else basename(path),
    MB = round(file.size(path) / 1e6, 1),
    lines_wall = lines[["wall"]], native_wall = native[["wall"]],
    native_cpu = native[["cpu"]], fread_wall = fread[["wall"]], fread_cpu = fread[["cpu"]],
    fread_same = fread_same)
}
unlink(made)
cat(sprintf("loading data.table: %.3f s\n", load_dt[["elapsed"]]))
options(width = 160)
print(do.call(rbind, rows), row.names = FALSE)
