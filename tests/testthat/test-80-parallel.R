# Scans on several workers and resumed scans: the merged result and the kept
# replicate files are the bytes of a one-worker scan for every backend,
# number of workers and block size; a scan killed mid-way and resumed ends
# with the bytes of an uninterrupted one; a checkpoint of another scan is
# refused.

example_prefix <- function() {
  sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
}
example_pheno <- function() system.file("extdata", "example.pheno", package = "vorlap")

geno <- vorlap_genotypes(example_prefix())

result_parts <- function(res) {
  res[c("snps", "p", "emp", "emp_mid", "padj", "exceed", "ties",
        "level_counts", "min_p", "thresholds", "level_table")]
}

new_dir <- function() {
  d <- tempfile("par-")
  dir.create(d)
  d
}

file_md5 <- function(paths) unname(tools::md5sum(paths))

# A scan of 8 blocks with kept files, a Q and a P test.
scan_args <- list(genotypes = example_prefix(), tests = c("trend", "allelic"),
                  exact = "allelic", n_perm = 30, seed = 7, block_size = 400,
                  keep_files = TRUE, progress = FALSE)
run_scan <- function(...) {
  args <- utils::modifyList(scan_args, list(...))
  suppressMessages(do.call(vorlap_scan, args))
}

# Runs the scan in a child R process that kills itself at `stage` of block
# `block`; returns the child's exit status.
killed_scan <- function(block, stage, ...) {
  script <- tempfile(fileext = ".R")
  args_file <- tempfile(fileext = ".rds")
  saveRDS(utils::modifyList(scan_args, list(...)), args_file)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(vorlap)",
    sprintf("options(vorlap.block_hook = function(b, stage) if (b == %d && stage == '%s') tools::pskill(Sys.getpid()))",
            block, stage),
    sprintf("suppressMessages(do.call(vorlap_scan, readRDS('%s')))", args_file),
    "cat('not killed\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE))
  # Killed, not stopped by an error.
  expect_false(any(grepl("not killed|Error", out)), label = paste(out, collapse = "\n"))
  status <- attr(out, "status")
  if (is.null(status)) 0L else status
}

reference_dir <- new_dir()
reference <- run_scan(out_dir = reference_dir)

# R CMD check --as-cran lets a test start at most two processes (the parallel
# package refuses more while _R_CHECK_LIMIT_CORES_ is set).
limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
max_workers <- if (nzchar(limit) && limit != "false") 2 else Inf

test_that("every backend and number of workers gives the bytes of one worker", {
  expect_length(reference$files, 2L)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  cases <- list(
    list(label = "2 processes", workers = 2),
    list(label = "3 processes, other blocks", workers = 3, block_size = 700),
    list(label = "a socket cluster", workers = cl),
    list(label = "more workers than blocks", workers = 8, block_size = 1200)
  )
  cases <- Filter(function(k) !is.numeric(k$workers) || k$workers <= max_workers, cases)
  if (requireNamespace("future.apply", quietly = TRUE)) {
    cases <- c(cases, list(list(label = "future multisession", workers = "future")))
  }
  for (case in cases) {
    if (identical(case$workers, "future")) {
      old_plan <- future::plan("multisession", workers = 2L)
      on.exit(future::plan(old_plan), add = TRUE)
    }
    dir <- new_dir()
    res <- do.call(run_scan, c(case[names(case) != "label"], list(out_dir = dir)))
    expect_identical(result_parts(res), result_parts(reference), label = case$label)
    expect_identical(file_md5(res$files), file_md5(reference$files), label = case$label)
    # Workers leave nothing behind but the kept files.
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(res$files))
  }
  # Without kept files no replicate row is written anywhere, and the counts
  # and minima are the same, in one session or on workers.
  for (workers in c(1, min(2, max_workers))) {
    dir <- new_dir()
    res <- run_scan(out_dir = dir, keep_files = FALSE, workers = workers, block_size = 700)
    expect_identical(result_parts(res), result_parts(reference), label = workers)
    expect_null(res$files)
    expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
  }
})

test_that("the filter and the null histogram give on workers what they give in one session", {
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  filter_one <- vorlap_filter(example_prefix(), block_size = 700, progress = FALSE)
  # The bar (shown at once here) counts blocks, with the time left.
  old <- options(cli.progress_show_after = 0)
  shown_msgs <- testthat::capture_messages(
    shown <- vorlap_filter(example_prefix(), block_size = 700, progress = TRUE))
  options(old)
  expect_match(shown_msgs, "Scanning .* 1/5 blocks \\| .* \\| ETA", all = FALSE)
  expect_match(shown_msgs, "Scanning 5 blocks in", all = FALSE)
  expect_identical(shown, filter_one)
  # A null histogram writes every SNP's rows: the kept files too must be the
  # bytes of one session, whichever blocks the workers finish first.
  hist_args <- list(example_prefix(), tests = c("trend", "allelic"), exact = "allelic",
                    n_perm = 12, seed = 3, block_size = 700, progress = FALSE)
  hist_dir <- new_dir()
  hist_one <- do.call(null_histogram, c(hist_args, list(out_dir = hist_dir)))
  hist_md5 <- file_md5(attr(hist_one, "files"))
  attr(hist_one, "files") <- NULL
  for (workers in list(2, cl)) {
    label <- if (is.numeric(workers)) "2 processes" else "a socket cluster"
    expect_identical(vorlap_filter(example_prefix(), block_size = 700, progress = FALSE,
                                   workers = workers), filter_one, label = label)
    dir <- new_dir()
    h <- do.call(null_histogram, c(hist_args, list(out_dir = dir, workers = workers)))
    files <- attr(h, "files")
    attr(h, "files") <- NULL
    expect_identical(h, hist_one, label = label)
    expect_identical(file_md5(files), hist_md5, label = label)
    # The work folder and its block files are gone: only the kept files stay.
    expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(files))
  }
  # In-memory genotypes with replicates made without a seed travel with the tasks.
  m <- geno$read_block(seq_len(500))
  y <- vorlap_phenotype(geno)
  reps <- replicate(5, sample(y[!is.na(y)]))
  args <- list(m, y, tests = "trend", replicates = reps, block_size = 120, progress = FALSE)
  expect_identical(suppressMessages(do.call(null_histogram, c(args, list(workers = cl)))),
                   suppressMessages(do.call(null_histogram, args)))
})

test_that("in-memory genotypes and user replicates travel to socket workers", {
  # A quantitative trait, genotypes in a matrix and replicates without a
  # seed: the blocks and the replicate matrix go with the tasks.
  y <- vorlap_phenotype(geno, example_pheno())
  keep <- !is.na(y)
  m <- geno$read_block(seq_len(600))[keep, ]
  set.seed(4)
  reps <- replicate(12, sample(y[keep]))
  args <- list(m, y[keep], tests = c("anova", "regression"), exact = "regression",
               replicates = reps, block_size = 150, progress = FALSE)
  one <- do.call(vorlap_scan, args)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  many <- do.call(vorlap_scan, c(args, list(workers = cl)))
  expect_identical(result_parts(many), result_parts(one))
})

test_that("a killed scan resumes to the bytes of an uninterrupted one", {
  cases <- list(
    # Killed after block 3 wrote its rows and before they were recorded:
    # the kept files hold rows past the checkpoint, cut off on resume.
    list(label = "one worker", stage = "scanned", first = 1, then = 1),
    # Killed after merging block 3 of a round of eight: the workers' files of
    # blocks 4 to 8 are merged on resume without scanning them again, on
    # another number of workers.
    list(label = "workers", stage = "recorded", first = 2, then = min(3, max_workers))
  )
  for (case in cases) {
    dir <- new_dir()
    status <- killed_scan(3L, case$stage, out_dir = dir, workers = case$first)
    expect_true(status != 0L, label = case$label)
    ck <- file.path(dir, "vorlap_checkpoint")
    expect_true(file.exists(file.path(ck, "state.vck")), label = case$label)
    # A row torn by the kill.
    cat("torn", file = list.files(dir, "^vorlap_.*_trend\\.bin$", full.names = TRUE),
        append = TRUE)
    res <- run_scan(out_dir = dir, workers = case$then, resume = TRUE)
    expect_identical(result_parts(res), result_parts(reference), label = case$label)
    expect_identical(file_md5(res$files), file_md5(reference$files), label = case$label)
    expect_false(dir.exists(ck))
  }
})

test_that("a scan sized by default resumes on another number of workers", {
  # The default blocks (two of the example's 3,000 SNPs) do not depend on
  # the workers, so the checkpoint of one worker belongs to a scan on two.
  dir <- new_dir()
  status <- killed_scan(1L, "recorded", out_dir = dir, block_size = NULL)
  expect_true(status != 0L)
  res <- run_scan(out_dir = dir, block_size = NULL, workers = min(2, max_workers),
                  resume = TRUE)
  expect_identical(result_parts(res), result_parts(reference))
  expect_identical(file_md5(res$files), file_md5(reference$files))
})

test_that("a checkpoint of another scan, or an unusable one, is refused", {
  dir <- new_dir()
  killed_scan(2L, "recorded", out_dir = dir)
  cases <- list(
    list(list(seed = 8), "its seed differs"),
    list(list(tests = c("trend", "dominant")), "its tests differ"),
    list(list(genotypes = geno, phenotype = rev(vorlap_phenotype(geno))), "its data set differs"),
    list(list(n_perm = 31, maf = 0.05), "its filter settings, number of permutations"),
    list(list(block_size = 500), "its block size")
  )
  for (case in cases) {
    expect_error(do.call(run_scan, c(case[[1]], list(out_dir = dir, resume = TRUE))),
                 case[[2]], label = case[[2]])
  }
  # A checkpoint that a live scan of this machine holds.
  pid_file <- tempfile()
  system2(file.path(R.home("bin"), "Rscript"),
          c("-e", shQuote(sprintf("cat(Sys.getpid(), file = '%s'); Sys.sleep(60)", pid_file))),
          wait = FALSE)
  for (i in 1:100) if (file.exists(pid_file) && file.size(pid_file) > 0) break else Sys.sleep(0.1)
  pid <- as.integer(readLines(pid_file, warn = FALSE))
  on.exit(tools::pskill(pid), add = TRUE)
  writeBin(vorlap:::.lock_text(pid = pid), file.path(dir, "vorlap_checkpoint", "lock"))
  expect_error(run_scan(out_dir = dir, resume = TRUE), sprintf("in use by process %d", pid))
  expect_error(run_scan(out_dir = dir), sprintf("in use by process %d", pid))
  tools::pskill(pid)
  for (i in 1:50) if (vorlap:::.process_alive(pid)) Sys.sleep(0.1) else break

  # The refused checkpoint is intact: the scan still resumes.
  res <- run_scan(out_dir = dir, resume = TRUE)
  expect_identical(file_md5(res$files), file_md5(reference$files))

  busy <- new_dir()
  file.create(file.path(busy, "notes.txt"))
  expect_error(run_scan(checkpoint = busy), "holds other files")
  expect_error(run_scan(seed = NULL, out_dir = dir, resume = TRUE), "needs a `seed`")
  expect_error(run_scan(resume = TRUE), "needs the folder of the checkpoint")
  expect_error(run_scan(workers = 0), "`workers` must be a whole number >= 1")
  expect_error(run_scan(workers = "many"), "`workers` must be")
})

test_that("the command line takes --workers and --resume", {
  dir <- new_dir()
  base <- c("scan", "--bfile", example_prefix(), "--tests", "trend,allelic",
            "--exact", "allelic", "--perm", "30", "--seed", "7",
            "--block-size", "400", "--quiet")
  vorlap_cli(c(base, "--out", file.path(dir, "one")))
  # With nothing to resume the scan runs from the start.
  vorlap_cli(c(base, "--out", file.path(dir, "two"), "--workers", "2", "--resume"))
  expect_identical(file_md5(file.path(dir, "two.vorlap.tsv")),
                   file_md5(file.path(dir, "one.vorlap.tsv")))
  expect_false(dir.exists(file.path(dir, "two.checkpoint")))
  expect_error(vorlap_cli(c(base[-(10:11)], "--out", file.path(dir, "x"), "--resume")),
               "--resume needs --seed")
})

test_that("a block that fails on a worker stops the scan and names the block", {
  m <- geno$read_block(seq_len(300))
  g <- vorlap_genotypes(m)
  read <- g$read_block
  # Only whole blocks fail, not the sample of SNPs the fingerprint reads.
  g$read_block <- function(j) {
    if (length(j) == 100L && 201L %in% j) stop("unreadable SNP 201") else read(j)
  }
  dir <- new_dir()
  expect_error(
    suppressMessages(vorlap_scan(g, vorlap_phenotype(geno), tests = "trend", n_perm = 5,
                                 seed = 1, block_size = 100, workers = 2, out_dir = dir)),
    "Block 3 failed on worker '.*': unreadable SNP 201")
  # The blocks before it are recorded for a resumed scan.
  expect_true(file.exists(file.path(dir, "vorlap_checkpoint", "state.vck")))
})

test_that("native threads give the scan of one thread to the bit, with workers too", {
  cc <- list(genotypes = example_prefix(), n_perm = 40, seed = 3, block_size = 700,
             progress = FALSE)
  qt <- c(cc, list(phenotype = example_pheno(), pheno_name = "trait"))
  for (a in list(c(cc, list(tests = c("trend", "genotypic", "hwe_cases"))),
                 c(cc, list(tests = c("trend", "allelic"), exact = "allelic")),
                 c(qt, list(tests = c("anova", "regression"))))) {
    one <- suppressMessages(do.call(vorlap_scan, a))
    for (more in list(list(threads = 2), list(threads = 4), list(threads = 8),
                      list(threads = 3, workers = 2))) {
      many <- suppressMessages(do.call(vorlap_scan, c(a, more)))
      expect_identical(result_parts(many), result_parts(one),
                       info = paste(names(more), more, collapse = " "))
    }
  }
  expect_error(vorlap_scan(example_prefix(), n_perm = 5, threads = 0), "`threads`")
  expect_error(vorlap_scan(example_prefix(), n_perm = 5, threads = 1.5), "`threads`")
})
