# checkpoint.R: resumable scans, recorded as blocks are merged and restored on resume.
#
# After the blocks that the scan has merged in block order (after every
# block, or at most once a second: .checkpoint_due) it records, in its
# checkpoint folder, a state file (how many blocks are done, the level
# counts and per-replicate smallest p-values so far, the length of every
# file it appends to, and a fingerprint of the scan's inputs) and the
# per-SNP results of the merged blocks (snps.bin).
# Every file of the folder is either written to a temporary name and renamed
# into place, or only appended to with its length recorded in the state, so a
# scan killed at any moment leaves a checkpoint that a resumed scan can trust
# after cutting the appended files back to their recorded lengths.

.checkpoint_version <- 2L

# Checkpoint files: the state, the per-SNP results, and the results a worker
# leaves for each block it completes (block_<b>.vck, with block_<b>_<test>.bin
# holding the block's replicate rows when the files are kept).  The state and
# the block records are typed records with checksums (see .record_read), and
# the state holds the checksum of every block's records in snps.bin.
.ck_state <- function(dir) file.path(dir, "state.vck")
.ck_snps <- function(dir) file.path(dir, "snps.bin")
.ck_block <- function(dir, b) file.path(dir, sprintf("block_%07d.vck", b))
.ck_block_rows <- function(dir, b, tests) {
  .set_names(file.path(dir, sprintf("block_%07d_%s.bin", b, tests)), tests)
}

# MD5 of an R object's serialization, without the header that names the R
# version which wrote it.
.digest <- function(x) {
  .md5_bytes(serialize(x, NULL, xdr = TRUE, version = 2L), skip = 14)
}

# What must be the same for a checkpoint to belong to a scan, one digest per
# part so that a refusal can say what differs.  The genotypes enter through
# the SNP and sample tables and up to .fingerprint_snps SNPs spread over the
# data set (hashing every genotype would read the whole data set once more).
.fingerprint_snps <- 64L
.scan_fingerprint <- function(d, tab, seed, levels, filter, n_perm, strata,
                              replicates, block_size, min_p, keep_files) {
  n_snp <- d$g$n_snp
  probe <- unique(round(seq(1, n_snp, length.out = min(n_snp, .fingerprint_snps))))
  list(
    data = .digest(list(d$g$n_ind, n_snp, .snp_frame(d$g$snps), d$g$samples,
                        d$keep, d$y, d$g$read_block(probe))),
    seed = .digest(seed),
    tests = .digest(tab[, c("name", "code", "exact")]),
    levels = .digest(levels),
    filter = .digest(unname(unlist(filter))),
    replicates = .digest(list(n_perm, strata, replicates)),
    layout = .digest(list(block_size, min_p, keep_files))
  )
}

.fingerprint_words <- c(
  data = "data set", seed = "seed", tests = "tests", levels = "levels",
  filter = "filter settings",
  replicates = "number of permutations, strata or user replicates",
  layout = "block size or kept-file settings"
)

# Cuts a file back to `size` bytes (a resumed scan drops rows that were
# appended after the last recorded block), never through a link.
.truncate_to <- function(path, size) {
  have <- if (.file_kind(path, follow = FALSE) == "file") file.size(path) else NA
  if (is.na(have) || have < size) {
    .abort("The checkpoint records ", format(size, scientific = FALSE),
           " bytes of '", path, "' but the file ",
           if (is.na(have)) "is missing or not a regular file" else paste0("has only ", have),
           "; it was changed after the scan stopped. Run without `resume` ",
           "to start again.")
  }
  if (have > size) {
    .truncate_file(path, size)
  }
  invisible(path)
}

# ---- The files of a checkpoint folder ------------------------------------------

# Every name the package gives a file in a checkpoint or work folder.  A
# folder holding anything else is not the package's to empty.
.own_file_pattern <- paste0(
  "^(lock|state\\.vck|snps\\.bin|\\.vorlap-made|\\.tmp-vorlap-[0-9a-f]+|",
  "block_[0-9]{7}\\.vck|block_[0-9]{7}_[a-z_]+\\.bin|scratch_[a-z_]+\\.bin)$")

.ck_made <- function(dir) file.path(dir, ".vorlap-made")

.own_files <- function(dir) {
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  files[grepl(.own_file_pattern, files)]
}

# Removes a checkpoint folder at the end of its scan: the package's own
# files one by one, then the folder if the package made it.
.checkpoint_remove <- function(dir) {
  own <- file.exists(.ck_made(dir))
  files <- setdiff(.own_files(dir), c("lock", ".vorlap-made"))
  .remove_own(dir, files)
  .lock_release(dir)
  .remove_own(dir, ".vorlap-made", own = own)
}

# ---- Opening, recording, restoring -------------------------------------------------

.state_schema <- c(fingerprint = "chr", n_blocks = "int", done = "int",
                   level_counts = "int", minp = "dbl", lengths = "dbl",
                   length_names = "chr", snps_md5 = "chr")

# Opens the checkpoint of a scan, taking its lock: with `resume`, the state
# recorded in `dir` after its checksum and fingerprint are checked (NULL when
# there is none yet); without, a fresh folder.  `arg` names the argument that
# gave the folder.  A refused start leaves no lock and no folder behind.
.checkpoint_open <- function(dir, fingerprint, resume, arg) {
  kind <- .file_kind(dir)
  made <- FALSE
  if (kind == "missing") {
    if (is.null(.make_own_dir(dir))) {
      .abort("`", arg, "` must be writable; could not create the checkpoint ",
             "folder '", dir, "'.")
    }
    .write_new(.ck_made(dir), what = "checkpoint file")
    made <- TRUE
  } else if (kind != "dir") {
    .abort("`", arg, "`: the checkpoint folder '", dir, "' is a file, not a folder.")
  } else if (file.access(dir, 2L) != 0L) {
    .abort("`", arg, "` must be writable; the checkpoint folder '", dir,
           "' cannot be written.")
  }
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  other <- files[!grepl(.own_file_pattern, files)]
  if (length(other) > 0L) {
    .abort("The checkpoint folder '", dir, "' holds other files ('", other[1L],
           "'); give a new or empty folder as `checkpoint`.")
  }
  .lock_take(dir)
  ok <- FALSE
  on.exit(if (!ok) {
    .lock_release(dir)
    if (made) .remove_own(dir, ".vorlap-made", own = TRUE)
  })
  state_path <- .ck_state(dir)
  if (resume && .file_kind(state_path, follow = FALSE) != "missing") {
    state <- .state_read(state_path)
    differ <- names(fingerprint)[state$fingerprint != unlist(fingerprint)]
    if (length(differ) > 0L) {
      .abort("The checkpoint in '", dir, "' belongs to another scan: its ",
             paste(.fingerprint_words[differ], collapse = ", "),
             if (length(differ) == 1L) " differs" else " differ",
             # The default blocks are sized from the data (.auto_block_size).
             if ("layout" %in% differ) paste0(
               " (a scan started with blocks of 1,000 SNPs resumes with ",
               "`block_size = 1000`)"),
             ". Run without `resume` to start again (this replaces the checkpoint).")
    }
    ok <- TRUE
    return(state)
  }
  if (resume) {
    message("No checkpoint in '", dir, "'; the scan starts from the beginning.")
  }
  # The files of an earlier checkpoint go, one by one; the marker of a
  # folder the package made stays.
  .remove_own(dir, setdiff(.own_files(dir), c("lock", ".vorlap-made")))
  ok <- TRUE
  NULL
}

.state_read <- function(path) {
  r <- .record_read(path, "state", .state_schema)
  .record_check(length(r$fingerprint) == length(.fingerprint_words) &&
                  all(grepl("^[0-9a-f]{32}$", r$fingerprint)), path, "fingerprint")
  .record_check(length(r$n_blocks) == 1L && .is_whole(r$n_blocks, 0), path,
                "number of blocks")
  .record_check(length(r$done) == 1L && .is_whole(r$done, 0, r$n_blocks), path,
                "number of done blocks")
  .record_check(length(r$lengths) == length(r$length_names) &&
                  .is_whole(r$lengths, 0) && all(r$lengths %% 8 == 0) &&
                  identical(r$length_names[1L], "snps") &&
                  !anyDuplicated(r$length_names), path, "file length")
  .record_check(length(r$snps_md5) == r$done &&
                  all(grepl("^[0-9a-f]{32}$", r$snps_md5)), path, "block checksum")
  .record_check(!anyNA(r$level_counts) && all(r$level_counts >= 0L), path,
                "level count")
  .record_check(!anyNA(r$minp) && all(r$minp >= 0 & r$minp <= 1), path,
                "smallest p-value")
  list(version = .checkpoint_version, fingerprint = r$fingerprint,
       n_blocks = r$n_blocks, done = r$done, level_counts = r$level_counts,
       minp = r$minp, lengths = .set_names(r$lengths, r$length_names),
       snps_md5 = r$snps_md5, path = path)
}

# Records the merged state of the scan after block `done`, with the checksum
# of each block's per-SNP records as they are on the disk: those of the
# blocks merged since the last record are `acc$ck_sizes` bytes each, from
# `acc$ck_at` on.  Returns the merged state with the checksums (`ck_md5`,
# and `ck_at`, the length of snps.bin they cover) for the next record.
.checkpoint_record <- function(dir, fingerprint, n_blocks, done, acc, lengths) {
  if (done == 0L) {
    acc$ck_md5 <- character()
    acc$ck_at <- 0
  } else if (length(acc$ck_md5) < done) {
    snps <- .ck_snps(dir)
    bytes <- .read_bytes(snps, acc$ck_at, lengths[["snps"]] - acc$ck_at)
    if (!is.raw(bytes)) {
      .abort("Could not read back '", snps, "': ", attr(bytes, "error"), ".")
    }
    sizes <- acc$ck_sizes
    if (length(acc$ck_md5) + length(sizes) != done || sum(sizes) != length(bytes)) {
      .abort("The per-SNP records in '", snps, "' do not match the blocks merged.")
    }
    ends <- cumsum(sizes)
    acc$ck_md5 <- c(acc$ck_md5, vapply(seq_along(sizes), function(k) {
      .md5_bytes(bytes, skip = ends[k] - sizes[k], n = sizes[k])
    }, character(1)))
    acc$ck_at <- lengths[["snps"]]
  }
  acc$ck_sizes <- numeric()
  .lock_renew(dir)
  .record_write(.ck_state(dir), "state", list(
    fingerprint = unname(unlist(fingerprint)), n_blocks = as.integer(n_blocks),
    done = as.integer(done), level_counts = as.integer(acc$level_counts),
    minp = as.double(acc$minp), lengths = unname(as.double(lengths)),
    length_names = names(lengths), snps_md5 = acc$ck_md5))
  invisible(acc)
}

# Whether the state after block `b` of `n_blocks` is recorded
# (.checkpoint_record): once getOption("vorlap.checkpoint_every") seconds
# (default 1) have passed since the last record and twenty times as long
# as it took, so that recording stays a twentieth of the scan or less when
# the state is large (level counts of many replicates), and after the last
# block when a scan of its own follows (`last`, the haploid chromosomes):
# otherwise the scan ends with its blocks and removes the checkpoint.  The
# blocks merged since the last record are scanned again on resume; 0
# records every block.
.checkpoint_due <- function(acc, b, n_blocks, last = TRUE) {
  (b == n_blocks && last) || is.null(acc$ck_next) || .now() >= acc$ck_next
}

.checkpoint_every <- function() {
  every <- getOption("vorlap.checkpoint_every", 1)
  .assert_number(every, "options(vorlap.checkpoint_every)", 0)
  every
}

.now <- function() as.numeric(Sys.time())

# Back to the recorded state of an interrupted scan: its values checked
# against this scan (merged state `acc` as .new_accumulator made it, `n_rep`
# replicates), the per-SNP records of the done blocks checked against their
# checksums and read back, the files cut to their recorded lengths, stale
# files of merged blocks and half-written temporary files removed.  Returns
# the merged state as recorded (`acc`: counts, minima, lengths and the
# per-SNP results of the done blocks as `head`) and the numbers of the
# blocks that workers completed beyond the merged ones (`pending`).
# `controls`: the records carry the controls' frequency (a case-control
# trait).
.checkpoint_restore <- function(dir, state, blocks, kept, n_t, acc, n_rep,
                                controls = FALSE, adaptive = FALSE) {
  path <- state$path
  done <- state$done
  row <- .row_bytes(n_rep)
  width <- .double_bytes * .snp_record_width(n_t, controls, adaptive)
  n_done <- if (done > 0L) max(blocks[[done]]) else 0L
  .record_check(state$n_blocks == length(blocks), path, "number of blocks")
  .record_check(length(state$level_counts) == length(acc$level_counts), path,
                "level count table")
  .record_check(length(state$minp) == length(acc$minp), path,
                "table of smallest p-values")
  .record_check(setequal(names(state$lengths), c("snps", names(kept))) &&
                  length(state$lengths) == length(kept) + 1L, path, "file list")
  .record_check(state$lengths[["snps"]] == width * n_done, path, "file length")
  .record_check(all(state$lengths[names(kept)] %% row == 0 &
                      state$lengths[names(kept)] <= row * n_done),
                path, "file length")
  snps <- .ck_snps(dir)
  if (.file_kind(snps, follow = FALSE) == "missing") {
    .write_new(snps, what = "checkpoint file")
  }
  .truncate_to(snps, state$lengths[["snps"]])
  at <- 0
  for (b in seq_len(done)) {
    size <- width * length(blocks[[b]])
    bytes <- .read_bytes(snps, at, size)
    if (!is.raw(bytes) || !identical(.md5_bytes(bytes), state$snps_md5[b])) {
      .abort("The checkpoint file '", snps, "' fails its checksum at block ", b,
             "; it was damaged or changed after the scan wrote it. Run without ",
             "`resume` to start again.")
    }
    at <- at + size
  }
  for (name in names(kept)) {
    .truncate_to(kept[[name]], state$lengths[[name]])
  }
  if (done > 0L) {
    acc$head <- .read_snp_records(snps, n_done, n_t, controls, adaptive)
  }
  acc$level_counts <- state$level_counts
  if (!is.null(acc$minp)) {
    acc$minp[] <- state$minp
  }
  acc$done <- done
  acc$lengths <- state$lengths[names(acc$lengths)]
  acc$ck_md5 <- state$snps_md5
  acc$ck_at <- state$lengths[["snps"]]
  files <- .own_files(dir)
  .remove_own(dir, grep("^\\.tmp-vorlap-", files, value = TRUE))
  numbers <- as.integer(sub("^block_0*([0-9]+)\\.vck$", "\\1",
                            grep("^block_[0-9]+\\.vck$", files, value = TRUE)))
  for (b in numbers[numbers <= done]) {
    .remove_own(dir, c(.ck_block(dir, b), .ck_block_rows(dir, b, names(kept))))
  }
  list(acc = acc, pending = sort(numbers[numbers > done & numbers <= length(blocks)]))
}

# ---- Worker results -------------------------------------------------------------------
#
# A worker leaves each block it completes as block_<b>.vck, a record of the
# block's per-SNP results, level counts and smallest p-values, with the MD5
# and size of each of its replicate-row files; this session checks all of it
# against the scan before it merges the block.

.block_schema <- c(block = "int", first_snp = "int", n_rows = "int",
                   analysed = "int", maf = "dbl", hwe_stat = "dbl", p = "dbl",
                   exceed = "int", ties = "int", maf_controls = "dbl",
                   level_counts = "int",
                   minp = "dbl", rows_md5 = "chr", rows_size = "dbl", n_rep = "dbl")

# Written by the worker of block `task$b` once its results `res` (see
# .scan_one_block) are complete; `paths` are the block's replicate-row files
# that stay.  Fields a kind of scan does not have are empty: the per-SNP
# results in a null histogram, the exceedances, level counts and rows in a
# filter, the minima without min-P.
.write_block_record <- function(work, task, res, paths) {
  paths <- paths[nzchar(paths) & file.exists(paths)]
  snps <- res$snps
  .record_write(.ck_block(work, task$b), "block", list(
    block = as.integer(task$b), first_snp = as.integer(min(task$j)),
    n_rows = as.integer(res$n_rows), analysed = as.integer(snps$analysed),
    maf = as.double(snps$maf), hwe_stat = as.double(snps$hwe_stat),
    p = as.double(snps$p), exceed = as.integer(snps$exceed),
    ties = as.integer(snps$ties), maf_controls = as.double(snps$maf_controls),
    level_counts = as.integer(res$level_counts),
    minp = as.double(res$minp),
    rows_md5 = if (length(paths)) unname(tools::md5sum(paths)) else character(),
    rows_size = as.double(file.size(paths)), n_rep = as.double(snps$n_rep)))
}

# The results of block `b` (SNPs `j`) that a worker left for `job`, checked
# against it, in the form of .scan_one_block; `kept` names the tests whose
# replicate rows it must have left.
.read_block_record <- function(work, b, j, job, kept) {
  path <- .ck_block(work, b)
  r <- .record_read(path, "block", .block_schema)
  kind <- job$kind
  nb <- length(j)
  n_t <- nrow(job$tests)
  n_rep <- job$reps$n_rep
  # Counts reach the last replicate: max_perm in an adaptive scan.
  n_top <- .max_replicate(job) + 1
  n_s <- if (kind == "histogram") 0L else nb
  n_x <- if (kind == "permutation") nb else 0L
  chk <- function(ok, what) .record_check(ok, path, what)
  chk(identical(r$block, as.integer(b)) && identical(r$first_snp, as.integer(min(j))),
      "block number")
  chk(length(r$analysed) == n_s && all(r$analysed %in% 0:1), "SNP status")
  ok <- r$analysed == 1L
  n_rows <- switch(kind, permutation = sum(ok), filter = 0L, histogram = nb)
  chk(identical(r$n_rows, as.integer(n_rows)), "row count")
  chk(length(r$maf) == n_s && length(r$hwe_stat) == n_s, "SNP summary")
  chk(length(r$p) == n_s * n_t && length(r$exceed) == n_x * n_t &&
        length(r$ties) == n_x * n_t, "p-value table")
  chk(length(r$maf_controls) %in% c(0L, n_x) &&
        all(is.na(r$maf_controls) | (r$maf_controls >= 0 & r$maf_controls <= 1)),
      "controls' frequency")
  p <- matrix(r$p, n_s, n_t)
  exceed <- matrix(r$exceed, n_x, n_t)
  ties <- matrix(r$ties, n_x, n_t)
  chk(all(is.na(p) | (p >= 0 & p <= 1)) && all(is.na(p[!ok, ])), "p-value")
  chk(all(is.na(exceed) | (exceed >= 0L & exceed <= n_top - 1)), "exceedance count")
  chk(all(is.na(ties) | (ties >= 0L & ties <= n_top - 1)) &&
        all(is.na(exceed + ties) | exceed + ties <= n_top - 1), "tie count")
  adaptive <- !is.null(job$adaptive)
  chk(length(r$n_rep) == if (adaptive) n_x * n_t else 0L, "replicates used")
  n_counts <- if (kind == "filter") 0L else n_t * n_rep * length(job$levels)
  chk(length(r$level_counts) == n_counts && !anyNA(r$level_counts) &&
        all(r$level_counts >= 0L & r$level_counts <= nb), "level count")
  minp <- NULL
  if (job$min_p) {
    chk(length(r$minp) == (n_rep - 1L) * n_t && !anyNA(r$minp) &&
          all(r$minp >= 0 & r$minp <= 1), "smallest p-value")
    minp <- matrix(r$minp, n_rep - 1L, n_t)
  } else {
    chk(length(r$minp) == 0L, "smallest p-value")
  }
  rows <- .ck_block_rows(work, b, kept)
  chk(length(r$rows_md5) == length(kept) && length(r$rows_size) == length(kept),
      "list of row files")
  for (k in seq_along(rows)) {
    if (.file_kind(rows[[k]], follow = FALSE) != "file" ||
        !identical(file.size(rows[[k]]), r$rows_size[k]) ||
        r$rows_size[k] != .row_bytes(n_rep) * n_rows ||
        !identical(unname(tools::md5sum(rows[[k]])), r$rows_md5[k])) {
      .abort("The worker file '", rows[[k]], "' does not match the checksum ",
             "its block recorded; it was damaged or changed after the worker ",
             "wrote it. Run without `resume` to start again.")
    }
  }
  snps <- NULL
  if (kind != "histogram") {
    snps <- list(analysed = ok, maf = r$maf, hwe_stat = r$hwe_stat, p = p)
    if (kind == "permutation") {
      snps$exceed <- exceed
      snps$ties <- ties
      if (length(r$maf_controls)) {
        snps$maf_controls <- r$maf_controls
      }
      if (adaptive) {
        n_used <- matrix(r$n_rep, n_x, n_t)
        chk(all(is.na(n_used) | (n_used >= 1 & n_used <= n_top - 1)), "replicates used")
        snps$n_rep <- n_used
      }
    }
  }
  list(snps = snps, level_counts = if (kind != "filter") r$level_counts,
       minp = minp, n_rows = n_rows)
}

# Appends a worker's rows of a block to a kept file; TRUE or an error naming
# the file.
.append_rows <- function(to, from) {
  .append_file(to, from, what = "replicate file")
  TRUE
}

# ---- Kept replicate files ------------------------------------------------------------

# The kept replicate files of a scan in `dir`: vorlap_<id>_<prefix><test>.bin,
# named by test, with an id of its own so that scans sharing a folder never
# share a file.  A checkpointed scan's id follows from its fingerprint and
# checkpoint folder, so a resumed scan finds its files again.  A fresh scan
# creates them anew.
.kept_files <- function(dir, tests, ck, fresh, prefix = "") {
  seed <- if (is.null(ck)) {
    c(basename(tempfile()), Sys.getpid(), format(Sys.time(), "%OS6"), .lock_host())
  } else {
    c(unlist(ck$fingerprint), normalizePath(ck$dir))
  }
  id <- substr(.md5_bytes(charToRaw(paste(seed, collapse = "\n"))), 1L, 10L)
  kept <- .set_names(file.path(dir, sprintf("vorlap_%s_%s%s.bin", id, prefix, tests)), tests)
  if (fresh) {
    .create_fresh(kept, what = "replicate file")
  }
  kept
}

# The checkpoint folder of a scan, or NULL for none: `checkpoint` NULL means
# vorlap_checkpoint in `out_dir` when there is one; FALSE none; a path that
# folder (its parent must exist).  Only seeded permutations and user
# replicates can be made again identically, so only they are checkpointed.
.checkpoint_dir <- function(checkpoint, out_dir, resume, deterministic) {
  .assert_flag(resume, "resume")
  if (isFALSE(checkpoint) || (is.null(checkpoint) && is.null(out_dir))) {
    if (resume) {
      .abort("`resume = TRUE` needs the folder of the checkpoint: give ",
             "`out_dir` (or `checkpoint`).")
    }
    return(NULL)
  }
  if (!is.null(checkpoint)) {
    .assert_string(checkpoint, "checkpoint")
    parent <- .assert_writable_dir(dirname(checkpoint), "checkpoint")
    checkpoint <- file.path(parent, basename(checkpoint))
  }
  if (!deterministic) {
    if (resume || !is.null(checkpoint)) {
      .abort("A resumable scan needs a `seed` (or `replicates`): without one ",
             "a resumed scan would draw other permutations.")
    }
    return(NULL)
  }
  if (is.null(checkpoint)) file.path(out_dir, "vorlap_checkpoint") else checkpoint
}
