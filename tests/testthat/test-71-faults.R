# Faults while a scan runs: a per-test file that stops taking rows (the disk
# fills up) and a user interrupt between blocks.  The scan stops with an
# error naming the file and the block, returns no result, and its checkpoint
# stays valid: once the fault is gone, resuming gives the bytes of a scan
# that never failed.

set.seed(11)
fault_geno <- matrix(sample(0:2, 60 * 8, replace = TRUE), 60, 8)
fault_status <- rep(0:1, 30)
fault_scan <- function(...) {
  vorlap_scan(fault_geno, fault_status, tests = c("trend", "allelic"),
              exact = "allelic", n_perm = 9, seed = 3, block_size = 2,
              keep_files = TRUE, ...)
}

# A device node like /dev/full takes the open and refuses every write
# (ENOSPC).  The scans never write through a link, so the test makes the
# node itself where a file was (root only).
full_device <- function() {
  status <- suppressWarnings(system2("sh", c("-c", shQuote("printf x > /dev/full")),
                                     stdout = FALSE, stderr = FALSE))
  skip_if_not(file.exists("/dev/full") && status != 0L, "no /dev/full that refuses writes")
  probe <- tempfile("full-")
  made <- suppressWarnings(system2("mknod", c(probe, "c", "1", "7"),
                                   stdout = FALSE, stderr = FALSE))
  skip_if_not(made == 0L, "cannot make a device node")
  unlink(probe)
}
make_full <- function(path) system2("mknod", c(path, "c", "1", "7"))

scan_files <- function(dir) {
  vapply(c("trend", "allelic"), function(t) {
    list.files(dir, sprintf("^vorlap_[0-9a-f]+_%s\\.bin$", t), full.names = TRUE)
  }, "")
}

test_that("a disk that fills up stops the scan at the block it hit, and resuming completes it", {
  full_device()
  ref_dir <- tempfile("fault-ref")
  dir.create(ref_dir)
  ref <- fault_scan(out_dir = ref_dir)

  out <- tempfile("fault-out")
  dir.create(out)
  saved <- tempfile("rows")
  allelic <- NULL
  # After block 1 the allelic file's disk is full.
  old <- options(vorlap.block_hook = function(b, stage) {
    if (b == 1L && stage == "recorded") {
      allelic <<- scan_files(out)[2]
      file.copy(allelic, saved)
      unlink(allelic)
      make_full(allelic)
    }
  })
  on.exit(options(old), add = TRUE)
  expect_error(fault_scan(out_dir = out),
               paste0("Writing replicate rows in the block of SNPs 3 to 4 to '.*",
                      "_allelic.bin' failed: the file grew by 0 bytes where ",
                      "[0-9]+ were expected \\(is the disk full\\?\\)"))
  options(old)

  # Room on the disk again: the rows of block 1 are back, and the scan
  # resumes from its checkpoint to the reference bytes.
  unlink(allelic)
  file.copy(saved, allelic)
  res <- fault_scan(out_dir = out, resume = TRUE)
  for (k in c("p", "emp", "emp_mid", "padj", "exceed", "ties", "level_counts", "min_p")) {
    expect_identical(res[[k]], ref[[k]], label = k)
  }
  for (i in 1:2) {
    expect_identical(readBin(scan_files(out)[i], "raw", 1e6),
                     readBin(scan_files(ref_dir)[i], "raw", 1e6))
  }
})

test_that("an interrupt between blocks returns to R, and the scan resumes from its checkpoint", {
  ref <- fault_scan()
  out <- tempfile("fault-int")
  dir.create(out)
  # What R does on a user interrupt: signal an interrupt condition.
  old <- options(vorlap.block_hook = function(b, stage) {
    if (b == 2L && stage == "recorded") {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
    }
  })
  connections <- nrow(showConnections())
  got <- tryCatch(fault_scan(out_dir = out), interrupt = function(c) "interrupted")
  options(old)
  expect_identical(got, "interrupted")
  expect_identical(nrow(showConnections()), connections)
  expect_true(dir.exists(file.path(out, "vorlap_checkpoint")))

  res <- fault_scan(out_dir = out, resume = TRUE)
  for (k in c("p", "emp", "padj", "level_counts", "min_p")) {
    expect_identical(res[[k]], ref[[k]], label = k)
  }
})

test_that("a scan that records its state seldom resumes from its last record to the same bytes", {
  # Records an hour apart: the state stays that of the scan's start while
  # blocks 1 to 3 are merged; resuming scans them again.
  ref_dir <- tempfile("fault-ref")
  dir.create(ref_dir)
  ref <- fault_scan(out_dir = ref_dir)
  out <- tempfile("fault-seldom")
  dir.create(out)
  state <- file.path(out, "vorlap_checkpoint", "state.vck")
  seen <- NULL
  old <- options(vorlap.checkpoint_every = 3600, vorlap.block_hook = function(b, stage) {
    if (stage == "recorded") seen <<- c(seen, getFromNamespace(".state_read", "vorlap")(state)$done)
    if (b == 3L && stage == "recorded") {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
    }
  })
  got <- tryCatch(fault_scan(out_dir = out), interrupt = function(c) "interrupted")
  options(old)
  expect_identical(got, "interrupted")
  expect_identical(seen, c(0L, 0L, 0L))
  res <- suppressMessages(fault_scan(out_dir = out, resume = TRUE))
  for (k in c("p", "emp", "emp_mid", "padj", "exceed", "ties", "level_counts", "min_p")) {
    expect_identical(res[[k]], ref[[k]], label = k)
  }
  for (i in 1:2) {
    expect_identical(readBin(scan_files(out)[i], "raw", 1e6),
                     readBin(scan_files(ref_dir)[i], "raw", 1e6))
  }
  # Nor is the last block's: the scan ends with it and removes the
  # checkpoint (only a scan of the haploid chromosomes would follow).
  seen <- NULL
  options(vorlap.checkpoint_every = 3600, vorlap.block_hook = function(b, stage) {
    if (stage == "recorded") seen <<- c(seen, getFromNamespace(".state_read", "vorlap")(state)$done)
  })
  on.exit(options(vorlap.checkpoint_every = 0, vorlap.block_hook = NULL), add = TRUE)
  unlink(file.path(out, "*"), recursive = TRUE)
  invisible(fault_scan(out_dir = out))
  expect_identical(seen, c(0L, 0L, 0L, 0L))
})
