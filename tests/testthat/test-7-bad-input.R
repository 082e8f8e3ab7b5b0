# Bad input at the R interface: every case stops with an error that names
# what is wrong, and the output folder is exactly as it was before the call
# (same files, same sizes).  The public functions are checked first, then
# the internal .C wrappers, which guard what the native entry points cannot
# see (array lengths, quantile tables, sizes past 2^31 - 1).

# Files of a folder with their sizes.
folder_state <- function(dir) {
  f <- list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE,
                  full.names = TRUE)
  stats::setNames(file.size(f), f)
}

expect_refused <- function(expr, pattern, dir, label) {
  before <- folder_state(dir)
  expect_error(expr, pattern, label = label)
  expect_identical(folder_state(dir), before, label = label)
}

# ---- Public functions ---------------------------------------------------------

# A fileset made by `make` with fields `k` of line `line` of its `ext` file
# set to `to` (bytes as given).
edit_field <- function(make, ext, line, k, to) {
  make(function(p) {
    f <- paste0(p, ext)
    x <- readLines(f)
    fields <- strsplit(x[line], "[ \t]+")[[1]]
    fields[k] <- to
    x[line] <- paste(fields, collapse = "\t")
    writeLines(x, f, useBytes = TRUE)
  })
}

set.seed(7)
bad_geno <- matrix(sample(0:2, 40 * 6, replace = TRUE), 40, 6)
bad_status <- rep(0:1, 20)
bad_trait <- rnorm(40)

# A fileset of bad_geno with the status in its .fam, then damaged by `edit`.
damaged_fileset <- function(edit) {
  prefix <- tempfile("bad-fs")
  fam <- data.frame(fid = paste0("f", 1:40), iid = paste0("i", 1:40), father = 0L,
                    mother = 0L, sex = 1L, pheno = bad_status + 1L)
  write_test_bed(bad_geno, prefix, fam = fam)
  edit(prefix)
  prefix
}
bed_bytes <- function(prefix) {
  readBin(paste0(prefix, ".bed"), "raw", file.size(paste0(prefix, ".bed")))
}

test_that("the public scans refuse bad input before anything is written", {
  out <- tempfile("bad-out")
  dir.create(out)
  file.create(file.path(out, "kept.txt"))   # a file the scans must leave alone
  g <- vorlap_genotypes(bad_geno)
  truncated <- damaged_fileset(function(p) {
    writeBin(utils::head(bed_bytes(p), -5), paste0(p, ".bed"))
  })
  wrong_magic <- damaged_fileset(function(p) {
    writeBin(c(as.raw(c(0x1b, 0x6c, 0x01)), bed_bytes(p)[-(1:3)]), paste0(p, ".bed"))
  })
  sample_major <- damaged_fileset(function(p) {
    writeBin(c(as.raw(c(0x6c, 0x1b, 0x00)), bed_bytes(p)[-(1:3)]), paste0(p, ".bed"))
  })
  no_bim <- damaged_fileset(function(p) file.remove(paste0(p, ".bim")))
  # Files that are not what they claim: opening a FIFO would block forever.
  fifo_bed <- damaged_fileset(function(p) {
    file.remove(paste0(p, ".bed"))
    system2("mkfifo", paste0(p, ".bed"))
  })
  folder_bim <- damaged_fileset(function(p) {
    file.remove(paste0(p, ".bim"))
    dir.create(paste0(p, ".bim"))
  })
  twice_fam <- edit_field(damaged_fileset, ".fam", 7, 1:2, c("f3", "i3"))
  text_pos <- edit_field(damaged_fileset, ".bim", 4, 4, "12kb")
  latin1_fam <- edit_field(damaged_fileset, ".fam", 5, 1, "f\xe9")
  fifo_pheno <- tempfile("pheno-fifo")
  system2("mkfifo", fifo_pheno)

  cases <- list(
    # Lengths.
    list(quote(vorlap_filter(g, bad_status[-1])),
         "`phenotype` must have one value per individual \\(40 individuals\\), not 39"),
    list(quote(null_histogram(g, bad_trait[1:20], out_dir = out)),
         "`phenotype` must have one value per individual \\(40 individuals\\), not 20"),
    # NA where a value is needed.
    list(quote(vorlap_scan(g, bad_status, n_perm = NA, out_dir = out)),
         "`n_perm` must be a whole number >= 0"),
    list(quote(vorlap_scan(g, bad_status, levels = c(0.01, NA), out_dir = out)),
         "`levels` must be ascending values in \\(0, 1\\]"),
    list(quote(vorlap_scan(g, bad_status, maf = NA_real_, out_dir = out)),
         "`maf` must be a frequency in \\[0, 0.5\\]"),
    list(quote(vorlap_filter(g, bad_status, max_missing = NA)),
         "`max_missing` must be a whole count >= 1 or a fraction in \\[0, 1\\)"),
    list(quote(vorlap_scan(g, bad_status, block_size = NA, out_dir = out)),
         "`block_size` must be a whole number >= 1"),
    # A status that is not binary.
    list(quote(null_histogram(g, replace(bad_status, 1:2, 2L), trait = "case-control",
                              out_dir = out)),
         "A case-control `phenotype` must have two values \\(controls and cases\\); it has 3"),
    list(quote(vorlap_scan(g, bad_status, replicates = cbind(bad_status, 3L), out_dir = out)),
         "`replicates` of a case-control trait must hold 0 \\(control\\) and 1 \\(case\\) only"),
    # Unknown tests.
    list(quote(null_histogram(g, bad_status, tests = "chisq", out_dir = out)),
         "`tests` has unknown case-control tests: \"chisq\""),
    list(quote(vorlap_scan(g, bad_trait, tests = 11, out_dir = out)),
         "`tests`"),
    # Negative or zero counts.
    list(quote(null_histogram(g, bad_status, n_perm = -3, out_dir = out)),
         "`n_perm` must be a whole number >= 0"),
    list(quote(vorlap_filter(g, bad_status, block_size = 0)),
         "`block_size` must be a whole number >= 1"),
    list(quote(null_histogram(g, bad_status, block_size = -1, out_dir = out)),
         "`block_size` must be a whole number >= 1"),
    # Damaged filesets.
    list(quote(vorlap_scan(truncated, out_dir = out)),
         "`genotypes`: .* has 58 bytes but .* 63 bytes were expected"),
    list(quote(vorlap_scan(wrong_magic, out_dir = out)),
         "is not a PLINK .bed file: its first bytes are 0x1b 0x6c, expected 0x6c 0x1b"),
    list(quote(vorlap_filter(sample_major)),
         "individual-major .bed files are not supported"),
    list(quote(vorlap_scan(no_bim, out_dir = out)),
         "`genotypes` must name a PLINK fileset \\(.bed, .bim, .fam\\); '.*\\.bim' does not exist"),
    list(quote(vorlap_scan(fifo_bed, out_dir = out)),
         "the PLINK file '.*\\.bed' is not a regular file \\(it is a FIFO\\)"),
    list(quote(vorlap_filter(folder_bim)), "the PLINK file '.*\\.bim' is a folder, not a file"),
    list(quote(vorlap_scan(twice_fam, out_dir = out)),
         "\\.fam' lists individual FID 'f3' IID 'i3' twice \\(lines 3 and 7\\)"),
    list(quote(vorlap_filter(text_pos)),
         "\\.bim' must hold a whole-number base-pair position in column 4; line 4 has '12kb'"),
    list(quote(vorlap_filter(latin1_fam)),
         "\\.fam' holds bytes that are not UTF-8 text in line 5, column 1"),
    list(quote(vorlap_scan(g, fifo_pheno, out_dir = out)),
         "`pheno` file '.*' is not a regular file \\(it is a FIFO\\)"),
    list(quote(vorlap_filter(g, dirname(fifo_pheno))), "`pheno` file '.*' is a folder"),
    list(quote(vorlap_scan(g, bad_status, hwe_stat_max = 0, out_dir = out)),
         "`hwe_stat_max` must be a statistic bound > 0"),
    # Output folders.
    list(quote(null_histogram(g, bad_status, out_dir = file.path(out, "none"))),
         "`out_dir` must be an existing folder; '.*none' does not exist"),
    list(quote(vorlap_scan(g, bad_status, out_dir = file.path(out, "kept.txt"))),
         "`out_dir` must be a folder; '.*kept.txt' is a file")
  )
  if (!nzchar(Sys.which("mkfifo"))) {
    cases <- Filter(function(k) !grepl("FIFO", k[[2]]), cases)
  }
  for (case in cases) {
    expect_refused(eval(case[[1]]), case[[2]], out, deparse(case[[1]]))
  }
  expect_identical(names(folder_state(out)), file.path(out, "kept.txt"))
})

test_that("a folder where no file can be created is refused without a partial result", {
  # Root may write into any folder; /proc takes no new file even from root.
  root <- identical(unname(Sys.info()["effective_user"]), "root")
  skip_if(root && !dir.exists("/proc"), "no folder that root cannot write")
  out <- if (root) "/proc" else tempfile("locked")
  if (!root) {
    dir.create(out)
    Sys.chmod(out, "0555")
    on.exit(Sys.chmod(out, "0755"), add = TRUE)
  }
  g <- vorlap_genotypes(bad_geno)
  expect_error(vorlap_scan(g, bad_status, n_perm = 3, seed = 1, out_dir = out),
               "`out_dir` must be (a )?writable")
  expect_error(null_histogram(g, bad_status, n_perm = 3, seed = 1, out_dir = out),
               "`out_dir` must be (a )?writable")
  expect_length(list.files(out, "^vorlap_.*\\.bin$"), 0L)
})

# ---- The .C wrappers ------------------------------------------------------------

# Argument lists of the six wrappers on small blocks, writing into `dir`.
wrapper_calls <- function(dir) {
  paths <- file.path(dir, c("t1.bin", "t2.bin"))
  file.create(paths)
  qa <- traced_snp()
  qa$write_flags <- c(1L, 1L)
  qa$paths <- paths
  cblock <- case_control_block(n_ind = 40, n_snp = 2, n_rep = 3)
  ca <- perm_args(cblock, case_control_tests(c(9L, 3L), 1L), write_flags = c(1L, 1L),
                  paths = paths)
  qh <- hist_args(list(geno = qa$geno, pheno = qa$pheno),
                  list(codes = c(1L, 2L), n_qtests = 1L, quantiles = qa$quantiles,
                       quant_offsets = 0L), write_flags = c(1L, 1L), paths = paths)
  list(cont_perm = list(vorlap:::.cont_main_block, qa),
       discr_perm = list(vorlap:::.discr_main_block, ca),
       cont_filter = list(vorlap:::.cont_filter_and_stats, filter_args(qa)),
       discr_filter = list(vorlap:::.discr_filter_and_stats, filter_args(ca)),
       cont_hist = list(vorlap:::.cont_hist_count, qh))
}

test_that("the wrappers refuse arrays that do not match their counts or kinds", {
  dir <- tempfile("bad-wrappers")
  dir.create(dir)
  calls <- wrapper_calls(dir)
  big <- 50000L
  cases <- list(
    # Lengths against the counts.
    list("cont_perm", list(geno = 0:4), "`geno` must have 6 elements \\(n_ind x n_snp\\), not 5"),
    list("cont_perm", list(pheno = 1:12), "`pheno` must have 18 elements \\(n_ind x n_rep\\), not 12"),
    list("cont_perm", list(levels = 0.05), "`levels` must have 2 elements \\(n_levels\\), not 1"),
    list("cont_perm", list(level_counts = integer(4)),
         "`level_counts` must have 12 elements \\(n_tests x n_rep x n_levels\\), not 4"),
    list("cont_perm", list(pvalues = 0), "`pvalues` must have 2 elements \\(n_snp x n_tests\\), not 1"),
    list("discr_perm", list(exceed_counts = integer(3)), "`exceed_counts` must have 4 elements"),
    list("discr_perm", list(write_flags = 1L), "`write_flags` must have 2 elements \\(one per test\\)"),
    list("discr_filter", list(snp_status = integer(5)), "`snp_status` must have 2 elements \\(one per SNP\\)"),
    list("cont_filter", list(pheno = 1:5), "`pheno` must have 6 elements \\(one per individual\\), not 5"),
    list("cont_hist", list(test_levels = c(0.01, 0.05)),
         "`test_levels` must have 4 elements \\(n_tests x n_levels\\), not 2"),
    # NA where none is allowed, and counts that are not int32 numbers.
    list("cont_perm", list(n_ind = NA), "`n_ind` must be one whole number"),
    list("discr_filter", list(n_snp = 1.5), "`n_snp` must be one whole number"),
    list("cont_hist", list(n_rep = 2^31), "`n_rep` must be one whole number"),
    list("cont_perm", list(maf_min = NA), "`maf_min` must be one number, not NA"),
    list("cont_perm", list(level_counts = c(NA, integer(11))), "`level_counts` must not hold NA"),
    list("discr_perm", list(test_codes = c(9L, NA)), "`test_codes` must not hold NA"),
    list("cont_perm", list(pheno = replace(1:18, 4, NA)),
         "`pheno` must hold finite trait values; found NA"),
    list("cont_hist", list(pheno = replace(1:18, 2, Inf)),
         "`pheno` must hold finite trait values; found Inf"),
    # A status that is not 0 or 1.
    list("discr_perm", list(pheno = replace(calls$discr_perm[[2]]$pheno, 7, 2L)),
         "`pheno` must hold status codes 0 \\(control\\) and 1 \\(case\\) only; found 2"),
    list("discr_filter", list(pheno = replace(calls$discr_filter[[2]]$pheno, 1, NA)),
         "`pheno` must hold status codes 0 \\(control\\) and 1 \\(case\\) only; found NA"),
    list("discr_filter", list(pheno = replace(calls$discr_filter[[2]]$pheno, 1, 0.5)),
         "found 0.5"),
    # Quantile tables without the rows the block's SNPs select.  One missing
    # genotype within the bound selects F row 2 of a two-row table; a
    # one-class SNP in a null histogram selects row 2 n_ind; Gen has two rows.
    list("cont_perm", list(geno = c(0L, 0L, 1L, 1L, 2L, -1L), max_missing = 1L),
         "`quantiles` is too short for Q test 1 \\(F\\): the block's SNPs select 3 rows .* only 4 values are there \\(SNPs with up to 1 missing genotypes pass the filter\\)"),
    list("cont_hist", list(geno = rep(1L, 6)),
         "`quantiles` is too short for Q test 1 \\(F\\): the block's SNPs select 13 rows"),
    list("discr_perm", list(quantiles = c(1, 2)),
         "`quantiles` is too short for Q test 1 \\(Gen\\): the block's SNPs select 2 rows"),
    list("cont_perm", list(quant_offsets = -1L), "the offset is negative"),
    # Arrays past 2^31 - 1 elements, judged from the counts alone.
    list("cont_perm", list(n_ind = big, n_snp = big),
         "`geno` would have n_ind x n_snp = 50000 x 50000 = 2,500,000,000 elements, more than a native scan can index \\(2\\^31 - 1\\); scan fewer SNPs per block"),
    list("cont_hist", list(n_ind = big, n_rep = big),
         "`pheno` would have n_ind x n_rep = 50000 x 50000 .*; use fewer replicates per scan"),
    list("discr_perm", list(n_rep = 2000000L, n_levels = 1000L),
         "`level_counts` would have n_tests x n_rep x n_levels = 2 x 2000000 x 1000"),
    list("discr_filter", list(n_snp = big, n_tests = big), "`pvalues` would have n_snp x n_tests")
  )
  for (case in cases) {
    call <- calls[[case[[1]]]]
    args <- utils::modifyList(call[[2]], case[[2]])
    expect_refused(do.call(call[[1]], args), case[[3]], dir,
                   paste(case[[1]], names(case[[2]])[1]))
  }
  # What only the entry point refuses (here n_rep = 0 in a permutation
  # scan) becomes an R error once a public scan runs the call.
  no_rep <- utils::modifyList(calls$cont_perm[[2]],
                              list(n_rep = 0L, pheno = double(0), level_counts = integer(0)))
  expect_refused(vorlap:::.run_native(vorlap:::.cont_main_block, no_rep, "the block of SNPs 1 to 1"),
                 paste0("The native scan refused its arguments in the block of SNPs 1 to 1: ",
                        "cont_main_block: n_rep is 0"), dir, "n_rep = 0")
  # Nothing reached a native scan: the per-test files are still empty.
  expect_identical(unname(folder_state(dir)), c(0, 0))
})

test_that("a scan past the native index range is refused up front, and blocks are cut to fit", {
  out <- tempfile("big-out")
  dir.create(out)
  g <- vorlap_genotypes(bad_geno)
  # 40 individuals x 60,000,001 replicates would be 2.4e9 phenotype values.
  expect_refused(vorlap_scan(g, bad_status, n_perm = 6e7, seed = 1, out_dir = out),
                 "`n_perm` would have n_ind x n_rep = 40 x 60000001 = 2,400,000,040 elements",
                 out, "n_perm")
  expect_refused(null_histogram(g, bad_status, n_perm = 2e8, levels = 0.05, out_dir = out),
                 "`n_perm` would have n_ind x n_rep", out, "null_histogram n_perm")
  # All eight case-control tests at nine levels: 2.16e9 level counts.
  expect_refused(vorlap_scan(g, bad_status, n_perm = 3e7, tests = 3:10, out_dir = out),
                 "`n_perm` would have n_tests x n_rep x n_levels = 8 x 30000001 x 9", out,
                 "level counts")
  # Five million individuals: a block of at most 429 SNPs keeps n_ind x SNPs
  # below 2^31; small data keep the block size asked for.
  expect_identical(vorlap:::.fit_block_size(1000, 5e6, 2), 429L)
  expect_identical(vorlap:::.fit_block_size(1000, 40, 10), 1000L)
})

test_that("repeated SNP ids in a .bim are named in a warning", {
  first <- strsplit(readLines(paste0(damaged_fileset(identity), ".bim"))[2], "\t")[[1]][2]
  prefix <- edit_field(damaged_fileset, ".bim", 5, 2, first)
  expect_warning(g <- vorlap_genotypes(prefix), sprintf("repeats 1 SNP id: '%s'", first))
  expect_identical(g$n_snp, 6L)
})
