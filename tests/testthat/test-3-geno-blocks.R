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
