// md5.cpp: the MD5 of bytes in memory (files.h), by htslib's implementation.
//
// Checkpoint records carry the MD5 of their payload and the checksums of the
// per-SNP records; hashing them in memory spares writing each to a
// temporary file for tools::md5sum.  The digest is the same 32 lowercase hex
// digits that tools::md5sum gives for a file of these bytes.
#include <algorithm>
#include <cstddef>

#include "htslib/hts.h"

#include "files.h"

SEXP vorlap_md5_bytes(SEXP bytes, SEXP from, SEXP n_bytes) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be a raw vector");
    if (TYPEOF(from) != REALSXP || XLENGTH(from) != 1 || TYPEOF(n_bytes) != REALSXP ||
        XLENGTH(n_bytes) != 1)
        Rf_error("`from` and `n` must be single numbers");
    const double lo = REAL(from)[0], n = REAL(n_bytes)[0];
    if (!(lo >= 0 && n >= 0 && lo + n <= static_cast<double>(XLENGTH(bytes))))
        Rf_error("bytes %g to %g are not bytes of the vector", lo + 1, lo + n);
    hts_md5_context *ctx = hts_md5_init();
    if (ctx == nullptr) Rf_error("could not start an MD5 digest");
    const unsigned char *p = RAW(bytes) + static_cast<std::size_t>(lo);
    std::size_t left = static_cast<std::size_t>(n);
    // In pieces, whatever the width of the length htslib takes.
    const std::size_t piece = std::size_t{1} << 30;
    while (left > 0) {
        const std::size_t take = std::min(left, piece);
        hts_md5_update(ctx, p, static_cast<unsigned long>(take));
        p += take;
        left -= take;
    }
    unsigned char digest[16];
    hts_md5_final(digest, ctx);
    hts_md5_destroy(ctx);
    char hex[33];
    hts_md5_hex(hex, digest);
    return Rf_mkString(hex);
}
