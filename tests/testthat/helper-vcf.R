# helper-vcf.R: VCF and BCF files for the tests, written in a temporary
# folder with bcftools and plink2 (Debian packages; make deps installs them).
# Nothing here calls testthat.

vcf_tool <- function(name) unname(Sys.which(name))

# NULL when the tools are there, otherwise why not (a skip message).
vcf_tools_missing <- function(tools = c("bcftools", "plink2")) {
  gone <- tools[!nzchar(vapply(tools, vcf_tool, ""))]
  if (length(gone)) {
    paste(paste(gone, collapse = " and "), "not installed (make deps installs it)")
  }
}

vcf_run <- function(tool, args) {
  out <- suppressWarnings(system2(vcf_tool(tool), args, stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    stop(tool, " ", paste(args, collapse = " "), " failed:\n", paste(out, collapse = "\n"))
  }
  invisible(out)
}

vcf_dir <- function() {
  d <- file.path(tempdir(), "vorlap-vcf")
  dir.create(d, showWarnings = FALSE)
  d
}

# A PLINK fileset exported as an indexed bgzipped VCF and an indexed BCF
# (sample IDs = IIDs; REF = A2, ALT = A1, so ALT copies are A1 copies).
vcf_from_bed <- function(prefix, name) {
  out <- file.path(vcf_dir(), name)
  vcf <- paste0(out, ".vcf.gz")
  bcf <- paste0(out, ".bcf")
  if (!file.exists(bcf)) {
    vcf_run("plink2", c("--bfile", prefix, "--export", "vcf", "bgz", "id-paste=iid",
                        "--threads", "1", "--out", out))
    vcf_run("bcftools", c("index", "-t", vcf))
    vcf_run("bcftools", c("view", "-Ob", "-o", bcf, vcf))
    vcf_run("bcftools", c("index", "-f", bcf))
  }
  c(vcf = vcf, bcf = bcf)
}

# Writes VCF text: `records` are lines "CHROM POS ID REF ALT GT1 GT2 ..."
# (fields separated by spaces).
write_vcf_text <- function(path, samples, records, contigs = c("1", "2"),
                           format = "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">") {
  head <- c("##fileformat=VCFv4.2", sprintf("##contig=<ID=%s>", contigs), format,
            paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO",
                    "FORMAT", samples), collapse = "\t"))
  body <- vapply(strsplit(records, " ", fixed = TRUE), function(f) {
    paste(c(f[1:5], ".", "PASS", ".", "GT", f[-(1:5)]), collapse = "\t")
  }, "")
  writeLines(c(head, body), path)
  path
}

# The same records bgzipped and indexed, and as an indexed BCF.
compress_vcf <- function(path) {
  stem <- sub("\\.vcf$", "", path)
  gz <- paste0(stem, ".vcf.gz")
  bcf <- paste0(stem, ".bcf")
  vcf_run("bcftools", c("view", "-Oz", "-o", gz, path))
  vcf_run("bcftools", c("index", "-f", "-t", gz))
  vcf_run("bcftools", c("view", "-Ob", "-o", bcf, path))
  vcf_run("bcftools", c("index", "-f", bcf))
  c(vcf = path, gz = gz, bcf = bcf)
}
