# Genotype sources (matrix, PLINK fileset, SnpMatrix) and phenotype alignment.

example_bed <- function() system.file("extdata", "example.bed", package = "vorlap")

# Fresh fileset of `geno` in the test's temporary folder; returns its prefix.
temp_fileset <- function(geno, ...) {
  prefix <- tempfile("fs")
  write_test_bed(geno, prefix, ...)
}

test_that("a .bed read back in uneven blocks equals the matrix it was written from", {
  for (n_ind in c(12L, 13L)) {
    geno <- random_genotypes(n_ind, 11L, seed = n_ind)
    g <- vorlap_genotypes(temp_fileset(geno))
    expect_identical(c(g$n_ind, g$n_snp), c(n_ind, 11L))
    blocks <- list(1:3, 4:10, 11L)
    expect_identical(do.call(cbind, lapply(blocks, g$read_block)), geno)
    # Out of order and with gaps: several seeks in one call.
    expect_identical(g$read_block(c(9, 2, 3, 4, 11)), geno[, c(9, 2, 3, 4, 11)])
    expect_identical(dim(g$read_block(integer())), c(n_ind, 0L))
    # The kept individuals alone, decoded natively: the rows of the whole
    # block, in every position of their bytes.
    rows <- c(1L, 3L, 4L, 8L, n_ind)
    expect_identical(g$read_block(c(9, 2, 3, 4, 11), rows), geno[rows, c(9, 2, 3, 4, 11)])
    expect_identical(dim(g$read_block(integer(), rows)), c(5L, 0L))
    for (bad in list(c(3L, 1L), c(2L, 2L), 0L, n_ind + 1L)) {
      expect_error(g$read_block(1:2, bad), "ascending individuals")
    }
  }
  expect_identical(g$source, "plink")
  expect_identical(g$snps$snp[1:2], c("rs1", "rs2"))
  expect_identical(g$snps$a1[1], "A")
  expect_identical(g$snps$pos[3], 3000)
  expect_identical(g$samples$iid[13], "i13")
  expect_error(g$read_block(12), "`j` must hold SNP indices between 1 and 11")
})

test_that("the matrix, its PLINK fileset and its sample subsets read alike", {
  geno <- random_genotypes(9L, 6L, seed = 3L)
  numeric_geno <- geno + 0
  dimnames(numeric_geno) <- list(paste0("p", 1:9), paste0("rs", 1:6))
  from_matrix <- vorlap_genotypes(numeric_geno)
  from_bed <- vorlap_genotypes(temp_fileset(geno))
  expect_identical(from_matrix$read_block(2:5), from_bed$read_block(2:5))
  expect_identical(from_matrix$snps$snp, from_bed$snps$snp)
  expect_identical(from_matrix$samples$iid[1:2], c("p1", "p2"))
  expect_true(all(is.na(from_matrix$samples$pheno)))

  # Individuals without a phenotype are dropped from every block a scan
  # reads, from either source, as if they had never been there.
  keep <- c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, FALSE)
  status <- ifelse(keep, rep(0:1, length.out = 9), NA)
  want <- vorlap_filter(geno[keep, ], status[keep], maf = 0, max_missing = 0,
                        hwe = 0)
  for (g in list(from_matrix, from_bed)) {
    got <- suppressMessages(vorlap_filter(g, status, maf = 0, max_missing = 0, hwe = 0))
    cols <- setdiff(names(want), c("snp", "chr", "pos", "a1", "a2"))
    expect_identical(got[cols], want[cols])
  }
})

test_that("a matrix gets default ids and its map", {
  geno <- matrix(c(0L, 1L, 2L, NA, 1L, 1L), nrow = 3)
  g <- vorlap_genotypes(geno, map = data.frame(chr = c(1, 2), pos = c(10, 20),
                                               snp = c("rsA", "rsB")))
  expect_identical(g$snps$snp, c("rsA", "rsB"))
  expect_identical(g$snps$chr, c("1", "2"))
  expect_identical(g$samples$fid, c("ind1", "ind2", "ind3"))
  expect_identical(vorlap_genotypes(geno)$snps$snp, c("snp1", "snp2"))
  expect_output(print(g), "3 individuals, 2 SNPs on chromosomes 1, 2 \\(matrix\\)")
  expect_error(vorlap_genotypes(geno, map = data.frame(chr = 1, pos = 10)),
               "`map` must have one row per SNP \\(2\\), not 1")
})

test_that("the example fileset decodes as plink1.9 --recode A counts A1", {
  plink <- Sys.which("plink1.9")
  skip_if_not(nzchar(plink), "plink1.9 is not installed")
  g <- vorlap_genotypes(example_bed())
  # First and last SNP (first and last bytes), a chromosome boundary, and a
  # SNP with heavy missingness.
  pick <- sort(c(1L, 1200L, 1201L, which(g$snps$snp == "rs2508690"), 3000L))
  out <- tempfile("recode")
  writeLines(g$snps$snp[pick], paste0(out, ".snps"))
  status <- system2(plink, c("--bfile", sub("\\.bed$", "", example_bed()),
                             "--extract", paste0(out, ".snps"), "--recode", "A",
                             "--keep-allele-order", "--out", out),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  raw <- utils::read.table(paste0(out, ".raw"), header = TRUE, check.names = FALSE)
  expect_identical(names(raw)[-(1:6)], paste0(g$snps$snp[pick], "_", g$snps$a1[pick]))
  expect_identical(unname(as.matrix(raw[, -(1:6)])), g$read_block(pick))
  expect_identical(raw$IID, g$samples$iid)
})

test_that("a SnpMatrix converts its codes 1, 2, 3 to copies of allele.2", {
  skip_if_not_installed("snpStats")
  codes <- matrix(as.raw(c(1, 2, 3, 0, 3, 2, 1, 4)), nrow = 4,
                  dimnames = list(paste0("s", 1:4), c("rsX", "rsY")))
  x <- methods::new("SnpMatrix", codes)
  support <- data.frame(chromosome = c(5L, 5L), position = c(100L, 200L),
                        allele.1 = c("A", "C"), allele.2 = c("G", "T"),
                        row.names = c("rsX", "rsY"))
  g <- vorlap_genotypes(x, map = support)
  expect_identical(g$source, "SnpMatrix")
  expect_identical(g$read_block(1:2), matrix(c(0L, 1L, 2L, NA, 2L, 1L, 0L, NA), 4))
  expect_identical(g$snps$snp, c("rsX", "rsY"))
  expect_identical(g$snps$a1, c("G", "T"))
  expect_identical(g$snps$pos, c(100, 200))
  expect_identical(g$samples$iid, paste0("s", 1:4))
  # Without a map there are no chromosomes and positions to plot by: said so.
  expect_warning(bare <- vorlap_genotypes(x), "no map.*`map`")
  expect_true(all(is.na(bare$snps$pos)))
})

test_that("phenotypes come from the .fam, a vector or a file matched by FID and IID", {
  geno <- random_genotypes(5L, 2L)
  fam <- data.frame(fid = c("a", "a", "b", "c", "d"), iid = c("1", "2", "1", "1", "1"),
                    father = 0, mother = 0, sex = c(1, 2, 0, 1, 2),
                    pheno = c(2, 1, 0, -9, 2))
  g <- vorlap_genotypes(temp_fileset(geno, fam = fam))
  expect_identical(g$samples$sex, c(1L, 2L, NA, 1L, 2L))
  # 0 and -9 are missing in a 1/2 coding; 1/2 becomes 0/1.
  expect_identical(g$samples$pheno, c(2, 1, NA, NA, 2))
  expect_identical(vorlap_phenotype(g), c(1, 0, NA, NA, 1))

  path <- tempfile("pheno")
  writeLines(c("FID IID bmi cc", "c 1 22.5 1", "b 1 -9 2", "a 2 19 NA",
               "zz 9 30 1", "a 1 25.25 2"), path)
  # Individual zz 9 is not genotyped: ignored, and said so.
  expect_message(y <- vorlap_phenotype(g, path),
                 "Ignored 1 individual of '.*' absent from the genotypes \\(first: FID 'zz' IID '9'\\)")
  expect_identical(y, c(25.25, 19, NA, 22.5, NA))
  suppressMessages({
    expect_identical(vorlap_phenotype(g, path, "cc"), c(1, NA, 1, 0, NA))
    expect_identical(vorlap_phenotype(g, path, 2), c(1, NA, 1, 0, NA))
  })
  # The same table comma-separated, with an empty field for a missing value.
  writeLines(c("FID,IID,bmi,cc", "c,1,22.5,1", "b, 1,,2", "a,2,19,NA", "a,1,25.25,2"), path)
  expect_identical(vorlap_phenotype(g, path), c(25.25, 19, NA, 22.5, NA))
  expect_identical(vorlap_phenotype(g, path, "cc"), c(1, NA, 1, 0, NA))
  writeLines(c("a 1 0", "a 2 1", "d 1 1"), path)
  expect_identical(vorlap_phenotype(g, path), c(0, 1, NA, NA, 1))

  expect_identical(vorlap_phenotype(g, c(1, 2, 2, NA, 1)), c(0, 1, 1, NA, 0))
  expect_identical(vorlap_phenotype(g, c(0, 1, 1, 0, 2)), c(0, 1, 1, 0, 2))
})

test_that("the example data carry a status and a trait with a few missing", {
  g <- vorlap_genotypes(example_bed())
  expect_identical(c(g$n_ind, g$n_snp), c(1500L, 3000L))
  expect_identical(as.vector(table(g$snps$chr)), c(1200L, 1000L, 800L))
  status <- vorlap_phenotype(g)
  expect_identical(sort(unique(status)), c(0, 1))
  expect_identical(sum(is.na(status)), 8L)
  trait <- vorlap_phenotype(g, sub("bed$", "pheno", example_bed()))
  expect_identical(sum(is.na(trait)), 10L)
})

test_that("bad inputs fail before any genotype is read, naming what is wrong", {
  geno <- random_genotypes(6L, 4L)
  prefix <- temp_fileset(geno)
  bed <- readBin(paste0(prefix, ".bed"), "raw", 100L)
  variant <- function(edit) {
    p <- tempfile("bad")
    for (ext in c(".bed", ".bim", ".fam")) file.copy(paste0(prefix, ext), paste0(p, ext))
    edit(p)
    p
  }
  put_bed <- function(bytes) function(p) writeBin(bytes, paste0(p, ".bed"))
  drop_field <- function(ext, line) function(p) {
    lines <- readLines(paste0(p, ext))
    lines[line] <- sub("\\s+\\S+$", "", lines[line])
    writeLines(lines, paste0(p, ext))
  }
  cases <- list(
    quote(vorlap_genotypes(variant(put_bed(bed[-length(bed)])))),
    quote(vorlap_genotypes(variant(put_bed(c(as.raw(c(0x6c, 0x1c)), bed[-(1:2)]))))),
    quote(vorlap_genotypes(variant(put_bed(c(bed[1:2], as.raw(0), bed[-(1:3)]))))),
    quote(vorlap_genotypes(variant(function(p) file.remove(paste0(p, ".bim"))))),
    quote(vorlap_genotypes(variant(drop_field(".bim", 3L)))),
    quote(vorlap_genotypes(variant(drop_field(".fam", 6L)))),
    quote(vorlap_genotypes(paste0(prefix, ".bed.missing"))),
    quote(vorlap_genotypes(genotypes)),
    quote(vorlap_genotypes(matrix(c(0, 0.5), 2))),
    quote(vorlap_genotypes(matrix(0L, 1L, 3L))),
    quote(vorlap_genotypes(matrix("0", 2L, 2L))),
    quote(vorlap_genotypes(as.data.frame(geno))),
    quote(vorlap_phenotype(prefix)),
    quote(vorlap_phenotype(prefix, 1:5)),
    quote(vorlap_phenotype(prefix, tempfile()))
  )
  bad_geno <- matrix(0L, 6L, 8L, dimnames = list(NULL, paste0("rs", 1:8)))
  bad_geno[5, 7] <- 3L
  genotypes <- bad_geno
  for (case in cases) {
    expect_error_snapshot(case)
  }
})

test_that("the native reader reads .bim and .fam text as the line-by-line reader does, and leaves it the rest", {
  # (Compared without the mark of a file of ASCII bytes, checked below.)
  native_marked <- getFromNamespace(".read_plink_native", "vorlap")
  native <- function(...) {
    cols <- native_marked(...)
    attr(cols, "ascii") <- NULL
    cols
  }
  lines <- getFromNamespace(".read_plink_lines", "vorlap")
  table <- getFromNamespace(".read_plink_table", "vorlap")
  write_bytes <- function(bytes) {
    path <- tempfile(fileext = ".txt")
    writeBin(if (is.raw(bytes)) bytes else charToRaw(bytes), path)
    path
  }
  # To the serialised bytes, which a checkpoint's fingerprint digests.
  expect_same_table <- function(path, label) {
    got <- native(path, 6L)
    expect_false(is.null(got), label = label)
    expect_identical(serialize(got, NULL, version = 2L),
                     serialize(lines(path, 6L, "", "x"), NULL, version = 2L), label = label)
  }
  # Files it reads: tabs, spaces and both mixed, runs of blanks before,
  # between and after the fields, blank lines (of blanks too) anywhere,
  # "0" alleles, -9 and 0 phenotypes, the strings "NA" (kept as text),
  # quotes, hashes and backslashes as plain bytes, repeats and near
  # repeats of a field, UTF-8 ids and a last line without newline.
  taken <- c(
    tabs = "1\trs1\t0\t100\tA\tG\n1\trs2\t0\t200\t0\t0\n",
    mixed = "1 \trs1\t 0  100\t\tA G \t\n  1\trs2 0 200 0 NA\n",
    double_tab = "1\trs1\t\t0\t100\tA\tG\n",
    blank = "\n1 rs1 0 100 A G\n\n \t \n1 rs2 0 200 C T\n\n\t\n",
    fam = "f1 i1 0 0 1 -9\nf2 i2 f1 i1 2 0\nNA NA 0 0 0 NA\nf\u00e9 i\u00e9 0 0 1 2\n",
    plain_bytes = "1 \"rs1 0 #1 A\\t G'\n1 rs2\" 0 2 \\ #\n",
    repeats = "1 rs1 0 100 A G\n1 rs1x 0 100 AB G\n11 rs2 0 100 A GG\n1 rs3 0 100 A G\n",
    no_newline = "1 rs1 0 100 A G\n1 rs2 0 200 C T"
  )
  for (k in names(taken)) {
    expect_same_table(write_bytes(taken[[k]]), k)
  }
  # Only a file of ASCII bytes is marked as such: its text needs no check.
  expect_true(attr(native_marked(write_bytes(taken[["tabs"]]), 6L), "ascii"))
  expect_null(attr(native_marked(write_bytes(taken[["fam"]]), 6L), "ascii"))
  # Whole numbers asked for come as doubles, as.numeric() of the text (-0
  # and leading zeros included); a column with any other field stays text.
  path <- write_bytes(paste0("1 rs1 0 100 A G\n1 rs2 0 -0 A G\n1 rs3 0 007 A G\n",
                             "1 rs4 0 -999999999999999 A G\n"))
  got <- native(path, 6L, 4L)
  want <- lines(path, 6L, "", "x")
  expect_identical(got[[4L]], as.numeric(want[[4L]]))
  expect_identical(1 / got[[4L]][2L], -Inf)
  expect_identical(got[-4L], want[-4L])
  for (field in c("1e5", "12.0", "+5", "-", "1234567890123456", "0x10", "5a", "--1")) {
    path <- write_bytes(paste0("1 rs1 0 100 A G\n1 rs2 0 ", field, " A G\n"))
    expect_identical(native(path, 6L, 4L), lines(path, 6L, "", "x"), label = field)
  }
  expect_error(native(path, 6L, 7L), "`whole` must list columns 1 to 6")
  # Files it leaves to the other reader, which reads them alike or names
  # the line at fault: carriage returns, a byte-order mark, a NUL, a DEL or
  # another control byte, a short or long line anywhere, no line at all,
  # and compressed files (which R's connections open transparently).
  left <- list(
    crlf = "1 rs1 0 100 A G\r\n1 rs2 0 200 C T\r\n",
    bom = "\ufeff1 rs1 0 100 A G\n",
    control = "1 rs1 0 100 A\fB G\n",
    del = "1 rs1 0 100 A\x7fB G\n",
    nul = c(charToRaw("1 rs1 0 100 A G\n1 rs2 0 200 C"), as.raw(0), charToRaw(" T\n")),
    short_first = "1 rs1 0 100 A\n1 rs2 0 200 C T\n1 rs3 0 300 C T\n",
    long_last = "1 rs1 0 100 A G\n1 rs2 0 200 C T x\n",
    empty = "",
    blank_only = "\n \t\n\n"
  )
  outcome <- function(expr) suppressWarnings(tryCatch(expr, error = conditionMessage))
  for (k in names(left)) {
    path <- write_bytes(left[[k]])
    expect_null(native(path, 6L), label = k)
    expect_identical(outcome(table(path, 6L, "c", "x")), outcome(lines(path, 6L, "c", "x")),
                     label = k)
  }
  expect_error(table(write_bytes(left[["short_first"]]), 6L, "c", "x"),
               "must have 6 columns \\(c\\); line 1 has 5")
  expect_error(table(write_bytes(left[["long_last"]]), 6L, "c", "x"), "line 2 has 7")
  expect_error(table(write_bytes(left[["empty"]]), 6L, "c", "x"), "is empty")
  for (compress in list(gzfile, bzfile, xzfile)) {
    path <- tempfile()
    con <- compress(path, "wb")
    writeLines(c("1 rs1 0 100 A G", "1 rs2 0 200 C T"), con)
    close(con)
    expect_null(native(path, 6L))
    expect_identical(table(path, 6L, "c", "x"), lines(path, 6L, "c", "x"))
  }
  # Connections that re-encode what they read are left to the reader that
  # opens them.
  path <- write_bytes(taken[["fam"]])
  old <- options(encoding = "latin1")
  expect_null(native(path, 6L))
  options(old)
  # A Latin-1 byte is read as it is and caught with its line.
  if (isTRUE(l10n_info()[["UTF-8"]])) {
    path <- write_bytes(c(charToRaw("f1 i1 0 0 1 1\nf"), as.raw(0xe9), charToRaw(" i2 0 0 1 2\n")))
    expect_false(is.null(native(path, 6L)))
    expect_error(table(path, 6L, "c", "x"), "not UTF-8 text in line 2, column 1")
  }
})

test_that("the native reader reads real filesets as the line-by-line reader does", {
  prefixes <- sub("\\.bed$", "", example_bed())
  if (requireNamespace("snpStats", quietly = TRUE)) {
    prefixes <- c(prefixes, peer_fileset("for.exercise"))
  }
  native <- getFromNamespace(".read_plink_native", "vorlap")
  lines <- getFromNamespace(".read_plink_lines", "vorlap")
  for (path in c(paste0(prefixes, ".bim"), paste0(prefixes, ".fam"))) {
    got <- native(path, 6L)
    attr(got, "ascii") <- NULL
    expect_false(is.null(got), label = path)
    expect_identical(serialize(got, NULL, version = 2L),
                     serialize(lines(path, 6L, "", "x"), NULL, version = 2L), label = path)
  }
})

test_that("a .fam's individuals are told apart by FID and IID together", {
  read_fam <- getFromNamespace(".read_fam", "vorlap")
  fam <- function(text) {
    path <- tempfile(fileext = ".fam")
    writeLines(text, path)
    path
  }
  got <- read_fam(fam(c("f1 i1 0 0 1 1", "f2 i1 0 0 1 2", "f1 i2 0 0 2 1")), "x")
  expect_identical(got$iid, c("i1", "i1", "i2"))
  expect_error(read_fam(fam(c("f1 i1 0 0 1 1", "f2 i1 0 0 1 2", "f2 i1 0 0 2 1")), "x"),
               "FID 'f2' IID 'i1' twice \\(lines 2 and 3\\)")
})
