# Times reading every genotype of one data set block by block: the .bed
# reader, the VCF and BCF readers (their index pass included), plink2
# converting the VCF and the BCF to a .bed (--make-bed, one thread), and
# bcftools parsing the VCF (htslib's own speed, which the VCF reader uses).
#   Rscript bench/vcf_read.R PREFIX RUNS OUT_MD
# PREFIX.{bed,bim,fam,vcf.gz,bcf} must exist (bench/vcf_read.sh makes them).
args <- commandArgs(trailingOnly = TRUE)
prefix <- args[1L]
runs <- as.integer(args[2L])
out_md <- args[3L]
library(vorlap)

block_size <- 1000L

# Seconds to open the source and read all its blocks; the blocks are
# checked against the .bed's once, outside the timing.
read_all <- function(path) {
  t0 <- proc.time()[["elapsed"]]
  g <- vorlap_genotypes(path)
  starts <- seq(1L, g$n_snp, by = block_size)
  for (s in starts) {
    blk <- g$read_block(s:min(g$n_snp, s + block_size - 1L))
  }
  proc.time()[["elapsed"]] - t0
}

bed <- paste0(prefix, ".bed")
ref <- vorlap_genotypes(bed)
for (f in paste0(prefix, c(".vcf.gz", ".bcf"))) {
  g <- vorlap_genotypes(f)
  j <- seq_len(min(g$n_snp, 2000L))
  stopifnot(identical(g$read_block(j), ref$read_block(j)))
}

plink_convert <- function(flag, path) {
  tmp <- tempfile("conv")
  t0 <- proc.time()[["elapsed"]]
  status <- system2("plink2", c(flag, path, "--make-bed", "--threads", "1",
                                "--out", tmp), stdout = FALSE, stderr = FALSE)
  dt <- proc.time()[["elapsed"]] - t0
  unlink(paste0(tmp, c(".bed", ".bim", ".fam", ".log")))
  if (status != 0L) stop("plink2 ", flag, " --make-bed failed")
  dt
}

# htslib's own parse of every record, for scale: bcftools decoding the VCF
# to uncompressed BCF and throwing it away.
bcftools_parse <- function(path) {
  t0 <- proc.time()[["elapsed"]]
  status <- system2("bcftools", c("view", "-Ou", "-o", "/dev/null", path),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0L) stop("bcftools view failed")
  proc.time()[["elapsed"]] - t0
}

cases <- list(
  list("vorlap, .bed", function() read_all(bed)),
  list("vorlap, .vcf.gz", function() read_all(paste0(prefix, ".vcf.gz"))),
  list("vorlap, .bcf", function() read_all(paste0(prefix, ".bcf"))),
  list("plink2 --vcf --make-bed", function() plink_convert("--vcf", paste0(prefix, ".vcf.gz"))),
  list("plink2 --bcf --make-bed", function() plink_convert("--bcf", paste0(prefix, ".bcf"))),
  list("bcftools view -Ou (.vcf.gz)", function() bcftools_parse(paste0(prefix, ".vcf.gz")))
)
secs <- vapply(cases, function(case) stats::median(replicate(runs, case[[2L]]())), 0)
n_gt <- as.numeric(ref$n_ind) * ref$n_snp
tab <- data.frame(reader = vapply(cases, `[[`, "", 1L), seconds = round(secs, 3),
                  mgenotypes_per_s = round(n_gt / secs / 1e6, 1),
                  vs_bed = round(secs / secs[1L], 1))
size <- function(ext) round(file.size(paste0(prefix, ext)) / 2^20, 1)
lines <- c(sprintf("Reading %d individuals x %d SNPs (block size %d, median of %d runs);",
                   ref$n_ind, ref$n_snp, block_size, runs),
           sprintf("files: .bed %s MiB, .vcf.gz %s MiB, .bcf %s MiB.", size(".bed"),
                   size(".vcf.gz"), size(".bcf")), "",
           "| reader | seconds | M genotypes/s | x .bed |", "|---|---:|---:|---:|",
           sprintf("| %s | %.3f | %.1f | %.1f |", tab$reader, tab$seconds,
                   tab$mgenotypes_per_s, tab$vs_bed))
writeLines(lines)
writeLines(lines, out_md)
