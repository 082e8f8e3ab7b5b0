// fast_discr.cpp: the case-control block scans on bit-packed status.
//
// Each replicate's status vector is packed once per call into a case word
// and (when some status is neither 0 nor 1) a control word per 64
// individuals; each SNP's genotype classes become class words.  A cell of a
// replicate's table is then an AND and a popcount per word: whole numbers,
// so the table is exactly the one Discr_SNP_counting builds.  The class with
// the most members is not counted at all: its cell is the replicate's total
// minus the other classes and the missing genotypes.
//
// The tests depend on the table alone, and many replicates repeat a table
// (with every status valid it is fixed by its three case counts), so each
// distinct table of a SNP is evaluated once.  The statistics are computed
// four tables at a time in exactly the arithmetic order of the scalar tests
// (tests_discr.cpp, kernels.cpp), so every statistic, p-value, count and
// file row is bit for bit that of Discr_main and Discr_hist_main.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rmath.h>

#include "fast_scans.h"
#include "fast_simd.h"
#include "slots.h"
#include "vorlap.h"

namespace {

using vorlap_fast::abs4;
using vorlap_fast::load4;
using vorlap_fast::m4d;
using vorlap_fast::select4;
using vorlap_fast::store4;
using vorlap_fast::v4d;
using u64 = std::uint64_t;

// ---- Bit-packed status ---------------------------------------------------------
//
// Two layouts.  Across individuals (a word per 64 individuals of one
// replicate, a case and a control word): a cell is an AND and a popcount
// per word of the replicate.  Across replicates (a word per 64 replicates of
// one individual, case bits only), used when every status is 0 or 1: a
// class's case counts for 256 replicates at once are a bit-sliced sum of
// its members' words.  Both give the same whole numbers.

typedef u64 v4u __attribute__((vector_size(32)));
typedef std::uint16_t v16h __attribute__((vector_size(32)));
typedef decltype(std::declval<v16h>() != std::declval<v16h>()) m16h;

constexpr std::size_t kChunk = 256;        // replicates per vector of bits
constexpr int kMaxVerticalInd = 65535;     // counts of a chunk are 16-bit

struct StatusBits {
    bool all_valid = true;  // every status is 0 or 1
    bool vertical = false;  // the across-replicates layout is used
    // Across individuals: replicate r's words at r * n_words.
    std::size_t n_words = 0;
    std::vector<u64> cases, controls;  // controls only when !all_valid
    // Across replicates: individual i's words at i * row_words, chunk c in
    // words 4c .. 4c + 3.
    std::size_t n_chunks = 0, row_words = 0;
    std::vector<u64> by_individual;
    std::vector<int> n_cases, n_controls;  // per replicate
};

void pack_status(const int *pheno, int n_ind, int n_rep, StatusBits *sb) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    const std::size_t reps = static_cast<std::size_t>(n_rep);
    bool valid = true;
    for (std::size_t i = 0; i < n * reps && valid; ++i)
        valid = pheno[i] == 0 || pheno[i] == 1;
    sb->all_valid = valid;
    sb->vertical = valid && n_ind <= kMaxVerticalInd;
    sb->n_cases.assign(reps, 0);
    sb->n_controls.assign(reps, 0);
    if (sb->vertical) {
        sb->n_chunks = (reps + kChunk - 1) / kChunk;
        sb->row_words = sb->n_chunks * 4;
        sb->by_individual.assign(n * sb->row_words, 0);
        for (std::size_t r = 0; r < reps; ++r) {
            const int *st = pheno + r * n;
            int cases = 0;
            for (std::size_t i = 0; i < n; ++i) cases += st[i];
            sb->n_cases[r] = cases;
            sb->n_controls[r] = n_ind - cases;
        }
        // Word w of individual i: its status in replicates 64w .. 64w + 63;
        // the 64 replicate rows are read side by side.
        for (std::size_t w = 0; w * 64 < reps; ++w) {
            const std::size_t r0 = w * 64;
            const unsigned n_bits = static_cast<unsigned>(std::min<std::size_t>(64, reps - r0));
            const int *rows = pheno + r0 * n;
            for (std::size_t i = 0; i < n; ++i) {
                u64 word = 0;
                for (unsigned b = 0; b < n_bits; ++b)
                    word |= static_cast<u64>(rows[b * n + i]) << b;
                sb->by_individual[i * sb->row_words + w] = word;
            }
        }
        return;
    }
    const std::size_t n_words = (n + 63) / 64;
    sb->n_words = n_words;
    sb->cases.assign(n_words * reps, 0);
    if (!valid) sb->controls.assign(n_words * reps, 0);
    for (std::size_t r = 0; r < reps; ++r) {
        const int *st = pheno + r * n;
        int cases = 0, controls = 0;
        for (std::size_t w = 0; w < n_words; ++w) {
            u64 cw = 0, kw = 0;
            const std::size_t end = std::min(n, (w + 1) * 64);
            for (std::size_t i = w * 64; i < end; ++i) {
                const unsigned b = static_cast<unsigned>(i - w * 64);
                cw |= static_cast<u64>(st[i] == 1) << b;
                kw |= static_cast<u64>(st[i] == 0) << b;
            }
            cases += __builtin_popcountll(cw);
            controls += __builtin_popcountll(kw);
            sb->cases[r * n_words + w] = cw;
            if (!valid) sb->controls[r * n_words + w] = kw;
        }
        sb->n_cases[r] = cases;
        sb->n_controls[r] = controls;
    }
}

// ---- Genotype classes of one SNP -----------------------------------------------

struct ClassWord {
    u64 mask;
    std::size_t word;
};

struct SnpBits {
    int n_class[3] = {0, 0, 0};
    int implied = 0;         // the class whose cells follow from the totals
    int listed[2] = {1, 2};  // the classes that are counted
    // Across individuals: the nonzero words of listed[0], listed[1] and the
    // missing genotypes.
    std::vector<ClassWord> words[3];
    // Across replicates: the individuals of classes 0, 1, 2 and of the
    // missing genotypes (3), each list sized n_ind + 1, n_members[c] used.
    std::vector<std::uint32_t> members[4];
    std::size_t n_members[4] = {0, 0, 0, 0};
};

// The classes of one SNP, for the layout the status was packed in.
void build_snp_bits(const int *geno, int n_ind, const StatusBits &st,
                    SnpBits *sb) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    if (st.vertical) {
        // One pass without branches: each individual is written at the end
        // of every list, and only its own class's list grows (the lists
        // hold n_ind + 1 entries).
        std::uint32_t *l0 = sb->members[0].data(), *l1 = sb->members[1].data(),
                      *l2 = sb->members[2].data(), *l3 = sb->members[3].data();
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
        for (int k = 0; k < 4; ++k) sb->n_members[k] = count[k];
        for (int k = 0; k < 3; ++k) sb->n_class[k] = static_cast<int>(count[k]);
    } else {
        for (int k = 0; k < 3; ++k) sb->n_class[k] = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<unsigned>(geno[i]) <= 2u) ++sb->n_class[geno[i]];
    }
    int big = 0;
    for (int k = 1; k < 3; ++k)
        if (sb->n_class[k] > sb->n_class[big]) big = k;
    sb->implied = big;
    sb->listed[0] = big == 0 ? 1 : 0;
    sb->listed[1] = big == 2 ? 1 : 2;
    if (st.vertical) return;
    // The code of each list: a listed class, or any code that is not 0..2.
    const int code_of[3] = {sb->listed[0], sb->listed[1], -1};
    auto in_list = [&](int l, int g) {
        return l < 2 ? g == code_of[l] : static_cast<unsigned>(g) > 2u;
    };
    const std::size_t n_words = st.n_words;
    for (int l = 0; l < 3; ++l) {
        std::vector<ClassWord> &list = sb->words[l];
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

// Per replicate r in [r_begin, r_end): the members of listed[0] and
// listed[1] among the replicate's words, and the rest of its total (the
// implied class), three ints per replicate.
VORLAP_CLONES_POPCNT
void tally_words(const SnpBits &sb, const u64 *words, std::size_t n_words,
                 const int *totals, int r_begin, int r_end, int *out) {
    const ClassWord *la = sb.words[0].data(), *lb = sb.words[1].data(),
                    *lm = sb.words[2].data();
    const std::size_t na = sb.words[0].size(), nb = sb.words[1].size(),
                      nm = sb.words[2].size();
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

// For each of the 256 replicates of chunk c: how many of the listed
// individuals are cases.  The members' words are summed bit-sliced (a
// carry-save tree over 16 members at a time, Harley-Seal style), then the
// counter planes are turned into one 16-bit count per replicate.
VORLAP_CLONES_FP
void count_chunk(const u64 *bits, std::size_t row_words, std::size_t chunk,
                 const std::uint32_t *rows, std::size_t n_rows,
                 std::uint16_t *out) {
    constexpr int kPlanes = 17;
    v4u p[kPlanes];
    for (v4u &v : p) v = v4u{0, 0, 0, 0};
    int n_planes = 1;
    while (n_planes < 16 && (std::size_t{1} << n_planes) <= n_rows) ++n_planes;
    const u64 *base = bits + chunk * 4;
    std::size_t i = 0;
    v4u d[16];
    if (n_planes > 4) {
        v4u &ones = p[0], &twos = p[1], &fours = p[2], &eights = p[3];
        for (; i + 16 <= n_rows; i += 16) {
            for (std::size_t k = 0; k < 16; ++k)
                load4u(d[k], base + static_cast<std::size_t>(rows[i + k]) * row_words);
            v4u twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
            csa(twos_a, ones, ones, d[0], d[1]);
            csa(twos_b, ones, ones, d[2], d[3]);
            csa(fours_a, twos, twos, twos_a, twos_b);
            csa(twos_a, ones, ones, d[4], d[5]);
            csa(twos_b, ones, ones, d[6], d[7]);
            csa(fours_b, twos, twos, twos_a, twos_b);
            csa(eights_a, fours, fours, fours_a, fours_b);
            csa(twos_a, ones, ones, d[8], d[9]);
            csa(twos_b, ones, ones, d[10], d[11]);
            csa(fours_a, twos, twos, twos_a, twos_b);
            csa(twos_a, ones, ones, d[12], d[13]);
            csa(twos_b, ones, ones, d[14], d[15]);
            csa(fours_b, twos, twos, twos_a, twos_b);
            csa(eights_b, fours, fours, fours_a, fours_b);
            csa(sixteens, eights, eights, eights_a, eights_b);
            ripple(p + 4, n_planes - 4, sixteens);
        }
    }
    for (; i < n_rows; ++i) {
        load4u(d[0], base + static_cast<std::size_t>(rows[i]) * row_words);
        ripple(p, n_planes, d[0]);
    }
    // Planes to counts, 16 replicates at a time: lane k of a group takes
    // bit k of each plane's 16 bits, weighted by the plane.
    const v16h lane_bit = {1,     2,     4,     8,     16,     32,
                           64,    128,   256,   512,   1024,   2048,
                           4096,  8192,  16384, 32768};
    for (int w = 0; w < 4; ++w) {
        for (int g = 0; g < 4; ++g) {
            v16h count = v16h{} ^ v16h{};
            for (int b = 0; b < n_planes; ++b) {
                const std::uint16_t field =
                    static_cast<std::uint16_t>(p[b][w] >> (16 * g));
                const v16h x = (v16h{} + field) & lane_bit;
                const m16h set = x != (v16h{} ^ v16h{});
                v16h weight;
                std::memcpy(&weight, &set, sizeof weight);
                const std::uint16_t plane =
                    static_cast<std::uint16_t>(1u << b);
                count += weight & (v16h{} + plane);
            }
            std::memcpy(out + 64 * w + 16 * g, &count, sizeof count);
        }
    }
}

// The counts of tally_words from the bits across replicates, handed to
// sink(i, listed0, listed1, implied) for replicate r_begin + i;
// `chunk_counts` is scratch of 3 x 256 counts.
template <typename Sink>
void tally_vertical(const SnpBits &sb, const StatusBits &st, int r_begin,
                    int r_end, std::uint16_t *chunk_counts, Sink &&sink) {
    const std::size_t first = static_cast<std::size_t>(r_begin) / kChunk;
    const std::size_t last = (static_cast<std::size_t>(r_end) + kChunk - 1) / kChunk;
    const int classes[3] = {sb.listed[0], sb.listed[1], 3};
    for (std::size_t c = first; c < last; ++c) {
        for (int l = 0; l < 3; ++l) {
            std::uint16_t *cc = chunk_counts + static_cast<std::size_t>(l) * kChunk;
            const std::size_t m = sb.n_members[classes[l]];
            if (m == 0)
                std::fill(cc, cc + kChunk, std::uint16_t{0});
            else
                count_chunk(st.by_individual.data(), st.row_words, c,
                            sb.members[classes[l]].data(), m, cc);
        }
        const int lo = std::max(r_begin, static_cast<int>(c * kChunk));
        const int hi = std::min(r_end, static_cast<int>((c + 1) * kChunk));
        const std::uint16_t *ca = chunk_counts, *cb = chunk_counts + kChunk,
                            *cm = chunk_counts + 2 * kChunk;
        const int *totals = st.n_cases.data();
        for (int r = lo; r < hi; ++r) {
            const std::size_t k = static_cast<std::size_t>(r) - c * kChunk;
            const int x = ca[k], y = cb[k];
            sink(static_cast<std::size_t>(r - r_begin), x, y,
                 totals[r] - x - y - cm[k]);
        }
    }
}

// ---- The tests, four tables at a time ------------------------------------------

// Where the kernels read the tables: the distinct tables of a SNP as six
// columns of doubles (controls classes 0, 1, 2, then cases classes 0, 1,
// 2), or one chunk of replicates as the case counts of each oriented class
// with the class sizes, the controls being the rest.  Both give the same
// whole numbers as doubles.
struct Columns {
    const double *c0, *c1, *c2, *s0, *s1, *s2;
};

struct ChunkTables {
    const double *s[3];
    double n[3];
    const double *cases;  // the genotyped cases, s[0] + s[1] + s[2]
    double genotyped;     // n[0] + n[1] + n[2]
    // By number of genotyped cases, what the chi-square kernels need of the
    // margins: allelic, dominant, recessive, genotype tables (kExpected
    // doubles per entry; null where not prepared), and each lane's entry.
    const double *expected[4];
    const std::size_t *entry;
    // The trend tests' quotients r_k / rt and s_k / st of classes 1 and 2
    // (2 x 2 arrays), when several trend tests share them; else null.
    const double *quotient[2][2];
};

constexpr int kExpected = 8;
constexpr int kMaxExpected = 256;  // entries per table

VORLAP_INLINE void load_tables(const Columns &t, std::size_t i, v4d c[3],
                               v4d s[3]) {
    load4(c[0], t.c0 + i);
    load4(c[1], t.c1 + i);
    load4(c[2], t.c2 + i);
    load4(s[0], t.s0 + i);
    load4(s[1], t.s1 + i);
    load4(s[2], t.s2 + i);
}

VORLAP_INLINE void load_tables(const ChunkTables &t, std::size_t i, v4d c[3],
                               v4d s[3]) {
    for (int k = 0; k < 3; ++k) {
        load4(s[k], t.s[k] + i);
        c[k] = t.n[k] - s[k];
    }
}

// One Pearson term (kernels.cpp pearson_term), the difference floored at 0.
VORLAP_INLINE void pearson4(v4d &term, const v4d &observed, const v4d &expected,
                            const v4d &corr) {
    v4d d;
    abs4(d, observed - expected);
    d -= corr;
    select4(d, d < 0.0, v4d{0.0, 0.0, 0.0, 0.0}, d);
    term = d * d / expected;
}

// mychisq on a 2 x 2 table (kernels.cpp chisq_2x2).
VORLAP_INLINE void chisq_2x2_4(v4d &stat, const v4d &a, const v4d &b,
                               const v4d &c, const v4d &d) {
    const v4d r0 = a + b, r1 = c + d;
    const v4d c0 = a + c, c1 = b + d;
    const m4d empty = (r0 == 0.0) | (r1 == 0.0) | (c0 == 0.0) | (c1 == 0.0);
    const v4d n = ((a + b) + c) + d;
    const v4d e0 = r0 * c0 / n, e1 = r0 * c1 / n, e2 = c0 * r1 / n,
              e3 = c1 * r1 / n;
    const m4d small = (e0 < 5.0) | (e1 < 5.0) | (e2 < 5.0) | (e3 < 5.0);
    const v4d half = {0.5, 0.5, 0.5, 0.5}, zero = {0.0, 0.0, 0.0, 0.0};
    v4d corr, t0, t1, t2, t3;
    select4(corr, small, half, zero);
    pearson4(t0, a, e0, corr);
    pearson4(t1, b, e1, corr);
    pearson4(t2, c, e2, corr);
    pearson4(t3, d, e3, corr);
    v4d sum = zero;
    sum += t0;
    sum += t1;
    sum += t2;
    sum += t3;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    select4(stat, empty, v4d{nan, nan, nan, nan}, sum);
}

// Armitage() with scores x0, x1, x2.
template <typename Tables>
VORLAP_INLINE void trend_body(const Tables &t, std::size_t n, double x0,
                              double x1, double x2, double *stat) {
    const double x[3] = {x0, x1, x2};
    for (std::size_t i = 0; i < n; i += 4) {
        v4d r[3], s[3];
        load_tables(t, i, r, s);
        const v4d rt = (r[0] + r[1]) + r[2];
        const v4d st = (s[1] + s[0]) + s[2];
        const v4d nn = st + rt;
        v4d u = {0.0, 0.0, 0.0, 0.0}, tt = u, q = u;
        for (int k = 0; k < 3; ++k) {
            u = u + (r[k] / rt - s[k] / st) * x[k];
            const v4d m = (r[k] + s[k]) * x[k];
            tt = tt + m;
            q = q + (x[k] * nn) * m;
        }
        store4(stat + i, u * u / ((((q - tt * tt) / nn) / rt) / st));
    }
}

// The 1-df chi-square tests of the collapsed tables (tests_discr.cpp).
enum class Collapse { allelic, dominant, recessive };

VORLAP_INLINE void collapse(Collapse how, const v4d c[3], const v4d s[3],
                            v4d cell[4]) {
    if (how == Collapse::allelic) {
        cell[0] = 2.0 * c[0] + c[1];
        cell[1] = 2.0 * c[2] + c[1];
        cell[2] = 2.0 * s[0] + s[1];
        cell[3] = 2.0 * s[2] + s[1];
    } else if (how == Collapse::dominant) {
        cell[0] = c[0];
        cell[1] = c[2] + c[1];
        cell[2] = s[0];
        cell[3] = s[2] + s[1];
    } else {
        cell[0] = c[0] + c[1];
        cell[1] = c[2];
        cell[2] = s[0] + s[1];
        cell[3] = s[2];
    }
}

template <typename Tables>
VORLAP_INLINE void chi1_body(const Tables &t, std::size_t n, Collapse how,
                             double *stat) {
    for (std::size_t i = 0; i < n; i += 4) {
        v4d c[3], s[3], cell[4], x;
        load_tables(t, i, c, s);
        collapse(how, c, s, cell);
        chisq_2x2_4(x, cell[0], cell[1], cell[2], cell[3]);
        store4(stat + i, x);
    }
}

// HWE(3, cases): the allele-pair table of the cases.
template <typename Tables>
VORLAP_INLINE void hwe_cases_body(const Tables &t, std::size_t n,
                                  double *stat) {
    const v4d one = {1.0, 1.0, 1.0, 1.0};
    for (std::size_t i = 0; i < n; i += 4) {
        v4d c[3], s[3], x;
        load_tables(t, i, c, s);
        v4d het = 0.5 * s[1];
        select4(het, het == 0.0, one, het);
        chisq_2x2_4(x, s[0], het, het, s[2]);
        store4(stat + i, x);
    }
}

// mychisq on the 2 x 3 table, with the degrees of freedom it leaves.
template <typename Tables>
VORLAP_INLINE void gen_body(const Tables &t, std::size_t n, double *stat,
                            double *df) {
    const v4d zero = {0.0, 0.0, 0.0, 0.0}, half = {0.5, 0.5, 0.5, 0.5},
              one = {1.0, 1.0, 1.0, 1.0}, two = {2.0, 2.0, 2.0, 2.0};
    for (std::size_t i = 0; i < n; i += 4) {
        v4d c[6];
        load_tables(t, i, c, c + 3);
        const v4d r0 = (c[0] + c[1]) + c[2];
        const v4d r1 = (c[3] + c[4]) + c[5];
        const v4d col[3] = {c[0] + c[3], c[1] + c[4], c[2] + c[5]};
        const v4d nn = ((r0 + c[3]) + c[4]) + c[5];
        const v4d e[6] = {r0 * col[0] / nn, r0 * col[1] / nn,
                          r0 * col[2] / nn, col[0] * r1 / nn,
                          col[1] * r1 / nn, col[2] * r1 / nn};
        const m4d lowered = (e[0] == 0.0) | (e[1] == 0.0) | (e[2] == 0.0);
        m4d small = (e[0] > 0.0) & (e[0] < 5.0);
        for (int k = 1; k < 6; ++k) small |= (e[k] > 0.0) & (e[k] < 5.0);
        v4d corr, term, sum = zero, d;
        select4(corr, lowered & small, half, zero);
        for (int k = 0; k < 6; ++k) {
            pearson4(term, c[k], e[k], corr);
            select4(sum, e[k] > 0.0, sum + term, sum);
        }
        store4(stat + i, sum);
        select4(d, lowered, one, two);
        store4(df + i, d);
    }
}

// The kernels, compiled for each source of tables and each target.
VORLAP_CLONES_FP
void trend_kernel(const Columns &t, std::size_t n, double x0, double x1,
                  double x2, double *stat) {
    trend_body(t, n, x0, x1, x2, stat);
}

// Armitage() on a chunk.  Every status being valid, r_k + s_k is the class
// size and rt + st the genotyped count, so T, Q and (Q - T^2) / N do not
// depend on the split: they are the SNP's, computed once in Armitage()'s
// order.  A term of U with score 0 is +-0 (leaving U at +0) or, when a
// group is empty, NaN like every term, so it is left out.
VORLAP_CLONES_FP
void trend_kernel(const ChunkTables &t, std::size_t n, double x0, double x1,
                  double x2, double *stat) {
    const double x[3] = {x0, x1, x2};
    const double nn = t.genotyped;
    double tt = 0.0, q = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double m = t.n[k] * x[k];
        tt = tt + m;
        q = q + (x[k] * nn) * m;
    }
    const double den = (q - tt * tt) / nn;
    for (std::size_t i = 0; i < n; i += 4) {
        v4d st;
        load4(st, t.cases + i);
        const v4d rt = nn - st;
        v4d u = {0.0, 0.0, 0.0, 0.0};
        for (int k = 0; k < 3; ++k) {
            if (x[k] == 0.0) continue;
            if (k > 0 && t.quotient[k - 1][0] != nullptr) {
                v4d qr, qs;
                load4(qr, t.quotient[k - 1][0] + i);
                load4(qs, t.quotient[k - 1][1] + i);
                u = u + (qr - qs) * x[k];
                continue;
            }
            v4d sk;
            load4(sk, t.s[k] + i);
            const v4d rk = t.n[k] - sk;
            u = u + (rk / rt - sk / st) * x[k];
        }
        store4(stat + i, u * u / ((den / rt) / st));
    }
}

// The quotients r_k / rt and s_k / st of classes 1 and 2 that Armitage()
// forms for every set of scores, for n lanes: out[k - 1][0] and [1].
VORLAP_CLONES_FP
void trend_quotients(const ChunkTables &t, std::size_t n, double *const out[2][2]) {
    for (std::size_t i = 0; i < n; i += 4) {
        v4d st;
        load4(st, t.cases + i);
        const v4d rt = t.genotyped - st;
        for (int k = 1; k < 3; ++k) {
            v4d sk;
            load4(sk, t.s[k] + i);
            const v4d rk = t.n[k] - sk;
            store4(out[k - 1][0] + i, rk / rt);
            store4(out[k - 1][1] + i, sk / st);
        }
    }
}

VORLAP_CLONES_FP
void chi1_kernel(const Columns &t, std::size_t n, Collapse how, double *stat) {
    chi1_body(t, n, how, stat);
}

// Entry `field` of the expected-count tables for four lanes.
VORLAP_INLINE void gather4(v4d &out, const double *table, const std::size_t *entry,
                           int field) {
    const std::size_t f = static_cast<std::size_t>(field);
    out = v4d{table[entry[0] + f], table[entry[1] + f], table[entry[2] + f],
              table[entry[3] + f]};
}

// chi1 on a chunk.  The margins of a collapsed table are the split's
// totals of controls and cases and the (collapsed) class sizes, so the
// expected counts, the correction and the empty-margin rule depend on the
// number of genotyped cases alone and are looked up; the terms are summed
// as chisq_2x2 sums them.
VORLAP_CLONES_FP
void chi1_kernel(const ChunkTables &t, std::size_t n, Collapse how,
                 double *stat) {
    const double *ex = t.expected[static_cast<int>(how)];
    if (ex == nullptr) {
        chi1_body(t, n, how, stat);
        return;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; i += 4) {
        v4d c[3], s[3], cell[4];
        load_tables(t, i, c, s);
        collapse(how, c, s, cell);
        const std::size_t *entry = t.entry + i;
        v4d corr = {}, empty = {}, e = {}, term[4];
        gather4(corr, ex, entry, 4);
        // The four terms are independent; they are added in order.
        for (int k = 0; k < 4; ++k) {
            gather4(e, ex, entry, k);
            pearson4(term[k], cell[k], e, corr);
        }
        v4d sum = {0.0, 0.0, 0.0, 0.0};
        for (int k = 0; k < 4; ++k) sum += term[k];
        gather4(empty, ex, entry, 5);
        select4(sum, empty != 0.0, v4d{nan, nan, nan, nan}, sum);
        store4(stat + i, sum);
    }
}

VORLAP_CLONES_FP
void hwe_cases_kernel(const Columns &t, std::size_t n, double *stat) {
    hwe_cases_body(t, n, stat);
}
VORLAP_CLONES_FP
void hwe_cases_kernel(const ChunkTables &t, std::size_t n, double *stat) {
    hwe_cases_body(t, n, stat);
}
VORLAP_CLONES_FP
void gen_kernel(const Columns &t, std::size_t n, double *stat, double *df) {
    gen_body(t, n, stat, df);
}

// gen on a chunk: as chi1, the expected counts, the correction and the
// degrees of freedom are those of the number of genotyped cases.
VORLAP_CLONES_FP
void gen_kernel(const ChunkTables &t, std::size_t n, double *stat, double *df) {
    const double *ex = t.expected[3];
    if (ex == nullptr) {
        gen_body(t, n, stat, df);
        return;
    }
    for (std::size_t i = 0; i < n; i += 4) {
        v4d c[6];
        load_tables(t, i, c, c + 3);
        const std::size_t *entry = t.entry + i;
        v4d corr, e[6], term[6], d;
        gather4(corr, ex, entry, 6);
        // The six terms are independent; they are added in order.
        for (int k = 0; k < 6; ++k) {
            gather4(e[k], ex, entry, k);
            pearson4(term[k], c[k], e[k], corr);
        }
        v4d sum = {0.0, 0.0, 0.0, 0.0};
        for (int k = 0; k < 6; ++k) select4(sum, e[k] > 0.0, sum + term[k], sum);
        store4(stat + i, sum);
        gather4(d, ex, entry, 7);
        store4(df + i, d);
    }
}

// One entry of the expected-count tables: what chisq_2x2 (kinds 0 to 2, the
// collapse) or chisq_2x3 (kind 3) computes from the margins of a table
// with `controls` and `cases` genotyped and oriented class sizes n[0..2].
// The margins are sums of whole numbers, equal however they are summed.
void expected_entry(int kind, double controls, double cases, const double n[3],
                    double *out) {
    if (kind == 3) {
        const double r0 = controls, r1 = cases;
        const double nn = controls + cases;
        const double e[6] = {r0 * n[0] / nn, r0 * n[1] / nn, r0 * n[2] / nn,
                             n[0] * r1 / nn, n[1] * r1 / nn, n[2] * r1 / nn};
        const bool lowered = e[0] == 0.0 || e[1] == 0.0 || e[2] == 0.0;
        bool small = false;
        for (double ek : e) small = small || (ek > 0.0 && ek < 5.0);
        for (int k = 0; k < 6; ++k) out[k] = e[k];
        out[6] = lowered && small ? 0.5 : 0.0;
        out[7] = lowered ? 1.0 : 2.0;
        return;
    }
    double r0 = controls, r1 = cases, c0 = 0.0, c1 = 0.0;
    if (kind == static_cast<int>(Collapse::allelic)) {
        r0 = 2.0 * controls;
        r1 = 2.0 * cases;
        c0 = 2.0 * n[0] + n[1];
        c1 = 2.0 * n[2] + n[1];
    } else if (kind == static_cast<int>(Collapse::dominant)) {
        c0 = n[0];
        c1 = n[2] + n[1];
    } else {
        c0 = n[0] + n[1];
        c1 = n[2];
    }
    const double nn = r0 + r1;
    const double e[4] = {r0 * c0 / nn, r0 * c1 / nn, c0 * r1 / nn, c1 * r1 / nn};
    bool small = false;
    for (double ek : e) small = small || ek < 5.0;
    for (int k = 0; k < 4; ++k) out[k] = e[k];
    out[4] = small ? 0.5 : 0.0;
    out[5] = (r0 == 0.0 || r1 == 0.0 || c0 == 0.0 || c1 == 0.0) ? 1.0 : 0.0;
    out[6] = out[7] = 0.0;
}

// The statistic of test `code` on n tables (n a multiple of 4); Gen also
// writes its degrees of freedom.  Returns whether df was written.
template <typename Tables>
bool test_statistics(int code, const Tables &t, std::size_t n, double *stat,
                     double *df) {
    switch (code) {
    case VORLAP_ARMITAGE_ADD: trend_kernel(t, n, 0.0, 1.0, 2.0, stat); return false;
    case VORLAP_ARMITAGE_DOM: trend_kernel(t, n, 0.0, 1.0, 1.0, stat); return false;
    case VORLAP_ARMITAGE_REC: trend_kernel(t, n, 0.0, 0.0, 1.0, stat); return false;
    case VORLAP_CHI1_ADD: chi1_kernel(t, n, Collapse::allelic, stat); return false;
    case VORLAP_CHI1_DOM: chi1_kernel(t, n, Collapse::dominant, stat); return false;
    case VORLAP_CHI1_REC: chi1_kernel(t, n, Collapse::recessive, stat); return false;
    case VORLAP_GEN: gen_kernel(t, n, stat, df); return true;
    default: hwe_cases_kernel(t, n, stat); return false;
    }
}

// The level index of a Q test's statistic: Gen reads row df - 1 of its
// table, the others row 0.  Most replicates reach no level, which the last
// (least stringent) critical value decides at once.
inline int q_level(double stat, const double *quantiles, bool by_df, double df,
                   int n_levels) {
    const double *row =
        by_df ? quantiles + (static_cast<std::ptrdiff_t>(df) - 1) * n_levels
              : quantiles;
    if (n_levels <= 0 || !(row[n_levels - 1] <= stat + epsil)) return n_levels;
    return vorlap_fast::statistic_level(stat, row, n_levels);
}

// Marks in hit[l0 .. l1) (multiples of 4) the lanes whose statistic
// reaches the last (least stringent) critical value, i.e. some level, and
// adds them to any_hit; Gen (`df` given) reads row df - 1.  A NaN reaches
// nothing.
VORLAP_CLONES_FP
void mark_hits(const double *stat, const double *df, const double *quantiles,
               int n_levels, std::size_t l0, std::size_t l1, std::int64_t *hit,
               std::int64_t *any_hit) {
    if (n_levels <= 0) {
        std::fill(hit + l0, hit + l1, std::int64_t{0});
        return;
    }
    const double last0 = quantiles[n_levels - 1];
    const double last1 = df != nullptr ? quantiles[2 * n_levels - 1] : last0;
    const v4d first_last = {last0, last0, last0, last0},
              second_last = {last1, last1, last1, last1};
    for (std::size_t l = l0; l < l1; l += 4) {
        v4d x, last = first_last;
        load4(x, stat + l);
        const v4d reach = x + epsil;
        if (df != nullptr) {
            v4d d;
            load4(d, df + l);
            select4(last, d == 1.0, first_last, second_last);
        }
        const m4d marks = last <= reach;
        std::memcpy(hit + l, &marks, sizeof marks);
        m4d any;
        std::memcpy(&any, any_hit + l, sizeof any);
        any |= marks;
        std::memcpy(any_hit + l, &any, sizeof any);
    }
}

// How many of stat[l0 .. l1) (multiples of 4) exceed `observed`.
VORLAP_CLONES_FP
int count_above(const double *stat, std::size_t l0, std::size_t l1,
                double observed) {
    m4d count = m4d{0, 0, 0, 0};
    for (std::size_t l = l0; l < l1; l += 4) {
        v4d x;
        load4(x, stat + l);
        count -= x > observed;
    }
    std::int64_t c[4];
    std::memcpy(c, &count, sizeof c);
    return static_cast<int>(c[0] + c[1] + c[2] + c[3]);
}

// ---- Distinct tables of a SNP ----------------------------------------------------

// Open addressing on the raw counts; cleared per SNP by a new stamp.
struct TableMemo {
    std::vector<u64> keys;  // two per entry
    std::vector<int> ids;
    std::vector<std::uint32_t> stamps;
    std::uint32_t stamp = 0;
    unsigned bits = 0;

    void init(int n_rep) {
        bits = 4;
        while ((std::size_t{1} << bits) < 2 * static_cast<std::size_t>(n_rep))
            ++bits;
        const std::size_t cap = std::size_t{1} << bits;
        keys.assign(2 * cap, 0);
        ids.assign(cap, 0);
        stamps.assign(cap, 0);
        stamp = 0;
    }
    void clear() {
        if (++stamp == 0) {
            std::fill(stamps.begin(), stamps.end(), 0u);
            stamp = 1;
        }
    }
    // The id stored for the key, or -1 after storing new_id for it.
    int find_or_insert(u64 k0, u64 k1, int new_id) {
        const std::size_t mask = (std::size_t{1} << bits) - 1;
        std::size_t i = static_cast<std::size_t>(
            ((k0 ^ (k1 * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL) >>
            (64 - bits));
        for (;;) {
            if (stamps[i] != stamp) {
                stamps[i] = stamp;
                keys[2 * i] = k0;
                keys[2 * i + 1] = k1;
                ids[i] = new_id;
                return -1;
            }
            if (keys[2 * i] == k0 && keys[2 * i + 1] == k1) return ids[i];
            i = (i + 1) & mask;
        }
    }
};

// Packed counts fit when every count is below 2^21.
constexpr int kCountBits = 21;

inline u64 pack3(const int *v) {
    return static_cast<u64>(v[0]) | (static_cast<u64>(v[1]) << kCountBits) |
           (static_cast<u64>(v[2]) << (2 * kCountBits));
}

// ---- One SNP, many replicates ----------------------------------------------------

// Everything a block's SNPs share: the packed status, the tests, and the
// scratch of one SNP's replicates (all sized from n_rep and T).
struct DiscrEngine {
    const StatusBits *status = nullptr;
    int n_rep = 0, n_tests = 0, n_qtests = 0, n_levels = 0;
    const int *codes = nullptr;
    const TestSlot *slots = nullptr;
    const double *levels = nullptr;  // one row, or one row per test
    bool levels_per_test = false;
    int *level_counts = nullptr;
    bool memo = false;

    std::size_t cap = 0;  // columns per row, a multiple of 4
    std::vector<int> case_tally, control_tally;  // 3 per replicate
    std::vector<std::uint16_t> chunk_counts;     // 5 x 256
    std::vector<double> chunk_cells;             // 4 x 256: the counts as doubles
    std::vector<std::size_t> chunk_entry;        // 256
    std::vector<double> chunk_quotients;         // 4 x 256
    std::vector<double> chunk_stat, chunk_df;    // T x 256 each
    std::vector<std::int64_t> chunk_hit;         // 256: some test reaches a level
    std::vector<std::int64_t> chunk_test_hit;    // T x 256: the test does
    std::vector<double> expected;                // 4 tables of kMaxExpected entries
    // Per test and replicate, how many SNPs had each level index (the last
    // entry, no level, is not counted); added to level_counts by flush().
    std::vector<int> level_hist;                 // T x n_rep x (n_levels + 1)
    int fewest_cases = 0, most_cases = 0;        // over the replicates
    std::vector<int> uid, mult, raw;             // raw: 6 per distinct table
    std::vector<double> cols;                    // 6 rows of cap
    std::vector<double> stat, df, value;         // n_tests rows of cap
    std::vector<int> level, min_level;
    std::vector<int> file_tests;
    TableMemo table_memo;

    void init() {
        cap = (static_cast<std::size_t>(n_rep) + 3) / 4 * 4;
        const std::size_t reps = static_cast<std::size_t>(n_rep);
        const std::size_t tests = static_cast<std::size_t>(n_tests);
        case_tally.assign(3 * reps, 0);
        if (status->vertical) {
            chunk_counts.assign(5 * kChunk, 0);
            chunk_cells.assign(4 * kChunk, 0.0);
            chunk_entry.assign(kChunk, 0);
            chunk_quotients.assign(4 * kChunk, 0.0);
            chunk_stat.assign(tests * kChunk, 0.0);
            chunk_df.assign(tests * kChunk, 0.0);
            chunk_hit.assign(kChunk, 0);
            chunk_test_hit.assign(tests * kChunk, 0);
            expected.assign(4 * kMaxExpected * kExpected, 0.0);
            level_hist.assign(tests * reps * (static_cast<std::size_t>(n_levels) + 1), 0);
            fewest_cases = most_cases = n_rep > 0 ? status->n_cases[0] : 0;
            for (int r = 0; r < n_rep; ++r) {
                fewest_cases = std::min(fewest_cases, status->n_cases[static_cast<std::size_t>(r)]);
                most_cases = std::max(most_cases, status->n_cases[static_cast<std::size_t>(r)]);
            }
        }
        if (!status->all_valid) control_tally.assign(3 * reps, 0);
        uid.assign(reps, 0);
        mult.assign(reps, 0);
        raw.assign(6 * reps, 0);
        cols.assign(6 * cap, 0.0);
        stat.assign(tests * cap, 0.0);
        df.assign(cap, 0.0);
        value.assign(tests * cap, 0.0);
        level.assign(tests * cap, 0);
        min_level.assign(cap, 0);
        for (int t = 0; t < n_tests; ++t)
            if (slots[t].fd != -1) file_tests.push_back(t);
        if (memo) table_memo.init(n_rep);
    }

    const double *levels_of(int t) const {
        return levels_per_test ? levels + static_cast<std::size_t>(t) *
                                              static_cast<std::size_t>(n_levels)
                               : levels;
    }

    // Adds the level indices tallied in level_hist to level_counts: a SNP
    // with level index k counts at levels k to n_levels - 1.
    void flush() {
        if (level_hist.empty()) return;
        const std::size_t width = static_cast<std::size_t>(n_levels) + 1;
        for (int tt = 0; tt < n_tests; ++tt) {
            for (int r = 0; r < n_rep; ++r) {
                const int *h = level_hist.data() +
                               (static_cast<std::size_t>(tt) * static_cast<std::size_t>(n_rep) +
                                static_cast<std::size_t>(r)) * width;
                int *counts = vorlap_scan::count_row(level_counts, tt, n_rep, r, n_levels);
                int below = 0;
                for (int j = 0; j < n_levels; ++j) {
                    below += h[j];
                    counts[j] += below;
                }
            }
        }
    }

    // Distinct tables of replicates [r_begin, n_rep): raw counts in `raw`,
    // the table of each replicate in `uid`, multiplicities in `mult`.
    std::size_t distinct_tables(const SnpBits &sb, int r_begin) {
        const StatusBits &st = *status;
        const int n = n_rep - r_begin;
        const bool direct = !memo && st.all_valid;
        int *tally = case_tally.data();
        if (!st.vertical)
            tally_words(sb, st.cases.data(), st.n_words, st.n_cases.data(),
                        r_begin, n_rep, tally);
        else
            tally_vertical(sb, st, r_begin, n_rep, chunk_counts.data(),
                           [tally](std::size_t i, int x, int y, int z) {
                               int *o = tally + 3 * i;
                               o[0] = x;
                               o[1] = y;
                               o[2] = z;
                           });
        if (!st.all_valid)
            tally_words(sb, st.controls.data(), st.n_words,
                        st.n_controls.data(), r_begin, n_rep,
                        control_tally.data());
        // Tally position j holds class order[j].
        const int order[3] = {sb.listed[0], sb.listed[1], sb.implied};
        double *col[6];
        for (int k = 0; k < 6; ++k) col[k] = cols.data() + k * cap;
        if (direct) {
            // Every replicate is a table of its own.  With every status
            // valid the pooled counts are the SNP's class counts, so the
            // orientation of Discr_SNP_counting is the same for all:
            // column k (and 3 + k) holds class source[k], which is tally
            // position position[k].
            const bool swap = static_cast<double>(sb.n_class[2]) >
                              static_cast<double>(sb.n_class[0]);
            const int source[3] = {swap ? 2 : 0, 1, swap ? 0 : 2};
            int position[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < 3; ++j)
                    if (order[j] == source[k]) position[k] = j;
            const int members[3] = {sb.n_class[source[0]], sb.n_class[source[1]],
                                    sb.n_class[source[2]]};
            auto put = [&](std::size_t i, int x, int y, int z) {
                const int by_position[3] = {x, y, z};
                for (int k = 0; k < 3; ++k) {
                    const int cs = by_position[position[k]];
                    col[3 + k][i] = cs;
                    col[k][i] = members[k] - cs;
                }
            };
            for (int i = 0; i < n; ++i) {
                const int *ct = tally + 3 * static_cast<std::size_t>(i);
                put(static_cast<std::size_t>(i), ct[0], ct[1], ct[2]);
            }
            const std::size_t n_tables = static_cast<std::size_t>(n);
            for (std::size_t u = n_tables; u % 4 != 0; ++u)
                for (int k = 0; k < 6; ++k) col[k][u] = col[k][0];
            return n_tables;
        }
        if (memo) table_memo.clear();
        std::size_t n_distinct = 0;
        for (int i = 0; i < n; ++i) {
            int s[3], c[3];
            const int *ct = case_tally.data() + 3 * static_cast<std::size_t>(i);
            for (int j = 0; j < 3; ++j) s[order[j]] = ct[j];
            if (st.all_valid) {
                for (int k = 0; k < 3; ++k) c[k] = sb.n_class[k] - s[k];
            } else {
                const int *kt =
                    control_tally.data() + 3 * static_cast<std::size_t>(i);
                for (int j = 0; j < 3; ++j) c[order[j]] = kt[j];
            }
            int id = static_cast<int>(n_distinct);
            if (memo) {
                const int found = table_memo.find_or_insert(
                    pack3(s), st.all_valid ? 0 : pack3(c), id);
                if (found >= 0) id = found;
            }
            if (id == static_cast<int>(n_distinct)) {
                int *rw = raw.data() + 6 * n_distinct;
                for (int k = 0; k < 3; ++k) {
                    rw[k] = c[k];
                    rw[3 + k] = s[k];
                }
                mult[n_distinct] = 0;
                ++n_distinct;
            }
            uid[static_cast<std::size_t>(i)] = id;
            ++mult[static_cast<std::size_t>(id)];
        }
        // Orient each table as Discr_SNP_counting does: class 2 is the
        // homozygote that is rarer in the pooled sample (a tie keeps it).
        for (std::size_t u = 0; u < n_distinct; ++u) {
            const int *rw = raw.data() + 6 * u;
            const bool swap = static_cast<double>(rw[2]) + rw[5] >
                              static_cast<double>(rw[0]) + rw[3];
            const int hom0 = swap ? 2 : 0, hom2 = swap ? 0 : 2;
            col[0][u] = rw[hom0];
            col[1][u] = rw[1];
            col[2][u] = rw[hom2];
            col[3][u] = rw[3 + hom0];
            col[4][u] = rw[4];
            col[5][u] = rw[3 + hom2];
        }
        // Pad the last group of four with a copy of the first table.
        for (std::size_t u = n_distinct; u % 4 != 0; ++u)
            for (int k = 0; k < 6; ++k) col[k][u] = col[k][0];
        return n_distinct;
    }

    // Statistic, level index and recorded value of every test on the
    // distinct tables.
    void evaluate(std::size_t n_distinct) {
        const Columns t{cols.data(),           cols.data() + cap,
                        cols.data() + 2 * cap, cols.data() + 3 * cap,
                        cols.data() + 4 * cap, cols.data() + 5 * cap};
        const std::size_t n4 = (n_distinct + 3) / 4 * 4;
        std::fill(min_level.begin(), min_level.begin() + n4, n_levels);
        for (int tt = 0; tt < n_tests; ++tt) {
            const std::size_t row = static_cast<std::size_t>(tt) * cap;
            double *st = stat.data() + row;
            const bool df_set = test_statistics(codes[tt], t, n4, st, df.data());
            const double *lev = levels_of(tt);
            int *lv = level.data() + row;
            double *val = value.data() + row;
            if (tt < n_qtests) {
                const double *q = slots[tt].quantiles;
                for (std::size_t u = 0; u < n_distinct; ++u) {
                    const int k = q_level(st[u], q, df_set, df[u], n_levels);
                    lv[u] = k;
                    val[u] = k < n_levels ? lev[k] : 1.0;
                }
            } else {
                for (std::size_t u = 0; u < n_distinct; ++u) {
                    const double d = df_set ? df[u] : 1.0;
                    const double p = 1.0 - Rf_pchisq(st[u], d, 1, 0);
                    const int k = vorlap_fast::pvalue_level(p, lev, n_levels);
                    lv[u] = k;
                    val[u] = p;
                }
            }
            for (std::size_t u = 0; u < n_distinct; ++u)
                min_level[u] = std::min(min_level[u], lv[u]);
        }
    }

    // Q tests on status bits across replicates: each chunk of 256
    // replicates is counted, tested, tallied and recorded while its tables
    // and statistics are in cache; no table is kept.
    void run_chunks(const SnpBits &sb, int r_begin, const double *observed,
                    int *exceed_counts, double *rep_values) {
        const StatusBits &st = *status;
        // Rows of chunk_counts: listed[0], listed[1], missing, implied and
        // all genotyped cases.
        int row_of_class[3] = {0, 0, 0};
        row_of_class[sb.listed[0]] = 0;
        row_of_class[sb.listed[1]] = 1;
        row_of_class[sb.implied] = 3;
        // Every status is valid: the orientation is the SNP's (see
        // distinct_tables).
        const bool swap = static_cast<double>(sb.n_class[2]) >
                          static_cast<double>(sb.n_class[0]);
        const int source[3] = {swap ? 2 : 0, 1, swap ? 0 : 2};
        ChunkTables t;
        const std::uint16_t *class_counts[3];
        for (int k = 0; k < 3; ++k) {
            class_counts[k] = chunk_counts.data() +
                              static_cast<std::size_t>(row_of_class[source[k]]) * kChunk;
            t.s[k] = chunk_cells.data() + static_cast<std::size_t>(k) * kChunk;
            t.n[k] = sb.n_class[source[k]];
        }
        std::uint16_t *genotyped_cases = chunk_counts.data() + 4 * kChunk;
        t.cases = chunk_cells.data() + 3 * kChunk;
        t.entry = chunk_entry.data();
        const int genotyped = sb.n_class[0] + sb.n_class[1] + sb.n_class[2];
        t.genotyped = static_cast<double>(genotyped);
        // A replicate's genotyped cases lie between the fewest cases less
        // the missing genotypes and the most cases: for each of those
        // numbers the chi-square tests' margins are prepared once.
        const int base_cases =
            std::max(0, fewest_cases - static_cast<int>(sb.n_members[3]));
        const int n_entries = std::min(most_cases, genotyped) - base_cases + 1;
        for (int kind = 0; kind < 4; ++kind) {
            t.expected[kind] = nullptr;
            if (n_entries < 1 || n_entries > kMaxExpected) continue;
            bool used = false;
            for (int tt = 0; tt < n_tests; ++tt)
                used = used || codes[tt] == (kind == 3 ? VORLAP_GEN : VORLAP_CHI1_ADD + kind);
            if (!used) continue;
            double *table = expected.data() +
                            static_cast<std::size_t>(kind) * kMaxExpected * kExpected;
            for (int e = 0; e < n_entries; ++e) {
                const int cases = base_cases + e;
                expected_entry(kind, static_cast<double>(genotyped - cases),
                               static_cast<double>(cases), t.n,
                               table + static_cast<std::size_t>(e) * kExpected);
            }
            t.expected[kind] = table;
        }
        bool any_expected = false;
        for (const double *table : t.expected) any_expected = any_expected || table != nullptr;
        // Several trend tests share their quotients.
        int n_trend = 0;
        for (int tt = 0; tt < n_tests; ++tt)
            n_trend += codes[tt] >= VORLAP_ARMITAGE_ADD && codes[tt] <= VORLAP_ARMITAGE_REC;
        const bool shared_quotients = n_trend > 1;
        const bool only_trend = n_trend == n_tests;
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j)
                t.quotient[k][j] =
                    shared_quotients
                        ? chunk_quotients.data() + static_cast<std::size_t>(2 * k + j) * kChunk
                        : nullptr;
        const int classes[3] = {sb.listed[0], sb.listed[1], 3};
        std::uint16_t *implied = chunk_counts.data() + 3 * kChunk;
        const std::size_t stride = static_cast<std::size_t>(n_rep);
        const std::size_t first = static_cast<std::size_t>(r_begin) / kChunk;
        const std::size_t last = (stride + kChunk - 1) / kChunk;
        for (std::size_t c = first; c < last; ++c) {
            for (int l = 0; l < 3; ++l) {
                std::uint16_t *cc = chunk_counts.data() + static_cast<std::size_t>(l) * kChunk;
                const std::size_t m = sb.n_members[classes[l]];
                if (m == 0)
                    std::fill(cc, cc + kChunk, std::uint16_t{0});
                else
                    count_chunk(st.by_individual.data(), st.row_words, c,
                                sb.members[classes[l]].data(), m, cc);
            }
            const std::size_t base = c * kChunk;
            const std::size_t lo = std::max(static_cast<std::size_t>(r_begin), base) - base;
            const std::size_t hi = std::min(stride, base + kChunk) - base;
            const int *totals = st.n_cases.data() + base;
            for (std::size_t k = 0; k < hi; ++k) {
                const int typed = totals[k] - chunk_counts[2 * kChunk + k];
                implied[k] = static_cast<std::uint16_t>(
                    typed - chunk_counts[k] - chunk_counts[kChunk + k]);
                genotyped_cases[k] = static_cast<std::uint16_t>(typed);
            }
            // Lanes past the last replicate read a prepared entry too.
            for (std::size_t k = hi; k < kChunk; ++k) {
                implied[k] = 0;
                genotyped_cases[k] = static_cast<std::uint16_t>(base_cases);
            }
            // The kernels read the counts as doubles (the trend tests alone
            // read no class 0), and the lanes' entries.
            for (int k = only_trend ? 1 : 0; k < 3; ++k) {
                double *to = chunk_cells.data() + static_cast<std::size_t>(k) * kChunk;
                for (std::size_t l = 0; l < kChunk; ++l) to[l] = class_counts[k][l];
            }
            double *cases_to = chunk_cells.data() + 3 * kChunk;
            for (std::size_t l = 0; l < kChunk; ++l) cases_to[l] = genotyped_cases[l];
            if (any_expected)
                for (std::size_t l = 0; l < kChunk; ++l)
                    chunk_entry[l] =
                        static_cast<std::size_t>(genotyped_cases[l] - base_cases) * kExpected;
            // Lanes [lo4, n4) are computed; lanes outside [lo, hi) are
            // neither counted nor recorded.  Most statistics reach no level,
            // which the last critical value shows four lanes at a time; the
            // level itself is found only for the lanes where some test
            // reaches one.
            const std::size_t lo4 = lo / 4 * 4, n4 = (hi + 3) / 4 * 4;
            std::fill(chunk_hit.begin() + static_cast<std::ptrdiff_t>(lo4),
                      chunk_hit.begin() + static_cast<std::ptrdiff_t>(n4), 0);
            if (shared_quotients) {
                double *const q[2][2] = {
                    {chunk_quotients.data(), chunk_quotients.data() + kChunk},
                    {chunk_quotients.data() + 2 * kChunk,
                     chunk_quotients.data() + 3 * kChunk}};
                trend_quotients(t, n4, q);
            }
            for (int tt = 0; tt < n_tests; ++tt) {
                const std::size_t row = static_cast<std::size_t>(tt) * kChunk;
                double *stt = chunk_stat.data() + row;
                double *dft = chunk_df.data() + row;
                const bool by_df = test_statistics(codes[tt], t, n4, stt, dft);
                mark_hits(stt, by_df ? dft : nullptr, slots[tt].quantiles,
                          n_levels, lo4, n4, chunk_test_hit.data() + row,
                          chunk_hit.data());
                if (observed != nullptr) {
                    const double obs = observed[tt];
                    int ex = count_above(stt, lo4, n4, obs);
                    for (std::size_t l = lo4; l < lo; ++l) ex -= stt[l] > obs;
                    for (std::size_t l = hi; l < n4; ++l) ex -= stt[l] > obs;
                    exceed_counts[tt] += ex;
                }
            }
            for (int tt : file_tests) {
                double *out = rep_values + static_cast<std::size_t>(tt) * stride + base;
                std::fill(out + lo, out + hi, 1.0);
            }
            for (std::size_t l = lo; l < hi; ++l) {
                if (chunk_hit[l] == 0) continue;
                const int r = static_cast<int>(base + l);
                for (int tt = 0; tt < n_tests; ++tt) {
                    const std::size_t row = static_cast<std::size_t>(tt) * kChunk;
                    if (chunk_test_hit[row + l] == 0) continue;
                    const int k = q_level(chunk_stat[row + l], slots[tt].quantiles,
                                          codes[tt] == VORLAP_GEN,
                                          chunk_df[row + l], n_levels);
                    ++level_hist[(static_cast<std::size_t>(tt) * stride +
                                  static_cast<std::size_t>(r)) *
                                     (static_cast<std::size_t>(n_levels) + 1) +
                                 static_cast<std::size_t>(k)];
                    if (k < n_levels && slots[tt].fd != -1)
                        rep_values[static_cast<std::size_t>(tt) * stride +
                                   static_cast<std::size_t>(r)] = levels_of(tt)[k];
                }
            }
        }
    }

    // Replicates [r_begin, n_rep) of one SNP: counts, exceedances against
    // `observed` (when given) and the values of the file rows.
    void run(const SnpBits &sb, int r_begin, const double *observed,
             int *exceed_counts, double *rep_values) {
        if (r_begin >= n_rep || n_tests == 0) return;
        if (status->vertical && n_tests == n_qtests) {
            run_chunks(sb, r_begin, observed, exceed_counts, rep_values);
            return;
        }
        const std::size_t n_distinct = distinct_tables(sb, r_begin);
        evaluate(n_distinct);
        if (observed != nullptr) {
            for (int tt = 0; tt < n_tests; ++tt) {
                const double *st = stat.data() + static_cast<std::size_t>(tt) * cap;
                const double obs = observed[tt];
                int ex = 0;
                if (memo) {
                    for (std::size_t u = 0; u < n_distinct; ++u)
                        ex += st[u] > obs ? mult[u] : 0;
                } else {
                    for (std::size_t u = 0; u < n_distinct; ++u)
                        ex += st[u] > obs;
                }
                exceed_counts[tt] += ex;
            }
        }
        const std::size_t stride = static_cast<std::size_t>(n_rep);
        for (int r = r_begin; r < n_rep; ++r) {
            const std::size_t i = static_cast<std::size_t>(r - r_begin);
            const std::size_t u = memo ? static_cast<std::size_t>(uid[i]) : i;
            for (int tt : file_tests)
                rep_values[static_cast<std::size_t>(tt) * stride +
                           static_cast<std::size_t>(r)] =
                    value[static_cast<std::size_t>(tt) * cap + u];
            if (min_level[u] >= n_levels) continue;
            for (int tt = 0; tt < n_tests; ++tt) {
                const int k = level[static_cast<std::size_t>(tt) * cap + u];
                if (k < n_levels)
                    vorlap_fast::add_level(
                        vorlap_scan::count_row(level_counts, tt, n_rep, r,
                                               n_levels),
                        k, n_levels);
            }
        }
    }
};

// Whether distinct tables are worth finding.  Measured on the example
// data: about 78% of a SNP's permuted tables are distinct, so for Q tests
// the lookups cost more than the evaluations they save; for P tests every
// saved table saves R's distribution function.  Packed keys need counts
// below 2^21.
bool use_memo(int n_ind, int n_ptests) {
    return n_ptests > 0 && n_ind < (1 << kCountBits);
}

void write_rows(const TestSlot *slots, int n_tests, const double *rep_values,
                int n_rep) {
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    for (int t = 0; t < n_tests; ++t)
        if (slots[t].fd != -1)
            vorlap_scan::write_row(
                slots[t].fd, rep_values + static_cast<std::size_t>(t) * stride,
                n_rep);
}

}  // namespace

namespace vorlap_fast {

bool permutation_block(const int *geno, int n_ind, int n_snp, int max_missing,
                       double hwe_max, double maf_min, const int *pheno,
                       int n_rep, const double *levels, int n_levels,
                       const int *test_codes, const TestSlot *slots,
                       int n_qtests, int n_ptests, int *level_counts,
                       double *pvalues, int *snp_status, double *hwe_stat,
                       double *maf, int *exceed_counts) {
    const int n_tests = n_qtests + n_ptests;
    StatusBits status;
    SnpBits snp;
    DiscrEngine engine;
    std::vector<double> observed, rep_values;
    try {
        pack_status(pheno, n_ind, n_rep, &status);
        engine.status = &status;
        engine.n_rep = n_rep;
        engine.n_tests = n_tests;
        engine.n_qtests = n_qtests;
        engine.n_levels = n_levels;
        engine.codes = test_codes;
        engine.slots = slots;
        engine.levels = levels;
        engine.level_counts = level_counts;
        engine.memo = use_memo(n_ind, n_ptests);
        engine.init();
        for (auto &list : snp.words) list.reserve(status.n_words);
        for (auto &list : snp.members)
            list.assign(status.vertical ? static_cast<std::size_t>(n_ind) + 1 : 0, 0);
        observed.assign(static_cast<std::size_t>(n_tests), 0.0);
        rep_values.assign(static_cast<std::size_t>(n_tests) *
                              static_cast<std::size_t>(n_rep),
                          0.0);
    } catch (const std::exception &) {
        return false;
    }

    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    for (int s = 0; s < n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        const int *g = geno + sz * n_ind_z;
        // Replicate 0 and the filter exactly as the per-SNP worker.
        DiscrTable table;
        double maf_controls = 0.0, maf_cases = 0.0;
        Discr_SNP_counting(g, pheno, n_ind, &table, &maf_controls, &maf_cases);
        maf[s] = Discr_SNP_maf(&table);
        snp_status[s] = 0;
        if (is_SNP_Discr(&table, n_ind, max_missing, hwe_max, hwe_stat + s) == 0)
            continue;
        if (!(maf[s] > maf_min)) continue;
        double *pv = pvalues + sz * n_tests_z;
        int *ex = exceed_counts + sz * n_tests_z;
        for (int t = 0; t < n_tests; ++t) {
            const double p = slots[t].pvalue(&table, &observed[static_cast<std::size_t>(t)]);
            P_CountOutput(p, levels, n_levels,
                          vorlap_scan::count_row(level_counts, t, n_rep, 0,
                                                 n_levels));
            rep_values[static_cast<std::size_t>(t) *
                       static_cast<std::size_t>(n_rep)] = p;
            pv[t] = p;
            ex[t] = 0;
        }
        if (n_rep > 1 && n_tests > 0) {
            build_snp_bits(g, n_ind, status, &snp);
            engine.run(snp, 1, observed.data(), ex, rep_values.data());
        }
        write_rows(slots, n_tests, rep_values.data(), n_rep);
        snp_status[s] = 1;
    }
    engine.flush();
    return true;
}

bool histogram_block(const int *geno, int n_ind, int n_snp, const int *pheno,
                     int n_rep, const double *test_levels, int n_levels,
                     const int *test_codes, const TestSlot *slots,
                     int n_qtests, int n_ptests, int *level_counts) {
    const int n_tests = n_qtests + n_ptests;
    StatusBits status;
    SnpBits snp;
    DiscrEngine engine;
    std::vector<double> rep_values;
    try {
        pack_status(pheno, n_ind, n_rep, &status);
        engine.status = &status;
        engine.n_rep = n_rep;
        engine.n_tests = n_tests;
        engine.n_qtests = n_qtests;
        engine.n_levels = n_levels;
        engine.codes = test_codes;
        engine.slots = slots;
        engine.levels = test_levels;
        engine.levels_per_test = true;
        engine.level_counts = level_counts;
        engine.memo = use_memo(n_ind, n_ptests);
        engine.init();
        for (auto &list : snp.words) list.reserve(status.n_words);
        for (auto &list : snp.members)
            list.assign(status.vertical ? static_cast<std::size_t>(n_ind) + 1 : 0, 0);
        rep_values.assign(static_cast<std::size_t>(n_tests) *
                              static_cast<std::size_t>(n_rep),
                          0.0);
    } catch (const std::exception &) {
        return false;
    }
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    for (int s = 0; s < n_snp; ++s) {
        if (n_tests > 0 && n_rep > 0) {
            build_snp_bits(geno + static_cast<std::size_t>(s) * n_ind_z, n_ind,
                           status, &snp);
            engine.run(snp, 0, nullptr, nullptr, rep_values.data());
        }
        write_rows(slots, n_tests, rep_values.data(), n_rep);
    }
    engine.flush();
    return true;
}

}  // namespace vorlap_fast
