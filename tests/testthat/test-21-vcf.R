# Genotypes from VCF and BCF files: hard calls as ALT copies, the record
# choices (multi-allelic, non-SNP, region), and phenotypes by sample ID.

samples <- c("s1", "s2", "s3", "s4")
records <- c(
  "1 100 rs1 A G 0/0 0|1 1/1 ./.",     # phased and unphased, missing
  "1 200 rs2 C T 0/. .|1 1 .",         # half calls, a haploid call, missing
  "1 300 rs3 G A,C 0/1 1/2 2/2 0/0",   # multi-allelic
  "1 400 rs4 AT A 0/1 0/0 1/1 1|0",    # indel
  "2 150 . T <DEL> 0/1 0/1 0/0 0/0",   # symbolic allele, no ID
  "2 250 rs6 A . 0/0 0/0 ./. 0/0",     # no ALT
  "2 300 rs7 T C 1/1 1/1 0/1 0|0"
)
# Codes per record (and per ALT of rs3), samples in order.
expected <- list(
  rs1 = c(0L, 1L, 2L, NA), rs2 = rep(NA_integer_, 4), rs3_A = c(1L, 1L, 0L, 0L),
  rs3_C = c(0L, 1L, 2L, 0L), rs4 = c(1L, 0L, 2L, 1L), del = c(1L, 1L, 0L, 0L),
  rs6 = c(0L, 0L, NA, 0L), rs7 = c(2L, 2L, 1L, 0L)
)

fixture_files <- function() {
  path <- write_vcf_text(file.path(vcf_dir(), "calls.vcf"), samples, records)
  if (is.null(vcf_tools_missing("bcftools"))) compress_vcf(path) else c(vcf = path)
}

test_that("GT hard calls become ALT copies in every format, with the SNP table", {
  files <- fixture_files()
  if (length(files) == 1L) message("bcftools not installed: only plain VCF read")
  for (f in files) {
    expect_message(g <- vorlap_genotypes(f), "Skipped 1 multi-allelic record")
    expect_identical(g$source, "vcf")
    expect_identical(g$samples$iid, samples)
    expect_identical(g$snps$snp, c("rs1", "rs2", "rs4", "2:150:T:<DEL>", "rs6", "rs7"))
    expect_identical(g$snps$chr, rep(c("1", "2"), each = 3))
    expect_identical(g$snps$pos, c(100, 200, 400, 150, 250, 300))
    expect_identical(g$snps$a1, c("G", "T", "A", "<DEL>", NA, "C"))
    expect_identical(g$snps$a2, c("A", "C", "AT", "T", "A", "T"))
    want <- do.call(cbind, unname(expected[c("rs1", "rs2", "rs4", "del", "rs6", "rs7")]))
    expect_identical(g$read_block(1:6), want, info = f)
    # Blocks in any order, repeated SNPs, one SNP at a time.
    expect_identical(g$read_block(c(6, 1, 1, 3)), want[, c(6, 1, 1, 3)], info = f)
    expect_identical(g$read_block(5), want[, 5, drop = FALSE], info = f)
    expect_identical(dim(g$read_block(integer())), c(4L, 0L))
  }
})

test_that("multi-allelic records split per ALT, and snps_only drops the rest", {
  cases <- list(
    list(args = list(multiallelic = "split"),
         snps = c("rs1", "rs2", "rs3", "rs3", "rs4", "2:150:T:<DEL>", "rs6", "rs7"),
         codes = c("rs1", "rs2", "rs3_A", "rs3_C", "rs4", "del", "rs6", "rs7")),
    list(args = list(snps_only = TRUE), snps = c("rs1", "rs2", "rs6", "rs7"),
         codes = c("rs1", "rs2", "rs6", "rs7")),
    list(args = list(snps_only = TRUE, multiallelic = "split"),
         snps = c("rs1", "rs2", "rs3", "rs3", "rs6", "rs7"),
         codes = c("rs1", "rs2", "rs3_A", "rs3_C", "rs6", "rs7"))
  )
  for (f in fixture_files()) {
    for (case in cases) {
      g <- suppressMessages(do.call(vorlap_genotypes, c(list(f), case$args)))
      expect_identical(g$snps$snp, case$snps)
      expect_identical(g$read_block(seq_len(g$n_snp)),
                       do.call(cbind, unname(expected[case$codes])))
      # The split SNPs of one record read alone and backwards too.
      k <- which(g$snps$snp == "rs3")
      if (length(k)) {
        expect_identical(g$read_block(rev(k)),
                         do.call(cbind, unname(expected[c("rs3_C", "rs3_A")])))
      }
    }
  }
  split <- vorlap_genotypes(fixture_files()[["vcf"]], multiallelic = "split")
  expect_identical(split$snps$a1[3:4], c("A", "C"))
})

test_that("a region or chromosome reads only its records through the index", {
  skip_if(!is.null(vcf_tools_missing("bcftools")), vcf_tools_missing("bcftools"))
  files <- fixture_files()
  for (f in files[c("gz", "bcf")]) {
    cases <- list(list(region = "2:200-300", snps = c("rs6", "rs7")),
                  list(region = "2:150", snps = "2:150:T:<DEL>"),
                  list(region = "1:2e2-", snps = c("rs2", "rs4")),
                  list(chr = 2, snps = c("2:150:T:<DEL>", "rs6", "rs7")),
                  list(region = "1:1,000-2,000", snps = NULL))
    for (case in cases) {
      args <- c(list(f), case[setdiff(names(case), "snps")])
      if (is.null(case$snps)) {
        expect_error(do.call(vorlap_genotypes, args), "has no SNPs to scan in region")
        next
      }
      g <- suppressMessages(do.call(vorlap_genotypes, args))
      expect_identical(g$snps$snp, case$snps)
      expect_identical(g$read_block(seq_len(g$n_snp)),
                       do.call(cbind, unname(expected[sub("2:150:T:<DEL>", "del", case$snps,
                                                          fixed = TRUE)])))
    }
  }
  expect_error(vorlap_genotypes(files[["vcf"]], chr = "1"),
               "calls.vcf' has no index .*region or chromosome selection")
  expect_error(vorlap_genotypes(files[["gz"]], chr = "1", region = "1"), "not both")
  expect_error(vorlap_genotypes(files[["gz"]], region = "1:20-10"), "ends before")
  expect_error(vorlap_genotypes(files[["gz"]], region = "1:x-10"), "whole positions")
})

test_that("phenotypes match the samples by IID and by name", {
  g <- suppressMessages(vorlap_genotypes(fixture_files()[["vcf"]]))
  pheno <- file.path(vcf_dir(), "calls.pheno")
  writeLines(c("FID IID trait", "fam3 s3 1.5", "fam1 s1 -9", "famX s4 2.5",
               "famY other 7"), pheno)
  expect_identical(vorlap_phenotype(g, pheno), c(NA, NA, 1.5, 2.5))
  expect_identical(vorlap_phenotype(g, c(s3 = 4, s1 = 2)), c(2, NA, 4, NA))
  # An unnamed vector stays one value per sample, in order.
  expect_identical(vorlap_phenotype(g, c(1, 2, 3, 4)), c(1, 2, 3, 4))
  expect_error(vorlap_phenotype(g, c(s1 = 1, s9 = 2)),
               "names 1 sample not in '.*calls.vcf', first 's9'")
  writeLines(c("a b 1", "c d 2"), pheno)
  expect_error(vorlap_phenotype(g, pheno), "shares no IID with the sample IDs of '.*calls.vcf'")
  writeLines(c("a s1 1", "c s1 2"), pheno)
  expect_error(vorlap_phenotype(g, pheno), "lists IID 's1' more than once")
})

test_that("dosages and unknown options are refused before anything is read", {
  f <- fixture_files()[["vcf"]]
  expect_error(vorlap_genotypes(f, field = "DS"), "hard calls, read from GT; dosages \\(DS\\)")
  expect_error(vorlap_genotypes(f, multiallelic = "keep"), "\"skip\" or \"split\"")
  expect_error(vorlap_genotypes(f, snps_only = NA), "`snps_only`")
  expect_error(vorlap_genotypes(f, map = data.frame()), "`map` is not used for a VCF")
  expect_error(vorlap_genotypes(f, bogus = 1), "unused argument")
})
