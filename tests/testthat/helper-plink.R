# Writes a SNP-major PLINK fileset from a genotype matrix (individuals x SNPs,
# codes counting copies of A1), packing four genotypes per byte.
write_test_bed <- function(geno, prefix, snps = NULL, fam = NULL,
                           magic = as.raw(c(0x6c, 0x1b, 0x01))) {
  n_ind <- nrow(geno)
  n_snp <- ncol(geno)
  bits <- c(3L, 2L, 0L)[geno + 1L]
  bits[is.na(bits)] <- 1L
  bits <- matrix(bits, n_ind, n_snp)
  pad <- (4L - n_ind %% 4L) %% 4L
  bits <- rbind(bits, matrix(0L, pad, n_snp))
  bytes <- as.raw(colSums(matrix(bits, nrow = 4L) * c(1L, 4L, 16L, 64L)))
  writeBin(c(magic, bytes), paste0(prefix, ".bed"))
  if (is.null(snps)) {
    snps <- data.frame(chr = 1L, snp = paste0("rs", seq_len(n_snp)), cm = 0,
                       pos = 1000L * seq_len(n_snp), a1 = "A", a2 = "G")
  }
  if (is.null(fam)) {
    fam <- data.frame(fid = paste0("f", seq_len(n_ind)), iid = paste0("i", seq_len(n_ind)),
                      father = 0L, mother = 0L, sex = 1L, pheno = -9L)
  }
  utils::write.table(snps, paste0(prefix, ".bim"), quote = FALSE, sep = "\t",
                     row.names = FALSE, col.names = FALSE)
  utils::write.table(fam, paste0(prefix, ".fam"), quote = FALSE, sep = " ",
                     row.names = FALSE, col.names = FALSE)
  invisible(prefix)
}

# A seeded genotype matrix with about 10% missing codes.
random_genotypes <- function(n_ind, n_snp, seed = 1L) {
  set.seed(seed)
  g <- matrix(sample(0:2, n_ind * n_snp, replace = TRUE), n_ind, n_snp)
  g[sample(length(g), length(g) %/% 10L)] <- NA
  g
}
