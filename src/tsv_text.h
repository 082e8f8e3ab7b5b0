// tsv_text.h: the bytes of a tab-separated table, for the command line's output files.
#ifndef VORLAP_TSV_TEXT_H
#define VORLAP_TSV_TEXT_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

extern "C" {
// The text of rows [from, to) (0-based, doubles) of the table whose columns
// are the list `cols` (double, integer, logical or character vectors of one
// length, strings in the native encoding), as a raw vector: the line
// `header` first unless it is NULL, fields separated by tabs, each line
// ended by a newline, every value as R's as.character gives it but NA and
// NaN, written "NA".  `digits` (integers, 1 to 15 per column): the
// significant digits a double column's numbers are rounded to first; 0:
// the fewest digits that read back as the same double.  `threads`: how many
// native threads may format the rows (the text does not depend on it).
SEXP vorlap_tsv_text(SEXP cols, SEXP digits, SEXP header, SEXP from, SEXP to, SEXP threads);
// The same text appended to the existing regular file `path`, never
// through a link, synced when `sync` is TRUE: "" or what failed.
SEXP vorlap_tsv_append(SEXP path, SEXP cols, SEXP digits, SEXP header, SEXP from, SEXP to,
                       SEXP sync, SEXP threads);
}

#endif
