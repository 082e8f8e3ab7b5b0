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

SEXP vorlap_md5_bytes(SEXP bytes) {
    if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be a raw vector");
    hts_md5_context *ctx = hts_md5_init();
    if (ctx == nullptr) Rf_error("could not start an MD5 digest");
    const unsigned char *p = RAW(bytes);
    std::size_t left = static_cast<std::size_t>(XLENGTH(bytes));
    // In pieces, whatever the width of the length htslib takes.
    const std::size_t piece = std::size_t{1} << 30;
    while (left > 0) {
        std::size_t n = std::min(left, piece);
        hts_md5_update(ctx, p, static_cast<unsigned long>(n));
        p += n;
        left -= n;
    }
    unsigned char digest[16];
    hts_md5_final(digest, ctx);
    hts_md5_destroy(ctx);
    char hex[33];
    hts_md5_hex(hex, digest);
    return Rf_mkString(hex);
}
