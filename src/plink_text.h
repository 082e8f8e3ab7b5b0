// plink_text.h: the whitespace-separated tables of a .bim and a .fam, read from the file's bytes.
//
// A table is read only when it is plain text of `n_col` fields on each of
// its non-blank lines; anything else is left to R's line-by-line reader,
// which names the line at fault.
#ifndef VORLAP_PLINK_TEXT_H
#define VORLAP_PLINK_TEXT_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <cstddef>

// The number of records of `text` (n bytes) when it is a plain table of
// n_col fields, else -1.  Plain: lines end in a newline (the last may end
// the text instead), fields are split at runs of spaces and tabs, blank
// lines (none but spaces and tabs) are skipped, every other line has n_col
// fields of at most INT_MAX bytes, and there is at least one such line; no
// byte is NUL, a carriage return or another control byte but a tab or a
// newline; the text opens with neither a UTF-8 byte-order mark nor the
// magic bytes of a compressed file; bytes of 0x80 and above are taken only
// when `high_bytes` is true.  Reads the n bytes only.  `ascii`, when given,
// is set to whether the text holds no byte of 0x80 and above.
std::ptrdiff_t plink_text_records(const unsigned char *text, std::size_t n, int n_col,
                                  bool high_bytes, bool *ascii = nullptr);

extern "C" {
// The columns of the table in the file `path` (a native path, tilde
// expanded) as a list of n_col character vectors in the session's native
// encoding, or NULL when the file cannot be read in one go or is not plain
// (plink_text_records).  `high_bytes` (TRUE or FALSE) says whether bytes of
// 0x80 and above are read as the text of the session.  The columns listed
// in `whole` (integers, 1 to n_col) come as doubles when each of their
// fields is a whole number of an optional minus sign and 1 to 15 digits,
// else as text.  Opens the file for reading only.
SEXP vorlap_read_plink_text(SEXP path, SEXP n_col, SEXP high_bytes, SEXP whole);
}

#endif
