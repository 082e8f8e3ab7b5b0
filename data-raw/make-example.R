# Makes the bundled example data set inst/extdata/example.{bed,bim,fam,pheno}.
# Run from the package root:  Rscript data-raw/make-example.R
#
# 1,500 unrelated individuals, 3,000 SNPs on chromosomes 1 to 3, linkage
# disequilibrium from a latent Gaussian process along each chromosome, a few
# genotyping faults for the quality filter to find, five causal SNPs behind a
# case-control status (liability threshold) and a quantitative trait.

RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(20240607)

out_dir <- file.path("inst", "extdata")
stopifnot(dir.exists(out_dir))

n_ind <- 1500L
snps_per_chr <- c("1" = 1200L, "2" = 1000L, "3" = 800L)
n_snp <- sum(snps_per_chr)
chr <- rep(names(snps_per_chr), snps_per_chr)

# ---- Map: positions, ids, alleles -------------------------------------------

# Gaps between neighbouring SNPs: exponential, 20 kb on average, at least 150 bp.
start_bp <- c("1" = 752566, "2" = 10583, "3" = 60069)
pos <- unlist(lapply(names(snps_per_chr), function(k) {
  gaps <- pmax(150, round(stats::rexp(snps_per_chr[[k]], rate = 1 / 20000)))
  start_bp[[k]] + cumsum(gaps) - gaps[1L]
}), use.names = FALSE)

rs <- paste0("rs", sample(1000:60000000, n_snp))

# Allele pairs, transitions twice as common as each transversion.
pairs <- rbind(c("A", "G"), c("C", "T"), c("A", "C"), c("G", "T"),
               c("A", "T"), c("C", "G"))
pair <- sample(nrow(pairs), n_snp, replace = TRUE, prob = c(2, 2, 1, 1, 1, 1))
flip <- stats::runif(n_snp) < 0.5
allele_x <- ifelse(flip, pairs[pair, 2L], pairs[pair, 1L])
allele_y <- ifelse(flip, pairs[pair, 1L], pairs[pair, 2L])

# ---- Frequencies and special SNPs -------------------------------------------

# Allele frequencies of the counted allele, skewed towards rare variants.
freq <- 0.02 + 0.48 * stats::rbeta(n_snp, 0.8, 1)

# Causal SNPs, three on chromosome 1 and two on chromosome 2, at common
# frequencies; each explains a share of the liability and of the trait.
causal <- c(210L, 655L, 1010L, 1200L + 320L, 1200L + 770L)
freq[causal] <- c(0.32, 0.21, 0.45, 0.27, 0.38)
share_liability <- rep(0.04, 5L)
share_trait <- c(0.05, 0.03, 0.04, 0.035, 0.045)

# Faulty SNPs, kept away from the causal ones: heterozygote miscalls (out of
# Hardy-Weinberg equilibrium), heavy missingness, no variation at all.
far <- setdiff(seq_len(n_snp), unlist(lapply(causal, function(s) (s - 30L):(s + 30L))))
common <- intersect(far, which(freq > 0.2))
hwe_bad <- sort(sample(common, 10L))
miss_bad <- sort(sample(setdiff(far, hwe_bad), 5L))
mono <- sort(sample(setdiff(far, c(hwe_bad, miss_bad)), 2L))

# ---- Haplotypes with linkage disequilibrium ---------------------------------

# Along a chromosome the latent value of a haplotype is an AR(1) process in
# base-pair distance, correlation exp(-d / 60 kb), with an occasional
# recombination hot spot that breaks it; the haplotype carries the counted
# allele where the latent value falls below the frequency's normal quantile.
n_hap <- 2L * n_ind
geno <- matrix(0L, n_ind, n_snp)
for (k in names(snps_per_chr)) {
  idx <- which(chr == k)
  d <- c(Inf, diff(pos[idx]))
  rho <- exp(-d / 60000)
  rho[stats::runif(length(idx)) < 0.04] <- 0
  z <- stats::rnorm(n_hap)
  for (t in seq_along(idx)) {
    if (t > 1L) {
      z <- rho[t] * z + sqrt(1 - rho[t]^2) * stats::rnorm(n_hap)
    }
    hap <- z < stats::qnorm(freq[idx[t]])
    geno[, idx[t]] <- hap[seq_len(n_ind)] + hap[n_ind + seq_len(n_ind)]
  }
}
geno[, mono] <- 0L

# ---- Phenotypes from the true genotypes -------------------------------------

standard <- scale(geno[, causal])
liability <- standard %*% sqrt(share_liability) +
  sqrt(1 - sum(share_liability)) * stats::rnorm(n_ind)
status <- as.integer(liability > stats::median(liability))
trait <- standard %*% sqrt(share_trait) +
  sqrt(1 - sum(share_trait)) * stats::rnorm(n_ind)
trait <- round(50 + 10 * as.vector(trait), 2)

# ---- Genotyping faults ------------------------------------------------------

# Heterozygotes called as a homozygote, 15% to 50% of them per faulty SNP.
for (s in hwe_bad) {
  het <- which(geno[, s] == 1L)
  miscalled <- het[stats::runif(length(het)) < stats::runif(1L, 0.15, 0.5)]
  geno[miscalled, s] <- sample(c(0L, 2L), length(miscalled), replace = TRUE)
}
geno[stats::runif(length(geno)) < 0.01] <- NA
for (s in miss_bad) {
  geno[stats::runif(n_ind) < 0.08, s] <- NA
}

# The counted allele A1 is the minor one in the sample, as PLINK writes it.
a1_freq <- colMeans(geno, na.rm = TRUE) / 2
swap <- a1_freq > 0.5
geno[, swap] <- 2L - geno[, swap]
a1 <- ifelse(swap, allele_y, allele_x)
a2 <- ifelse(swap, allele_x, allele_y)

# ---- Writing the fileset ----------------------------------------------------

# SNP-major .bed: per SNP ceiling(n / 4) bytes, four genotypes a byte, the
# first individual in the lowest two bits: 00 two copies of A1, 01 missing,
# 10 one copy, 11 none; padding bits are 00.
write_bed <- function(geno, path) {
  bits <- c(3L, 2L, 0L)[geno + 1L]
  bits[is.na(bits)] <- 1L
  bits <- matrix(bits, nrow(geno), ncol(geno))
  pad <- (4L - nrow(geno) %% 4L) %% 4L
  bits <- rbind(bits, matrix(0L, pad, ncol(geno)))
  packed <- colSums(matrix(bits, nrow = 4L) * c(1L, 4L, 16L, 64L))
  writeBin(c(as.raw(c(0x6c, 0x1b, 0x01)), as.raw(packed)), path)
}

prefix <- file.path(out_dir, "example")
write_bed(geno, paste0(prefix, ".bed"))

bim <- data.frame(chr, rs, cm = sprintf("%.4f", pos / 1e6), pos = sprintf("%d", pos),
                  a1, a2)
utils::write.table(bim, paste0(prefix, ".bim"), quote = FALSE, sep = "\t",
                   row.names = FALSE, col.names = FALSE)

fid <- sprintf("FAM%04d", seq_len(n_ind))
iid <- sprintf("ID%04d", seq_len(n_ind))
fam_pheno <- status + 1L
fam_pheno[sample(n_ind, 8L)] <- -9L
fam <- data.frame(fid, iid, father = 0L, mother = 0L,
                  sex = sample(1:2, n_ind, replace = TRUE), fam_pheno)
utils::write.table(fam, paste0(prefix, ".fam"), quote = FALSE, sep = " ",
                   row.names = FALSE, col.names = FALSE)

trait_text <- sprintf("%.2f", trait)
trait_text[sample(n_ind, 10L)] <- "-9"
utils::write.table(data.frame(FID = fid, IID = iid, trait = trait_text),
                   paste0(prefix, ".pheno"), quote = FALSE, sep = " ",
                   row.names = FALSE, col.names = TRUE)

cat("causal SNPs:        ", paste0(rs[causal], " (chr ", chr[causal], ")"), "\n")
cat("out of HWE:         ", rs[hwe_bad], "\n")
cat("8% missing:         ", rs[miss_bad], "\n")
cat("monomorphic:        ", rs[mono], "\n")
cat("cases:              ", sum(status), "of", n_ind, "\n")
