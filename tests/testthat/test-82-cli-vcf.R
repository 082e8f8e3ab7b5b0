# The command line reads --vcf and --bcf as vorlap_genotypes() does.

test_that("scan --vcf and --bcf write the tables of the .bed's scan", {
  why <- vcf_tools_missing()
  if (!is.null(why)) skip(paste("VCF export:", why))
  prefix <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
  files <- vcf_from_bed(prefix, "example")
  pheno <- system.file("extdata", "example.pheno", package = "vorlap")
  common <- c("--pheno", pheno, "--tests", "regression", "--perm", "19", "--seed", "2",
              "--quiet")
  dir <- tempfile("cli-vcf")
  dir.create(dir)
  run <- function(input, name) {
    out <- file.path(dir, name)
    expect_identical(vorlap_cli(c("scan", input, common, "--out", out)), 0L)
    utils::read.delim(paste0(out, ".vorlap.tsv"), stringsAsFactors = FALSE)
  }
  ref <- run(c("--bfile", prefix), "bed")
  expect_identical(run(c("--vcf", files[["vcf"]]), "vcf"), ref)
  # One chromosome: its SNPs, with the observed p-values of the whole scan.
  chr2 <- run(c("--bcf", files[["bcf"]], "--chr", "2", "--snps-only"), "bcf")
  expect_identical(chr2$snp, ref$snp[ref$chr == 2])
  expect_identical(chr2$p_regression, ref$p_regression[ref$chr == 2])

  expect_error(vorlap_cli(c("scan", "--bfile", prefix, "--vcf", files[["vcf"]])),
               "Give only one of --bfile, --vcf and --bcf")
  expect_error(vorlap_cli(c("scan", "--bfile", prefix, "--region", "1:1-2")),
               "--region applies to --vcf and --bcf input only")
  expect_error(vorlap_cli(c("scan", "--vcf", file.path(dir, "none.vcf.gz"))),
               "`--vcf`: '.*none.vcf.gz' does not exist")
})
