// readers.cpp: the genotype-file readers and the hundredths printer.
//
// Each reader takes one record of genotype codes, from a raw int32
// descriptor or from a comma-separated text stream.
//
// The readers never end the process: unreadable input is reported through
// the return value (-1).
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include <unistd.h>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>

#include "vorlap.h"

static_assert(sizeof(int) == 4, "a binary record holds 4-byte codes");

extern "C" int read_snp_bin(int in_fd, int n_values, int *values) {
    if (n_values <= 0) return 0;
    const std::size_t want = static_cast<std::size_t>(n_values) * sizeof(int);
    // The byte count is returned as an int: a record that cannot be
    // reported is refused before anything is read.
    if (want > static_cast<std::size_t>(INT_MAX)) return -1;
    char *buf = static_cast<char *>(static_cast<void *>(values));
    std::size_t got = 0;
    // Pipes and sockets deliver a record in pieces: read on until it is
    // complete or the input ends.
    while (got < want) {
        const ssize_t r = read(in_fd, buf + got, want - got);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            break;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<int>(got);
}

extern "C" int read_snp_csv(FILE *stream, int n_values, int *values) {
    // Each item is "%d" and one separator; the record ends with one more
    // character.  Separators are consumed, not examined.
    char scratch = 0;
    for (int i = 0; i < n_values; ++i) {
        if (std::fscanf(stream, "%d%c", &values[i], &scratch) < 2) {
            Rprintf("Something is wrong with this file");
            return -1;
        }
    }
    if (std::fscanf(stream, "%c", &scratch) < 1) {
        Rprintf("Something is wrong with this .csv file");
        return -1;
    }
    return n_values > 0 ? n_values : 0;
}

extern "C" int my_round(double x) {
    // Whole hundredths, rounded down.
    const double r = std::floor(x * 100.0);
    // NaN, or a value outside the int32 range, has no int result: INT_MIN
    // stands for it (the conversion would be undefined).
    const int out = (r >= static_cast<double>(INT_MIN) &&
                     r <= static_cast<double>(INT_MAX))
                        ? static_cast<int>(r)
                        : INT_MIN;
    Rprintf("%d\t", out);
    return out;
}
