# Bad input at the R interface: every case stops with an error that names
# what is wrong (held as a snapshot in _snaps/60-bad-input.md), raised before
# any native scan runs, and the output folder is exactly as it was before
# the call (same files, same sizes).  The public functions are checked
# first, then the internal .C wrappers, which guard what the native entry
# points cannot see (array lengths, quantile tables, sizes past 2^31 - 1).

# Folders whose paths the snapshots show as <tmp>/<file>/<name>.
snap_dir <- function(name) {
  d <- file.path(tempfile("snap"), name)
  dir.create(d, recursive = TRUE)
  d
}

# Files of a folder with their sizes.
folder_state <- function(dir) {
  f <- list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE,
                  full.names = TRUE)
  stats::setNames(file.size(f), f)
}

# Evaluates the quoted `call` in `env` as a snapshot of its error and checks
# that `dir` is as it was.
expect_refused <- function(call, dir, env = parent.frame()) {
  before <- folder_state(dir)
  expect_error_snapshot(call, env)
  expect_identical(folder_state(dir), before, label = deparse(call))
}

# ---- Public functions ---------------------------------------------------------

set.seed(5)
geno_m <- matrix(sample(0:2, 30 * 8, replace = TRUE), 30, 8)
g <- vorlap_genotypes(geno_m)
status <- rep(0:1, 15)
trait_q <- rnorm(30)

set.seed(7)
bad_geno <- matrix(sample(0:2, 40 * 6, replace = TRUE), 40, 6)
g40 <- vorlap_genotypes(bad_geno)
bad_status <- rep(0:1, 20)
bad_trait <- rnorm(40)

# A copy of the example fileset whose .bed is one byte short of its .bim
# and .fam.
short_bed <- function() {
  prefix <- file.path(snap_dir("short"), "example")
  src <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
  for (ext in c(".bim", ".fam")) file.copy(paste0(src, ext), paste0(prefix, ext))
  bytes <- readBin(paste0(src, ".bed"), "raw", file.size(paste0(src, ".bed")))
  writeBin(bytes[-length(bytes)], paste0(prefix, ".bed"))
  prefix
}

# A fileset of bad_geno with the status in its .fam, then damaged by `edit`.
damaged_fileset <- function(name, edit) {
  prefix <- file.path(snap_dir(name), "bad")
  fam <- data.frame(fid = paste0("f", 1:40), iid = paste0("i", 1:40), father = 0L,
                    mother = 0L, sex = 1L, pheno = bad_status + 1L)
  write_test_bed(bad_geno, prefix, fam = fam)
  edit(prefix)
  prefix
}
# A fileset of bad_geno with fields `k` of line `line` of its `ext` file set
# to `to` (bytes as given).
edit_field <- function(name, ext, line, k, to) {
  damaged_fileset(name, function(p) {
    f <- paste0(p, ext)
    x <- readLines(f)
    fields <- strsplit(x[line], "[ \t]+")[[1]]
    fields[k] <- to
    x[line] <- paste(fields, collapse = "\t")
    writeLines(x, f, useBytes = TRUE)
  })
}
bed_bytes <- function(prefix) {
  readBin(paste0(prefix, ".bed"), "raw", file.size(paste0(prefix, ".bed")))
}

test_that("the public scans refuse bad input before any native scan runs or anything is written", {
  ns <- asNamespace("vorlap")
  wrappers <- c(".cont_main_block", ".discr_main_block", ".cont_filter_and_stats",
                ".discr_filter_and_stats", ".cont_hist_count", ".discr_hist_count")
  for (w in wrappers) {
    suppressMessages(trace(w, quote(stop("a native scan ran")), where = ns, print = FALSE))
  }
  on.exit(for (w in wrappers) suppressMessages(untrace(w, where = ns)))
  out <- snap_dir("out")
  file.create(file.path(out, "kept.txt"))   # a file the scans must leave alone
  short <- short_bed()
  truncated <- damaged_fileset("truncated", function(p) {
    writeBin(utils::head(bed_bytes(p), -5), paste0(p, ".bed"))
  })
  wrong_magic <- damaged_fileset("magic", function(p) {
    writeBin(c(as.raw(c(0x1b, 0x6c, 0x01)), bed_bytes(p)[-(1:3)]), paste0(p, ".bed"))
  })
  sample_major <- damaged_fileset("sample-major", function(p) {
    writeBin(c(as.raw(c(0x6c, 0x1b, 0x00)), bed_bytes(p)[-(1:3)]), paste0(p, ".bed"))
  })
  no_bim <- damaged_fileset("no-bim", function(p) file.remove(paste0(p, ".bim")))
  folder_bim <- damaged_fileset("folder-bim", function(p) {
    file.remove(paste0(p, ".bim"))
    dir.create(paste0(p, ".bim"))
  })
  twice_fam <- edit_field("twice-fam", ".fam", 7, 1:2, c("f3", "i3"))
  text_pos <- edit_field("text-pos", ".bim", 4, 4, "12kb")
  latin1_fam <- edit_field("latin1-fam", ".fam", 5, 1, "f\xe9")
  pheno_folder <- snap_dir("pheno-folder")

  cases <- list(
    # Lengths.
    quote(vorlap_scan(g, status[-1], out_dir = out)),
    quote(vorlap_filter(g40, bad_status[-1])),
    quote(null_histogram(g40, bad_trait[1:20], out_dir = out)),
    quote(vorlap_scan(g, status, strata = 1:3, out_dir = out)),
    quote(vorlap_scan(g, status, replicates = matrix(0L, 29, 3), out_dir = out)),
    quote(vorlap_scan(g, status, strata = status, replicates = matrix(0L, 30, 3),
                      out_dir = out)),
    # Codes and phenotypes.
    quote(vorlap_scan(g, status, replicates = matrix(2L, 30, 3), out_dir = out)),
    quote(vorlap_scan(g40, bad_status, replicates = cbind(bad_status, 3L), out_dir = out)),
    quote(vorlap_scan(replace(geno_m, 7, 3L), status, out_dir = out)),
    quote(vorlap_scan(g, rep(0:2, 10), trait = "case-control", out_dir = out)),
    quote(null_histogram(g40, replace(bad_status, 1:2, 2L), trait = "case-control",
                         out_dir = out)),
    quote(vorlap_scan(g, rep(c(1, 3), 15), out_dir = out)),
    quote(vorlap_scan(g, c(1, rep(NA, 29)), out_dir = out)),
    quote(vorlap_scan(g, rep(5, 30), out_dir = out)),
    # Tests.
    quote(vorlap_scan(g, status, tests = c("trend", "trnd"), out_dir = out)),
    quote(vorlap_scan(g, status, tests = "anova", out_dir = out)),
    quote(vorlap_scan(g, trait_q, exact = "allelic", out_dir = out)),
    quote(vorlap_filter(g, status, tests = "regression")),
    quote(null_histogram(g40, bad_status, tests = "chisq", out_dir = out)),
    quote(vorlap_scan(g40, bad_trait, tests = 11, out_dir = out)),
    # Levels, counts and bounds, NA where a value is needed included.
    quote(vorlap_scan(g, status, levels = c(0.05, 0.01), out_dir = out)),
    quote(vorlap_scan(g, status, levels = c(0, 0.05), out_dir = out)),
    quote(vorlap_scan(g, status, levels = c(0.5, 2), out_dir = out)),
    quote(vorlap_scan(g40, bad_status, levels = c(0.01, NA), out_dir = out)),
    quote(vorlap_scan(g, status, n_perm = -1, out_dir = out)),
    quote(vorlap_scan(g, status, n_perm = 2.5, out_dir = out)),
    quote(vorlap_scan(g40, bad_status, n_perm = NA, out_dir = out)),
    quote(null_histogram(g, trait_q, levels = 0.5, n_perm = -2)),
    quote(null_histogram(g40, bad_status, n_perm = -3, out_dir = out)),
    quote(vorlap_scan(g, status, seed = "a", out_dir = out)),
    quote(vorlap_scan(g, status, max_missing = 1.5, out_dir = out)),
    quote(vorlap_filter(g40, bad_status, max_missing = NA)),
    quote(vorlap_scan(g, status, hwe = 1e-3, hwe_stat_max = 10, out_dir = out)),
    quote(vorlap_scan(g, status, maf = 0.7, out_dir = out)),
    quote(vorlap_scan(g40, bad_status, maf = NA_real_, out_dir = out)),
    quote(vorlap_scan(g, status, block_size = 0, out_dir = out)),
    quote(vorlap_scan(g40, bad_status, block_size = NA, out_dir = out)),
    quote(vorlap_filter(g40, bad_status, block_size = 0)),
    quote(null_histogram(g40, bad_status, block_size = -1, out_dir = out)),
    quote(vorlap_filter(g40, bad_status, workers = 0)),
    quote(null_histogram(g40, bad_status, progress = NA)),
    quote(vorlap_scan(g, status, trait = "binary", out_dir = out)),
    # Filesets, missing or damaged.
    quote(vorlap_scan("no/such/fileset", out_dir = out)),
    quote(vorlap_scan(short, out_dir = out)),
    quote(vorlap_scan(truncated, out_dir = out)),
    quote(vorlap_scan(wrong_magic, out_dir = out)),
    quote(vorlap_filter(sample_major)),
    quote(vorlap_scan(no_bim, out_dir = out)),
    # Output folders.
    quote(vorlap_scan(g, status, out_dir = file.path(out, "missing"))),
    quote(null_histogram(g40, bad_status, out_dir = file.path(out, "none"))),
    quote(vorlap_scan(g40, bad_status, out_dir = file.path(out, "kept.txt"))),
    # Inputs that are not what they claim, and a bound that would refuse
    # every SNP.
    quote(vorlap_filter(folder_bim)),
    quote(vorlap_scan(twice_fam, out_dir = out)),
    quote(vorlap_filter(text_pos)),
    quote(vorlap_filter(latin1_fam)),
    quote(vorlap_filter(g, pheno_folder)),
    quote(vorlap_scan(g40, bad_status, hwe_stat_max = 0, out_dir = out))
  )
  for (case in cases) {
    expect_refused(case, out)
  }
  expect_identical(names(folder_state(out)), file.path(out, "kept.txt"))
})

test_that("a FIFO in place of an input file is refused instead of read", {
  skip_if_not(nzchar(Sys.which("mkfifo")), "no mkfifo")
  out <- snap_dir("out")
  fifo_bed <- damaged_fileset("fifo-bed", function(p) {
    file.remove(paste0(p, ".bed"))
    system2("mkfifo", paste0(p, ".bed"))
  })
  fifo_pheno <- file.path(snap_dir("fifo-pheno"), "pheno")
  system2("mkfifo", fifo_pheno)
  expect_refused(quote(vorlap_scan(fifo_bed, out_dir = out)), out)
  expect_refused(quote(vorlap_scan(g, fifo_pheno, out_dir = out)), out)
})

test_that("repeated SNP ids in a .bim are named in a warning", {
  first <- strsplit(readLines(paste0(damaged_fileset("ids", identity), ".bim"))[2], "\t")[[1]][2]
  prefix <- edit_field("repeated-ids", ".bim", 5, 2, first)
  expect_warning(g <- vorlap_genotypes(prefix), sprintf("repeats 1 SNP id: '%s'", first))
  expect_identical(g$n_snp, 6L)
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
  expect_error(vorlap_scan(g40, bad_status, n_perm = 3, seed = 1, out_dir = out),
               "`out_dir` must be (a )?writable")
  expect_error(null_histogram(g40, bad_status, n_perm = 3, seed = 1, out_dir = out),
               "`out_dir` must be (a )?writable")
  expect_length(list.files(out, "^vorlap_.*\\.bin$"), 0L)
})

test_that("a folder that cannot be written is refused", {
  skip_if(identical(unname(Sys.info()["effective_user"]), "root"), "root can write anywhere")
  locked <- tempfile("locked")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  on.exit(Sys.chmod(locked, "0755"))
  expect_error(vorlap_scan(g, status, out_dir = locked), "`out_dir` must be a writable folder")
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
  dir <- snap_dir("wrappers")
  calls <- wrapper_calls(dir)
  # Calls wrapper `name` with its arguments changed as given.
  call_wrapper <- function(name, ...) {
    call <- calls[[name]]
    do.call(call[[1]], utils::modifyList(call[[2]], list(...)))
  }
  big <- 50000L
  cases <- list(
    # Lengths against the counts.
    quote(call_wrapper("cont_perm", geno = 0:4)),
    quote(call_wrapper("cont_perm", pheno = 1:12)),
    quote(call_wrapper("cont_perm", levels = 0.05)),
    quote(call_wrapper("cont_perm", level_counts = integer(4))),
    quote(call_wrapper("cont_perm", pvalues = 0)),
    quote(call_wrapper("discr_perm", exceed_counts = integer(3))),
    quote(call_wrapper("discr_perm", write_flags = 1L)),
    quote(call_wrapper("discr_filter", snp_status = integer(5))),
    quote(call_wrapper("cont_filter", pheno = 1:5)),
    quote(call_wrapper("cont_hist", test_levels = c(0.01, 0.05))),
    # NA where none is allowed, and counts that are not int32 numbers.
    quote(call_wrapper("cont_perm", n_ind = NA)),
    quote(call_wrapper("discr_filter", n_snp = 1.5)),
    quote(call_wrapper("cont_hist", n_rep = 2^31)),
    quote(call_wrapper("cont_perm", maf_min = NA)),
    quote(call_wrapper("cont_perm", level_counts = c(NA, integer(11)))),
    quote(call_wrapper("discr_perm", test_codes = c(9L, NA))),
    quote(call_wrapper("cont_perm", pheno = replace(1:18, 4, NA))),
    quote(call_wrapper("cont_hist", pheno = replace(1:18, 2, Inf))),
    # A status that is not 0 or 1.
    quote(call_wrapper("discr_perm", pheno = replace(calls$discr_perm[[2]]$pheno, 7, 2L))),
    quote(call_wrapper("discr_filter", pheno = replace(calls$discr_filter[[2]]$pheno, 1, NA))),
    quote(call_wrapper("discr_filter", pheno = replace(calls$discr_filter[[2]]$pheno, 1, 0.5))),
    # Quantile tables without the rows the block's SNPs select.  One missing
    # genotype within the bound selects F row 2 of a two-row table; a
    # one-class SNP in a null histogram selects row 2 n_ind; Gen has two rows.
    quote(call_wrapper("cont_perm", geno = c(0L, 0L, 1L, 1L, 2L, -1L), max_missing = 1L)),
    quote(call_wrapper("cont_hist", geno = rep(1L, 6))),
    quote(call_wrapper("discr_perm", quantiles = c(1, 2))),
    quote(call_wrapper("cont_perm", quant_offsets = -1L)),
    # Arrays past 2^31 - 1 elements, judged from the counts alone.
    quote(call_wrapper("cont_perm", n_ind = big, n_snp = big)),
    quote(call_wrapper("cont_hist", n_ind = big, n_rep = big)),
    quote(call_wrapper("discr_perm", n_rep = 2000000L, n_levels = 1000L)),
    quote(call_wrapper("discr_filter", n_snp = big, n_tests = big))
  )
  for (case in cases) {
    expect_refused(case, dir)
  }
  # What only the entry point refuses (here n_rep = 0 in a permutation
  # scan) becomes an R error once a public scan runs the call.
  no_rep <- utils::modifyList(calls$cont_perm[[2]],
                              list(n_rep = 0L, pheno = double(0), level_counts = integer(0)))
  expect_refused(quote(vorlap:::.run_native(vorlap:::.cont_main_block, no_rep,
                                            "the block of SNPs 1 to 1")), dir)
  # Nothing reached a native scan: the per-test files are still empty.
  expect_identical(unname(folder_state(dir)), c(0, 0))
})

test_that("a scan past the native index range is refused up front, and blocks are cut to fit", {
  out <- snap_dir("big")
  # Replicates come in chunks, so only the per-replicate level counts bound
  # n_perm: 2 tests x 9 levels x 200,000,001 replicates are 3.6e9 counts,
  # 2 tests x 1 level x 1.1e9 replicates 2.2e9.
  expect_refused(quote(vorlap_scan(g40, bad_status, n_perm = 2e8, seed = 1, out_dir = out)), out)
  expect_refused(quote(null_histogram(g40, bad_status, n_perm = 1.1e9, levels = 0.05,
                                      out_dir = out)), out)
  # All eight case-control tests at nine levels: 2.16e9 level counts.
  expect_refused(quote(vorlap_scan(g40, bad_status, n_perm = 3e7, tests = 3:10,
                                   out_dir = out)), out)
  # Five million individuals: a block of at most 429 SNPs keeps n_ind x SNPs
  # below 2^31; small data keep the block size asked for.
  expect_identical(vorlap:::.fit_block_size(1000, 5e6, 2), 429L)
  expect_identical(vorlap:::.fit_block_size(1000, 40, 10), 1000L)
})

test_that("scans size their blocks by the work per SNP and the genotype codes", {
  # n_ind, n_rep, SNPs per block: 8e9 genotypes x replicates per block in
  # steps of 1,000 SNPs, at most 16 MB of 4-byte codes, at least 1,000.
  cases <- rbind(
    c(1000, 1001, 4000),     # 7,992 by the work, 4,194 by the codes
    c(1000, 2001, 3000),
    c(2000, 1001, 2000),
    c(200, 31, 20000),       # the codes alone
    c(10000, 1001, 1000),
    c(1000, 10001, 1000),
    c(50000, 1001, 1000))
  for (i in seq_len(nrow(cases))) {
    expect_identical(vorlap:::.auto_block_size(cases[i, 1], cases[i, 2]),
                     as.integer(cases[i, 3]), label = paste(cases[i, 1:2], collapse = " x "))
  }
  # Blocks held three times (null histograms, adjusted scans) stay smaller.
  expect_identical(vorlap:::.auto_block_size(1000, 101, copies = 3), 1000L)
  expect_identical(vorlap:::.auto_block_size(500, 101, copies = 3), 2000L)
  # The memory estimate takes the scan's blocks; a block size given is kept.
  expect_equal(vorlap_memory(1000, 28501, 1000, 5)$block_size, 4000)
  expect_equal(vorlap_memory(1000, 28501, 1000, 5, block_size = 1000)$block_size, 1000)
  expect_equal(vorlap_memory(1000, 2500, 1000, 5)$block_size, 2500)
})
