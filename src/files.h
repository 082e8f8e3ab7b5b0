// files.h: file primitives for the R side of the package, .Call entry points (internal).
//
// Exclusive creation and appends that never follow a symbolic link,
// reads that never block on a FIFO, truncation and file-type queries.  Each
// returns an error text (empty on success) rather than raising, so that R
// can name the file and the scan in its own error.
#ifndef VORLAP_FILES_H
#define VORLAP_FILES_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

extern "C" {
SEXP vorlap_file_kind(SEXP path, SEXP follow);
SEXP vorlap_write_new(SEXP path, SEXP bytes, SEXP sync);
SEXP vorlap_append_bytes(SEXP path, SEXP bytes, SEXP sync);
SEXP vorlap_append_file(SEXP to, SEXP from, SEXP sync);
SEXP vorlap_read_bytes(SEXP path, SEXP offset, SEXP size);
SEXP vorlap_truncate(SEXP path, SEXP size);
// The MD5 of `n_bytes` bytes of a raw vector from byte `from` (0-based;
// both doubles) as 32 hex digits (md5.cpp).
SEXP vorlap_md5_bytes(SEXP bytes, SEXP from, SEXP n_bytes);
}

#include <cstddef>

namespace vorlap_files {
// The one string of `path`, translated and expanded (R's static buffer);
// raises an R error for anything else.
const char *path_of(SEXP path);
// The error text of a failed step and its errno.
SEXP fail(const char *step, int err);
// Appends n bytes to the existing regular file `path`, as
// vorlap_append_bytes does, without calling R: false with the failed step
// and its errno.
bool append_raw(const char *path, const unsigned char *p, std::size_t n, bool sync,
                const char **step, int *err);
}  // namespace vorlap_files

#endif
