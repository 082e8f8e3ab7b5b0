// fast_simd.h: small helpers of the fast scan paths (internal).
//
// Four doubles side by side as a GCC/Clang vector type: every lane gets the
// same IEEE operations, in the same order, as the scalar code it mirrors,
// so each lane's result is bit for bit the scalar result.  Without AVX the
// compiler splits a vector into two SSE2 (or NEON) halves; kernels marked
// VORLAP_CLONES_* are also compiled for AVX2 and chosen at load time on
// x86-64 with glibc.  No kernel uses fused multiply-add: AVX2 alone does not
// enable it, and -ffp-contract=off forbids forming it.
#ifndef VORLAP_FAST_SIMD_H
#define VORLAP_FAST_SIMD_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "vorlap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if !defined(VORLAP_NO_CLONES) && defined(__x86_64__) && \
    defined(__linux__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VORLAP_CLONES_FP __attribute__((target_clones("avx2", "default")))
#define VORLAP_CLONES_POPCNT \
    __attribute__((target_clones("avx2", "popcnt", "default")))
#endif
#endif
#ifndef VORLAP_CLONES_FP
#define VORLAP_CLONES_FP
#define VORLAP_CLONES_POPCNT
#endif

// VORLAP_LAMBDA_INLINE after a lambda's parameters: a lambda called from a
// cloned kernel is then compiled into each clone instead of called across
// targets (code without AVX between AVX instructions stalls on the vector
// registers).
#if defined(__GNUC__)
#define VORLAP_INLINE inline __attribute__((always_inline))
#define VORLAP_LAMBDA_INLINE __attribute__((always_inline))
#else
#define VORLAP_INLINE inline
#define VORLAP_LAMBDA_INLINE
#endif

// VORLAP_RESTRICT on a kernel's pointer parameters: the arrays do not
// overlap, so the compiler may vectorise a loop that reads some and writes
// others (rows of one buffer, which it cannot tell apart).
#if defined(__GNUC__)
#define VORLAP_RESTRICT __restrict__
#else
#define VORLAP_RESTRICT
#endif

namespace vorlap_fast {

typedef double v4d __attribute__((vector_size(32)));
typedef decltype(std::declval<v4d>() < std::declval<v4d>()) m4d;  // lane masks

// Vectors go in and out of the helpers by reference: passed by value, a
// 32-byte vector would change the calling convention between the AVX2
// clones and the code compiled without AVX (clang refuses such calls).
// Arithmetic and comparisons with a scalar broadcast it to every lane.

// Four doubles anywhere in memory: unaligned, and allowed to alias double.
typedef double v4d_unaligned __attribute__((vector_size(32), aligned(8), may_alias));

VORLAP_INLINE void load4(v4d &v, const double *p) {
    v = *reinterpret_cast<const v4d_unaligned *>(p);
}

VORLAP_INLINE void store4(double *p, const v4d &v) {
    *reinterpret_cast<v4d_unaligned *>(p) = v;
}

// out = a where the mask is set, b elsewhere (out may be a or b).
VORLAP_INLINE void select4(v4d &out, const m4d &m, const v4d &a, const v4d &b) {
    m4d ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    const m4d r = (m & ia) | (~m & ib);
    std::memcpy(&out, &r, sizeof out);
}

// out = |a|: the sign bit cleared, as fabs does.
VORLAP_INLINE void abs4(v4d &out, const v4d &a) {
    m4d ia;
    std::memcpy(&ia, &a, sizeof ia);
    ia &= INT64_MAX;
    std::memcpy(&out, &ia, sizeof out);
}

// Whether any lane of a mask (lanes all ones or all zeros) is set: where
// SSE2 has them, the two halves ORed and their sign bits read at once,
// in place of four lanes taken out one by one.
VORLAP_INLINE bool any4(const m4d &m) {
#if defined(__SSE2__)
    __m128i lo, hi;
    std::memcpy(&lo, &m, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char *>(&m) + sizeof lo, sizeof hi);
    return _mm_movemask_pd(_mm_castsi128_pd(_mm_or_si128(lo, hi))) != 0;
#else
    return (m[0] | m[1] | m[2] | m[3]) != 0;
#endif
}

// The rows of largest statistics of four lanes (at `row`, and `row2` for
// Gen's statistics of 2 degrees of freedom, d == 2): each lane's statistic
// x where it is larger, as keep_largest; a NaN is never larger.  The
// comparison and choice (x > r ? x : r) are what maxpd does, NaN included.
VORLAP_INLINE void keep_largest4(const v4d &x, double *row) {
    v4d r;
    load4(r, row);
    r = x > r ? x : r;
    store4(row, r);
}
VORLAP_INLINE void keep_largest4_by_df(const v4d &x, const v4d &d, double *row,
                                       double *row2) {
    v4d r, r2, x1, x2;
    load4(r, row);
    load4(r2, row2);
    // Each row sees its own lanes, and NaN (never larger) in the others.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const v4d none = {nan, nan, nan, nan};
    const m4d two = d == 2.0;
    select4(x1, two, none, x);
    select4(x2, two, x, none);
    r = x1 > r ? x1 : r;
    r2 = x2 > r2 ? x2 : r2;
    store4(row, r);
    store4(row2, r2);
}

// The least statistic that ties an observed one under its tie band
// (observed, below): `below`, except at an observed +inf, whose band has
// no floor (NaN) and which only +inf ties.  Every statistic that exceeds
// the band, or equals the observed one, reaches it.
inline double tie_floor(double observed, double below) {
    return std::isnan(below) && !std::isnan(observed) ? observed : below;
}

// Four lanes into the tallies of a tie band: `over` counts the lanes that
// exceed it (x > above), `reached` those that reach its floor (tie_floor);
// the ties are then reached - over.
VORLAP_INLINE void band_step4(const v4d &x, double above, double floor, m4d &over,
                              m4d &reached) {
    over -= x > above;
    reached -= x >= floor;
}

// out[l] = sqrt(x[l]) for l < n, two lanes per instruction where
// SSE2 has them.  sqrtpd rounds as sqrtsd and std::sqrt do (correctly) and
// gives the same NaN for a negative or NaN input; what it leaves out is
// std::sqrt's errno, which keeps the compiler from vectorising the loop.
inline void sqrt_lanes(const double *x, double *out, int n) {
#if defined(__SSE2__)
    for (int l = 0; l + 1 < n; l += 2)
        _mm_storeu_pd(out + l, _mm_sqrt_pd(_mm_loadu_pd(x + l)));
    if (n % 2 != 0) out[n - 1] = std::sqrt(x[n - 1]);
#else
    for (int l = 0; l < n; ++l) out[l] = std::sqrt(x[l]);
#endif
}

// The level index that CountOutput returns for a statistic, without the
// counting: the lowest k whose critical value statistic + epsil reaches,
// walking down from the last level; n_levels when none (or NaN).  The
// counts CountOutput adds are those of levels k to n_levels - 1.
inline int statistic_level(double statistic, const double *quantile_row,
                           int n_levels) {
    if (n_levels <= 0 || std::isnan(statistic)) return n_levels;
    const double reach = statistic + epsil;
    for (int k = n_levels - 1; k >= 0; --k)
        if (!(quantile_row[k] <= reach)) return k + 1;
    return 0;
}

// statistic_level for the scans' replicates: most reach no level, which
// the last (least stringent) critical value decides at once.  An undefined
// statistic reaches no level and reads no row (the row may not exist).
inline int replicate_level(double statistic, const double *quantile_row,
                           int n_levels) {
    if (n_levels <= 0 || std::isnan(statistic) ||
        !(quantile_row[n_levels - 1] <= statistic + epsil))
        return n_levels;
    return statistic_level(statistic, quantile_row, n_levels);
}

// The same for a p-value against the levels (P_CountOutput).
inline int pvalue_level(double p, const double *levels, int n_levels) {
    if (n_levels <= 0) return n_levels;
    for (int k = n_levels - 1; k >= 0; --k)
        if (!(p <= levels[k])) return k + 1;
    return 0;
}

// Adds the counts of a level index to a count row: levels k to n_levels-1.
inline void add_level(int *counts, int k, int n_levels) {
    for (int j = k; j < n_levels; ++j) ++counts[j];
}

// The counted scans' tallies of statistics in groups of four lanes
// (fast_tally.cpp).

// Of stat[l0 .. l1) (multiples of 4): how many exceed the tie band of an
// observed statistic (vorlap_rules::TieBand: observed, above, below) and how
// many lie within it, added to *exceeds and *ties; and row[l] = the larger
// of row[l] and stat[l], a NaN statistic leaving the row.  With row2 (Gen),
// lanes whose df[l] is 2 go to row2 instead.
void tally_band(const double *stat, const double *df, std::size_t l0,
                std::size_t l1, double observed, double above, double below,
                double *row, double *row2, int *exceeds, int *ties);

}  // namespace vorlap_fast

#endif
