// cont_lanes.cpp: quantitative summaries and F and regression statistics of 16 replicates side by side, mirroring summaries.cpp and tests_cont.cpp.
//
// A SNP's summary of one replicate is three class counts and, per class, the
// sum and the sum of squares of the phenotype, added in individual order.
// Those sums cannot be reordered, but the replicates are independent: with
// the phenotype transposed so that one individual's values for 16
// replicates lie together, each class's individuals (in ascending order)
// are added into 16 per-replicate accumulators at once.  Every replicate's
// sum receives exactly the additions of Cont_SNP_counting, in the same
// order, so the summaries are bit for bit the scalar ones; so are F and the
// regression statistic, computed four replicates at a time in the
// arithmetic order of tests_cont.cpp.
#include "cont_lanes.h"

#include "fast_simd.h"

namespace vorlap_cont {

using vorlap_fast::load4;
using vorlap_fast::store4;
using vorlap_fast::v4d;

void transpose_tile(const double *pheno, std::size_t n_ind, std::size_t i0,
                    std::size_t n_block, int r0, int n_lanes, double *tile,
                    bool negated) {
    const double *src = pheno + static_cast<std::size_t>(r0) * n_ind + i0;
    double *minus = tile + kNegated / sizeof(double);
    std::size_t i = 0;
#if defined(__SSE2__)
    // A full tile two individuals and two replicates at a time: two values
    // of each of two replicates are loaded together and unpacked into the
    // two individuals' rows, in half the scalar loop's loads and stores.
    // Negating is flipping the sign bit, as unary minus does.
    if (n_lanes == kLanes) {
        const __m128d sign = _mm_set1_pd(-0.0);
        for (; i + 2 <= n_block; i += 2) {
            double *row = tile + i * kLanes, *neg = minus + i * kLanes;
            for (int l = 0; l < kLanes; l += 2) {
                const __m128d a = _mm_loadu_pd(src + static_cast<std::size_t>(l) * n_ind + i);
                const __m128d b =
                    _mm_loadu_pd(src + static_cast<std::size_t>(l + 1) * n_ind + i);
                const __m128d first = _mm_unpacklo_pd(a, b), second = _mm_unpackhi_pd(a, b);
                _mm_storeu_pd(row + l, first);
                _mm_storeu_pd(row + kLanes + l, second);
                if (negated) {
                    _mm_storeu_pd(neg + l, _mm_xor_pd(first, sign));
                    _mm_storeu_pd(neg + kLanes + l, _mm_xor_pd(second, sign));
                }
            }
        }
    }
#endif
    const std::size_t i_rest = i;
    for (; i < n_block; ++i) {
        double *row = tile + i * kLanes;
        for (int l = 0; l < n_lanes; ++l) row[l] = src[static_cast<std::size_t>(l) * n_ind + i];
        for (int l = n_lanes; l < kLanes; ++l) row[l] = 0.0;
    }
    if (!negated) return;
    for (std::size_t k = i_rest * kLanes; k < n_block * kLanes; ++k) minus[k] = -tile[k];
}

namespace {

// Adds the row at x to the sums of 16 replicates, and its products with
// the row at y to their sums of squares.
VORLAP_INLINE void add_rows(const double *x, const double *y, v4d &s0, v4d &s1, v4d &s2,
                            v4d &s3, v4d &q0, v4d &q1, v4d &q2, v4d &q3) {
    v4d x0, x1, x2, x3, y0, y1, y2, y3;
    load4(x0, x);
    load4(x1, x + 4);
    load4(x2, x + 8);
    load4(x3, x + 12);
    load4(y0, y);
    load4(y1, y + 4);
    load4(y2, y + 8);
    load4(y3, y + 12);
    s0 += x0;
    s1 += x1;
    s2 += x2;
    s3 += x3;
    q0 += x0 * y0;
    q1 += x1 * y1;
    q2 += x2 * y2;
    q3 += x3 * y3;
}

// Adds one member's row to the sums and sums of squares of 16 replicates
// (the same loads twice, which the compiler makes once).
VORLAP_INLINE void add_member(const char *tile, std::uint16_t offset, v4d &s0,
                              v4d &s1, v4d &s2, v4d &s3, v4d &q0, v4d &q1,
                              v4d &q2, v4d &q3) {
    const double *x = reinterpret_cast<const double *>(tile + offset);
    add_rows(x, x, s0, s1, s2, s3, q0, q1, q2, q3);
}

}  // namespace

VORLAP_CLONES_FP
void add_tile(const double *tile, const std::uint16_t *members,
              const int *n_members, bool first, Lanes *acc) {
    const char *bytes = reinterpret_cast<const char *>(tile);
    for (int g = 0; g < 3; ++g) {
        double *sum = acc->sum[g], *sumsq = acc->sumsq[g];
        // The first tile starts the sums at 0.0, as Cont_SNP_counting does.
        v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
        v4d q0 = s0, q1 = s0, q2 = s0, q3 = s0;
        if (!first) {
            load4(s0, sum);
            load4(s1, sum + 4);
            load4(s2, sum + 8);
            load4(s3, sum + 12);
            load4(q0, sumsq);
            load4(q1, sumsq + 4);
            load4(q2, sumsq + 8);
            load4(q3, sumsq + 12);
        }
        const int n = n_members[g];
        int i = 0;
        for (; i + 1 < n; i += 2) {
            add_member(bytes, members[i], s0, s1, s2, s3, q0, q1, q2, q3);
            add_member(bytes, members[i + 1], s0, s1, s2, s3, q0, q1, q2, q3);
        }
        if (i < n) add_member(bytes, members[i], s0, s1, s2, s3, q0, q1, q2, q3);
        members += n;
        store4(sum, s0);
        store4(sum + 4, s1);
        store4(sum + 8, s2);
        store4(sum + 12, s3);
        store4(sumsq, q0);
        store4(sumsq + 4, q1);
        store4(sumsq + 8, q2);
        store4(sumsq + 12, q3);
    }
}

namespace {

// Adds one member's row to the sums of 16 replicates.
VORLAP_INLINE void add_member_sum(const char *tile, std::uint16_t offset, v4d &s0,
                                  v4d &s1, v4d &s2, v4d &s3) {
    const double *x = reinterpret_cast<const double *>(tile + offset);
    v4d x0, x1, x2, x3;
    load4(x0, x);
    load4(x1, x + 4);
    load4(x2, x + 8);
    load4(x3, x + 12);
    s0 += x0;
    s1 += x1;
    s2 += x2;
    s3 += x3;
}

// Adds one member's row to the sums of 16 replicates, and its product with
// the tile's own (not negated) row to the sums of squares: a member of the
// negated copy takes its square away.
VORLAP_INLINE void add_member_signed(const char *tile, std::uint16_t offset, v4d &s0,
                                     v4d &s1, v4d &s2, v4d &s3, v4d &q0, v4d &q1,
                                     v4d &q2, v4d &q3) {
    add_rows(reinterpret_cast<const double *>(tile + offset),
             reinterpret_cast<const double *>(tile + offset % kNegated), s0, s1, s2, s3, q0,
             q1, q2, q3);
}

}  // namespace

VORLAP_CLONES_FP
void add_tile_sums(const double *tile, const std::uint16_t *members,
                   const int *n_members, bool first, Lanes *acc) {
    const char *bytes = reinterpret_cast<const char *>(tile);
    for (int g = 0; g < 2; ++g) {
        double *sum = acc->sum[g];
        v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
        if (!first) {
            load4(s0, sum);
            load4(s1, sum + 4);
            load4(s2, sum + 8);
            load4(s3, sum + 12);
        }
        const int n = n_members[g];
        int i = 0;
        for (; i + 1 < n; i += 2) {
            add_member_sum(bytes, members[i], s0, s1, s2, s3);
            add_member_sum(bytes, members[i + 1], s0, s1, s2, s3);
        }
        if (i < n) add_member_sum(bytes, members[i], s0, s1, s2, s3);
        members += n;
        store4(sum, s0);
        store4(sum + 4, s1);
        store4(sum + 8, s2);
        store4(sum + 12, s3);
    }
    // The missing genotypes: sums and squares.
    double *sum = acc->sum[2], *sumsq = acc->sumsq[2];
    v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    v4d q0 = s0, q1 = s0, q2 = s0, q3 = s0;
    if (!first) {
        load4(s0, sum);
        load4(s1, sum + 4);
        load4(s2, sum + 8);
        load4(s3, sum + 12);
        load4(q0, sumsq);
        load4(q1, sumsq + 4);
        load4(q2, sumsq + 8);
        load4(q3, sumsq + 12);
    }
    for (int i = 0; i < n_members[2]; ++i)
        add_member_signed(bytes, members[i], s0, s1, s2, s3, q0, q1, q2, q3);
    store4(sum, s0);
    store4(sum + 4, s1);
    store4(sum + 8, s2);
    store4(sum + 12, s3);
    store4(sumsq, q0);
    store4(sumsq + 4, q1);
    store4(sumsq + 8, q2);
    store4(sumsq + 12, q3);
}

VORLAP_CLONES_FP
void class_sums_from_slots(const Lanes &slots, const double *y, const double *yy, int a,
                           int c, int big, Lanes *classes) {
    for (int l = 0; l < kLanes; l += 4) {
        v4d s0, s1, s2, q2, ty, tyy;
        load4(s0, slots.sum[0] + l);
        load4(s1, slots.sum[1] + l);
        load4(s2, slots.sum[2] + l);
        load4(q2, slots.sumsq[2] + l);
        load4(ty, y + l);
        load4(tyy, yy + l);
        const v4d zero = {0.0, 0.0, 0.0, 0.0};
        store4(classes->sum[a] + l, s0);
        store4(classes->sum[c] + l, s1);
        store4(classes->sum[big] + l, ((ty - s2) - s0) - s1);
        store4(classes->sumsq[a] + l, zero);
        store4(classes->sumsq[c] + l, zero);
        store4(classes->sumsq[big] + l, tyy - q2);
    }
}

VORLAP_CLONES_FP
void add_reference_sums(const Lanes &base, const double *y, const int *from_slot,
                        Lanes *acc) {
    for (int l = 0; l < kLanes; l += 4) {
        v4d b0, b1, b2, bq2, ty;
        load4(b0, base.sum[0] + l);
        load4(b1, base.sum[1] + l);
        load4(b2, base.sum[2] + l);
        load4(bq2, base.sumsq[2] + l);
        load4(ty, y + l);
        const v4d rest = ((ty - b2) - b0) - b1;  // base's largest class
        for (int k = 0; k < 2; ++k) {
            v4d own;
            load4(own, acc->sum[k] + l);
            const v4d &from = from_slot[k] < 0 ? rest : from_slot[k] == 0 ? b0 : b1;
            store4(acc->sum[k] + l, from + own);
        }
        v4d m, mq;
        load4(m, acc->sum[2] + l);
        load4(mq, acc->sumsq[2] + l);
        store4(acc->sum[2] + l, b2 + m);
        store4(acc->sumsq[2] + l, bq2 + mq);
    }
}

VORLAP_CLONES_FP
unsigned lanes_reaching(const double *stats, int n_lanes, double bound, double epsil) {
    using vorlap_fast::m4d;
    const m4d bits = {1, 2, 4, 8};
    unsigned reached = 0;
    for (int l = 0; l < kLanes; l += 4) {
        v4d s;
        load4(s, stats + l);
        const m4d in = (bound <= s + epsil) & bits;
        reached |= static_cast<unsigned>((in[0] | in[1]) | (in[2] | in[3])) << l;
    }
    return n_lanes >= kLanes ? reached : reached & ((1u << n_lanes) - 1u);
}

namespace {

// F's degrees of freedom from the class counts n, into *d1, *d2 (and, with
// no class, 0 into the outputs and every statistic): false then.
VORLAP_INLINE bool f_degrees(const int *n, double *f, int *d1, int *d2, int *df1_out,
                             int *df2_out) {
    *d1 = 2;
    for (int g = 0; g < 3; ++g)
        if (n[g] == 0) *d1 -= 1;
    if (*d1 == 0) {
        for (int l = 0; l < kLanes; ++l) f[l] = 0.0;
        *df1_out = 0;
        *df2_out = 0;
        return false;
    }
    *d2 = n[0] + n[1] + n[2] - 1 - *d1;
    return true;
}

// Lanes l .. l + 3 of each class's sums and sums of squares.
VORLAP_INLINE void load_classes(const Lanes &s, int l, v4d *sum, v4d *sumsq) {
    for (int g = 0; g < 3; ++g) {
        load4(sum[g], s.sum[g] + l);
        load4(sumsq[g], s.sumsq[g] + l);
    }
}

// Lanes l .. l + 3 of class g's sums and sums of squares.
VORLAP_INLINE void load_class(const Lanes &s, int g, int l, v4d &sum, v4d &sumsq) {
    load4(sum, s.sum[g] + l);
    load4(sumsq, s.sumsq[g] + l);
}

// The sums of the allele dosage and of its square over the genotyped.
VORLAP_INLINE void dosage_sums(const int *n, double *sx, double *sxx) {
    *sx = static_cast<double>(n[1]) + 2.0 * n[2];
    *sxx = static_cast<double>(n[1]) + 4.0 * n[2];
}

}  // namespace

VORLAP_CLONES_FP
void f_lanes(const Lanes &s, double *f, int *df1_out, int *df2_out) {
    const int *n = s.n;
    int d1 = 0, d2 = 0;
    if (!f_degrees(n, f, &d1, &d2, df1_out, df2_out)) return;
    const int total = n[0] + n[1] + n[2];
    const double vd1 = static_cast<double>(d1);
    const double vd2 = static_cast<double>(d2);
    const double vtotal = static_cast<double>(total);
    for (int l = 0; l < kLanes; l += 4) {
        v4d sum[3], sumsq[3];
        load_classes(s, l, sum, sumsq);
        v4d a = {0.0, 0.0, 0.0, 0.0};
        for (int g = 0; g < 3; ++g)
            if (n[g] != 0)
                a += sum[g] * sum[g] / static_cast<double>(n[g]);
        const v4d sy = (sum[0] + sum[1]) + sum[2];
        const v4d syy = (sumsq[0] + sumsq[1]) + sumsq[2];
        store4(f + l, (vd2 * (a - sy * sy / vtotal)) / (vd1 * (syy - a)));
    }
    *df1_out = d1;
    *df2_out = d2;
}

VORLAP_CLONES_FP
void trend_lanes(const Lanes &s, double *t2) {
    const int *n = s.n;
    const int total = n[0] + n[1] + n[2];
    double sx = 0.0, sxx = 0.0;
    dosage_sums(n, &sx, &sxx);
    const double vtotal = static_cast<double>(total);
    const double cxx = sxx - sx * sx / vtotal;
    const double dfres = static_cast<double>(total - 2);
    for (int l = 0; l < kLanes; l += 4) {
        v4d sum[3], sumsq[3];
        load_classes(s, l, sum, sumsq);
        const v4d sy = (sum[0] + sum[1]) + sum[2];
        const v4d sxy = 2.0 * sum[2] + sum[1];
        const v4d syy = (sumsq[0] + sumsq[1]) + sumsq[2];
        const v4d cxy = sxy - (sx * sy) / vtotal;
        const v4d b = cxy / cxx;
        const v4d reg = (b * b) * cxx;
        const v4d res = (syy - sy * sy / vtotal) - reg;
        store4(t2 + l, reg / (res / dfres));
    }
}

// The counted scans' F and regression statistic, algebraically those of
// f_lanes and trend_lanes: the divisions by the class counts, by n and by
// the regression's constants are multiplications by their reciprocals,
// taken once per SNP, which leaves one division per four replicates.
VORLAP_CLONES_FP
void f_lanes_counted(const Lanes &s, double *f, int *df1_out, int *df2_out) {
    const int *n = s.n;
    int d1 = 0, d2 = 0;
    if (!f_degrees(n, f, &d1, &d2, df1_out, df2_out)) return;
    const int total = n[0] + n[1] + n[2];
    const double vd1 = static_cast<double>(d1);
    const double vd2 = static_cast<double>(d2);
    const double per_total = 1.0 / static_cast<double>(total);
    double per_class[3];
    for (int g = 0; g < 3; ++g) per_class[g] = n[g] != 0 ? 1.0 / static_cast<double>(n[g]) : 0.0;
    // The classes spelled out: as arrays indexed in a loop, the compiler
    // keeps the vectors on the stack.
    for (int l = 0; l < kLanes; l += 4) {
        v4d s0, s1, s2, q0, q1, q2;
        load_class(s, 0, l, s0, q0);
        load_class(s, 1, l, s1, q1);
        load_class(s, 2, l, s2, q2);
        v4d a = {0.0, 0.0, 0.0, 0.0};
        if (n[0] != 0) a += (s0 * s0) * per_class[0];
        if (n[1] != 0) a += (s1 * s1) * per_class[1];
        if (n[2] != 0) a += (s2 * s2) * per_class[2];
        const v4d sy = (s0 + s1) + s2;
        const v4d syy = (q0 + q1) + q2;
        store4(f + l, (vd2 * (a - (sy * sy) * per_total)) / (vd1 * (syy - a)));
    }
    *df1_out = d1;
    *df2_out = d2;
}

VORLAP_CLONES_FP
void trend_lanes_counted(const Lanes &s, double *t2) {
    const int *n = s.n;
    const int total = n[0] + n[1] + n[2];
    double sx = 0.0, sxx = 0.0;
    dosage_sums(n, &sx, &sxx);
    const double vtotal = static_cast<double>(total);
    const double per_total = 1.0 / vtotal;
    const double cxx = sxx - sx * sx / vtotal;
    const double per_cxx = 1.0 / cxx;
    const double sx_per_total = sx * per_total;
    const double dfres = static_cast<double>(total - 2);
    for (int l = 0; l < kLanes; l += 4) {
        v4d s0, s1, s2, q0, q1, q2;
        load_class(s, 0, l, s0, q0);
        load_class(s, 1, l, s1, q1);
        load_class(s, 2, l, s2, q2);
        const v4d sy = (s0 + s1) + s2;
        const v4d sxy = 2.0 * s2 + s1;
        const v4d syy = (q0 + q1) + q2;
        const v4d cxy = sxy - sy * sx_per_total;
        // The regression's sum of squares, (cxy / cxx)^2 * cxx.
        const v4d reg = (cxy * cxy) * per_cxx;
        const v4d res = (syy - (sy * sy) * per_total) - reg;
        store4(t2 + l, (reg * dfres) / res);
    }
}

}  // namespace vorlap_cont
