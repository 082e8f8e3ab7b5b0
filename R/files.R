# files.R: how the package touches the file system: create, replace, append, read, check.
#
# A file it writes is created exclusively (never through a link, never over a file that is
# there) or written whole under a fresh name in the same folder and renamed
# over its target; appends go only to regular files and never through a
# link; every write is checked for its length, so a full disk is an error
# naming the file.  Inputs are checked to be regular files before they are
# opened, so a FIFO in their place is refused instead of blocking the scan.

# "missing", "file", "dir", "fifo", "link" (only with follow = FALSE) or
# "other".
.file_kind <- function(path, follow = TRUE) {
  .Call(C_vorlap_file_kind, path, follow)
}

# A path that must be an existing regular file (a link to one is fine).
# `what` says what the file is for, e.g. "`pheno` file".
.assert_regular_file <- function(path, what) {
  kind <- .file_kind(path)
  if (kind == "missing") {
    .abort(what, " '", path, "' does not exist")
  }
  if (kind == "dir") {
    .abort(what, " '", path, "' is a folder, not a file")
  }
  if (kind != "file") {
    .abort(what, " '", path, "' is not a regular file (it is a ",
           if (kind == "fifo") "FIFO" else "device or socket",
           "); give the path of the file itself")
  }
  invisible(path)
}

# A fresh name in the folder of `path`, for writing before a rename.
.temp_beside <- function(path) {
  tempfile(".tmp-vorlap-", dirname(path))
}

.file_error <- function(path, msg, what = "file") {
  .abort(if (what == "replicate file") "`out_dir` must be writable: c" else "C",
         "ould not write the ", what, " '", path, "': ", msg,
         if (grepl("space|quota|too large", msg, ignore.case = TRUE)) " (is the disk full?)",
         ".")
}

# Creates `path` with `bytes`; it must not exist.  `sync` flushes it to the
# disk before returning.
.write_new <- function(path, bytes = raw(), sync = FALSE, what = "file") {
  msg <- .Call(C_vorlap_write_new, path, bytes, sync)
  if (nzchar(msg)) {
    .file_error(path, msg, what)
  }
  invisible(path)
}

# Writes `bytes` (a raw vector, or a list of them, or of functions that
# append their own bytes, written one after the other) as the whole new
# content of `path`: into a fresh file beside it,
# synced, then renamed over it.  A link at `path` is replaced, not
# followed; `path` holds its old or its new content, never a part.  The
# fresh file is removed when a write or the rename fails.
.replace_file <- function(path, bytes = raw(), sync = TRUE, what = "file") {
  if (.file_kind(path, follow = FALSE) == "dir") {
    .abort("Could not write the ", what, " '", path, "': it is a folder.")
  }
  pieces <- if (is.list(bytes)) bytes else list(bytes)
  n <- length(pieces)
  tmp <- .temp_beside(path)
  # (A function piece is called as piece(path, sync, what).)
  first <- n > 0L && !is.function(pieces[[1L]])
  .write_new(tmp, if (first) pieces[[1L]] else raw(), sync && (n == 0L || first && n == 1L),
             what)
  made <- TRUE
  on.exit(if (made) unlink(tmp))
  for (k in seq_len(n)[if (first) -1L else TRUE]) {
    piece <- pieces[[k]]
    if (is.function(piece)) {
      piece(tmp, sync && k == n, what)
    } else {
      .append_bytes(tmp, piece, sync && k == n, what)
    }
  }
  if (!file.rename(tmp, path)) {
    .abort("Could not write the ", what, " '", path, "': renaming '", tmp,
           "' over it failed.")
  }
  made <- FALSE
  invisible(path)
}

# Empty files for appending to, each made anew (see .replace_file).
.create_fresh <- function(paths, what = "file") {
  for (p in paths) .replace_file(p, raw(), sync = FALSE, what = what)
  invisible(rep(TRUE, length(paths)))
}

.append_bytes <- function(path, bytes, sync = FALSE, what = "file") {
  msg <- .Call(C_vorlap_append_bytes, path, bytes, sync)
  if (nzchar(msg)) {
    .file_error(path, msg, what)
  }
  invisible(path)
}

# Appends the whole file `from` to `to`.
.append_file <- function(to, from, sync = FALSE, what = "file") {
  msg <- .Call(C_vorlap_append_file, to, from, sync)
  if (nzchar(msg)) {
    .file_error(to, msg, what)
  }
  invisible(to)
}

# `size` bytes of `path` from `offset` (all when size is -1), never through a
# link; NULL with the reason as attribute "error" when they cannot be read.
.read_bytes <- function(path, offset = 0, size = -1) {
  got <- .Call(C_vorlap_read_bytes, path, as.double(offset), as.double(size))
  if (is.character(got)) {
    return(structure(list(), error = got))
  }
  got
}

.truncate_file <- function(path, size) {
  msg <- .Call(C_vorlap_truncate, path, as.double(size))
  if (nzchar(msg)) {
    .abort("Could not cut '", path, "' back to its recorded length: ", msg, ".")
  }
  invisible(path)
}

# MD5 of bytes in memory, as tools::md5sum gives it for a file of them:
# of the `n` bytes after the first `skip` (a part is hashed in place; taking
# it out of a large vector by index costs more than the hash).
.md5_bytes <- function(bytes, skip = 0, n = length(bytes) - skip) {
  .Call(C_vorlap_md5_bytes, as.raw(bytes), as.double(skip), as.double(n))
}

# A data frame as a tab-separated file, replacing `path` whole.
.write_table_file <- function(df, path) {
  con <- rawConnection(raw(0), "wb")
  on.exit(close(con))
  utils::write.table(df, con, sep = "\t", quote = FALSE, row.names = FALSE,
                     na = "NA")
  .replace_file(path, rawConnectionValue(con), what = "output file")
}

# Moves a file the package made in R's temporary folder to `path` (a plot
# drawn by a graphics device, which opens its file by name).
.move_into_place <- function(from, path) {
  on.exit(unlink(from))
  bytes <- .read_bytes(from)
  if (!is.raw(bytes)) {
    .abort("Could not read back '", from, "': ", attr(bytes, "error"), ".")
  }
  .replace_file(path, bytes, what = "output file")
}

# A folder the package makes for its own files; NULL when it cannot.
.make_own_dir <- function(path) {
  if (!suppressWarnings(dir.create(path, mode = "0700"))) {
    return(NULL)
  }
  path
}

# Removes `names` from the folder `dir` one by one, each only when it is a
# regular file or a link (a link is removed, not what it points to), then
# the folder itself when `own` and nothing else is left in it.  Never
# recursive: what the package did not make stays.
.remove_own <- function(dir, names, own = FALSE) {
  names <- unique(basename(names))
  for (n in names) {
    p <- file.path(dir, n)
    if (.file_kind(p, follow = FALSE) %in% c("file", "link", "fifo")) {
      unlink(p)
    }
  }
  if (own && length(list.files(dir, all.files = TRUE, no.. = TRUE)) == 0L) {
    # An empty folder only: file.remove() is rmdir() for a folder.
    suppressWarnings(file.remove(dir))
  }
  invisible(TRUE)
}

# A scan's own work folder (the workers' block files when there is no
# checkpoint), made fresh in `parent`.
.work_dir <- function(parent) {
  for (i in 1:10) {
    dir <- .make_own_dir(tempfile("vorlap-", parent))
    if (!is.null(dir)) return(dir)
  }
  .abort("Could not create a work folder in '", parent, "'.")
}

# Removes the work folder of .work_dir with the files the scan put there.
.remove_work_dir <- function(dir) {
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  .remove_own(dir, files[grepl(.own_file_pattern, files)], own = TRUE)
}

# The command line names the kept replicate files after its output prefix,
# PREFIX.<test>.bin, as it names its tables: the scan's own files are renamed
# over them (a link there is replaced, not followed).
.cli_kept_files <- function(files, out) {
  if (is.null(files)) {
    return(NULL)
  }
  to <- .set_names(paste0(out, ".", names(files), ".bin"), names(files))
  for (t in names(files)) {
    if (!file.rename(files[[t]], to[[t]])) {
      .abort("Could not rename the replicate file '", files[[t]], "' to '",
             to[[t]], "'.")
    }
  }
  to
}

# A null histogram's table with the paths of its per-test files, when it
# wrote them, as attribute `files` (named by test).
.with_files <- function(paths, write, table) {
  if (write) {
    attr(table, "files") <- .set_names(unname(paths), sub("^hist_", "", names(paths)))
  }
  table
}

# Whether each path is a regular file (not a link) that can be written: what
# the native scans open for appending.
.appendable <- function(paths) {
  vapply(paths, function(p) .file_kind(p, follow = FALSE) == "file", logical(1)) &
    file.access(paths, 2L) == 0L
}
