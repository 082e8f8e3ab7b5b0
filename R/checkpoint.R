# checkpoint.R: resumable scans, recorded after every merged block and restored on resume.
#
# After every block that the scan has merged in block order it records, in its
# checkpoint folder, a state file (how many blocks are done, the level counts
# and per-replicate smallest p-values so far, the length of every file it
# appends to, and a fingerprint of the scan's inputs) and the per-SNP results
# of the merged blocks (snps.bin). Every file of the folder is either written
# to a temporary name and renamed into place, or only appended to with its
# length recorded in the state, so a scan killed at any moment leaves a
# checkpoint that a resumed scan can trust after cutting the appended files
# back to their recorded lengths.

.checkpoint_version <- 2L

# Checkpoint files: the state, the per-SNP results, and the results a worker
# leaves for each block it completes (block_<b>.rds, with block_<b>_<test>.bin
# holding the block's replicate rows when the files are kept).
.ck_state <- function(dir) file.path(dir, "state.rds")
.ck_snps <- function(dir) file.path(dir, "snps.bin")
.ck_block <- function(dir, b) file.path(dir, sprintf("block_%07d.rds", b))
.ck_block_rows <- function(dir, b, tests) {
  stats::setNames(file.path(dir, sprintf("block_%07d_%s.bin", b, tests)), tests)
}

# MD5 of an R object's serialization, without the header that names the R
# version which wrote it.
.digest <- function(x) {
  bytes <- serialize(x, NULL, xdr = TRUE, version = 2L)
  path <- tempfile("vorlap-digest-")
  on.exit(unlink(path))
  writeBin(bytes[-seq_len(14L)], path)
  unname(tools::md5sum(path))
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

# Saves an object under `path` through a temporary file in the same folder,
# so that `path` holds either its old or its new content, never a part.
.save_atomic <- function(object, path, compress = TRUE) {
  tmp <- tempfile(".tmp-", dirname(path))
  on.exit(unlink(tmp))
  saveRDS(object, tmp, compress = compress)
  if (!file.rename(tmp, path)) {
    .abort("Could not write the checkpoint file '", path, "'.")
  }
  invisible(path)
}

# Cuts a file back to `size` bytes (a resumed scan drops rows that were
# appended after the last recorded block).  Uses the connection's truncate
# where the platform has it, else rewrites the head through a temporary
# file and renames it into place.
.truncate_to <- function(path, size) {
  have <- file.size(path)
  if (is.na(have) || have < size) {
    .abort("The checkpoint records ", format(size, scientific = FALSE),
           " bytes of '", path, "' but the file ",
           if (is.na(have)) "is missing" else paste0("has only ", have),
           "; it was changed after the scan stopped. Run without `resume` ",
           "to start again.")
  }
  if (have == size) {
    return(invisible(path))
  }
  done <- tryCatch({
    con <- file(path, "r+b")
    on.exit(close(con))
    seek(con, size, rw = "write")
    truncate(con)
    TRUE
  }, error = function(e) FALSE)
  if (!done || file.size(path) != size) {
    .copy_head(path, size)
  }
  invisible(path)
}

.copy_head <- function(path, size) {
  tmp <- tempfile(".tmp-", dirname(path))
  on.exit(unlink(tmp))
  from <- file(path, "rb")
  to <- file(tmp, "wb")
  left <- size
  chunk <- 2^26
  while (left > 0) {
    bytes <- readBin(from, "raw", min(left, chunk))
    writeBin(bytes, to)
    left <- left - length(bytes)
  }
  close(from)
  close(to)
  if (!file.rename(tmp, path)) {
    .abort("Could not cut '", path, "' back to its recorded length.")
  }
}

# The per-SNP results of a block as snps.bin records: one row of doubles per
# SNP, in SNP order: analysed, maf, hwe_stat, then per test the observed
# p-value, the exceedance count and the tie count, and for a case-control
# trait (`controls`) the controls' allele frequency last.  Doubles carry
# every value (NA and NaN included) bit for bit.
.snp_record_width <- function(n_t, controls = FALSE) 3L + 3L * n_t + controls

.snp_records <- function(res) {
  exceed <- res$exceed
  ties <- res$ties
  storage.mode(exceed) <- "double"
  storage.mode(ties) <- "double"
  cbind(as.double(res$analysed), res$maf, res$hwe_stat, res$p, exceed, ties,
        res$maf_controls)
}

.read_snp_records <- function(path, n_snp, n_t, controls = FALSE) {
  width <- .snp_record_width(n_t, controls)
  v <- readBin(path, "double", n = n_snp * width, size = .double_bytes,
               endian = .Platform$endian)
  if (length(v) != n_snp * width) {
    .abort("The checkpoint file '", path, "' is shorter than its state records.")
  }
  m <- matrix(v, n_snp, width, byrow = TRUE)
  t_cols <- function(k) m[, 3L + (k - 1L) * n_t + seq_len(n_t), drop = FALSE]
  exceed <- t_cols(2L)
  ties <- t_cols(3L)
  storage.mode(exceed) <- "integer"
  storage.mode(ties) <- "integer"
  out <- list(analysed = m[, 1L] == 1, maf = m[, 2L], hwe_stat = m[, 3L],
              p = t_cols(1L), exceed = exceed, ties = ties)
  if (controls) {
    out$maf_controls <- m[, width]
  }
  out
}

# Opens the checkpoint of a scan: with `resume`, the state recorded in `dir`
# after its fingerprint is checked (NULL when there is none yet); without,
# a fresh folder.  `arg` names the argument that gave the folder.
.checkpoint_open <- function(dir, fingerprint, resume, arg) {
  state_path <- .ck_state(dir)
  .checkpoint_claim(dir)
  if (resume && file.exists(state_path)) {
    state <- tryCatch(readRDS(state_path), error = function(e) NULL)
    if (!is.list(state) || !identical(state$version, .checkpoint_version)) {
      .abort("'", state_path, "' is not a checkpoint this version of vorlap ",
             "can resume. Run without `resume` to start again.")
    }
    differ <- names(fingerprint)[!vapply(names(fingerprint), function(k) {
      identical(state$fingerprint[[k]], fingerprint[[k]])
    }, logical(1))]
    if (length(differ) > 0L) {
      .abort("The checkpoint in '", dir, "' belongs to another scan: its ",
             paste(.fingerprint_words[differ], collapse = ", "),
             if (length(differ) == 1L) " differs" else " differ",
             ". Run without `resume` to start again (this replaces the checkpoint).")
    }
    .checkpoint_claim(dir, take = TRUE)
    return(state)
  }
  if (resume) {
    message("No checkpoint in '", dir, "'; the scan starts from the beginning.")
  }
  if (dir.exists(dir)) {
    # Only a folder that holds a checkpoint (or nothing) is emptied.
    files <- list.files(dir, all.files = TRUE, no.. = TRUE, full.names = TRUE)
    if (!file.exists(state_path) && !all(basename(files) == "lock")) {
      .abort("The checkpoint folder '", dir, "' holds other files; give a ",
             "new or empty folder as `checkpoint`.")
    }
    unlink(files, recursive = TRUE)
  } else if (!suppressWarnings(dir.create(dir))) {
    .abort("`", arg, "` must be writable; could not create the checkpoint ",
           "folder '", dir, "'.")
  }
  .checkpoint_claim(dir, take = TRUE)
  NULL
}

# A checkpoint belongs to one scan at a time: its folder holds the host and
# process id of the scan that writes it.  A live process of this host other
# than this one is refused; `take` then writes this process into the lock.
# Forked workers check that the scan which started them is still alive
# (.worker_task), so a killed scan leaves no workers writing behind it.
.checkpoint_claim <- function(dir, take = FALSE) {
  lock <- file.path(dir, "lock")
  host <- unname(Sys.info()[["nodename"]])
  if (file.exists(lock)) {
    owner <- readLines(lock, warn = FALSE)
    pid <- suppressWarnings(as.integer(owner[2L]))
    if (length(owner) == 2L && identical(owner[1L], host) && !is.na(pid) &&
        pid != Sys.getpid() && .process_alive(pid)) {
      .abort("The checkpoint in '", dir, "' is in use by process ", pid,
             " of this machine; wait for that scan to end or stop it.")
    }
  }
  if (take) {
    tmp <- tempfile(".tmp-", dir)
    writeLines(c(host, as.character(Sys.getpid())), tmp)
    file.rename(tmp, lock)
  }
  invisible(TRUE)
}

# Whether a process of this machine is alive (signal 0 tests without
# sending); where that cannot be asked, it is taken as gone.  A zombie, which
# a container's first process may never reap, has ended.
.process_alive <- function(pid) {
  if (.Platform$OS.type != "unix" || !isTRUE(tools::pskill(pid, 0L))) {
    return(FALSE)
  }
  stat <- file.path("/proc", pid, "stat")
  if (file.exists(stat)) {
    fields <- strsplit(sub("^.*\\) ", "", readLines(stat, warn = FALSE)[1L]), " ")[[1L]]
    return(!identical(fields[1L], "Z"))
  }
  TRUE
}

# Records the merged state of the scan after block `done`.
.checkpoint_record <- function(dir, fingerprint, n_blocks, done, acc, lengths) {
  state <- list(version = .checkpoint_version, fingerprint = fingerprint,
                n_blocks = n_blocks, done = done,
                level_counts = acc$level_counts, minp = acc$minp,
                lengths = lengths)
  # Uncompressed: the state is rewritten after every block.
  .save_atomic(state, .ck_state(dir), compress = FALSE)
}

# Back to the recorded state of an interrupted scan: the files cut to their
# recorded lengths, the per-SNP results of the done blocks read back, stale
# files of merged blocks and half-written temporary files removed.  Returns
# the per-SNP results of the done blocks (`head`) and the numbers of the
# blocks that workers completed beyond the merged ones (`pending`); the
# counts and lengths are the state's.  `controls`: the records carry the
# controls' frequency (a case-control trait).
.checkpoint_restore <- function(dir, state, blocks, kept, n_t,
                                controls = FALSE) {
  for (name in names(kept)) {
    .truncate_to(kept[[name]], state$lengths[[name]])
  }
  snps <- .ck_snps(dir)
  if (!file.exists(snps)) {
    file.create(snps)
  }
  .truncate_to(snps, state$lengths[["snps"]])
  done <- state$done
  head <- NULL
  if (done > 0L) {
    head <- .read_snp_records(snps, max(blocks[[done]]), n_t, controls)
  }
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  unlink(file.path(dir, grep("^\\.tmp-", files, value = TRUE)))
  numbers <- as.integer(sub("^block_0*([0-9]+)\\.rds$", "\\1",
                            grep("^block_[0-9]+\\.rds$", files, value = TRUE)))
  for (b in numbers[numbers <= done]) {
    unlink(c(.ck_block(dir, b), .ck_block_rows(dir, b, names(kept))))
  }
  list(head = head, pending = sort(numbers[numbers > done & numbers <= length(blocks)]))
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
