// bed_decode.cpp: genotype codes of a block of SNPs from the packed bytes of a SNP-major .bed.
//
// The codes of each SNP are those of bed_codes.h.
#include <R.h>
#include <Rinternals.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bed_codes.h"
#include "posix_compat.h"
#include "thread_share.h"

namespace {

// Writes the codes of SNPs [s0, s1) of a block of ni individuals (every one
// when `rows` is NULL, else the n_out 1-based ascending `rows`) into
// `codes`, a column of n_out per SNP.
void decode_snps(const Rbyte *in, std::size_t ni, std::size_t s0, std::size_t s1,
                 const int *rows, std::size_t n_out, int *codes) {
    const vorlap_bed::BedBlock block{in, ni, rows, n_out};
    for (std::size_t s = s0; s < s1; ++s) block.decode(s, codes + s * n_out);
}

// A thread pays for itself from about this many codes: a smaller block is
// decoded on the calling thread alone.
constexpr double kCodesPerThread = 262144.0;

// decode_snps over the whole block, on up to `threads` threads, each taking
// a run of whole SNPs (every code is written by one thread: the result does
// not depend on their number).
void decode_codes(const Rbyte *in, std::size_t ni, std::size_t nb, const int *rows,
                  std::size_t n_out, int *codes, int threads) {
    vorlap_threads::share_runs(nb, static_cast<double>(n_out), kCodesPerThread, threads,
                               [&](std::size_t s0, std::size_t s1) {
                                   decode_snps(in, ni, s0, s1, rows, n_out, codes);
                               });
}

// Checks the arguments of the decoders (an R error, before anything is
// allocated or written) and gives the individuals, SNPs and rows out;
// `bytes` NULL when the decoder reads the file itself.
void check_decode_args(SEXP bytes, SEXP n_ind, SEXP n_block, SEXP rows, std::size_t *ni,
                       std::size_t *nb, std::size_t *n_out) {
    if ((bytes != R_NilValue && TYPEOF(bytes) != RAWSXP) || TYPEOF(n_ind) != INTSXP ||
        TYPEOF(n_block) != INTSXP || XLENGTH(n_ind) != 1 ||
        XLENGTH(n_block) != 1 || INTEGER(n_ind)[0] < 0 ||
        INTEGER(n_block)[0] < 0)
        Rf_error("vorlap_decode_bed: raw bytes and two counts are needed");
    *ni = static_cast<std::size_t>(INTEGER(n_ind)[0]);
    *nb = static_cast<std::size_t>(INTEGER(n_block)[0]);
    const std::size_t per_snp = (*ni + 3) / 4;
    if (bytes != R_NilValue && static_cast<std::size_t>(XLENGTH(bytes)) != per_snp * *nb)
        Rf_error("vorlap_decode_bed: %lld bytes for %lld SNPs of %lld individuals",
                 static_cast<long long>(XLENGTH(bytes)),
                 static_cast<long long>(*nb), static_cast<long long>(*ni));
    if (rows != R_NilValue) {
        if (TYPEOF(rows) != INTSXP)
            Rf_error("vorlap_decode_bed: `rows` must be NULL or integer");
        const int *r = INTEGER(rows);
        for (R_xlen_t k = 0; k < XLENGTH(rows); ++k)
            if (r[k] == NA_INTEGER || r[k] < 1 || static_cast<std::size_t>(r[k]) > *ni ||
                (k > 0 && r[k] <= r[k - 1]))
                Rf_error("vorlap_decode_bed: `rows` must be ascending individuals "
                         "in 1..%lld",
                         static_cast<long long>(*ni));
    }
    *n_out = rows == R_NilValue ? *ni : static_cast<std::size_t>(XLENGTH(rows));
}

}  // namespace

// `bytes`: raw, n_block * ceil(n_ind / 4) bytes; `rows`: NULL for every
// individual, or the individuals to decode (1-based, ascending, each at most
// n_ind).  Returns a length(rows) (or n_ind) x n_block integer matrix of
// codes 0, 1, 2 and NA: decoding only the rows a scan keeps spares the
// copy that dropping the others from the whole block would make.  A wrong
// argument is an R error (nothing has been allocated then).
extern "C" SEXP vorlap_decode_bed(SEXP bytes, SEXP n_ind, SEXP n_block, SEXP rows) {
    std::size_t ni = 0, nb = 0, n_out = 0;
    check_decode_args(bytes, n_ind, n_block, rows, &ni, &nb, &n_out);
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(n_out),
                                      static_cast<int>(nb)));
    decode_codes(RAW(bytes), ni, nb, rows == R_NilValue ? nullptr : INTEGER(rows), n_out,
                 INTEGER(out), 1);
    UNPROTECT(1);
    return out;
}

namespace {

// n bytes of the regular file at `path` from byte `at` into `out`: "" when
// read in full, "short" when the file ends first, else what failed.
std::string read_at(const char *path, double at, std::size_t n, unsigned char *out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return "it is not a regular file";
    }
    if (at + static_cast<double>(n) > static_cast<double>(st.st_size)) {
        close(fd);
        return "short";
    }
    off_t pos = static_cast<off_t>(at);
    std::size_t left = n;
    std::string err;
    while (left > 0) {
        const ssize_t r = pread(fd, out, left, pos);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            err = "short";
            break;
        }
        if (r < 0) {
            err = std::string("the read failed: ") + std::strerror(errno);
            break;
        }
        out += r;
        pos += r;
        left -= static_cast<std::size_t>(r);
    }
    close(fd);
    return err;
}

// Checks the file and the first SNP of a block read from a .bed (an R
// error, before anything is allocated or written).
void check_file_args(SEXP path, SEXP first) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("vorlap_decode_bed: `path` must be one string");
    if (TYPEOF(first) != REALSXP || XLENGTH(first) != 1 || !(REAL(first)[0] >= 1))
        Rf_error("vorlap_decode_bed: `first` must be a SNP number");
}

}  // namespace

// The codes of n_block SNPs of the SNP-major .bed at `path` (its header
// checked by the caller), from SNP `first` (1-based), written over `into`,
// an integer vector of exactly length(rows) (or n_ind) x n_block elements
// which the caller owns alone (a buffer reused from block to block: nothing
// else may refer to it), on up to `threads` threads for a large block.  The
// bytes are read here, into scratch freed on return, so a block loop leaves
// no R vector of them behind.  Returns NULL; "short" when the file ends
// before the block, or what failed, as text (nothing is written then).
extern "C" SEXP vorlap_decode_bed_file_into(SEXP path, SEXP first, SEXP n_ind, SEXP n_block,
                                            SEXP rows, SEXP into, SEXP threads) {
    std::size_t ni = 0, nb = 0, n_out = 0;
    check_decode_args(R_NilValue, n_ind, n_block, rows, &ni, &nb, &n_out);
    check_file_args(path, first);
    if (TYPEOF(into) != INTSXP || static_cast<std::size_t>(XLENGTH(into)) != n_out * nb)
        Rf_error("vorlap_decode_bed: `into` must be an integer vector of %lld codes",
                 static_cast<long long>(n_out * nb));
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 ||
        INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
        Rf_error("vorlap_decode_bed: `threads` must be a positive integer");
    const char *file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    const std::size_t per_snp = (ni + 3) / 4;
    const double at = 3.0 + (REAL(first)[0] - 1.0) * static_cast<double>(per_snp);
    std::string err;
    {
        std::vector<unsigned char> bytes;
        try {
            bytes.resize(per_snp * nb);
        } catch (const std::bad_alloc &) {
            err = "no memory for its bytes";
        }
        if (err.empty() && nb > 0) err = read_at(file, at, bytes.size(), bytes.data());
        if (err.empty())
            decode_codes(bytes.data(), ni, nb, rows == R_NilValue ? nullptr : INTEGER(rows),
                         n_out, INTEGER(into), INTEGER(threads)[0]);
    }
    return err.empty() ? R_NilValue : Rf_mkString(err.c_str());
}

// The bytes of n_block SNPs of the SNP-major .bed at `path` (its header
// checked by the caller), from SNP `first` (1-based), read over `into`, a
// raw vector of exactly n_block * ceil(n_ind / 4) bytes which the caller
// owns alone (a buffer reused from block to block).  Returns NULL; "short"
// when the file ends before the block, or what failed, as text.
extern "C" SEXP vorlap_read_bed_file_into(SEXP path, SEXP first, SEXP n_ind, SEXP n_block,
                                          SEXP into) {
    std::size_t ni = 0, nb = 0, n_out = 0;
    check_decode_args(R_NilValue, n_ind, n_block, R_NilValue, &ni, &nb, &n_out);
    check_file_args(path, first);
    const std::size_t per_snp = (ni + 3) / 4;
    if (TYPEOF(into) != RAWSXP || static_cast<std::size_t>(XLENGTH(into)) != per_snp * nb)
        Rf_error("vorlap_decode_bed: `into` must be a raw vector of %lld bytes",
                 static_cast<long long>(per_snp * nb));
    const char *file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    const double at = 3.0 + (REAL(first)[0] - 1.0) * static_cast<double>(per_snp);
    std::string err;
    if (nb > 0) err = read_at(file, at, per_snp * nb, RAW(into));
    return err.empty() ? R_NilValue : Rf_mkString(err.c_str());
}
