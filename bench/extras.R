# Times the serial work around a scan's native calls on a large sample,
# each beside the path it replaced: a block's effect sums and filter
# reasons in one threaded pass against the two SNP-by-SNP passes; the F and
# regression quantile tables of 50,000 individuals filled for one block's
# missing counts against the full tables (max_missing 0.99); and the .fam
# read natively against the line-by-line reader.  Medians of RUNS runs.
#   R_LIBS=build/Rlib Rscript bench/extras.R [RUNS]
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args)) as.integer(args[1L]) else 3L
suppressPackageStartupMessages(library(vorlap))
ns <- asNamespace("vorlap")

median_time <- function(fun) {
  stats::median(vapply(seq_len(runs), function(i) {
    system.time(fun())[["elapsed"]]
  }, numeric(1)))
}

set.seed(1)
n <- 50000L
nb <- 1000L
geno <- sample(c(0L, 1L, 2L, NA), n * nb, replace = TRUE, prob = c(0.5, 0.3, 0.19, 0.01))
status <- as.integer(rbinom(n, 1, 0.5))
trait <- rnorm(n)
f <- list(max_missing = as.integer(0.99 * n), hwe_max = 0, maf_min = 0)
rows <- list()
for (x in list(list("case-control", status), list("quantitative", trait))) {
  y <- x[[2L]]
  pheno <- if (is.integer(y)) y else y - mean(y)
  rows[[length(rows) + 1L]] <- data.frame(
    work = paste("effects and reasons,", x[[1L]], "50,000 x 1,000"),
    before = median_time(function() {
      ns$.filter_reasons(geno, y, f)
      .Call(ns$C_vorlap_effect_sums, geno, n, nb, pheno)
    }),
    after_1 = median_time(function() ns$.block_extras(geno, nb, y, x[[1L]], f, 1L)),
    after_8 = median_time(function() ns$.block_extras(geno, nb, y, x[[1L]], f, 8L)))
}
m <- n - .Call(ns$C_vorlap_genotyped, geno, n, 1L)
rows[[3L]] <- data.frame(
  work = "F and Reg quantile rows, 50,000, one block",
  before = median_time(function() ns$.quantile_tables(c("F", "Reg"), ns$.default_levels, n, f$max_missing)),
  after_1 = median_time(function() {
    qt <- ns$.quantile_tables(c("F", "Reg"), ns$.default_levels, n, f$max_missing, on_demand = TRUE)
    ns$.fill_quantile_rows(qt$fill, m)
  }),
  after_8 = NA)
fam <- tempfile(fileext = ".fam")
writeLines(sprintf("f%d i%d 0 0 %d %d", seq_len(n), seq_len(n), 1 + n %% 2, 1 + status), fam)
rows[[4L]] <- data.frame(
  work = "reading a 50,000-line .fam",
  before = median_time(function() ns$.read_plink_lines(fam, 6L, "", "fam")),
  after_1 = median_time(function() ns$.read_plink_native(fam, 6L)),
  after_8 = NA)
unlink(fam)
print(do.call(rbind, rows), row.names = FALSE)
