# Chromosome codes as PLINK reads them, and the chromosomes a scan takes:
# autosomes by default, the SNPs of X, Y, XY and MT left out with a message.

test_that("chromosome names map to PLINK's codes", {
  chr_code <- getFromNamespace(".chr_code", "vorlap")
  chr_label <- getFromNamespace(".chr_label", "vorlap")
  cases <- list(
    list(c("1", "chr1", "22", "01"), c(1L, 1L, 22L, 1L)),
    list(c("X", "x", "chrX", "23"), rep(23L, 4)),
    list(c("Y", "24", "XY", "25", "MT", "M", "chrM", "26"), c(24L, 24L, 25L, 25L, rep(26L, 4))),
    list(c(NA, "0", "27", "GL000192.1", "1.5", ""), rep(NA_integer_, 6)))
  for (cs in cases) {
    expect_identical(chr_code(cs[[1]]), cs[[2]], label = paste(cs[[1]], collapse = " "))
  }
  # A long .bim's column, read name by name, gives the same codes.
  all_names <- unlist(lapply(cases, `[[`, 1L))
  long <- rep(all_names, 20)
  expect_identical(chr_code(long), rep(unlist(lapply(cases, `[[`, 2L)), 20))
  expect_identical(chr_label(c("23", "chrX", "chr10", "26", "contig")),
                   c("X", "X", "10", "MT", "contig"))
})

test_that("a scan takes the autosomes and says which SNPs it left out", {
  set.seed(5)
  n <- 80L
  m <- matrix(sample(0:2, n * 12, replace = TRUE), n, 12)
  colnames(m) <- paste0("s", 1:12)
  chr <- c("1", "1", "chr2", "2", "X", "23", "Y", "XY", "MT", NA, "0", "3")
  g <- vorlap_genotypes(m, map = data.frame(chr = chr, pos = 1:12))
  status <- rep(0:1, length.out = n)
  expect_message(
    res <- vorlap_scan(g, status, tests = "trend", n_perm = 4, seed = 1, maf = 0),
    "Left out 5 SNPs of chromosomes X (2), Y (1), XY (1), MT (1): only autosomes are scanned",
    fixed = TRUE)
  expect_identical(res$snps$snp, paste0("s", c(1:4, 10:12)))
  expect_identical(res$left_out$chr, c("X", "Y", "XY", "MT"))
  expect_identical(res$left_out$n, c(2L, 1L, 1L, 1L))
  expect_output(print(res), "Left out: 5 SNPs (X 2 not an autosome, Y 1", fixed = TRUE)
  # The autosomes scan as they would alone.
  alone <- vorlap_scan(g$read_block(c(1:4, 10:12)), status, tests = "trend",
                       n_perm = 4, seed = 1, maf = 0)
  expect_identical(unname(res$p), unname(alone$p))
  expect_identical(res$effects[, -1], alone$effects[, -1])

  f <- suppressMessages(vorlap_filter(g, status, tests = "trend",
                                      chromosomes = c("2", "chr3")))
  expect_identical(f$snp, paste0("s", c(3, 4, 12)))
  expect_message(vorlap_filter(g, status, tests = "trend", chromosomes = 1,
                               maf = 0), "not among the chromosomes asked for")
  # A whole-genome fileset with one chromosome left out, scanned on workers
  # that read their own blocks through the restricted reader.
  prefix <- tempfile("chrx")
  write_test_bed(m, prefix, snps = data.frame(
    chr = ifelse(is.na(chr), "0", chr), snp = colnames(m), cm = 0, pos = 1:12,
    a1 = "A", a2 = "G"))
  expect_message(on_workers <- vorlap_scan(prefix, status, tests = "trend", n_perm = 4,
                                           seed = 1, maf = 0, workers = 2, block_size = 3),
                 "Left out 5 SNPs")
  expect_identical(on_workers$p, res$p)
})

test_that("unknown chromosome names are refused by name", {
  g <- vorlap_genotypes(matrix(0:2, 6, 2), map = data.frame(chr = c("X", "X"), pos = 1:2))
  y <- c(0, 1, 0, 1, 0, 1)
  expect_error(vorlap_filter(g, y, chromosomes = "chr30"), "unknown chromosomes: \"chr30\"")
  expect_error(vorlap_filter(g, y, chromosomes = TRUE), "`chromosomes` must be")
  expect_error(suppressMessages(vorlap_filter(g, y)), "No SNP is left to scan")
})
