# demo.R: a 1,000-permutation scan of the bundled example fileset, from the
# fileset to the top SNPs, the per-level table and the plots.
#   Rscript demo.R [output folder]      (make demo writes into build/demo)
library(vorlap)

out_dir <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out_dir)) out_dir <- file.path(tempdir(), "vorlap-demo")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

prefix <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
geno <- vorlap_genotypes(prefix)
print(geno)

cat("\n== Case-control scan: status from the .fam, 1,000 permutations ==\n")
elapsed <- system.time(
  res <- vorlap_scan(geno, tests = c("trend", "allelic", "genotypic"),
                     exact = "allelic", n_perm = 1000, seed = 1)
)[["elapsed"]]
cat(sprintf("(%.1f s)\n\n", elapsed))
print(summary(res, n = 10))

cat("\n== Quantitative scan: trait from example.pheno, 1,000 permutations ==\n")
pheno <- system.file("extdata", "example.pheno", package = "vorlap")
elapsed_q <- system.time(
  res_q <- vorlap_scan(geno, pheno, tests = c("regression", "anova"),
                       exact = "regression", n_perm = 1000, seed = 1)
)[["elapsed"]]
cat(sprintf("(%.1f s)\n\n", elapsed_q))
print(res_q, n = 10)

pngs <- character()
draw <- function(x, type, test, name, width) {
  path <- file.path(out_dir, name)
  grDevices::png(path, width = width, height = 700, res = 110)
  on.exit(grDevices::dev.off())
  plot(x, type = type, test = test, label = 3,
       lines = c(suggestive = 1e-5, "genome-wide" = 5e-8))
  pngs <<- c(pngs, path)
}
draw(res, "manhattan", "trend", "case-control-manhattan.png", 1300)
draw(res, "qq", "trend", "case-control-qq.png", 750)
draw(res_q, "manhattan", "regression", "quantitative-manhattan.png", 1300)
draw(res_q, "qq", "regression", "quantitative-qq.png", 750)
utils::write.table(as.data.frame(res), file.path(out_dir, "case-control.vorlap.tsv"),
                   sep = "\t", quote = FALSE, row.names = FALSE)

cat("\nPlots written to ", normalizePath(out_dir), ":\n",
    paste0("  ", basename(pngs), "\n"), sep = "")
cat("Per-SNP table: ", file.path(normalizePath(out_dir), "case-control.vorlap.tsv"), "\n",
    sep = "")
