// discr_bits.cpp: packs case-control status and genotype classes into bits and counts table cells from them.
//
// A cell of a replicate's table is an AND and a popcount per word: whole
// numbers, so the table is exactly the one Discr_SNP_counting builds, the
// observed one (replicate 0) included.  The class with the most members is
// not counted at all: its cell is the replicate's total minus the other
// classes and the missing genotypes.
#include "discr_bits.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "fast_simd.h"
#include "rules.h"

namespace vorlap_discr {

namespace {

// ORs the case bits of replicates [q0, q1) into their chunks' words,
// rows[q - q0] being replicate q's status row: per chunk and individual,
// the chunk's four words are made in registers and stored once.
void or_vertical_bits(const int *rows, std::size_t n, std::size_t q0, std::size_t q1,
                      StatusBits *bits) {
    for (std::size_t c0 = q0 / kChunk * kChunk; c0 < q1; c0 += kChunk) {
        const std::size_t lo = std::max(q0, c0), hi = std::min(q1, c0 + kChunk);
        u64 *chunk = bits->by_chunk.data() + (c0 / kChunk) * bits->chunk_words;
        for (std::size_t i = 0; i < n; ++i) {
            u64 w[4] = {0, 0, 0, 0};
            for (std::size_t q = lo; q < hi; ++q) {
                const unsigned p = chunk_bit(static_cast<unsigned>(q - c0));
                w[p / 64] |= static_cast<u64>(rows[(q - q0) * n + i] == 1) << (p % 64);
            }
            // (A short piece, such as the four replicates of one word a
            // thread packs at a time, fills only some of the words.)
            for (int k = 0; k < 4; ++k)
                if (w[k] != 0) chunk[4 * i + static_cast<std::size_t>(k)] |= w[k];
        }
    }
}

// The bits set in both a[w] and b[4 w], w < n_words: a word of one list
// against the same word of a code in the code words (four per 64
// individuals).
VORLAP_CLONES_POPCNT
int common_bits(const u64 *a, const u64 *b, std::size_t n_words) {
    int n = 0;
    for (std::size_t w = 0; w < n_words; ++w) n += __builtin_popcountll(a[w] & b[4 * w]);
    return n;
}

typedef u64 v4u __attribute__((vector_size(32)));
typedef std::uint16_t v16h __attribute__((vector_size(32)));

// Replicate 0's case bits across individuals, from its status row.
void pack_observed(const int *row, std::size_t n, std::vector<u64> *words) {
    words->assign((n + 63) / 64, 0);
    for (std::size_t i = 0; i < n; ++i)
        (*words)[i / 64] |= static_cast<u64>(row[i] == 1) << (i % 64);
}

}  // namespace

void pack_status(const int *pheno, int n_ind, int n_rep, StatusBits *bits) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    const std::size_t reps = static_cast<std::size_t>(n_rep);
    bool valid = true;
    for (std::size_t i = 0; i < n * reps && valid; ++i)
        valid = pheno[i] == 0 || pheno[i] == 1;
    bits->all_valid = valid;
    bits->n_cases.assign(reps, 0);
    bits->n_controls.assign(reps, 0);
    // Across replicates when every replicate's cases fit the 16-bit counts
    // (the cases of 0/1 status, counted once here for both layouts' use).
    int max_cases = 0;
    for (std::size_t r = 0; r < reps && valid; ++r) {
        const int *row = pheno + r * n;
        int cases = 0;
        for (std::size_t i = 0; i < n; ++i) cases += row[i];
        bits->n_cases[r] = cases;
        bits->n_controls[r] = n_ind - cases;
        max_cases = std::max(max_cases, cases);
    }
    bits->vertical = valid && max_cases <= kMaxVerticalCases;
    bits->observed_cases.clear();
    if (bits->vertical) {
        if (reps > 0) pack_observed(pheno, n, &bits->observed_cases);
        bits->n_chunks = (reps + kChunk - 1) / kChunk;
        bits->chunk_words = n * 4;
        bits->by_chunk.assign(bits->n_chunks * bits->chunk_words, 0);
        or_vertical_bits(pheno, n, 0, reps, bits);
        return;
    }
    const std::size_t n_words = (n + 63) / 64;
    bits->n_words = n_words;
    bits->cases.assign(n_words * reps, 0);
    if (!valid) bits->controls.assign(n_words * reps, 0);
    for (std::size_t r = 0; r < reps; ++r) {
        const int *row = pheno + r * n;
        int cases = 0, controls = 0;
        for (std::size_t w = 0; w < n_words; ++w) {
            u64 cw = 0, kw = 0;
            const std::size_t end = std::min(n, (w + 1) * 64);
            for (std::size_t i = w * 64; i < end; ++i) {
                const unsigned b = static_cast<unsigned>(i - w * 64);
                cw |= static_cast<u64>(row[i] == 1) << b;
                kw |= static_cast<u64>(row[i] == 0) << b;
            }
            cases += __builtin_popcountll(cw);
            controls += __builtin_popcountll(kw);
            bits->cases[r * n_words + w] = cw;
            if (!valid) bits->controls[r * n_words + w] = kw;
        }
        bits->n_cases[r] = cases;
        bits->n_controls[r] = controls;
    }
}

void start_status(int n_ind, int n_rep, int max_cases, StatusBits *bits) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    const std::size_t reps = static_cast<std::size_t>(n_rep);
    bits->all_valid = true;
    bits->vertical = std::min(max_cases, n_ind) <= kMaxVerticalCases;
    bits->n_cases.assign(reps, 0);
    bits->n_controls.assign(reps, 0);
    bits->controls.clear();
    if (bits->vertical) {
        bits->n_words = 0;
        bits->cases.clear();
        bits->n_chunks = (reps + kChunk - 1) / kChunk;
        bits->chunk_words = n * 4;
        bits->by_chunk.assign(bits->n_chunks * bits->chunk_words, 0);
        bits->observed_cases.assign((n + 63) / 64, 0);
        return;
    }
    bits->observed_cases.clear();
    bits->n_chunks = 0;
    bits->chunk_words = 0;
    bits->by_chunk.clear();
    bits->n_words = (n + 63) / 64;
    bits->cases.assign(bits->n_words * reps, 0);
}

bool add_status(const int *pheno, int n_ind, int first, int count, StatusBits *bits) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    const std::size_t r_first = static_cast<std::size_t>(first);
    const std::size_t n_new = static_cast<std::size_t>(count);
    // (A refused piece leaves counts behind, of replicates never marked added.)
    for (std::size_t r = 0; r < n_new; ++r) {
        const int *row = pheno + r * n;
        int cases = 0;
        for (std::size_t i = 0; i < n; ++i) cases += row[i];
        if (bits->vertical && cases > kMaxVerticalCases) return false;
        bits->n_cases[r_first + r] = cases;
        bits->n_controls[r_first + r] = n_ind - cases;
    }
    if (bits->vertical) {
        if (first == 0 && count > 0) pack_observed(pheno, n, &bits->observed_cases);
        // The piece's bits are ORed into words that earlier pieces may have
        // begun.
        or_vertical_bits(pheno, n, r_first, r_first + n_new, bits);
        return true;
    }
    const std::size_t n_words = bits->n_words;
    for (std::size_t r = 0; r < n_new; ++r) {
        const int *row = pheno + r * n;
        u64 *out = bits->cases.data() + (r_first + r) * n_words;
        for (std::size_t w = 0; w < n_words; ++w) {
            u64 cw = 0;
            const std::size_t end = std::min(n, (w + 1) * 64);
            for (std::size_t i = w * 64; i < end; ++i)
                cw |= static_cast<u64>(row[i] == 1) << (i - w * 64);
            out[w] = cw;
        }
    }
    return true;
}

void oriented_classes(const SnpBits &snp, int source[3]) {
    const bool swap = vorlap_rules::swaps_homozygotes(
        static_cast<double>(snp.n_class[0]), static_cast<double>(snp.n_class[2]));
    source[0] = swap ? 2 : 0;
    source[1] = 1;
    source[2] = swap ? 0 : 2;
}

void reserve_snp_bits(const StatusBits &bits, int n_ind, SnpBits *snp) {
    for (auto &list : snp->words) list.reserve(bits.n_words);
    for (auto &list : snp->members)
        list.assign(bits.vertical ? static_cast<std::size_t>(n_ind) + 1 : 0, 0);
    snp->code_words.assign(
        bits.vertical ? 4 * ((static_cast<std::size_t>(n_ind) + 63) / 64) : 0, 0);
}

void snp_members_plain(const int *geno, int n_ind, SnpBits *snp) {
    // One pass without branches: each individual is written at the end of
    // every list, and only its own class's list grows (the lists hold
    // n_ind + 1 entries).
    const std::size_t n = static_cast<std::size_t>(n_ind);
    std::uint32_t *l0 = snp->members[0].data(), *l1 = snp->members[1].data(),
                  *l2 = snp->members[2].data(), *l3 = snp->members[3].data();
    std::size_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int g = geno[i];
        const std::uint32_t id = static_cast<std::uint32_t>(i);
        l0[c0] = id;
        l1[c1] = id;
        l2[c2] = id;
        l3[c3] = id;
        c0 += g == 0;
        c1 += g == 1;
        c2 += g == 2;
        c3 += static_cast<unsigned>(g) > 2u;
    }
    const std::size_t count[4] = {c0, c1, c2, c3};
    for (int k = 0; k < 4; ++k) snp->n_members[k] = count[k];
    for (int k = 0; k < 3; ++k) snp->n_class[k] = static_cast<int>(count[k]);
    // The code words too, which the observed table reads.
    genotype_code_words(geno, n_ind, snp->code_words.data());
}

namespace {

// The class whose cells follow from the totals: the one with the most
// members (the first of them at a tie).
int implied_class(const int n_class[3]) {
    int big = 0;
    for (int k = 1; k < 3; ++k)
        if (n_class[k] > n_class[big]) big = k;
    return big;
}

// The member lists from the SNP's code words (four per 64 individuals:
// codes 0, 1, 2 and the missing genotypes) and the count of each: every
// list but the implied class's, from the set bits of its words, in the
// order of the individuals.
void members_from_code_words(std::size_t n_words, const std::size_t count[4], SnpBits *snp) {
    const u64 *cw = snp->code_words.data();
    for (int k = 0; k < 4; ++k) snp->n_members[k] = count[k];
    for (int k = 0; k < 3; ++k) snp->n_class[k] = static_cast<int>(count[k]);
    const int implied = implied_class(snp->n_class);
    for (int k = 0; k < 4; ++k) {
        if (k == implied) continue;
        std::uint32_t *out = snp->members[k].data();
        std::size_t j = 0;
        for (std::size_t w = 0; w < n_words; ++w) {
            u64 x = cw[4 * w + static_cast<std::size_t>(k)];
            const std::uint32_t base = static_cast<std::uint32_t>(w * 64);
            for (; x != 0; x &= x - 1)
                out[j++] = base + static_cast<std::uint32_t>(__builtin_ctzll(x));
        }
    }
}

// Bits 0, 2, ..., 62 of x in its low 32 bits.
u64 even_bits(u64 x) {
    x &= 0x5555555555555555ull;
    x = (x | x >> 1) & 0x3333333333333333ull;
    x = (x | x >> 2) & 0x0f0f0f0f0f0f0f0full;
    x = (x | x >> 4) & 0x00ff00ff00ff00ffull;
    x = (x | x >> 8) & 0x0000ffff0000ffffull;
    return (x | x >> 16) & 0x00000000ffffffffull;
}

// The code words of a SNP straight from its .bed bytes (four individuals a
// byte, the first in the lowest bits), 16 bytes per word: of the two bits
// of each genotype, 11 is code 0, 10 code 1, 00 code 2 and 01 missing.
VORLAP_CLONES_POPCNT
void code_words_from_bed(const unsigned char *bytes, int n_ind, SnpBits *snp) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    const std::size_t n_words = (n + 63) / 64, n_bytes = (n + 3) / 4;
    u64 *cw = snp->code_words.data();
    std::size_t count[4] = {0, 0, 0, 0};
    for (std::size_t w = 0; w < n_words; ++w) {
        u64 half[2] = {0, 0};
        const std::size_t b0 = 16 * w, b1 = std::min(n_bytes, b0 + 16);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // (A whole word's sixteen bytes are its halves as they lie.)
        if (b1 - b0 == 16) {
            std::memcpy(half, bytes + b0, 16);
        } else
#endif
        {
            for (std::size_t b = b0; b < b1; ++b)
                half[(b - b0) / 8] |= static_cast<u64>(bytes[b]) << (8 * ((b - b0) % 8));
        }
        const u64 low = even_bits(half[0]) | even_bits(half[1]) << 32;
        const u64 high = even_bits(half[0] >> 1) | even_bits(half[1] >> 1) << 32;
        const std::size_t m = std::min<std::size_t>(64, n - 64 * w);
        const u64 all = m == 64 ? ~u64{0} : (u64{1} << m) - 1;
        const u64 words[4] = {low & high & all, ~low & high & all, ~low & ~high & all,
                              low & ~high & all};
        for (int k = 0; k < 4; ++k) {
            cw[4 * w + static_cast<std::size_t>(k)] = words[k];
            count[k] += static_cast<std::size_t>(__builtin_popcountll(words[k]));
        }
    }
    members_from_code_words(n_words, count, snp);
}

// The code words of one word's m <= 64 codes, one code at a time.
void word_of_codes(const int *g, std::size_t m, u64 out[4]) {
    u64 m0 = 0, m1 = 0, m2 = 0;
    for (std::size_t b = 0; b < m; ++b) {
        m0 |= static_cast<u64>(g[b] == 0) << b;
        m1 |= static_cast<u64>(g[b] == 1) << b;
        m2 |= static_cast<u64>(g[b] == 2) << b;
    }
    const u64 all = m == 64 ? ~u64{0} : (u64{1} << m) - 1;
    out[0] = m0;
    out[1] = m1;
    out[2] = m2;
    out[3] = all & ~(m0 | m1 | m2);
}

void code_words_plain(const int *geno, int n_ind, u64 *cw) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    for (std::size_t w = 0; w < (n + 63) / 64; ++w)
        word_of_codes(geno + 64 * w, std::min<std::size_t>(64, n - 64 * w), cw + 4 * w);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(VORLAP_NO_CLONES)
#define VORLAP_CODE_WORDS 1
// Eight codes per comparison.
__attribute__((target("avx2"))) void code_words_avx2(const int *geno, int n_ind, u64 *cw) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    const std::size_t n_words = (n + 63) / 64;
    const __m256i code0 = _mm256_set1_epi32(0), code1 = _mm256_set1_epi32(1),
                  code2 = _mm256_set1_epi32(2);
    for (std::size_t w = 0; w < n_words; ++w) {
        const std::size_t lo = w * 64, m = std::min<std::size_t>(64, n - lo);
        const int *g = geno + lo;
        if (m < 64) {
            word_of_codes(g, m, cw + 4 * w);
            continue;
        }
        u64 m0 = 0, m1 = 0, m2 = 0;
        for (unsigned b = 0; b < 64; b += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(g + b));
            const int b0 =
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, code0)));
            const int b1 =
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, code1)));
            const int b2 =
                _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, code2)));
            m0 |= static_cast<u64>(static_cast<unsigned>(b0)) << b;
            m1 |= static_cast<u64>(static_cast<unsigned>(b1)) << b;
            m2 |= static_cast<u64>(static_cast<unsigned>(b2)) << b;
        }
        cw[4 * w] = m0;
        cw[4 * w + 1] = m1;
        cw[4 * w + 2] = m2;
        cw[4 * w + 3] = ~(m0 | m1 | m2);
    }
}

// The member lists from words of the codes, then each list but the
// implied class's from the set bits of its words, in the order of the
// individuals.
__attribute__((target("avx2"))) void snp_members_avx2(const int *geno, int n_ind,
                                                      SnpBits *snp) {
    const std::size_t n_words = (static_cast<std::size_t>(n_ind) + 63) / 64;
    u64 *cw = snp->code_words.data();
    code_words_avx2(geno, n_ind, cw);
    std::size_t count[4] = {0, 0, 0, 0};
    for (std::size_t w = 0; w < n_words; ++w)
        for (std::size_t k = 0; k < 4; ++k)
            count[k] += static_cast<std::size_t>(__builtin_popcountll(cw[4 * w + k]));
    members_from_code_words(n_words, count, snp);
}
#endif

}  // namespace

void genotype_code_words(const int *geno, int n_ind, std::uint64_t *cw) {
#ifdef VORLAP_CODE_WORDS
    if (__builtin_cpu_supports("avx2")) {
        code_words_avx2(geno, n_ind, cw);
        return;
    }
#endif
    code_words_plain(geno, n_ind, cw);
}

void build_snp_bits_bed(const unsigned char *bytes, int n_ind, SnpBits *snp) {
    code_words_from_bed(bytes, n_ind, snp);
    const int big = implied_class(snp->n_class);
    snp->implied = big;
    snp->listed[0] = big == 0 ? 1 : 0;
    snp->listed[1] = big == 2 ? 1 : 2;
}

// The classes of one SNP, for the layout the status was packed in.
void build_snp_bits(const int *geno, int n_ind, const StatusBits &bits,
                    SnpBits *snp) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    if (bits.vertical) {
#ifdef VORLAP_CODE_WORDS
        if (__builtin_cpu_supports("avx2"))
            snp_members_avx2(geno, n_ind, snp);
        else
#endif
            snp_members_plain(geno, n_ind, snp);
    } else {
        for (int k = 0; k < 3; ++k) snp->n_class[k] = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<unsigned>(geno[i]) <= 2u) ++snp->n_class[geno[i]];
    }
    const int big = implied_class(snp->n_class);
    snp->implied = big;
    snp->listed[0] = big == 0 ? 1 : 0;
    snp->listed[1] = big == 2 ? 1 : 2;
    if (bits.vertical) return;
    // The code of each list: a listed class, or any code that is not 0..2.
    const int code_of[3] = {snp->listed[0], snp->listed[1], -1};
    auto in_list = [&](int l, int g) {
        return l < 2 ? g == code_of[l] : static_cast<unsigned>(g) > 2u;
    };
    const std::size_t n_words = bits.n_words;
    for (int l = 0; l < 3; ++l) {
        std::vector<ClassWord> &list = snp->words[l];
        list.clear();
        for (std::size_t w = 0; w < n_words; ++w) {
            u64 mask = 0;
            const std::size_t end = std::min(n, (w + 1) * 64);
            for (std::size_t i = w * 64; i < end; ++i)
                mask |= static_cast<u64>(in_list(l, geno[i])) << (i - w * 64);
            if (mask != 0) list.push_back(ClassWord{mask, w});
        }
    }
}

namespace {

// Per replicate r in [r_begin, r_end): the members of listed[0] and
// listed[1] among the replicate's words, and the rest of its total (the
// implied class), three ints per replicate.
VORLAP_CLONES_POPCNT
void tally_words(const SnpBits &snp, const u64 *words, std::size_t n_words,
                 const int *totals, int r_begin, int r_end, int *out) {
    const ClassWord *la = snp.words[0].data(), *lb = snp.words[1].data(),
                    *lm = snp.words[2].data();
    const std::size_t na = snp.words[0].size(), nb = snp.words[1].size(),
                      nm = snp.words[2].size();
    for (int r = r_begin; r < r_end; ++r) {
        const u64 *w = words + static_cast<std::size_t>(r) * n_words;
        int ca = 0, cb = 0, cm = 0;
        for (std::size_t i = 0; i < na; ++i)
            ca += __builtin_popcountll(w[la[i].word] & la[i].mask);
        for (std::size_t i = 0; i < nb; ++i)
            cb += __builtin_popcountll(w[lb[i].word] & lb[i].mask);
        for (std::size_t i = 0; i < nm; ++i)
            cm += __builtin_popcountll(w[lm[i].word] & lm[i].mask);
        int *o = out + 3 * static_cast<std::size_t>(r - r_begin);
        o[0] = ca;
        o[1] = cb;
        o[2] = totals[r] - ca - cb - cm;
    }
}

typedef u64 v4u_unaligned __attribute__((vector_size(32), aligned(8), may_alias));

VORLAP_INLINE void load4u(v4u &v, const u64 *p) {
    v = *reinterpret_cast<const v4u_unaligned *>(p);
}

// Carry-save adder: h:l = a + b + c, bit by bit (l may be a).
VORLAP_INLINE void csa(v4u &h, v4u &l, const v4u &a, const v4u &b, const v4u &c) {
    const v4u u = a ^ b;
    const v4u high = (a & b) | (u & c);
    l = u ^ c;
    h = high;
}

// Adds x, bit by bit, into the counter planes p[0 .. n) of weights 1, 2, 4...
VORLAP_INLINE void ripple(v4u *p, int n, const v4u &x) {
    v4u carry_in = x;
    for (int b = 0; b < n; ++b) {
        const v4u carry = p[b] & carry_in;
        p[b] ^= carry_in;
        carry_in = carry;
    }
}

// One step of a 16 x 16 bit transpose in every lane: rows k and k + S
// (k without bit S) swap the S x S blocks off the diagonal, columns with
// bit S of row k against columns without it of row k + S.
template <int S>
VORLAP_INLINE void transpose_bits(v16h *a, std::uint16_t low_half) {
    const v16h mask = (v16h{} ^ v16h{}) + low_half;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const int k = i / S * 2 * S + i % S;
        const v16h t = ((a[k] >> S) ^ a[k + S]) & mask;
        a[k] ^= t << S;
        a[k + S] ^= t;
    }
}

// Eight members' rows (r[0 .. 8)) added into the planes of weights 1, 2
// and 4; what carries out of the fours, of weight 8, in `eights`.  (Each
// row is read where it is added: sixteen rows held at once would not fit
// the registers and went through the stack.)
VORLAP_INLINE void add_eight(const u64 *base, const std::uint32_t *r, v4u &ones, v4u &twos,
                             v4u &fours, v4u &eights) {
    auto add_two = [base, r, &ones](v4u &carry, int k) VORLAP_LAMBDA_INLINE {
        v4u a, b;
        load4u(a, base + static_cast<std::size_t>(r[k]) * 4);
        load4u(b, base + static_cast<std::size_t>(r[k + 1]) * 4);
        csa(carry, ones, ones, a, b);
    };
    v4u twos_a, twos_b, fours_a, fours_b;
    add_two(twos_a, 0);
    add_two(twos_b, 2);
    csa(fours_a, twos, twos, twos_a, twos_b);
    add_two(twos_a, 4);
    add_two(twos_b, 6);
    csa(fours_b, twos, twos, twos_a, twos_b);
    csa(eights, fours, fours, fours_a, fours_b);
}

constexpr int kPlanes = 17;  // counter planes, with room for a carry

// Adds the status words of the listed individuals rows[0 .. n_rows) of a
// chunk (`base`) into the counter planes p[0 .. n_planes), bit-sliced: a
// carry-save tree over 16 members at a time (Harley-Seal style).  The
// planes may already hold other members' counts: every step is an exact
// addition, so a list may be added in parts.
VORLAP_INLINE void add_to_planes(const u64 *base, const std::uint32_t *rows,
                                 std::size_t n_rows, v4u *p, int n_planes) {
    std::size_t i = 0;
    if (n_planes > 4) {
        v4u &ones = p[0], &twos = p[1], &fours = p[2], &eights = p[3];
        for (; i + 16 <= n_rows; i += 16) {
            v4u eights_a, eights_b, sixteens;
            add_eight(base, rows + i, ones, twos, fours, eights_a);
            add_eight(base, rows + i + 8, ones, twos, fours, eights_b);
            csa(sixteens, eights, eights, eights_a, eights_b);
            ripple(p + 4, n_planes - 4, sixteens);
        }
    }
    if (n_planes > 3 && i + 8 <= n_rows) {
        v4u eights;
        add_eight(base, rows + i, p[0], p[1], p[2], eights);
        ripple(p + 3, n_planes - 3, eights);
        i += 8;
    }
    for (; i < n_rows; ++i) {
        v4u v;
        load4u(v, base + static_cast<std::size_t>(rows[i]) * 4);
        ripple(p, n_planes, v);
    }
}

// The counter planes of a list of n_rows members: enough for a count of
// n_rows (at most 16, kMaxVerticalCases).
inline int planes_for(std::size_t n_rows) {
    int n_planes = 1;
    while (n_planes < 16 && (std::size_t{1} << n_planes) <= n_rows) ++n_planes;
    return n_planes;
}

// Planes to counts.  Plane b, read as sixteen 16-bit lanes, holds in bit j
// of lane L bit b of the count of replicate 16j + L (chunk_bit): a 16 x 16
// bit matrix per lane, which a transpose turns into row j holding that
// count in lane L, so that row j is replicates 16j to 16j + 15 in order.
VORLAP_INLINE void planes_to_counts(const v4u *p, int n_planes, std::uint16_t *out) {
    v16h a[16];
    for (int b = 0; b < 16; ++b) {
        a[b] = v16h{} ^ v16h{};
        if (b < n_planes) std::memcpy(&a[b], &p[b], sizeof a[b]);
    }
    transpose_bits<8>(a, 0x00ff);
    transpose_bits<4>(a, 0x0f0f);
    transpose_bits<2>(a, 0x3333);
    transpose_bits<1>(a, 0x5555);
    for (int k = 0; k < 16; ++k) std::memcpy(out + 16 * k, &a[k], sizeof a[k]);
}

// For each of the 256 replicates of chunk c: how many of the listed
// individuals are cases, into out[0 .. 256).
VORLAP_CLONES_FP
void count_chunk(const u64 *bits, std::size_t chunk_words, std::size_t chunk,
                 const std::uint32_t *rows, std::size_t n_rows,
                 std::uint16_t *out) {
    v4u p[kPlanes];
    for (v4u &v : p) v = v4u{0, 0, 0, 0};
    const int n_planes = planes_for(n_rows);
    add_to_planes(bits + chunk * chunk_words, rows, n_rows, p, n_planes);
    planes_to_counts(p, n_planes, out);
}

// add_to_planes and planes_to_counts for count_chunks_ahead.
VORLAP_CLONES_FP
void add_part_to_planes(const u64 *base, const std::uint32_t *rows, std::size_t n_rows,
                        v4u *p, int n_planes) {
    add_to_planes(base, rows, n_rows, p, n_planes);
}

VORLAP_CLONES_FP
void counts_of_planes(const v4u *p, int n_planes, std::uint16_t *out) {
    planes_to_counts(p, n_planes, out);
}

}  // namespace

void count_chunk_rows(const SnpBits &snp, const StatusBits &bits,
                      std::size_t chunk, std::uint16_t *chunk_counts) {
    const int lists[kCountedRows] = {snp.listed[0], snp.listed[1], kMissing};
    for (int l = 0; l < kCountedRows; ++l) {
        std::uint16_t *row = chunk_counts + static_cast<std::size_t>(l) * kChunk;
        const std::size_t m = snp.n_members[lists[l]];
        if (m == 0)
            std::fill(row, row + kChunk, std::uint16_t{0});
        else
            count_chunk(bits.by_chunk.data(), bits.chunk_words, chunk,
                        snp.members[lists[l]].data(), m, row);
    }
}

void count_chunks_ahead(const SnpBits *const *snps, int k, const StatusBits &bits,
                        std::size_t c_begin, std::size_t c_end, std::uint16_t *counts) {
    constexpr int kRows = kCountedRows;
    constexpr std::size_t kTile = kAheadTile;
    const std::size_t n_chunks = c_end - c_begin;
    v4u planes[kMaxAhead][kRows][kPlanes];
    int n_planes[kMaxAhead][kRows];
    const std::uint32_t *rows[kMaxAhead][kRows];
    std::size_t n_rows[kMaxAhead][kRows];
    std::size_t last = 0;  // past the last member of any list
    for (int j = 0; j < k; ++j) {
        const SnpBits &snp = *snps[j];
        const int lists[kRows] = {snp.listed[0], snp.listed[1], kMissing};
        for (int l = 0; l < kRows; ++l) {
            rows[j][l] = snp.members[lists[l]].data();
            n_rows[j][l] = snp.n_members[lists[l]];
            n_planes[j][l] = planes_for(n_rows[j][l]);
            if (n_rows[j][l] != 0)
                last = std::max<std::size_t>(last, rows[j][l][n_rows[j][l] - 1] + 1);
        }
    }
    for (std::size_t c = c_begin; c < c_end; ++c) {
        const u64 *base = bits.by_chunk.data() + c * bits.chunk_words;
        std::size_t at[kMaxAhead][kRows] = {};
        for (int j = 0; j < k; ++j)
            for (int l = 0; l < kRows; ++l)
                for (v4u &v : planes[j][l]) v = v4u{0, 0, 0, 0};
        // A tile of individuals at a time for all k SNPs: the tile's words
        // stay in cache while each SNP adds its members in it.
        for (std::size_t i0 = 0; i0 < last; i0 += kTile) {
            const std::size_t i1 = i0 + kTile;
            for (int j = 0; j < k; ++j)
                for (int l = 0; l < kRows; ++l) {
                    const std::uint32_t *r = rows[j][l];
                    std::size_t e = at[j][l];
                    const std::size_t n = n_rows[j][l];
                    while (e < n && r[e] < i1) ++e;
                    if (e > at[j][l])
                        add_part_to_planes(base, r + at[j][l], e - at[j][l], planes[j][l],
                                           n_planes[j][l]);
                    at[j][l] = e;
                }
        }
        for (int j = 0; j < k; ++j)
            for (int l = 0; l < kRows; ++l)
                counts_of_planes(planes[j][l], n_planes[j][l],
                                 counts + ((static_cast<std::size_t>(j) * n_chunks +
                                            (c - c_begin)) *
                                               kRows +
                                           static_cast<std::size_t>(l)) *
                                              kChunk);
    }
}

void observed_table(const SnpBits &snp, const StatusBits &bits, DiscrTable *table,
                    int *geno_counts) {
    // cases[k], controls[k]: the cells of genotype code k.
    int cases[3] = {0, 0, 0}, controls[3] = {0, 0, 0};
    const int a = snp.listed[0], b = snp.listed[1], c = snp.implied;
    if (bits.vertical) {
        // The observed cases of a code: the popcounts of the observed case
        // bits and the code's words, 64 individuals at a time.
        const std::size_t n_words =
            std::min(snp.code_words.size() / 4, bits.observed_cases.size());
        // (Without individuals the code words are empty: no pointer into them.)
        auto cases_of = [&](int list) {
            return n_words == 0
                       ? 0
                       : common_bits(bits.observed_cases.data(),
                                     snp.code_words.data() + static_cast<std::size_t>(list),
                                     n_words);
        };
        const int ca = cases_of(a), cb = cases_of(b), cm = cases_of(kMissing);
        const int total = bits.n_cases.empty() ? 0 : bits.n_cases[0];
        cases[a] = ca;
        cases[b] = cb;
        cases[c] = total - ca - cb - cm;
    } else if (!bits.n_cases.empty()) {
        int o[3];
        tally_words(snp, bits.cases.data(), bits.n_words, bits.n_cases.data(), 0, 1, o);
        cases[a] = o[0];
        cases[b] = o[1];
        cases[c] = o[2];
        if (!bits.all_valid) {
            tally_words(snp, bits.controls.data(), bits.n_words, bits.n_controls.data(),
                        0, 1, o);
            controls[a] = o[0];
            controls[b] = o[1];
            controls[c] = o[2];
        }
    }
    // Every status valid: a class's controls are its other members.
    if (bits.all_valid)
        for (int k = 0; k < 3; ++k) controls[k] = snp.n_class[k] - cases[k];
    double raw[2][3];
    for (int k = 0; k < 3; ++k) {
        raw[0][k] = static_cast<double>(controls[k]);
        raw[1][k] = static_cast<double>(cases[k]);
    }
    if (geno_counts != nullptr)
        for (int k = 0; k < 3; ++k) {
            geno_counts[k] = controls[k];
            geno_counts[3 + k] = cases[k];
        }
    vorlap_rules::orient_table(raw, table);
}

void tally_classes(const SnpBits &snp, const StatusBits &bits, bool controls,
                   int r_begin, int r_end, std::uint16_t *chunk_counts,
                   int *out) {
    if (!bits.vertical) {
        if (controls)
            tally_words(snp, bits.controls.data(), bits.n_words,
                        bits.n_controls.data(), r_begin, r_end, out);
        else
            tally_words(snp, bits.cases.data(), bits.n_words,
                        bits.n_cases.data(), r_begin, r_end, out);
        return;
    }
    const std::size_t first = static_cast<std::size_t>(r_begin) / kChunk;
    const std::size_t last = (static_cast<std::size_t>(r_end) + kChunk - 1) / kChunk;
    const std::uint16_t *ca = chunk_counts + kRowListed0 * kChunk,
                        *cb = chunk_counts + kRowListed1 * kChunk,
                        *cm = chunk_counts + kRowMissing * kChunk;
    const int *totals = bits.n_cases.data();
    for (std::size_t c = first; c < last; ++c) {
        count_chunk_rows(snp, bits, c, chunk_counts);
        const int lo = std::max(r_begin, static_cast<int>(c * kChunk));
        const int hi = std::min(r_end, static_cast<int>((c + 1) * kChunk));
        for (int r = lo; r < hi; ++r) {
            const std::size_t k = static_cast<std::size_t>(r) - c * kChunk;
            const int x = ca[k], y = cb[k];
            int *o = out + 3 * static_cast<std::size_t>(r - r_begin);
            o[0] = x;
            o[1] = y;
            o[2] = totals[r] - x - y - cm[k];
        }
    }
}

}  // namespace vorlap_discr
