// plink_text.cpp: the tables of a .bim and a .fam read in two passes over the file's bytes.
//
// The first pass checks that the text is plain and counts its records; the
// second makes the strings.  Both read the bytes from one R raw vector, so
// an R error (out of memory while making a string) leaves nothing behind:
// the file is closed before anything is allocated after the read.
#include "plink_text.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "posix_compat.h"

namespace {

enum ByteClass : unsigned char { kField, kBlank, kNewline, kBad, kHigh };

// The class of every byte: tabs and spaces separate fields, other control
// bytes (NUL, carriage return, form feed, DEL, ...) make a text that is
// not plain.
struct ByteClasses {
    unsigned char of[256];
    constexpr ByteClasses() : of() {
        for (int b = 0; b < 256; ++b) {
            of[b] = b >= 0x80 ? kHigh : (b < 0x20 || b == 0x7f) ? kBad : kField;
        }
        of[static_cast<unsigned char>(' ')] = kBlank;
        of[static_cast<unsigned char>('\t')] = kBlank;
        of[static_cast<unsigned char>('\n')] = kNewline;
    }
};

constexpr ByteClasses kClasses{};

// Opening bytes the line-by-line reader reads otherwise: a byte-order mark,
// and the magic of the compressed files R's connections open transparently
// (gzip, bzip2, xz, zstd).
bool opens_with_mark(const unsigned char *text, std::size_t n) {
    static const struct {
        unsigned char bytes[6];
        std::size_t n;
    } marks[] = {{{0xef, 0xbb, 0xbf}, 3},
                 {{0x1f, 0x8b}, 2},
                 {{'B', 'Z', 'h'}, 3},
                 {{0xfd, '7', 'z', 'X', 'Z', 0x00}, 6},
                 {{0x28, 0xb5, 0x2f, 0xfd}, 4}};
    for (const auto &m : marks) {
        if (n >= m.n && std::memcmp(text, m.bytes, m.n) == 0) return true;
    }
    return false;
}

// Calls field(start, length) for each field and line_end(n_fields) at the
// end of each non-blank line, over text already known to be plain.
template <typename Field, typename LineEnd>
void for_each_field(const unsigned char *text, std::size_t n, Field field, LineEnd line_end) {
    int fields = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = kClasses.of[text[i]];
        if (c == kBlank) {
            ++i;
        } else if (c == kNewline) {
            if (fields > 0) line_end(fields);
            fields = 0;
            ++i;
        } else {
            const std::size_t start = i;
            while (i < n && kClasses.of[text[i]] != kBlank && kClasses.of[text[i]] != kNewline) ++i;
            field(text + start, i - start);
            ++fields;
        }
    }
    if (fields > 0) line_end(fields);
}

// The whole regular file at `path` as a protected raw vector (the caller
// unprotects one), or R_NilValue (unprotected) when it is empty or cannot
// be read in full.  The raw vector is allocated before the file is opened.
SEXP read_whole_file(const char *path) {
    struct stat before;
    if (stat(path, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size <= 0) {
        return R_NilValue;
    }
    const auto size = static_cast<unsigned long long>(before.st_size);
    if (size > static_cast<unsigned long long>(R_XLEN_T_MAX) ||
        size > static_cast<unsigned long long>(SIZE_MAX)) {
        return R_NilValue;
    }
    SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_BINARY);
    if (fd < 0) {
        UNPROTECT(1);
        return R_NilValue;
    }
    struct stat now;
    bool ok = fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_size == before.st_size &&
              now.st_dev == before.st_dev && now.st_ino == before.st_ino;
    unsigned char *q = RAW(bytes);
    std::size_t left = static_cast<std::size_t>(size);
    while (ok && left > 0) {
        // At most 1 GiB a call, which every platform's read() takes.
        const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
        const auto r = read(fd, q, static_cast<unsigned>(chunk));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = false;
            break;
        }
        q += r;
        left -= static_cast<std::size_t>(r);
    }
    // A file that grew while it was read is not the one measured.
    if (ok) {
        unsigned char more;
        ssize_t r;
        do {
            r = read(fd, &more, 1);
        } while (r < 0 && errno == EINTR);
        ok = r == 0;
    }
    close(fd);
    if (!ok) {
        UNPROTECT(1);
        return R_NilValue;
    }
    return bytes;
}

// The previous field of a column, whose string a repeat reuses (chromosome
// codes, alleles, sexes and phenotypes repeat from line to line).
struct Previous {
    const unsigned char *start;
    std::size_t length;
};

// A field of an optional minus sign and 1 to 15 digits (below 2^53, so the
// double is exact), as `*value`; -0 is -0.0, as R's as.numeric reads it.
bool whole_number(const unsigned char *start, std::size_t length, double *value) {
    const bool minus = length > 0 && start[0] == '-';
    const std::size_t digits = length - (minus ? 1 : 0);
    if (digits < 1 || digits > 15) return false;
    std::int64_t v = 0;
    for (std::size_t i = minus ? 1 : 0; i < length; ++i) {
        if (start[i] < '0' || start[i] > '9') return false;
        v = 10 * v + (start[i] - '0');
    }
    *value = minus ? -static_cast<double>(v) : static_cast<double>(v);
    return true;
}

}  // namespace

std::ptrdiff_t plink_text_records(const unsigned char *text, std::size_t n, int n_col,
                                  bool high_bytes, bool *ascii) {
    if (text == nullptr || n == 0 || n_col < 1 || opens_with_mark(text, n)) return -1;
    bool high = false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = kClasses.of[text[i]];
        if (c == kBad || (c == kHigh && !high_bytes)) return -1;
        high = high || c == kHigh;
    }
    if (ascii != nullptr) *ascii = !high;
    std::ptrdiff_t records = 0;
    bool plain = true;
    for_each_field(
        text, n,
        [&](const unsigned char *, std::size_t length) {
            if (length > static_cast<std::size_t>(INT_MAX)) plain = false;
        },
        [&](int fields) {
            if (fields != n_col) plain = false;
            ++records;
        });
    return plain && records > 0 ? records : -1;
}

SEXP vorlap_read_plink_text(SEXP path, SEXP n_col, SEXP high_bytes, SEXP whole) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING ||
        TYPEOF(n_col) != INTSXP || XLENGTH(n_col) != 1 || INTEGER(n_col)[0] < 1 ||
        TYPEOF(high_bytes) != LGLSXP || XLENGTH(high_bytes) != 1 ||
        LOGICAL(high_bytes)[0] == NA_LOGICAL || TYPEOF(whole) != INTSXP) {
        Rf_error("vorlap_read_plink_text: `path` must be one string, `n_col` one positive "
                 "integer, `high_bytes` TRUE or FALSE and `whole` integer");
    }
    const int nc = INTEGER(n_col)[0];
    for (R_xlen_t i = 0; i < XLENGTH(whole); ++i)
        if (INTEGER(whole)[i] < 1 || INTEGER(whole)[i] > nc)
            Rf_error("vorlap_read_plink_text: `whole` must list columns 1 to %d", nc);
    SEXP bytes = read_whole_file(Rf_translateChar(STRING_ELT(path, 0)));
    if (bytes == R_NilValue) return R_NilValue;
    const unsigned char *text = RAW(bytes);
    const auto n = static_cast<std::size_t>(XLENGTH(bytes));
    bool ascii = false;
    const std::ptrdiff_t records =
        plink_text_records(text, n, nc, LOGICAL(high_bytes)[0] != 0, &ascii);
    if (records < 0) {
        UNPROTECT(1);
        return R_NilValue;
    }
    // R's own allocations, released when the call returns or raises.
    auto *previous = reinterpret_cast<Previous *>(R_alloc(static_cast<std::size_t>(nc),
                                                          sizeof(Previous)));
    // The columns asked for as whole numbers that hold nothing else are
    // given as doubles; any other stays text (the caller names the field).
    char *numeric = R_alloc(static_cast<std::size_t>(nc), 1);
    std::memset(numeric, 0, static_cast<std::size_t>(nc));
    for (R_xlen_t i = 0; i < XLENGTH(whole); ++i) numeric[INTEGER(whole)[i] - 1] = 1;
    if (XLENGTH(whole) > 0) {
        int k = 0;
        double value;
        for_each_field(
            text, n,
            [&](const unsigned char *start, std::size_t length) {
                if (numeric[k] && !whole_number(start, length, &value)) numeric[k] = 0;
                ++k;
            },
            [&](int) { k = 0; });
    }
    SEXP cols = PROTECT(Rf_allocVector(VECSXP, nc));
    for (int k = 0; k < nc; ++k) {
        SET_VECTOR_ELT(cols, k, Rf_allocVector(numeric[k] ? REALSXP : STRSXP,
                                               static_cast<R_xlen_t>(records)));
    }
    R_xlen_t row = 0;
    int k = 0;
    for_each_field(
        text, n,
        [&](const unsigned char *start, std::size_t length) {
            SEXP col = VECTOR_ELT(cols, k);
            if (numeric[k]) {
                whole_number(start, length, &REAL(col)[row]);
                ++k;
                return;
            }
            Previous &p = previous[k];
            if (row > 0 && length == p.length && std::memcmp(start, p.start, length) == 0) {
                SET_STRING_ELT(col, row, STRING_ELT(col, row - 1));
            } else {
                SET_STRING_ELT(col, row,
                               Rf_mkCharLenCE(reinterpret_cast<const char *>(start),
                                              static_cast<int>(length), CE_NATIVE));
            }
            p.start = start;
            p.length = length;
            ++k;
        },
        [&](int) {
            ++row;
            k = 0;
        });
    // A file of ASCII bytes alone holds valid UTF-8 text.
    if (ascii) Rf_setAttrib(cols, Rf_install("ascii"), Rf_ScalarLogical(TRUE));
    UNPROTECT(2);
    return cols;
}
