# What someone who can write to a scan's folders could try, and faults that
# look like it: checkpoints edited, damaged or replaced by R objects, links
# planted where the package writes, a user's folder given as a checkpoint,
# two scans sharing a folder, a checkpoint in use on another host, a disk
# that fills up under workers.  Each ends in an error naming the file or in
# a resume identical to an uninterrupted scan; none runs code, follows a
# link, or touches a file the package did not make.

set.seed(5)
atk_geno <- matrix(sample(0:2, 60 * 8, replace = TRUE), 60, 8)
atk_status <- rep(0:1, 30)
# Files are kept wherever the scan is given a folder: they are what the
# attacks aim at.
atk_scan <- function(..., out_dir = NULL, keep_files = !is.null(out_dir)) {
  suppressMessages(vorlap_scan(atk_geno, atk_status, tests = c("trend", "allelic"),
                               exact = "allelic", n_perm = 9, seed = 3, block_size = 2,
                               progress = FALSE, out_dir = out_dir,
                               keep_files = keep_files, ...))
}
atk_ref <- atk_scan()

expect_same_scan <- function(res, ref, label = "") {
  for (k in c("p", "emp", "emp_ties", "padj", "exceed", "level_counts", "min_p")) {
    expect_identical(res[[k]], ref[[k]], label = paste(label, k))
  }
}

new_folder <- function(pattern = "atk-") {
  d <- tempfile(pattern)
  dir.create(d)
  d
}

# A file outside every scan folder that no case may change.
victim <- tempfile("victim")
writeLines("precious", victim)
expect_victim_intact <- function(label = "") {
  expect_identical(readLines(victim), "precious", label = label)
}

# Stops a scan after block `at` is recorded, as a user interrupt does, and
# returns its checkpoint folder.
interrupted_scan <- function(out, at = 2L, ...) {
  old <- options(vorlap.block_hook = function(b, stage) {
    if (b == at && stage == "recorded") {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
    }
  })
  on.exit(options(old))
  got <- tryCatch(atk_scan(out_dir = out, ...), interrupt = function(c) "interrupted")
  expect_identical(got, "interrupted")
  file.path(out, "vorlap_checkpoint")
}

flip_byte <- function(path, at) {
  b <- readBin(path, "raw", file.size(path))
  at <- if (at < 0) length(b) + at + 1 else at
  b[at] <- xor(b[at], as.raw(1L))
  writeBin(b, path)
}

# An object whose promise would change the victim if anything evaluated it.
evil_object <- function() {
  e <- new.env()
  delayedAssign("lengths", writeLines("owned", victim), assign.env = e)
  list(version = 2L, lengths = e)
}

test_that("a damaged, edited or replaced checkpoint is refused, naming the file", {
  forge_state <- function(ck) {
    path <- file.path(ck, "state.vck")
    r <- vorlap:::.record_read(path, "state", vorlap:::.state_schema)
    r$done <- 99L
    vorlap:::.record_write(path, "state", r)
  }
  cases <- list(
    list("an R object as the state", function(ck) saveRDS(evil_object(), file.path(ck, "state.vck")),
         "state.vck' has no valid header"),
    list("an old state.rds beside it", function(ck) saveRDS(evil_object(), file.path(ck, "state.rds")),
         "holds other files \\('state.rds'\\)"),
    list("a flipped bit in the smallest p-values", function(ck) flip_byte(file.path(ck, "state.vck"), -3),
         "state.vck' fails its checksum"),
    list("a forged state with a valid checksum", forge_state,
         "state.vck' holds an invalid number of done blocks"),
    list("one changed double in snps.bin", function(ck) flip_byte(file.path(ck, "snps.bin"), 100),
         "snps.bin' fails its checksum at block 1"),
    list("a link to another file as the state", function(ck) {
      file.rename(file.path(ck, "state.vck"), file.path(dirname(ck), "moved.vck"))
      file.symlink(file.path(dirname(ck), "moved.vck"), file.path(ck, "state.vck"))
    }, "state.vck' cannot be read"),
    list("a link to the victim as a kept file", function(ck) {
      kept <- list.files(dirname(ck), "_trend\\.bin$", full.names = TRUE)
      unlink(kept)
      file.symlink(victim, kept)
    }, "_trend.bin' but the file is missing or not a regular file")
  )
  for (case in cases) {
    out <- new_folder()
    ck <- interrupted_scan(out)
    case[[2]](ck)
    expect_error(atk_scan(out_dir = out, resume = TRUE), case[[3]], label = case[[1]])
    expect_victim_intact(case[[1]])
    expect_false(file.exists(file.path(ck, "lock")), label = case[[1]])
  }
})

test_that("worker results that were changed are refused, and intact ones merge", {
  cases <- list(
    list("a flipped bit in a block record",
         function(ck) flip_byte(file.path(ck, "block_0000003.vck"), -1),
         "block_0000003.vck' fails its checksum"),
    list("a flipped bit in a block's rows",
         function(ck) flip_byte(file.path(ck, "block_0000003_allelic.bin"), 9),
         "worker file '.*block_0000003_allelic.bin' does not match"),
    list("an R object as a block record",
         function(ck) saveRDS(evil_object(), file.path(ck, "block_0000003.vck")),
         "block_0000003.vck' has no valid header")
  )
  for (case in cases) {
    out <- new_folder()
    # Two workers scan all four blocks in one round; block 1 is merged.
    ck <- interrupted_scan(out, at = 1L, workers = 2)
    expect_true(file.exists(file.path(ck, "block_0000003.vck")), label = case[[1]])
    case[[2]](ck)
    expect_error(atk_scan(out_dir = out, resume = TRUE), case[[3]], label = case[[1]])
    expect_victim_intact(case[[1]])
  }
  out <- new_folder()
  interrupted_scan(out, at = 1L, workers = 2)
  expect_same_scan(atk_scan(out_dir = out, resume = TRUE), atk_ref, "intact")
})

test_that("a filter's and a null histogram's worker results are checked before they merge", {
  # Once block 1 is merged, the next block's record in the work folder (made
  # in `where`) is changed; the scan must refuse it and remove that folder.
  expect_changed_refused <- function(run, where) {
    work_dirs <- function() {
      d <- list.files(where, "^vorlap-", full.names = TRUE)
      d[dir.exists(d)]
    }
    before <- work_dirs()
    old <- options(vorlap.block_hook = function(b, stage) {
      if (b == 1L && stage == "recorded") {
        flip_byte(file.path(setdiff(work_dirs(), before), "block_0000002.vck"), -1)
      }
    })
    on.exit(options(old))
    expect_error(run(), "block_0000002.vck' fails its checksum")
    expect_identical(setdiff(work_dirs(), before), character())
  }
  out <- new_folder()
  expect_changed_refused(function() {
    null_histogram(atk_geno, atk_status, tests = "trend", n_perm = 4, seed = 1,
                   block_size = 2, out_dir = out, workers = 2, progress = FALSE)
  }, out)
  expect_changed_refused(function() {
    vorlap_filter(atk_geno, atk_status, block_size = 2, workers = 2, progress = FALSE)
  }, tempdir())
})

test_that("only the package's own files are removed, and never a user's folder", {
  # A user's folder that holds a file named like an old state.
  busy <- new_folder("busy-")
  saveRDS(list(), file.path(busy, "state.rds"))
  dir.create(file.path(busy, "sub"))
  writeLines("notes", file.path(busy, "sub", "notes.txt"))
  before <- list.files(busy, recursive = TRUE, all.files = TRUE, include.dirs = TRUE)
  expect_error(atk_scan(checkpoint = busy), "holds other files")
  expect_error(atk_scan(checkpoint = busy, resume = TRUE), "holds other files")
  expect_identical(list.files(busy, recursive = TRUE, all.files = TRUE, include.dirs = TRUE),
                   before)

  # A folder that cannot be made or written is named.
  if (dir.exists("/proc")) {
    expect_error(atk_scan(checkpoint = "/proc/vorlap-ck"),
                 "`checkpoint` must be (a )?writable.*'/proc")
  }

  # An empty folder of the user's is used, emptied of the scan's files, and kept.
  empty <- new_folder("empty-")
  expect_same_scan(atk_scan(checkpoint = empty), atk_ref)
  expect_true(dir.exists(empty))
  expect_length(list.files(empty, all.files = TRUE, no.. = TRUE), 0L)

  # A folder the package made is removed with its files; a file a user put
  # in it meanwhile stays, and so does the folder.
  out <- new_folder()
  ck <- interrupted_scan(out)
  writeLines("mine", file.path(ck, "mine.txt"))
  expect_error(atk_scan(out_dir = out, resume = TRUE), "holds other files \\('mine.txt'\\)")
  file.remove(file.path(ck, "mine.txt"))
  expect_same_scan(atk_scan(out_dir = out, resume = TRUE), atk_ref)
  expect_false(dir.exists(ck))
})

test_that("links planted where the package writes are replaced, not followed", {
  out <- new_folder()
  # The name null histograms once had, planted as a link; each call now
  # writes files of its own.
  file.symlink(victim, file.path(out, "vorlap_hist_trend.bin"))
  hist <- function() {
    attr(null_histogram(atk_geno, atk_status, tests = "trend", n_perm = 4, seed = 1,
                        block_size = 3, out_dir = out), "files")[["trend"]]
  }
  one <- hist()
  two <- hist()
  expect_false(one == two)
  expect_identical(unname(file.size(c(one, two))), rep(8 * 5 * 8, 2))
  expect_identical(unname(tools::md5sum(one)), unname(tools::md5sum(two)))
  expect_victim_intact("null histogram")

  # A link where the command line writes its table is replaced.

  prefix <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
  file.symlink(victim, file.path(out, "cli.vorlap.tsv"))
  vorlap_cli(c("scan", "--bfile", prefix, "--tests", "trend", "--perm", "3",
               "--seed", "1", "--out", file.path(out, "cli"), "--quiet"))
  expect_victim_intact("command line")
  expect_true(file.size(file.path(out, "cli.vorlap.tsv")) > 1000)
})

test_that("two scans in one folder, at once, keep apart", {
  skip_on_os("windows")
  prefix <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
  cli <- function(out, seed) {
    c("scan", "--bfile", prefix, "--tests", "trend,allelic", "--exact", "allelic",
      "--perm", "20", "--seed", seed, "--block-size", "500", "--keep-files",
      "--out", out, "--quiet")
  }
  alone <- new_folder()
  vorlap_cli(cli(file.path(alone, "a"), "1"))
  vorlap_cli(cli(file.path(alone, "b"), "2"))
  shared <- new_folder()
  jobs <- list(parallel::mcparallel(vorlap_cli(cli(file.path(shared, "a"), "1"))),
               parallel::mcparallel(vorlap_cli(cli(file.path(shared, "b"), "2"))))
  got <- parallel::mccollect(jobs)
  expect_true(all(vapply(got, identical, logical(1), 0L)), label = paste(got, collapse = " "))
  outputs <- c("a.vorlap.tsv", "a.trend.bin", "a.allelic.bin",
               "b.vorlap.tsv", "b.trend.bin", "b.allelic.bin")
  expect_identical(unname(tools::md5sum(file.path(shared, outputs))),
                   unname(tools::md5sum(file.path(alone, outputs))))

  # An unseeded scan beside a seeded one in the same out_dir.
  out <- new_folder()
  seeded <- atk_scan(out_dir = out)
  other <- suppressMessages(vorlap_scan(atk_geno, atk_status, tests = c("trend", "allelic"),
                                        n_perm = 9, block_size = 2, out_dir = out,
                                        keep_files = TRUE))
  expect_false(any(other$files %in% seeded$files))
  ref_dir <- new_folder()
  expect_identical(unname(tools::md5sum(seeded$files)),
                   unname(tools::md5sum(atk_scan(out_dir = ref_dir)$files)))
})

# ---- Locks across hosts -------------------------------------------------------

rscript <- function() file.path(R.home("bin"), "Rscript")

# Starts, in another R process that calls its host `host`, a scan of the
# example data into `out` that stops after block 2 has been recorded and
# waits there; returns its process id once it waits.
start_holding_scan <- function(out, host) {
  ready <- tempfile("ready")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(vorlap)",
    sprintf("options(vorlap.lock_host = '%s')", host),
    sprintf("options(vorlap.block_hook = function(b, stage) if (b == 2 && stage == 'recorded') { cat(Sys.getpid(), file = '%s'); Sys.sleep(120) })", ready),
    sprintf("set.seed(5); g <- matrix(sample(0:2, 60 * 8, replace = TRUE), 60, 8)"),
    sprintf("vorlap_scan(g, rep(0:1, 30), tests = c('trend', 'allelic'), exact = 'allelic', n_perm = 9, seed = 3, block_size = 2, progress = FALSE, out_dir = '%s', keep_files = TRUE)", out)
  ), script)
  system2(rscript(), c("--vanilla", script), wait = FALSE, stdout = FALSE, stderr = FALSE)
  for (i in 1:300) {
    if (file.exists(ready) && file.size(ready) > 0) break
    Sys.sleep(0.1)
  }
  as.integer(readLines(ready, warn = FALSE))
}

test_that("a checkpoint in use on another host is refused; a stale lock is taken over", {
  skip_on_os("windows")
  out <- new_folder()
  pid <- start_holding_scan(out, "node-a")
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  ck <- file.path(out, "vorlap_checkpoint")
  state_md5 <- tools::md5sum(file.path(ck, "state.vck"))
  lock <- readBin(file.path(ck, "lock"), "raw", 200)

  old <- options(vorlap.lock_host = "node-b")
  on.exit(options(old), add = TRUE)
  holder <- sprintf("in use by process %d on host 'node-a'", pid)
  expect_error(atk_scan(out_dir = out, resume = TRUE), holder)
  expect_error(atk_scan(out_dir = out), holder)
  # The refused scans changed nothing, the holder's lock included.
  expect_identical(tools::md5sum(file.path(ck, "state.vck")), state_md5)
  expect_identical(readBin(file.path(ck, "lock"), "raw", 200), lock)

  # The holder's host goes down: its process is gone, but from node-b only
  # the lease tells.  While the lease runs the lock holds.
  tools::pskill(pid, tools::SIGKILL)
  for (i in 1:50) if (vorlap:::.process_alive(pid)) Sys.sleep(0.1) else break
  expect_error(atk_scan(out_dir = out, resume = TRUE), holder)
  options(vorlap.lock_lease = 1)
  Sys.sleep(2.2)
  expect_message(res <- vorlap_scan(atk_geno, atk_status, tests = c("trend", "allelic"),
                                    exact = "allelic", n_perm = 9, seed = 3, block_size = 2,
                                    progress = FALSE, out_dir = out, keep_files = TRUE,
                                    resume = TRUE),
                 sprintf("Taking over the checkpoint .* from process %d on host 'node-a': it has not renewed its lease", pid))
  expect_same_scan(res, atk_ref)
  expect_false(dir.exists(ck))
})

test_that("a lock of a process of this host that is gone is taken over with a message", {
  out <- new_folder()
  ck <- interrupted_scan(out)
  dead <- system2(rscript(), c("-e", shQuote("cat(Sys.getpid())")), stdout = TRUE)
  writeBin(vorlap:::.lock_text(pid = as.integer(dead)), file.path(ck, "lock"))
  expect_message(
    res <- vorlap_scan(atk_geno, atk_status, tests = c("trend", "allelic"), exact = "allelic",
                       n_perm = 9, seed = 3, block_size = 2, out_dir = out,
                       keep_files = TRUE, resume = TRUE),
    "Taking over .*: that process is gone")
  expect_same_scan(res, atk_ref)
  # A refused start leaves no lock: another scan's checkpoint is not resumed.
  out <- new_folder()
  ck <- interrupted_scan(out)
  expect_error(atk_scan(out_dir = out, resume = TRUE, maf = 0.2), "belongs to another scan")
  expect_false(file.exists(file.path(ck, "lock")))
})

# ---- A full disk under workers ------------------------------------------------

test_that("a disk that fills up under workers stops the scan naming the file, and it resumes", {
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")), "no bash")
  prefix <- sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
  args <- list(genotypes = prefix, tests = c("trend", "allelic"), exact = "allelic",
               n_perm = 40, seed = 7, block_size = 400, progress = FALSE,
               keep_files = TRUE)
  ref <- suppressMessages(do.call(vorlap_scan, c(args, list(out_dir = new_folder()))))
  out <- new_folder()
  script <- tempfile(fileext = ".R")
  args_file <- tempfile(fileext = ".rds")
  saveRDS(c(args, list(out_dir = out, workers = 2)), args_file)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(vorlap)",
    sprintf("r <- try(suppressMessages(do.call(vorlap_scan, readRDS('%s'))))", args_file)
  ), script)
  # No file may grow past 800 KiB (the kept files reach 961 KiB, the scan's
  # other files stay below 610 KiB); writes past that fail with EFBIG, as on
  # a full disk, once the signal is ignored.
  cmd <- sprintf("trap '' XFSZ; ulimit -f 800; exec %s --vanilla %s 2>&1",
                 shQuote(rscript()), shQuote(script))
  log <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE))
  expect_match(paste(log, collapse = "\n"),
               "'.*_(trend|allelic)\\.bin'.*\\(is the disk full\\?\\)")
  expect_true(file.exists(file.path(out, "vorlap_checkpoint", "state.vck")))
  res <- suppressMessages(do.call(vorlap_scan, c(args, list(out_dir = out, workers = 2,
                                                            resume = TRUE))))
  expect_same_scan(res, ref)
  expect_identical(unname(tools::md5sum(res$files)), unname(tools::md5sum(ref$files)))
})

# ---- The file primitives --------------------------------------------------------

test_that("the file primitives refuse links and FIFOs without following or blocking", {
  skip_if(!nzchar(Sys.which("mkfifo")), "no mkfifo")
  dir <- new_folder()
  link <- file.path(dir, "link")
  file.symlink(victim, link)
  fifo <- file.path(dir, "fifo")
  system2("mkfifo", fifo)
  cases <- list(
    list("create over a link", quote(vorlap:::.write_new(link, as.raw(1:3))), "cannot create it"),
    list("append through a link", quote(vorlap:::.append_bytes(link, as.raw(1:3))),
         "cannot open it for appending"),
    list("append to a FIFO", quote(vorlap:::.append_bytes(fifo, as.raw(1:3))),
         "cannot open it for appending"),
    list("append a table through a link",
         quote(vorlap:::.tsv_append(link, list(1:3), 15L, "x", 0, 3)),
         "cannot open it for appending"),
    list("append a FIFO", quote(vorlap:::.append_file(file.path(dir, "x"), fifo)),
         "is not a regular file"),
    list("cut back through a link", quote(vorlap:::.truncate_file(link, 0)), "cannot open it")
  )
  file.create(file.path(dir, "x"))
  for (case in cases) {
    expect_error(eval(case[[2]]), case[[3]], label = case[[1]])
    expect_victim_intact(case[[1]])
  }
  expect_identical(attr(vorlap:::.read_bytes(fifo), "error"), "it is not a regular file")
  expect_match(attr(vorlap:::.read_bytes(link), "error"), "cannot open it")
  vorlap:::.replace_file(link, charToRaw("new\n"))
  expect_victim_intact("replace a link")
  expect_identical(readLines(link), "new")

  # A kept file swapped for a link while the scan runs: the native scans
  # refuse to open it.
  out <- new_folder()
  old <- options(vorlap.block_hook = function(b, stage) {
    if (b == 1L && stage == "recorded") {
      kept <- list.files(out, "_trend\\.bin$", full.names = TRUE)
      unlink(kept)
      file.symlink(victim, kept)
    }
  })
  on.exit(options(old))
  expect_error(atk_scan(out_dir = out), "could not be opened for appending.*: '.*_trend\\.bin'")
  expect_victim_intact("native open")
})

test_that("any changed byte or cut of a record is an error naming the file", {
  path <- tempfile("record-")
  schema <- c(n = "int", x = "dbl", s = "chr")
  fields <- list(n = 1:3, x = c(0.5, NA, -Inf), s = c("ab", "c"))
  vorlap:::.record_write(path, "state", fields)
  expect_identical(vorlap:::.record_read(path, "state", schema), fields)
  good <- readBin(path, "raw", file.size(path))
  set.seed(3)
  damaged <- c(
    lapply(sample(length(good), 60), function(at) {
      b <- good
      b[at] <- as.raw(sample(setdiff(0:255, as.integer(b[at])), 1))
      b
    }),
    lapply(sample(length(good) - 1L, 20), function(n) good[seq_len(n)]),
    list(c(good, as.raw(0L)), raw())
  )
  for (b in damaged) {
    writeBin(b, path)
    expect_error(vorlap:::.record_read(path, "state", schema),
                 "The checkpoint file '.*record-", label = paste(as.character(b), collapse = " "))
  }
  vorlap:::.record_write(path, "block", fields)
  expect_error(vorlap:::.record_read(path, "state", schema), "is not a state record")
  expect_error(vorlap:::.record_read(path, "block", schema[c(1, 3, 2)]), "other fields")
})

test_that("checksums of bytes in memory are those tools::md5sum gives their file", {
  # Lengths around MD5's 64-byte blocks and its 56-byte padding bound.
  set.seed(5)
  path <- tempfile("md5-")
  for (n in c(0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1000, 3e5 + 7)) {
    bytes <- as.raw(sample(0:255, n, replace = TRUE))
    writeBin(bytes, path)
    expect_identical(vorlap:::.md5_bytes(bytes), unname(tools::md5sum(path)),
                     label = paste(n, "bytes"))
    # A part in place: the bytes after the first 7, or 50 of them.
    if (n > 60) {
      writeBin(bytes[-(1:7)], path)
      expect_identical(vorlap:::.md5_bytes(bytes, 7), unname(tools::md5sum(path)))
      writeBin(bytes[8:57], path)
      expect_identical(vorlap:::.md5_bytes(bytes, 7, 50), unname(tools::md5sum(path)))
    }
  }
  expect_error(vorlap:::.md5_bytes(raw(10), 5, 6), "not bytes of the vector")
})
