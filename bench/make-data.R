# Makes a PLINK binary fileset for the benchmarks, of any size:
#   Rscript bench/make-data.R OUT_PREFIX [N_IND [N_SNP [SEED]]]
# writes OUT_PREFIX.{bed,bim,fam,pheno}.  The SNPs are independent, with the
# allele frequencies and the 1% missing genotypes of the bundled example
# (data-raw/make-example.R); the status (in the .fam) and the quantitative
# trait (in .pheno, column `trait`) are pure noise, as under the null of a
# permutation scan.  A few individuals have no status and no trait.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) {
  stop("usage: Rscript bench/make-data.R OUT_PREFIX [N_IND [N_SNP [SEED]]]")
}
prefix <- args[1L]
n_ind <- if (length(args) >= 2L) as.integer(args[2L]) else 1500L
n_snp <- if (length(args) >= 3L) as.integer(args[3L]) else 20000L
seed <- if (length(args) >= 4L) as.integer(args[4L]) else 1L
dir.create(dirname(prefix), showWarnings = FALSE, recursive = TRUE)

RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(seed)

# Frequencies of the counted allele, skewed towards rare variants.
freq <- 0.02 + 0.48 * stats::rbeta(n_snp, 0.8, 1)

# SNP-major .bed, written in chunks of SNPs: four genotypes a byte, the
# first individual in the lowest two bits: 00 two copies of A1, 01 missing,
# 10 one copy, 11 none.
con <- file(paste0(prefix, ".bed"), "wb")
writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
pad <- (4L - n_ind %% 4L) %% 4L
for (start in seq(1L, n_snp, by = 2000L)) {
  j <- start:min(n_snp, start + 1999L)
  p <- rep(freq[j], each = n_ind)
  g <- (stats::runif(length(p)) < p) + (stats::runif(length(p)) < p)
  bits <- c(3L, 2L, 0L)[g + 1L]
  bits[stats::runif(length(bits)) < 0.01] <- 1L
  bits <- matrix(bits, n_ind, length(j))
  bits <- rbind(bits, matrix(0L, pad, length(j)))
  packed <- colSums(matrix(bits, nrow = 4L) * c(1L, 4L, 16L, 64L))
  writeBin(as.raw(packed), con)
}
close(con)

chr <- rep(1:22, length.out = n_snp)
chr <- sort(chr)
pos <- stats::ave(seq_len(n_snp), chr, FUN = seq_along) * 10000L
bim <- data.frame(chr, id = sprintf("snp%06d", seq_len(n_snp)), cm = 0, pos,
                  a1 = "A", a2 = "G")
utils::write.table(bim, paste0(prefix, ".bim"), quote = FALSE, sep = "\t",
                   row.names = FALSE, col.names = FALSE)

fid <- sprintf("F%05d", seq_len(n_ind))
status <- sample(rep(1:2, length.out = n_ind))
status[sample(n_ind, max(1L, n_ind %/% 200L))] <- -9L
fam <- data.frame(fid, iid = fid, 0L, 0L, sex = sample(1:2, n_ind, TRUE), status)
utils::write.table(fam, paste0(prefix, ".fam"), quote = FALSE, sep = " ",
                   row.names = FALSE, col.names = FALSE)

trait <- sprintf("%.2f", 50 + 10 * stats::rnorm(n_ind))
trait[sample(n_ind, max(1L, n_ind %/% 150L))] <- "-9"
utils::write.table(data.frame(FID = fid, IID = fid, trait), paste0(prefix, ".pheno"),
                   quote = FALSE, sep = " ", row.names = FALSE, col.names = TRUE)
cat(sprintf("wrote %s.{bed,bim,fam,pheno}: %d individuals, %d SNPs\n",
            prefix, n_ind, n_snp))
