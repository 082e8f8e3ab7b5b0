# Genotype blocks from sources that are not the package's own readers: the
# codes a user's read_block returns are checked before a native scan sees
# them, whatever their storage type, and valid blocks give the results of
# the fileset they came from.

bed_prefix <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
fileset <- vorlap_genotypes(bed_prefix)
status <- vorlap_phenotype(fileset)

# The first 200 SNPs of the example, read through `recode` applied to each block.
recoded_source <- function(recode) {
  g <- vorlap_genotypes(fileset$read_block(seq_len(200)))
  read <- g$read_block
  g$read_block <- function(j) recode(read(j))
  g
}

quiet_filter <- function(g) {
  suppressMessages(vorlap_filter(g, status, tests = c("trend", "genotypic")))
}

test_that("valid blocks of any numeric storage give the fileset's results", {
  want <- quiet_filter(recoded_source(identity))
  as_double <- function(b) {
    storage.mode(b) <- "double"
    b
  }
  all_missing_snp <- function(b) {
    b[, 7L] <- NA_integer_
    b
  }
  expect_identical(quiet_filter(recoded_source(as_double)), want)
  got <- quiet_filter(recoded_source(all_missing_snp))
  expect_false(got$analysed[7L])
  expect_identical(got[-7L, ], want[-7L, ])
})

test_that("a block holding a code other than 0, 1, 2 or NA is refused", {
  bad <- list(
    three = function(b) { b[5L, 3L] <- 3L; b },
    negative = function(b) { b[1L, 1L] <- -1L; b },
    fraction = function(b) { storage.mode(b) <- "double"; b[2L, 9L] <- 1.5; b },
    double_three = function(b) { storage.mode(b) <- "double"; b[2L, 9L] <- 3; b }
  )
  for (case in names(bad)) {
    expect_error_snapshot(bquote(quiet_filter(recoded_source(bad[[.(case)]]))))
  }
})

test_that("the native .bed decoder gives the codes of a byte-by-byte table", {
  # Reference: each byte's four 2-bit fields, first individual lowest.
  code <- c(2L, NA_integer_, 1L, 0L)
  lut <- matrix(code[1L + outer(0:3, 0:255, function(k, b) (b %/% 4^k) %% 4)], nrow = 4L)
  set.seed(11)
  for (n_ind in c(1L, 3L, 4L, 5L, 8L, 13L)) {
    n_block <- 7L
    per_snp <- ceiling(n_ind / 4)
    bytes <- as.raw(sample(0:255, per_snp * n_block, replace = TRUE))
    want <- lut[, as.integer(bytes) + 1L]
    dim(want) <- c(4L * per_snp, n_block)
    expect_identical(vorlap:::.decode_bed(bytes, n_ind, n_block),
                     want[seq_len(n_ind), , drop = FALSE], label = paste("n_ind", n_ind))
  }
  expect_identical(dim(vorlap:::.decode_bed(raw(), 5L, 0L)), c(5L, 0L))
  expect_error(vorlap:::.decode_bed(as.raw(1:3), 5L, 1L), "3 bytes for 1 SNPs")
})

test_that("blocks are consecutive runs of block_size SNPs, the last one shorter", {
  blocks <- getFromNamespace(".blocks", "vorlap")
  cases <- data.frame(n_snp = c(0, 1, 1, 7, 7, 7, 8, 9, 28501),
                      size = c(5, 1, 3, 1, 7, 10, 4, 4, 1000))
  for (k in seq_len(nrow(cases))) {
    n <- as.integer(cases$n_snp[k])
    size <- as.integer(cases$size[k])
    b <- blocks(n, size)
    expect_identical(length(b), as.integer(ceiling(n / size)))
    expect_identical(unlist(b), if (n > 0L) seq_len(n))
    expect_true(all(vapply(b, is.integer, logical(1))))
    expect_true(all(lengths(b)[-length(b)] == size))
  }
})

test_that("a .bed block decoded into a reused buffer holds the codes of a fresh one", {
  read <- fileset$read_block
  buffer_of <- getFromNamespace(".decode_buffer", "vorlap")
  buf <- buffer_of()
  rows <- sort(sample(fileset$n_ind, 700))
  # Blocks of one size, a shorter one, kept rows, then a block of two runs
  # (a fresh matrix, the buffer untouched).
  cases <- list(list(j = 1:100), list(j = 101:200), list(j = 2971:3000),
                list(j = 201:300, rows = rows), list(j = 301:400, rows = rows))
  for (case in cases) {
    fresh <- read(case$j, case$rows)
    got <- read(case$j, case$rows, into = buf)
    expect_false(is.matrix(got))
    expect_identical(got, as.vector(fresh))
  }
  before <- buf$codes[1:10]
  two_runs <- read(c(1:50, 500:549), into = buf)
  expect_identical(two_runs, read(c(1:50, 500:549)))
  expect_identical(buf$codes[1:10], before)
})

test_that("a block decoded on several threads holds the codes decoded on one", {
  # The whole fileset is a block large enough to be shared out (a thread
  # per million codes); with kept rows, and a block too small to share.
  read <- fileset$read_block
  buf <- getFromNamespace(".decode_buffer", "vorlap")(4L)
  rows <- sort(sample(fileset$n_ind, 900))
  all_snps <- seq_len(fileset$n_snp)
  for (case in list(list(j = all_snps), list(j = all_snps, rows = rows),
                    list(j = 11:20, rows = rows))) {
    expect_identical(read(case$j, case$rows, into = buf),
                     as.vector(read(case$j, case$rows)))
  }
  # A .bed cut short after it was opened: the block that reaches past its
  # end is an error naming the file and the SNP, as without a buffer.
  dir <- tempfile("bed-cut-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file.copy(paste0(bed_prefix, c(".bed", ".bim", ".fam")), dir)
  cut <- vorlap_genotypes(file.path(dir, basename(bed_prefix)))
  bed <- file.path(dir, paste0(basename(bed_prefix), ".bed"))
  bytes <- readBin(bed, "raw", file.size(bed))
  writeBin(bytes[seq_len(3 + 100 * ceiling(cut$n_ind / 4))], bed)
  for (into in list(NULL, buf)) {
    expect_error(cut$read_block(91:110, into = into), "ended early while reading SNP")
  }
  expect_identical(cut$read_block(1:100, into = buf), as.vector(read(1:100)))
})

test_that("scans reading blocks through a reused buffer give the results of fresh blocks", {
  # Dropped individuals (rows decoded), a chromosome left out (a block
  # spanning the gap reads two runs) and a short last block; in this
  # session with small blocks (each block's minimum p-values bounded by
  # those of the blocks before), in one block, and on forked workers.
  y <- status
  y[c(3, 50, 700)] <- NA
  run <- function(...) suppressMessages(vorlap_scan(
    fileset, y, tests = c("trend", "genotypic"), n_perm = 20, seed = 2,
    chromosomes = c("1", "3"), progress = FALSE, ...))
  small <- run(block_size = 333)
  whole <- run(block_size = 3000)
  for (k in c("p", "exceed", "ties", "effects", "snps", "level_counts", "min_p", "padj")) {
    expect_identical(small[[k]], whole[[k]], label = k)
  }
  skip_on_os("windows")
  forked <- run(block_size = 333, workers = 2)
  for (k in c("p", "exceed", "ties", "effects", "snps", "level_counts", "min_p", "padj")) {
    expect_identical(forked[[k]], small[[k]], label = k)
  }
})
