# lock.R: the lock that gives a checkpoint folder to one scan at a time.
#
# A checkpoint belongs to one scan at a time: its `lock` holds the host and
# process id of the scan that writes it and the time it last renewed its
# lease (as its blocks complete).  A scan refuses a folder whose lock
# belongs to a live process of this host or to another host whose lease is
# fresh; a stale lock (its process gone, or a lease older than the option
# vorlap.lock_lease, in seconds) is taken over with a message.  The lock is
# created exclusively, so of two scans starting at once one is refused.
# Forked workers check that the scan which started them is still alive
# (.worker_task), so a killed scan leaves no workers writing behind it.

.lock_path <- function(dir) file.path(dir, "lock")

# The name this process gives its host in locks.  The option
# vorlap.lock_host replaces it (tests simulate other hosts with it).
.lock_host <- function() {
  h <- getOption("vorlap.lock_host")
  if (is.character(h) && length(h) == 1L && grepl("^[A-Za-z0-9._-]+$", h)) h
  else unname(Sys.info()[["nodename"]])
}

.lock_lease <- function() {
  lease <- getOption("vorlap.lock_lease", 6 * 3600)
  if (.is_number(lease) && lease > 0) lease else 6 * 3600
}

.lock_text <- function(host = .lock_host(), pid = Sys.getpid(),
                       time = as.numeric(Sys.time())) {
  charToRaw(sprintf("host=%s\npid=%d\ntime=%.0f\n", host, as.integer(pid), time))
}

# The owner recorded in a lock: list(host, pid, time), or NULL when there is
# no lock or it is not one.
.lock_owner <- function(dir) {
  bytes <- .read_bytes(.lock_path(dir), 0, -1)
  if (!is.raw(bytes) || length(bytes) > 4096L || any(bytes == as.raw(0L))) {
    return(NULL)
  }
  txt <- rawToChar(bytes)
  m <- regmatches(txt, regexec(
    "^host=([A-Za-z0-9._-]+)\npid=([0-9]{1,9})\ntime=([0-9]{1,15})\n$", txt))[[1L]]
  if (length(m) != 4L) {
    return(NULL)
  }
  list(host = m[2L], pid = as.integer(m[3L]), time = as.numeric(m[4L]))
}

.lock_mine <- function(owner) {
  !is.null(owner) && identical(owner$host, .lock_host()) &&
    identical(owner$pid, Sys.getpid())
}

.lock_who <- function(owner) {
  sprintf("process %d on host '%s'", owner$pid, owner$host)
}

# Why the lock of `owner` is stale, or NULL when it is held.
.lock_stale <- function(owner) {
  if (identical(owner$host, .lock_host()) && !.process_alive(owner$pid)) {
    return("that process is gone")
  }
  # A live process of this host whose lease ran out is another program that
  # took the number of a scan which is gone.
  age <- as.numeric(Sys.time()) - owner$time
  if (age > .lock_lease()) {
    return(sprintf("it has not renewed its lease for %.0f minutes", age / 60))
  }
  NULL
}

# Takes the lock of `dir` for this process, or stops saying who holds it.
.lock_take <- function(dir) {
  lock <- .lock_path(dir)
  for (attempt in 1:3) {
    kind <- .file_kind(lock, follow = FALSE)
    if (kind != "missing") {
      owner <- .lock_owner(dir)
      if (.lock_mine(owner)) {
        return(invisible(TRUE))
      }
      why <- if (is.null(owner)) "it is not a lock vorlap wrote" else .lock_stale(owner)
      if (is.null(why)) {
        .abort("The checkpoint in '", dir, "' is in use by ", .lock_who(owner),
               "; wait for that scan to end or stop it.")
      }
      message("Taking over the checkpoint in '", dir, "' from ",
              if (is.null(owner)) "an unreadable lock" else .lock_who(owner),
              ": ", why, ".")
      unlink(lock)
    }
    msg <- .Call(C_vorlap_write_new, lock, .lock_text(), TRUE)
    if (!nzchar(msg)) {
      return(invisible(TRUE))
    }
    if (.file_kind(lock, follow = FALSE) == "missing") {
      .abort("`checkpoint` must be writable; could not create the lock '",
             lock, "': ", msg, ".")
    }
  }
  .abort("The checkpoint in '", dir, "' is being claimed by another scan.")
}

# After each recorded block: the lock must still be this scan's (a scan that
# lost it to another stops), and its lease is renewed.
.lock_renew <- function(dir) {
  owner <- .lock_owner(dir)
  if (!.lock_mine(owner)) {
    .abort("The checkpoint in '", dir, "' was taken over by ",
           if (is.null(owner)) "another scan" else .lock_who(owner),
           "; this scan stops.")
  }
  if (as.numeric(Sys.time()) - owner$time > min(60, .lock_lease() / 10)) {
    .replace_file(.lock_path(dir), .lock_text(), what = "lock")
  }
  invisible(TRUE)
}

# Removes the lock of `dir` if it is this process's.
.lock_release <- function(dir) {
  if (!is.null(dir) && .lock_mine(.lock_owner(dir))) {
    unlink(.lock_path(dir))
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
