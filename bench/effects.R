# Times the effect sizes of a scan beside the scan itself, on snpStats'
# for.exercise (1,000 subjects x 28,501 SNPs) written as a PLINK fileset:
# the effects pass alone (reading every block again and the per-SNP sums),
# the reading alone, and vorlap_filter() and vorlap_scan() with 1,000
# permutations, which both include it; case-control status and a simulated
# quantitative trait; medians of RUNS runs, one thread.
#   R_LIBS=build/Rlib Rscript bench/effects.R [RUNS]
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args)) as.integer(args[1L]) else 3L
suppressPackageStartupMessages(library(vorlap))
source(file.path("tests", "testthat", "helper-peers.R"))
prefix <- peer_fileset("for.exercise")
qt <- paste0(prefix, ".qt")
g <- vorlap_genotypes(prefix)
ns <- asNamespace("vorlap")

median_time <- function(fun) {
  stats::median(vapply(seq_len(runs), function(i) {
    system.time(fun())[["elapsed"]]
  }, numeric(1)))
}

setup <- function(pheno) {
  a <- ns$.check_scan_args("filter", NULL, NULL, NULL, 1e-6, NULL, FALSE, 0.01,
                           1000, NULL, FALSE, 1, NULL)
  ns$.scan_setup("filter", a, g, pheno, NULL, "auto", NULL, FALSE, NULL, NULL, 0.05)
}
read_all <- function(s) {
  data <- list(read_block = s$d$g$read_block, keep = s$d$keep)
  for (j in ns$.blocks(s$d$g$n_snp, s$block_size)) ns$.geno_block(data, j)
}

rows <- lapply(list(list("case-control", NULL), list("quantitative", qt)), function(x) {
  s <- setup(x[[2L]])
  c(trait = x[[1L]],
    effects = median_time(function() ns$.scan_effects(s)),
    reading = median_time(function() read_all(s)),
    filter = median_time(function() vorlap_filter(g, x[[2L]], progress = FALSE)),
    scan = median_time(function() {
      vorlap_scan(g, x[[2L]], n_perm = 1000, seed = 1, progress = FALSE)
    }))
})
out <- do.call(rbind, rows)
cat("| trait | effects pass (s) | of which reading (s) | vorlap_filter (s) | vorlap_scan, 1,000 permutations (s) |\n")
cat("|---|---|---|---|---|\n")
for (i in seq_len(nrow(out))) {
  cat("|", paste(c(out[i, 1L], sprintf("%.2f", as.numeric(out[i, -1L]))), collapse = " | "), "|\n")
}
