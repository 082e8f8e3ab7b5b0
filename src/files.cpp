// files.cpp: the file primitives of the R side (files.h): create, append, read, truncate, query.
//
// Every open carries O_NOFOLLOW (a planted link is
// refused, not written through) and O_CLOEXEC (forked workers do not inherit
// a half-written file); every write is checked for its full length and, where
// the file must survive a crash, synced before the caller renames it.
#include "files.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "posix_compat.h"

// lstat and fsync get their equivalents where a platform lacks them.
#ifdef _WIN32
#define lstat stat
#define fsync _commit
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) 0
#endif
#ifndef S_ISFIFO
#define S_ISFIFO(m) 0
#endif

namespace {

SEXP text(const std::string &s) { return Rf_mkString(s.c_str()); }

// Writes n bytes in full, retrying short writes and interrupted calls.
bool write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Opens an existing regular file for appending, refusing links and
// anything that is not a regular file (a FIFO would block the scan).
int open_append(const char *p) {
    int fd = open(p, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Appends to an open file and closes it; false with *step and *err (the
// errno) saying what failed.
bool append_to(int fd, const unsigned char *p, size_t n, bool sync, const char **step,
               int *err) {
    struct stat before, after;
    if (fstat(fd, &before) != 0) {
        *err = errno;
        *step = "cannot read its size";
        close(fd);
        return false;
    }
    bool ok = write_all(fd, p, n);
    *err = errno;
    if (ok && sync && fsync(fd) != 0) {
        ok = false;
        *err = errno;
    }
    if (ok && (fstat(fd, &after) != 0 ||
               after.st_size != before.st_size + static_cast<off_t>(n))) {
        ok = false;
        *err = ENOSPC;
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        *err = errno;
    }
    *step = "the write failed";
    return ok;
}

}  // namespace

namespace vorlap_files {

SEXP fail(const char *what, int err) {
    return text(std::string(what) + ": " + std::strerror(err));
}

const char *path_of(SEXP path) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 ||
        STRING_ELT(path, 0) == NA_STRING)
        Rf_error("a path must be one string");
    return R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
}

bool append_raw(const char *path, const unsigned char *p, size_t n, bool sync,
                const char **step, int *err) {
    int fd = open_append(path);
    if (fd < 0) {
        *err = errno;
        *step = "cannot open it for appending";
        return false;
    }
    return append_to(fd, p, n, sync, step, err);
}

}  // namespace vorlap_files

using vorlap_files::fail;
using vorlap_files::path_of;

// "missing", "file", "dir", "fifo", "link" (only without `follow`) or
// "other" (sockets, devices).
SEXP vorlap_file_kind(SEXP path, SEXP follow) {
    const char *p = path_of(path);
    struct stat st;
    int r = Rf_asLogical(follow) == 1 ? stat(p, &st) : lstat(p, &st);
    if (r != 0) return text("missing");
    if (S_ISREG(st.st_mode)) return text("file");
    if (S_ISDIR(st.st_mode)) return text("dir");
    if (S_ISFIFO(st.st_mode)) return text("fifo");
    if (S_ISLNK(st.st_mode)) return text("link");
    return text("other");
}

// Creates `path`, which must not exist (not even as a link), with `bytes`.
// A failed write removes the part it left.
SEXP vorlap_write_new(SEXP path, SEXP bytes, SEXP sync) {
    const char *p = path_of(path);
    if (TYPEOF(bytes) != RAWSXP) Rf_error("bytes must be a raw vector");
    int fd = open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot create it", errno);
    const size_t n = static_cast<size_t>(XLENGTH(bytes));
    bool ok = write_all(fd, RAW(bytes), n);
    int err = errno;
    if (ok && Rf_asLogical(sync) == 1 && fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    struct stat st;
    if (ok && (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(n))) {
        ok = false;
        err = ENOSPC;
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(p);
        return fail("the write failed", err);
    }
    return text("");
}

SEXP vorlap_append_bytes(SEXP path, SEXP bytes, SEXP sync) {
    const char *p = path_of(path);
    if (TYPEOF(bytes) != RAWSXP) Rf_error("bytes must be a raw vector");
    const char *step = "";
    int err = 0;
    return vorlap_files::append_raw(p, RAW(bytes), static_cast<size_t>(XLENGTH(bytes)),
                                    Rf_asLogical(sync) == 1, &step, &err)
               ? text("")
               : fail(step, err);
}

// Appends the whole of `from` to `to`, in chunks.
SEXP vorlap_append_file(SEXP to, SEXP from, SEXP sync) {
    std::string src = path_of(from);
    const char *dst = path_of(to);
    int in = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return fail(("cannot read '" + src + "'").c_str(), errno);
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return text("'" + src + "' is not a regular file");
    }
    int out = open_append(dst);
    if (out < 0) {
        int err = errno;
        close(in);
        return fail("cannot open it for appending", err);
    }
    struct stat before, after;
    fstat(out, &before);
    static const size_t chunk = 1 << 20;
    unsigned char *buf = reinterpret_cast<unsigned char *>(R_alloc(chunk, 1));
    off_t copied = 0;
    bool ok = true;
    int err = 0;
    for (;;) {
        ssize_t r = read(in, buf, chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            err = errno;
            break;
        }
        if (r == 0) break;
        if (!write_all(out, buf, static_cast<size_t>(r))) {
            ok = false;
            err = errno;
            break;
        }
        copied += r;
    }
    close(in);
    if (ok && copied != st.st_size) {
        ok = false;
        err = EIO;
    }
    if (ok && Rf_asLogical(sync) == 1 && fsync(out) != 0) {
        ok = false;
        err = errno;
    }
    if (ok && (fstat(out, &after) != 0 || after.st_size != before.st_size + copied)) {
        ok = false;
        err = ENOSPC;
    }
    if (close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    return ok ? text("") : fail("the append failed", err);
}

// `size` bytes from `offset` of a regular file (all of it when size < 0),
// or an error text.  Links are refused and a FIFO does not block.
SEXP vorlap_read_bytes(SEXP path, SEXP offset, SEXP size) {
    const char *p = path_of(path);
    int fd = open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("cannot open it", errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return text("it is not a regular file");
    }
    double off = Rf_asReal(offset), want = Rf_asReal(size);
    if (!(off >= 0) || off > static_cast<double>(st.st_size)) {
        close(fd);
        return text("it is shorter than expected");
    }
    if (want < 0) want = static_cast<double>(st.st_size) - off;
    if (off + want > static_cast<double>(st.st_size)) {
        close(fd);
        return text("it is shorter than expected");
    }
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(want)));
    size_t left = static_cast<size_t>(want);
    unsigned char *q = RAW(out);
    off_t at = static_cast<off_t>(off);
    while (left > 0) {
        ssize_t r = pread(fd, q, left, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int err = r == 0 ? EIO : errno;
            close(fd);
            UNPROTECT(1);
            return fail("the read failed", err);
        }
        q += r;
        at += r;
        left -= static_cast<size_t>(r);
    }
    close(fd);
    UNPROTECT(1);
    return out;
}

// Cuts a regular file back to `size` bytes, never through a link.
SEXP vorlap_truncate(SEXP path, SEXP size) {
    const char *p = path_of(path);
    int fd = open(p, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("cannot open it", errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return text("it is not a regular file");
    }
    bool ok = ftruncate(fd, static_cast<off_t>(Rf_asReal(size))) == 0 && fsync(fd) == 0;
    int err = errno;
    close(fd);
    return ok ? text("") : fail("cannot cut it back", err);
}
