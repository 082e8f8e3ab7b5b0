// bed_codes.h: the genotype codes of one SNP from the packed bytes of a SNP-major .bed.
//
// Each byte holds four genotypes, the first individual in the two lowest
// bits: 00 two copies of the .bim's A1 (code 2), 01 missing (NA), 10 one
// copy (1), 11 none (0).  A SNP takes ceil(n_file / 4) bytes; the padding
// of its last byte is skipped.
#ifndef VORLAP_BED_CODES_H
#define VORLAP_BED_CODES_H

#include <climits>
#include <cstddef>
#include <cstring>

namespace vorlap_bed {

// R's missing integer.
constexpr int kMissingCode = INT_MIN;
constexpr int kBedCode[4] = {2, kMissingCode, 1, 0};

// The four codes of every byte, first individual first.
struct ByteCodes {
    int code[256][4];
    constexpr ByteCodes() : code() {
        for (int b = 0; b < 256; ++b)
            for (int k = 0; k < 4; ++k) code[b][k] = kBedCode[(b >> (2 * k)) & 3];
    }
};
inline constexpr ByteCodes kByteCodes{};

// A block of a .bed's SNPs as read from the file: `bytes`, ceil(n_file / 4)
// per SNP, of which the individuals `rows` (1-based, ascending, n_out of
// them) are the block's, or every one when `rows` is null (n_out ==
// n_file).
struct BedBlock {
    const unsigned char *bytes = nullptr;
    std::size_t n_file = 0;
    const int *rows = nullptr;
    std::size_t n_out = 0;

    std::size_t per_snp() const { return (n_file + 3) / 4; }

    // The n_out codes of SNP s into `codes`.
    void decode(std::size_t s, int *codes) const {
        const unsigned char *snp = bytes + s * per_snp();
        if (rows == nullptr) {
            const std::size_t whole = n_file / 4;
            for (std::size_t b = 0; b < whole; ++b)
                std::memcpy(codes + 4 * b, kByteCodes.code[snp[b]], sizeof kByteCodes.code[0]);
            for (std::size_t i = 4 * whole; i < n_file; ++i)
                codes[i] = kBedCode[(snp[i >> 2] >> (2 * (i & 3))) & 3];
        } else {
            for (std::size_t k = 0; k < n_out; ++k) {
                const std::size_t i = static_cast<std::size_t>(rows[k]) - 1;
                codes[k] = kBedCode[(snp[i >> 2] >> (2 * (i & 3))) & 3];
            }
        }
    }
};

}  // namespace vorlap_bed

#endif
