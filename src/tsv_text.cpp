// tsv_text.cpp: the bytes of a tab-separated table, its columns formatted as R's as.character formats them.
//
// The command line writes its tables through the package's own file writer
// (files.cpp); this gives the text of a range of rows, so that a table of
// any length is written in pieces.  Numbers are formatted as R's
// as.character formats one double: 15 significant digits at most (fewer
// where the caller rounds a column), trailing zeros dropped, in fixed
// notation unless scientific notation is shorter (R's choice with scipen
// 0; a fixed text of more than 15 whole digits has the double's exact
// digits, as R's has).  A column may instead take, per number, the fewest
// digits that read back as the same double (up to 17, laid out by the same
// rule), or be rounded first as R's signif() rounds, unless every number
// of it is whole.  Missing values and NaN are written "NA",
// infinities "Inf" and
// "-Inf", logicals "TRUE" and "FALSE".  Text is written as R passed it:
// the R side hands over strings in the native encoding.
//
// The rows are formatted in runs of consecutive rows, on up to `threads`
// native threads, each run into scratch of its own; the runs are then
// joined in order, so the text is the same on any number of threads.  What
// needs R (signif(), the strings of character columns) is fetched on the
// calling thread first.  The text is made in scratch memory outside R's
// heap, sized by an upper bound of its length, and then copied into a raw
// vector of the exact length; the scratch is freed should that allocation fail (R_UnwindProtect),
// and no C++ object is alive when R may raise an error.  (A raw vector of
// the bound, four times the text, made R collect its whole heap before a
// scan's table: 0.07 s of for.exercise's.)
#include "tsv_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <R.h>

#include "fast_simd.h"
#include "files.h"
#include "thread_share.h"

// R's signif() of one number (Rmath.h's fprec, which would bring every
// Rmath macro along).
extern "C" double Rf_fprec(double x, double digits);

namespace {

// Longest text of one number: a sign, 17 digits, a point, "e-308".
// (Scratch beyond the text is never touched, so the bound costs no pages.)
constexpr std::size_t kNumberBound = 32;
constexpr std::size_t kIntBound = 11;  // "-2147483647"

std::size_t put(char *to, const char *text, std::size_t n) {
    std::memcpy(to, text, n);
    return n;
}

// The powers of ten from 10^-300 to 10^300, nearest doubles.
struct Powers {
    double of[601];
    Powers() {
        for (int k = -300; k <= 300; ++k) of[k + 300] = std::pow(10.0, k);
    }
};
const Powers &powers() {
    static const Powers p;
    return p;
}

// The digits of the whole number m (below 10^17), without its trailing
// zeros; their count, and in *length the count with them.
int whole_digits(std::uint64_t m, char *digits, int *length) {
    char buf[24] = {};
    const auto r = std::to_chars(buf, buf + sizeof buf, m);
    const int len = static_cast<int>(r.ptr - buf);
    int n = len;
    while (n > 1 && buf[n - 1] == '0') --n;
    // (All 17 places at once, a fixed-size copy, where only n count.)
    std::memcpy(digits, buf, 17);
    *length = len;
    return n;
}

// The quick cases of significant_digits, 0 when x is not one: whole
// numbers below 10^15 (their digits), and with `rounded_to` below 15,
// numbers between 10^-300 and 10^300 that lie within a hair of a decimal
// of that many digits, as signif() leaves them (its mantissa, which double
// arithmetic finds to far better than the hair).
int quick_digits(double ax, int rounded_to, char *digits, int *exponent) {
    if (ax < 1e15 && ax == std::floor(ax)) {
        int len = 0;
        const int n = whole_digits(static_cast<std::uint64_t>(ax), digits, &len);
        *exponent = len - 1;
        return n;
    }
    if (rounded_to == 0 || rounded_to >= 15 || !(ax > 1e-300 && ax < 1e300)) return 0;
    const double *pow10 = powers().of + 300;
    // The decimal exponent from the binary one, then put right.
    int b = 0;
    std::frexp(ax, &b);
    int e = static_cast<int>(std::floor((b - 1) * 0.30102999566398120));
    while (e > -300 && ax < pow10[e]) --e;
    while (e < 299 && ax >= pow10[e + 1]) ++e;
    if (e <= -300 || e >= 299) return 0;
    const int k = rounded_to - 1 - e;
    if (k < -300 || k > 300) return 0;
    const double scaled = ax * pow10[k];
    const double whole = std::nearbyint(scaled);
    if (!(std::fabs(scaled - whole) < 1e-6)) return 0;
    int len = 0;
    const int n = whole_digits(static_cast<std::uint64_t>(whole), digits, &len);
    // 10^rounded_to: the number rounded up to the next power of ten.
    *exponent = e + (len - rounded_to);
    return n;
}

// The significant digits (no trailing zeros) and the decimal exponent of a
// finite, non-zero |x|.  With `rounded_to` 0, the fewest digits that read
// back as x (at most 17).  With `rounded_to` below 15, those of x rounded to
// that many digits.  Else as R finds them for its 15: the shortest digits
// that read back as x when there are at most 15 of them (a double's
// spacing is then below half a unit of the 15th digit, so they are also x
// rounded to 15 digits), else x rounded to 15 digits, as it is for the
// subnormal doubles, whose spacing is wider.
int significant_digits(double ax, int rounded_to, char *digits, int *exponent) {
    int n = quick_digits(ax, rounded_to, digits, exponent);
    if (n > 0) return n;
    char buf[64] = {};
    const bool fixed_count = rounded_to > 0 && rounded_to < 15;
    auto r = fixed_count
                 ? std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific,
                                 rounded_to - 1)
                 : std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
    // "d[.ddd]e[+-]XX": the first digit, then those after the point.
    auto mantissa = [&](char *end) {
        char *e = static_cast<char *>(std::memchr(buf, 'e', static_cast<std::size_t>(end - buf)));
        digits[0] = buf[0];
        const int after = e - buf > 2 ? static_cast<int>(e - buf) - 2 : 0;
        std::memcpy(digits + 1, buf + 2, 16);
        n = 1 + after;
        return e;
    };
    char *e = mantissa(r.ptr);
    if (rounded_to >= 15 && (n > 15 || ax < DBL_MIN)) {
        r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific, 14);
        e = mantissa(r.ptr);
    }
    while (n > 1 && digits[n - 1] == '0') --n;
    int exp = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exp);
    *exponent = exp;
    return n;
}

std::size_t put_double(char *to, double x, int rounded_to) {
    if (std::isnan(x)) return put(to, "NA", 2);
    if (std::isinf(x)) return x > 0 ? put(to, "Inf", 3) : put(to, "-Inf", 4);
    if (x == 0.0) return put(to, "0", 1);
    const bool neg = x < 0;
    const double ax = neg ? -x : x;
    char d[20];
    int e = 0;
    const int nsig = significant_digits(ax, rounded_to, d, &e);
    const int sci_width = (nsig > 1 ? nsig + 1 : 1) + (e >= 100 || e <= -100 ? 5 : 4);
    const int rgt = e >= 0 ? (nsig - 1 - e > 0 ? nsig - 1 - e : 0) : nsig - 1 - e;
    const int left = e >= 0 ? e + 1 : 1;
    const int fixed_width = left + (rgt > 0 ? rgt + 1 : 0);
    std::size_t n = 0;
    if (neg) to[n++] = '-';
    if (fixed_width <= sci_width) {
        if (e >= 15 && rounded_to != 0) {
            // More whole digits than significant ones (at most 20, as the
            // fixed text is then the shorter): R writes the double's own.
            // (The shortest text pads its digits with zeros.)
            auto r = std::to_chars(to + n, to + kNumberBound, ax, std::chars_format::fixed, 0);
            return static_cast<std::size_t>(r.ptr - to);
        }
        if (e >= 0) {
            for (int i = 0; i <= e; ++i) to[n++] = i < nsig ? d[i] : '0';
            if (rgt > 0) {
                to[n++] = '.';
                for (int i = e + 1; i < nsig; ++i) to[n++] = d[i];
            }
        } else {
            to[n++] = '0';
            to[n++] = '.';
            for (int i = 0; i < -e - 1; ++i) to[n++] = '0';
            for (int i = 0; i < nsig; ++i) to[n++] = d[i];
        }
        return n;
    }
    to[n++] = d[0];
    if (nsig > 1) {
        to[n++] = '.';
        for (int i = 1; i < nsig; ++i) to[n++] = d[i];
    }
    to[n++] = 'e';
    to[n++] = e < 0 ? '-' : '+';
    const int ae = e < 0 ? -e : e;
    if (ae >= 100) to[n++] = static_cast<char>('0' + ae / 100);
    to[n++] = static_cast<char>('0' + ae / 10 % 10);
    to[n++] = static_cast<char>('0' + ae % 10);
    return n;
}

std::size_t put_int(char *to, int x) {
    if (x == NA_INTEGER) return put(to, "NA", 2);
    auto r = std::to_chars(to, to + kIntBound, x);
    return static_cast<std::size_t>(r.ptr - to);
}

std::size_t put_logical(char *to, int x) {
    if (x == NA_LOGICAL) return put(to, "NA", 2);
    return x ? put(to, "TRUE", 4) : put(to, "FALSE", 5);
}

// A column as the row loops read it: its type and data, fetched once; row
// i of the table is element i - first of `data` (0 for the R vector
// itself, the first row of the range for values made for the range).
struct Column {
    int type;
    int digits;
    const void *data;     // REAL, INTEGER or LOGICAL, or the rounded values
    const char *const *text;  // a character column's strings ("NA" for NA)
    const int *text_length;
    R_xlen_t first;
};

VORLAP_INLINE std::size_t put_cell(char *to, const Column &c, R_xlen_t i) {
    const R_xlen_t at = i - c.first;
    switch (c.type) {
    case REALSXP: return put_double(to, static_cast<const double *>(c.data)[at], c.digits);
    case INTSXP: return put_int(to, static_cast<const int *>(c.data)[at]);
    case LGLSXP: return put_logical(to, static_cast<const int *>(c.data)[at]);
    default: return put(to, c.text[at], static_cast<std::size_t>(c.text_length[at]));
    }
}

std::size_t cell_bound(const Column &c, R_xlen_t i) {
    switch (c.type) {
    case REALSXP: return kNumberBound;
    case INTSXP: return kIntBound;
    case LGLSXP: return 5;
    default: return static_cast<std::size_t>(c.text_length[i - c.first]);
    }
}

// A run's text, malloc'd, and its length.
struct Run {
    char *bytes;
    std::size_t n;
};

// The text of rows [r0, r1), in malloc'd scratch (nullptr when none could
// be had), with the header line first when `header` is not null.  Calls
// nothing of R's: it runs on any thread.
Run format_rows(const Column *columns, R_xlen_t n_col, const Column *header, R_xlen_t r0,
                R_xlen_t r1) {
    std::size_t bound = n_col == 0 ? static_cast<std::size_t>(r1 - r0) + 1 : 0;
    if (header != nullptr)
        for (R_xlen_t k = 0; k < n_col; ++k) bound += cell_bound(*header, k) + 1;
    for (R_xlen_t k = 0; k < n_col; ++k) {
        const Column &c = columns[k];
        if (c.type == STRSXP) {
            for (R_xlen_t i = r0; i < r1; ++i) bound += cell_bound(c, i) + 1;
        } else {
            bound += static_cast<std::size_t>(r1 - r0) * (cell_bound(c, r0) + 1);
        }
    }
    char *p = static_cast<char *>(std::malloc(bound > 0 ? bound : 1));
    if (p == nullptr) return Run{nullptr, 0};
    std::size_t n = 0;
    auto end_line = [&](R_xlen_t cells) {
        if (cells > 0) --n;  // the last tab
        p[n++] = '\n';
    };
    if (header != nullptr) {
        for (R_xlen_t k = 0; k < n_col; ++k) {
            n += put_cell(p + n, *header, k);
            p[n++] = '\t';
        }
        end_line(n_col);
    }
    for (R_xlen_t i = r0; i < r1; ++i) {
        for (R_xlen_t k = 0; k < n_col; ++k) {
            n += put_cell(p + n, columns[k], i);
            p[n++] = '\t';
        }
        end_line(n_col);
    }
    return Run{p, n};
}

// Scratch of the prepared columns, malloc'd (never R's heap, whose large
// allocations make R collect it) and freed together.
struct Owned {
    void **blocks;
    int n;
    void *take(std::size_t bytes) {
        void *p = std::malloc(bytes > 0 ? bytes : 1);
        if (p != nullptr) blocks[n++] = p;
        return p;
    }
    void free_all() {
        for (int i = 0; i < n; ++i) std::free(blocks[i]);
        n = 0;
    }
};

// The strings of rows [r0, r1) of the character vector `col` as a Column,
// in scratch of `owned`; false when there was none to be had.
bool text_column(SEXP col, R_xlen_t r0, R_xlen_t r1, Owned &owned, Column *out) {
    const auto n = static_cast<std::size_t>(r1 - r0);
    auto **text = static_cast<const char **>(owned.take(n * sizeof(char *)));
    auto *length = static_cast<int *>(owned.take(n * sizeof(int)));
    if (text == nullptr || length == nullptr) return false;
    for (R_xlen_t i = r0; i < r1; ++i) {
        SEXP s = STRING_ELT(col, i);
        const bool na = s == NA_STRING;
        text[i - r0] = na ? "NA" : CHAR(s);
        length[i - r0] = na ? 2 : LENGTH(s);
    }
    *out = Column{STRSXP, 0, nullptr, text, length, r0};
    return true;
}

// Rows a thread formats at the least (fewer do not pay for its start).
constexpr double kCellsPerThread = 100000;

// The made text, copied into its raw vector; its scratch is freed should
// R jump out of the allocation.
struct Text {
    char *bytes;
    std::size_t n;
};

SEXP text_to_raw(void *data) {
    const Text *t = static_cast<const Text *>(data);
    SEXP out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(t->n));
    if (t->n > 0) std::memcpy(RAW(out), t->bytes, t->n);
    return out;
}

void free_text(void *data, Rboolean jump) {
    if (jump) std::free(static_cast<Text *>(data)->bytes);
}

// The text vorlap_tsv_text describes, in malloc'd scratch (its length in
// *length), for the caller to free, made on up to `threads` threads; R
// errors are raised only while no scratch is held.
char *make_text(SEXP cols, SEXP digits, SEXP header, SEXP from, SEXP to, SEXP threads,
                std::size_t *length) {
    if (TYPEOF(cols) != VECSXP)
        Rf_error("vorlap_tsv_text: `cols` must be a list of columns");
    const R_xlen_t n_col = XLENGTH(cols);
    const R_xlen_t n_row = n_col > 0 ? XLENGTH(VECTOR_ELT(cols, 0)) : 0;
    for (R_xlen_t k = 0; k < n_col; ++k) {
        SEXP col = VECTOR_ELT(cols, k);
        const int type = TYPEOF(col);
        if (type != REALSXP && type != INTSXP && type != LGLSXP && type != STRSXP)
            Rf_error("vorlap_tsv_text: column %d is not a double, integer, logical or "
                     "character vector", static_cast<int>(k + 1));
        if (XLENGTH(col) != n_row)
            Rf_error("vorlap_tsv_text: the columns differ in length");
    }
    if (TYPEOF(digits) != INTSXP || XLENGTH(digits) != n_col)
        Rf_error("vorlap_tsv_text: `digits` must give every column's digits");
    for (R_xlen_t k = 0; k < n_col; ++k) {
        const int d = INTEGER(digits)[k];
        if (d == NA_INTEGER || d < -14 || d > 15)
            Rf_error("vorlap_tsv_text: a column's digits must be -14 to 15");
    }
    if (header != R_NilValue && (TYPEOF(header) != STRSXP || XLENGTH(header) != n_col))
        Rf_error("vorlap_tsv_text: `header` must name every column");
    if (TYPEOF(from) != REALSXP || TYPEOF(to) != REALSXP || XLENGTH(from) != 1 ||
        XLENGTH(to) != 1)
        Rf_error("vorlap_tsv_text: `from` and `to` must be single numbers");
    const double lo = REAL(from)[0], hi = REAL(to)[0];
    if (!(lo >= 0 && lo <= hi && hi <= static_cast<double>(n_row)))
        Rf_error("vorlap_tsv_text: rows [%g, %g) are not rows of the table", lo, hi);
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
        INTEGER(threads)[0] < 1)
        Rf_error("vorlap_tsv_text: `threads` must be one positive integer");
    const R_xlen_t r0 = static_cast<R_xlen_t>(lo), r1 = static_cast<R_xlen_t>(hi);

    // What needs R, on this thread: the strings, and the numbers that
    // signif() rounds (R's own fprec, as signif() calls it).  Nothing here
    // raises an R error while scratch is held.
    Column *columns = reinterpret_cast<Column *>(
        R_alloc(static_cast<std::size_t>(n_col > 0 ? n_col : 1), sizeof(Column)));
    Owned owned{reinterpret_cast<void **>(
                    R_alloc(2 * static_cast<std::size_t>(n_col) + 2, sizeof(void *))),
                0};
    const auto n_piece = static_cast<std::size_t>(r1 - r0);
    bool had = true;
    for (R_xlen_t k = 0; k < n_col && had; ++k) {
        SEXP col = VECTOR_ELT(cols, k);
        const int type = TYPEOF(col);
        const int d = INTEGER(digits)[k];
        if (type == STRSXP) {
            had = text_column(col, r0, r1, owned, &columns[k]);
            continue;
        }
        Column c{type, d < 0 ? -d : d, nullptr, nullptr, nullptr, 0};
        c.data = type == REALSXP   ? static_cast<const void *>(REAL(col))
                 : type == INTSXP  ? static_cast<const void *>(INTEGER(col))
                                   : static_cast<const void *>(LOGICAL(col));
        if (d < 0 && type == REALSXP) {
            // A column of whole numbers (NaN aside, infinities included)
            // is written as it is, whatever rows this piece holds.
            const double *x = REAL(col);
            bool whole = true;
            for (R_xlen_t i = 0; i < n_row && whole; ++i)
                whole = std::isnan(x[i]) || x[i] == std::nearbyint(x[i]);
            if (whole) {
                c.digits = 15;
            } else {
                auto *rounded = static_cast<double *>(owned.take(n_piece * sizeof(double)));
                had = rounded != nullptr;
                for (R_xlen_t i = r0; i < r1 && had; ++i)
                    rounded[i - r0] = Rf_fprec(x[i], c.digits);
                c.data = rounded;
                c.first = r0;
            }
        }
        columns[k] = c;
    }
    Column names{};
    if (had && header != R_NilValue) had = text_column(header, 0, n_col, owned, &names);
    if (!had) {
        owned.free_all();
        Rf_error("vorlap_tsv_text: not enough memory for the text of %.0f rows", hi - lo);
    }

    // From here nothing calls R.  Runs of rows, as many as the threads that
    // each get kCellsPerThread cells.
    const R_xlen_t per = n_piece > 0 ? static_cast<R_xlen_t>(vorlap_threads::run_length(
                                           n_piece, static_cast<double>(n_col + 1),
                                           kCellsPerThread, INTEGER(threads)[0]))
                                     : 0;
    const R_xlen_t n_runs = per > 0 ? (static_cast<R_xlen_t>(n_piece) + per - 1) / per : 1;
    const Column *head = header != R_NilValue ? &names : nullptr;
    auto run_rows = [&](R_xlen_t i) {
        const R_xlen_t a = r0 + i * per, b = a + per < r1 ? a + per : r1;
        return format_rows(columns, n_col, i == 0 ? head : nullptr, a, b);
    };
    char *p = nullptr;
    std::size_t n = 0;
    if (n_runs == 1) {
        const Run one = run_rows(0);
        p = one.bytes;
        n = one.n;
    } else if (Run *runs = static_cast<Run *>(
                   std::calloc(static_cast<std::size_t>(n_runs), sizeof(Run)))) {
        vorlap_threads::share_items(static_cast<int>(n_runs), static_cast<int>(n_runs),
                                    [&](int, int i) { runs[i] = run_rows(i); });
        // The runs joined in order.
        std::size_t total = 0;
        bool all = true;
        for (R_xlen_t i = 0; i < n_runs; ++i) {
            all = all && runs[i].bytes != nullptr;
            total += runs[i].n;
        }
        p = all ? static_cast<char *>(std::malloc(total > 0 ? total : 1)) : nullptr;
        for (R_xlen_t i = 0; i < n_runs; ++i) {
            if (p != nullptr && runs[i].n > 0) std::memcpy(p + n, runs[i].bytes, runs[i].n);
            n += runs[i].n;
            std::free(runs[i].bytes);
        }
        std::free(runs);
    }
    owned.free_all();
    if (p == nullptr)
        Rf_error("vorlap_tsv_text: not enough memory for the text of %.0f rows", hi - lo);
    *length = n;
    return p;
}

}  // namespace

// The text of rows [from, to) (0-based) of the table whose columns are the
// list `cols` (double, integer, logical or character vectors of one
// length), each row ended by a newline, after the line `header` (a
// character vector, one name per column) when it is not NULL.  `digits`
// (1 to 15 per column) rounds a double column's numbers to that many
// significant digits; 15 writes them as R does; 0 writes each with the
// fewest digits that read back as the same double; -1 to -14 write
// signif(x, -digits) with -digits digits, or, when every number of the
// column is whole, the numbers as they are.
extern "C" SEXP vorlap_tsv_text(SEXP cols, SEXP digits, SEXP header, SEXP from, SEXP to,
                                SEXP threads) {
    std::size_t n = 0;
    char *p = make_text(cols, digits, header, from, to, threads, &n);
    Text text{p, n};
    SEXP cont = PROTECT(R_MakeUnwindCont());
    SEXP out = R_UnwindProtect(text_to_raw, &text, free_text, &text, cont);
    std::free(p);
    UNPROTECT(1);
    return out;
}

// The same rows appended to the existing regular file `path` (never through
// a link; synced when `sync` is TRUE), with no vector made of them: "" or
// what failed, as the package's other file primitives say it.
extern "C" SEXP vorlap_tsv_append(SEXP path, SEXP cols, SEXP digits, SEXP header, SEXP from,
                                  SEXP to, SEXP sync, SEXP threads) {
    const char *expanded = vorlap_files::path_of(path);
    char *target = R_alloc(std::strlen(expanded) + 1, 1);
    std::strcpy(target, expanded);
    const bool flush = Rf_asLogical(sync) == 1;
    std::size_t n = 0;
    char *p = make_text(cols, digits, header, from, to, threads, &n);
    const char *step = "";
    int err = 0;
    const bool ok = vorlap_files::append_raw(
        target, reinterpret_cast<const unsigned char *>(p), n, flush, &step, &err);
    std::free(p);
    return ok ? Rf_mkString("") : vorlap_files::fail(step, err);
}
