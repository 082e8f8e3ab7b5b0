# Bad VCF and BCF input: every failure is an R error naming the file (and
# the record where there is one); nothing hangs.

bad_dir <- function() {
  d <- file.path(vcf_dir(), "bad")
  dir.create(d, showWarnings = FALSE)
  d
}

good_records <- c("1 100 rs1 A G 0/0 0/1 1/1", "1 200 rs2 C T 0/1 0/1 0/0",
                  "1 300 rs3 G A 1/1 0/0 0/1", "2 100 rs4 T C 0/0 0/0 0/1")

test_that("files that are not VCF or BCF, or not sorted, are refused by name", {
  d <- bad_dir()
  text <- file.path(d, "notes.vcf")
  writeLines(c("hello", "world"), text)
  bed_as_bcf <- file.path(d, "example.bcf")
  file.copy(system.file("extdata", "example.bed", package = "vorlap"), bed_as_bcf,
            overwrite = TRUE)
  unsorted <- write_vcf_text(file.path(d, "unsorted.vcf"), c("a", "b", "c"),
                             good_records[c(1, 3, 2, 4)])
  back <- write_vcf_text(file.path(d, "back.vcf"), c("a", "b", "c"),
                         c(good_records, "1 400 rs5 A G 0/0 0/0 0/0"))
  no_gt <- write_vcf_text(file.path(d, "dosage.vcf"), c("a", "b", "c"), character(),
                          format = "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"Dosage\">")
  no_samples <- file.path(d, "sites.vcf")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO", "1\t100\trs1\tA\tG\t.\t.\t."),
             no_samples)
  folder <- file.path(d, "folder.vcf")
  dir.create(folder, showWarnings = FALSE)
  gzipped <- file.path(d, "plain-gzip.vcf.gz")
  con <- gzfile(gzipped, "w")
  writeLines(readLines(unsorted), con)
  close(con)
  cases <- list(
    list(text, "notes.vcf' is not a VCF or BCF file"),
    list(bed_as_bcf, "example.bcf' is not a VCF or BCF file"),
    list(unsorted, "unsorted.vcf' is not sorted: record 3 \\(1:200\\) comes after position 300"),
    list(back, "back.vcf' is not sorted: record 5 \\(1:400\\) returns to chromosome 1 after chromosome 2"),
    list(no_gt, "dosage.vcf' has dosages \\(FORMAT DS\\) but no hard calls"),
    list(no_samples, "sites.vcf' has no samples"),
    list(gzipped, "plain-gzip.vcf.gz' is compressed with gzip, not bgzip"),
    list(file.path(d, "absent.vcf.gz"), "absent.vcf.gz' does not exist"),
    list(folder, "folder.vcf' is a folder")
  )
  for (case in cases) {
    expect_error(vorlap_genotypes(case[[1L]]), case[[2L]], info = case[[1L]])
  }
})

test_that("truncated and damaged bgzip files stop at the record, naming the file", {
  why <- vcf_tools_missing()
  if (!is.null(why)) skip(paste("VCF export:", why))
  files <- vcf_from_bed(sub("\\.bed$", "", system.file("extdata", "example.bed",
                                                      package = "vorlap")), "example")
  d <- bad_dir()
  for (f in files) {
    bytes <- readBin(f, "raw", file.size(f))
    ext <- sub("^[^.]*", "", basename(f))
    # The end-of-file block cut off, or the data cut in its middle.
    cut <- file.path(d, paste0("cut", ext))
    writeBin(bytes[seq_len(length(bytes) %/% 2L)], cut)
    expect_error(vorlap_genotypes(cut), paste0("cut", ext, "' is truncated"))
    # A block's compressed data damaged, the end-of-file block kept.
    hurt <- file.path(d, paste0("hurt", ext))
    at <- length(bytes) %/% 2L + 0:199
    bytes[at] <- as.raw(255L - as.integer(bytes[at]))
    writeBin(bytes, hurt)
    # (zlib inflates some damaged data before it fails, so the damage may
    # show as a record that makes no sense.)
    expect_error(vorlap_genotypes(hurt),
                 paste0("hurt", ext, "' is damaged .*record [0-9]+ \\("))
  }
})

test_that("a region without an index, and a file changed under a reader, are errors", {
  why <- vcf_tools_missing("bcftools")
  if (!is.null(why)) skip(paste("bgzip files:", why))
  d <- bad_dir()
  files <- compress_vcf(write_vcf_text(file.path(d, "calls.vcf"), c("a", "b", "c"),
                                       good_records))
  unlink(paste0(files[["gz"]], ".tbi"))
  expect_error(vorlap_genotypes(files[["gz"]], region = "1:100-200"),
               "calls.vcf.gz' has no index .*calls.vcf.gz.tbi or .csi")
  unlink(paste0(files[["bcf"]], ".csi"))
  expect_error(vorlap_genotypes(files[["bcf"]], chr = "2"), "calls.bcf' has no index")
  # Index in hand, the file is rewritten with other positions.
  g <- vorlap_genotypes(files[["vcf"]])
  write_vcf_text(files[["vcf"]], c("a", "b", "c"), sub(" 100 ", " 150 ", good_records))
  expect_error(g$read_block(1:2), "calls.vcf' has changed since it was opened")
  write_vcf_text(files[["vcf"]], c("a", "b"), sub(" [01]/[01]$", "", good_records))
  expect_error(g$read_block(1:2), "now has 2 samples, not 3")
})

test_that("a FIFO is refused without being opened", {
  skip_on_os("windows")
  fifo <- file.path(bad_dir(), "pipe.vcf")
  unlink(fifo)
  if (system2("mkfifo", shQuote(fifo)) != 0L) skip("mkfifo failed")
  on.exit(unlink(fifo))
  expect_error(vorlap_genotypes(fifo), "pipe.vcf' is not a regular file")
  # Nor is a FIFO given as the phenotype file of a VCF's samples.
  g <- vorlap_genotypes(write_vcf_text(file.path(bad_dir(), "good.vcf"), c("a", "b", "c"),
                                       good_records))
  expect_error(vorlap_phenotype(g, fifo), "`pheno` file '.*pipe.vcf' is not a regular file")
})
