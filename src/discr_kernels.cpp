// discr_kernels.cpp: the case-control tests four tables at a time, mirroring tests_discr.cpp and kernels.cpp line for line.
//
// Each lane gets the scalar code's IEEE operations in the scalar code's
// order, so every statistic is bit for bit that of the scalar tests.  On a
// chunk of replicates with every status valid, what depends on the margins
// alone (expected counts, corrections, degrees of freedom) is looked up by
// number of genotyped cases, computed once in the scalar order.
#include "discr_kernels.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorlap_discr {

using vorlap_fast::abs4;
using vorlap_fast::load4;
using vorlap_fast::m4d;
using vorlap_fast::select4;
using vorlap_fast::store4;
using vorlap_fast::v4d;

namespace {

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
        // The group totals in Armitage()'s order (the cases from class 1;
        // see there).
        const v4d rt = (r[0] + r[1]) + r[2];
        const v4d st = (s[1] + s[0]) + s[2];
        const v4d nn = st + rt;
        v4d u = {0.0, 0.0, 0.0, 0.0}, score_sum = u, q = u;
        for (int k = 0; k < 3; ++k) {
            u = u + (r[k] / rt - s[k] / st) * x[k];
            const v4d m = (r[k] + s[k]) * x[k];
            score_sum = score_sum + m;
            q = q + (x[k] * nn) * m;
        }
        store4(stat + i,
               u * u / ((((q - score_sum * score_sum) / nn) / rt) / st));
    }
}

// The 1-df chi-square tests of the collapsed tables (tests_discr.cpp).
enum class Collapse { allelic, dominant, recessive };
// A collapse indexes the expected-count tables as its Margins.
static_assert(static_cast<int>(Collapse::allelic) == kAllelic &&
                  static_cast<int>(Collapse::dominant) == kDominant &&
                  static_cast<int>(Collapse::recessive) == kRecessive,
              "collapses are margins");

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

// The score sum T of a chunk's SNP (into *score_sum) and (Q - T^2) / N,
// in Armitage()'s order: every status being valid, they do not depend on
// the split into cases and controls.
VORLAP_INLINE double trend_moments(const ChunkTables &t, const double x[3],
                                   double *score_sum) {
    const double nn = t.genotyped;
    double sum = 0.0, q = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double m = t.n[k] * x[k];
        sum = sum + m;
        q = q + (x[k] * nn) * m;
    }
    *score_sum = sum;
    return (q - sum * sum) / nn;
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
    double score_sum = 0.0;
    const double den = trend_moments(t, x, &score_sum);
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

// Entries `field` and `field + 1` of the expected-count tables for four
// lanes: each lane's pair is read as one 16-byte piece, lanes 0 and 2
// side by side, then 1 and 3, and unpacked into the two fields.
typedef double v2d_unaligned __attribute__((vector_size(16), aligned(8), may_alias));
typedef double v2d __attribute__((vector_size(16)));
VORLAP_INLINE void gather4_pair(v4d &first, v4d &second, const double *table,
                                const std::size_t *entry, int field) {
    const double *p = table + static_cast<std::size_t>(field);
    const v2d l0 = *reinterpret_cast<const v2d_unaligned *>(p + entry[0]),
              l1 = *reinterpret_cast<const v2d_unaligned *>(p + entry[1]),
              l2 = *reinterpret_cast<const v2d_unaligned *>(p + entry[2]),
              l3 = *reinterpret_cast<const v2d_unaligned *>(p + entry[3]);
    const v4d even = __builtin_shufflevector(l0, l2, 0, 1, 2, 3),
              odd = __builtin_shufflevector(l1, l3, 0, 1, 2, 3);
    first = __builtin_shufflevector(even, odd, 0, 4, 2, 6);
    second = __builtin_shufflevector(even, odd, 1, 5, 3, 7);
}

// chi1 on a chunk.  The margins of a collapsed table are the split's
// totals of controls and cases and the (collapsed) class sizes, so the
// expected counts, the correction and the empty-margin rule depend on the
// number of genotyped cases alone and are looked up; the terms are summed
// as chisq_2x2 sums them.
VORLAP_CLONES_FP
void chi1_kernel(const ChunkTables &t, std::size_t n, Collapse how,
                 double *stat) {
    const double *ex = t.expected[static_cast<int>(how)];  // Margins of the collapse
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
        gather4(corr, ex, entry, kCorrection2x2);
        // The four terms are independent; they are added in order.
        for (int k = 0; k < 4; ++k) {
            gather4(e, ex, entry, kCells + k);
            pearson4(term[k], cell[k], e, corr);
        }
        v4d sum = {0.0, 0.0, 0.0, 0.0};
        for (int k = 0; k < 4; ++k) sum += term[k];
        gather4(empty, ex, entry, kEmptyMargin2x2);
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
    const double *ex = t.expected[kGenotype];
    if (ex == nullptr) {
        gen_body(t, n, stat, df);
        return;
    }
    for (std::size_t i = 0; i < n; i += 4) {
        v4d c[6];
        load_tables(t, i, c, c + 3);
        const std::size_t *entry = t.entry + i;
        v4d corr, e[6], term[6], d;
        gather4(corr, ex, entry, kCorrection2x3);
        // The six terms are independent; they are added in order.
        for (int k = 0; k < 6; ++k) {
            gather4(e[k], ex, entry, kCells + k);
            pearson4(term[k], c[k], e[k], corr);
        }
        v4d sum = {0.0, 0.0, 0.0, 0.0};
        for (int k = 0; k < 6; ++k) select4(sum, e[k] > 0.0, sum + term[k], sum);
        store4(stat + i, sum);
        gather4(d, ex, entry, kGenDf);
        store4(df + i, d);
    }
}

// ---- Algebraically equal forms on a chunk (the counted scans' replicates) ----
//
// Every status valid, the tables of a chunk share the class sizes n_k and
// the genotyped count N, and a replicate's table is fixed by its cases s_k
// and its genotyped cases S.  With the margins fixed, O - E is the same
// whole number over the table's total in every cell of a 2 x 2 table (and
// in the case and control cells of a class of the 2 x 3 table), so the
// statistics take that whole number, exact in doubles, in place of the
// differences of rounded expected counts:
//
//   2 x 2:      (|n d - c1 r1| - n corr)+^2 * n / (r0 r1 c0 c1)
//   2 x 3:      sum_k (|N s_k - S n_k| - N corr)+^2 * (1/E_ck + 1/E_sk) / N^2
//   trend:      (N score - T S)^2 / (S (N - S) (Q - T^2) / N)
//
// (d the cases of the collapsed class 1, r1 their margin, c1 the class's;
// T and Q the score sums of Armitage()).  The rules that depend on the
// margins (the correction, an empty margin, cells with E = 0 and the
// degrees of freedom) are the reference's, looked up per S.  These forms
// are exact but for the last rounding steps, where the reference loses
// digits to cancellation when O is near E: the two agree to about 1e-12
// of max(statistic, 1) (the counted contract's tests).

// Lanes [0, n) of Armitage() with scores 0, x1, x2: every trend test
// scores class 0 as 0.
VORLAP_CLONES_FP
void trend_equal_kernel(const ChunkTables &t, std::size_t n, double x1, double x2,
                        double *stat) {
    const double x[3] = {0.0, x1, x2};
    const double nn = t.genotyped;
    double score_sum = 0.0;
    const double den = trend_moments(t, x, &score_sum);
    // Scores that do not vary (or no genotype) leave U at a rounding error
    // over a zero variance: the reference's inf or NaN, kept.
    if (!(den > 0.0)) {
        ChunkTables exact = t;  // its own quotients
        exact.quotient[0][0] = exact.quotient[0][1] = nullptr;
        exact.quotient[1][0] = exact.quotient[1][1] = nullptr;
        trend_kernel(exact, n, 0.0, x1, x2, stat);
        return;
    }
    const double *cases_of = t.cases, *s1_of = t.s[1], *s2_of = t.s[2];
    for (std::size_t i = 0; i < n; i += 4) {
        v4d cases, s1, s2;
        load4(cases, cases_of + i);
        load4(s1, s1_of + i);
        load4(s2, s2_of + i);
        // N score - T S, a whole number; 0 / 0 when a group is empty.
        const v4d d = nn * (s1 * x1 + s2 * x2) - score_sum * cases;
        store4(stat + i, d * d / ((cases * (nn - cases)) * den));
    }
}

// The chi-square of a collapsed table on lanes [0, n).  With no
// correction in any entry, d - 0 is d and never negative, so the slack is
// neither read nor subtracted.  (The table's pointers are read once: the
// stores to stat could otherwise alias them.)
template <bool kNoSlack>
VORLAP_INLINE void chi1_equal_lanes(const ChunkTables &t, std::size_t n, Collapse how,
                                    const double *ex, double *stat) {
    // The table's total, its collapsed class 1 and what of it a case has.
    const double allele = how == Collapse::allelic ? 2.0 : 1.0;
    const double total = allele * t.genotyped;
    const double w1 = how == Collapse::recessive ? 0.0 : 1.0;
    const double w2 = allele;
    const double c1 = w2 * t.n[2] + w1 * t.n[1];
    const double *cases_of = t.cases, *s1_of = t.s[1], *s2_of = t.s[2];
    const std::size_t *entries = t.entry;
    for (std::size_t i = 0; i < n; i += 4) {
        v4d cases, s1, s2, slack = {}, scale = {};
        load4(cases, cases_of + i);
        load4(s1, s1_of + i);
        load4(s2, s2_of + i);
        const std::size_t *entry = entries + i;
        gather4(scale, ex, entry, kScale2x2);
        v4d d;
        abs4(d, total * (w2 * s2 + w1 * s1) - c1 * (allele * cases));
        if constexpr (!kNoSlack) {
            gather4(slack, ex, entry, kSlack2x2);
            d -= slack;
            select4(d, d < 0.0, v4d{0.0, 0.0, 0.0, 0.0}, d);
        }
        store4(stat + i, d * d * scale);
    }
}

VORLAP_CLONES_FP
void chi1_equal_kernel(const ChunkTables &t, std::size_t n, Collapse how,
                       double *stat) {
    const double *ex = t.expected[static_cast<int>(how)];
    if (ex == nullptr) {
        chi1_kernel(t, n, how, stat);
        return;
    }
    if (t.no_slack[static_cast<int>(how)])
        chi1_equal_lanes<true>(t, n, how, ex, stat);
    else
        chi1_equal_lanes<false>(t, n, how, ex, stat);
}

// The 2 x 3 table's chi-square on lanes [0, n), with its degrees of
// freedom: the slack as chi1's, the degrees of freedom broadcast where
// every entry has the same.
template <bool kNoSlack>
VORLAP_INLINE void gen_equal_lanes(const ChunkTables &t, std::size_t n, const double *ex,
                                   double *stat, double *df) {
    const double nn = t.genotyped;
    const double n0 = t.n[0], n1 = t.n[1], n2 = t.n[2];
    const double shared_df = t.gen_df;
    const v4d df_all = {shared_df, shared_df, shared_df, shared_df};
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    const double *cases_of = t.cases, *s1_of = t.s[1], *s2_of = t.s[2];
    const std::size_t *entries = t.entry;
    // The slack and the three weights are the entry's last four fields.
    static_assert(kWeight2x3 == kSlack2x3 + 1 && kWeight2x3 + 3 == kExpectedFields,
                  "the slack and the weights end an entry");
    // One class's term: its |N s_k - S n_k| less the slack, floored at 0.
    auto term = [&](v4d &x, const v4d &sk, double nk, const v4d &cases,
                    const v4d &slack) VORLAP_LAMBDA_INLINE {
        abs4(x, nn * sk - nk * cases);
        if constexpr (!kNoSlack) {
            x -= slack;
            select4(x, x < 0.0, zero, x);
        }
    };
    for (std::size_t i = 0; i < n; i += 4) {
        v4d cases, s1, s2;
        load4(cases, cases_of + i);
        load4(s1, s1_of + i);
        load4(s2, s2_of + i);
        const v4d s0 = (cases - s1) - s2;
        const std::size_t *entry = entries + i;
        v4d slack, w0, w1, w2, x0, x1, x2;
        gather4_pair(slack, w0, ex, entry, kSlack2x3);
        gather4_pair(w1, w2, ex, entry, kWeight2x3 + 1);
        term(x0, s0, n0, cases, slack);
        term(x1, s1, n1, cases, slack);
        term(x2, s2, n2, cases, slack);
        v4d sum = zero;
        sum += x0 * x0 * w0;
        sum += x1 * x1 * w1;
        sum += x2 * x2 * w2;
        store4(stat + i, sum);
        v4d d = df_all;
        if (shared_df == 0.0) gather4(d, ex, entry, kGenDf);
        store4(df + i, d);
    }
}

VORLAP_CLONES_FP
void gen_equal_kernel(const ChunkTables &t, std::size_t n, double *stat, double *df) {
    const double *ex = t.expected[kGenotype];
    if (ex == nullptr) {
        gen_kernel(t, n, stat, df);
        return;
    }
    if (t.no_slack[kGenotype])
        gen_equal_lanes<true>(t, n, ex, stat, df);
    else
        gen_equal_lanes<false>(t, n, ex, stat, df);
}

// HWE(3, cases) on lanes [0, n): the allele-pair table (s0, h, h, s2), h
// half the heterozygous cases (1 when none), has margins r0 = s0 + h and
// r1 = h + s2 both ways, |O - E| = |s0 s2 - h^2| / n in every cell, and
// the sum of 1 / E is n^3 / (r0 r1)^2.  No margin is empty (h > 0).
VORLAP_CLONES_FP
void hwe_cases_equal_kernel(const ChunkTables &t, std::size_t n, double *stat) {
    const v4d zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0},
              half = {0.5, 0.5, 0.5, 0.5};
    const double *cases_of = t.cases, *s1_of = t.s[1], *s2_of = t.s[2];
    for (std::size_t i = 0; i < n; i += 4) {
        v4d cases, s1, s2;
        load4(cases, cases_of + i);
        load4(s1, s1_of + i);
        load4(s2, s2_of + i);
        const v4d s0 = (cases - s1) - s2;
        v4d het = 0.5 * s1;
        select4(het, het == 0.0, one, het);
        const v4d r0 = s0 + het, r1 = het + s2;
        const v4d nn = ((s0 + het) + het) + s2;
        // The least expected count, r0^2 / n or r1^2 / n, decides the
        // correction.  The square and 5 n are exact (quarters of whole
        // numbers below 2^53), and a quotient of such numbers is never
        // within rounding of 5 without being 5, so comparing them decides
        // as the rounded quotient does, without the division.
        v4d least;
        select4(least, r0 < r1, r0, r1);
        v4d corr;
        select4(corr, least * least < 5.0 * nn, half, zero);
        v4d d;
        abs4(d, s0 * s2 - het * het);
        d -= nn * corr;
        select4(d, d < 0.0, zero, d);
        store4(stat + i, d * d * (nn / ((r0 * r0) * (r1 * r1))));
    }
}

// The equal forms of one test; the tests without one (none) would take
// the exact kernels.
bool equal_statistics_of(DiscrTest test, const ChunkTables &t, std::size_t n,
                         double *stat, double *df) {
    switch (test) {
    case DiscrTest::armitage_add: trend_equal_kernel(t, n, 1.0, 2.0, stat); return false;
    case DiscrTest::armitage_dom: trend_equal_kernel(t, n, 1.0, 1.0, stat); return false;
    case DiscrTest::armitage_rec: trend_equal_kernel(t, n, 0.0, 1.0, stat); return false;
    case DiscrTest::chi1_add: chi1_equal_kernel(t, n, Collapse::allelic, stat); return false;
    case DiscrTest::chi1_dom: chi1_equal_kernel(t, n, Collapse::dominant, stat); return false;
    case DiscrTest::chi1_rec: chi1_equal_kernel(t, n, Collapse::recessive, stat); return false;
    case DiscrTest::gen: gen_equal_kernel(t, n, stat, df); return true;
    case DiscrTest::hwe_cases: hwe_cases_equal_kernel(t, n, stat); return false;
    }
    std::fill(stat, stat + n, std::numeric_limits<double>::quiet_NaN());
    return false;
}

// The kernels of one test; every test has its case, and a DiscrTest made
// by discr_test_of is one of them.
template <typename Tables>
bool statistics_of(DiscrTest test, const Tables &t, std::size_t n,
                   double *stat, double *df) {
    switch (test) {
    case DiscrTest::armitage_add: trend_kernel(t, n, 0.0, 1.0, 2.0, stat); return false;
    case DiscrTest::armitage_dom: trend_kernel(t, n, 0.0, 1.0, 1.0, stat); return false;
    case DiscrTest::armitage_rec: trend_kernel(t, n, 0.0, 0.0, 1.0, stat); return false;
    case DiscrTest::chi1_add: chi1_kernel(t, n, Collapse::allelic, stat); return false;
    case DiscrTest::chi1_dom: chi1_kernel(t, n, Collapse::dominant, stat); return false;
    case DiscrTest::chi1_rec: chi1_kernel(t, n, Collapse::recessive, stat); return false;
    case DiscrTest::gen: gen_kernel(t, n, stat, df); return true;
    case DiscrTest::hwe_cases: hwe_cases_kernel(t, n, stat); return false;
    }
    // Unreachable: no other DiscrTest is ever made.  Undefined statistics
    // reach no level and exceed nothing.
    std::fill(stat, stat + n, std::numeric_limits<double>::quiet_NaN());
    return false;
}

}  // namespace

bool discr_test_of(int code, DiscrTest *test) {
    switch (code) {
    case VORLAP_ARMITAGE_ADD: *test = DiscrTest::armitage_add; return true;
    case VORLAP_ARMITAGE_DOM: *test = DiscrTest::armitage_dom; return true;
    case VORLAP_ARMITAGE_REC: *test = DiscrTest::armitage_rec; return true;
    case VORLAP_CHI1_ADD: *test = DiscrTest::chi1_add; return true;
    case VORLAP_CHI1_DOM: *test = DiscrTest::chi1_dom; return true;
    case VORLAP_CHI1_REC: *test = DiscrTest::chi1_rec; return true;
    case VORLAP_GEN: *test = DiscrTest::gen; return true;
    case VORLAP_HWE_CASES: *test = DiscrTest::hwe_cases; return true;
    default: return false;
    }
}

Margins margins_of(DiscrTest t) {
    switch (t) {
    case DiscrTest::chi1_add: return kAllelic;
    case DiscrTest::chi1_dom: return kDominant;
    case DiscrTest::chi1_rec: return kRecessive;
    case DiscrTest::gen: return kGenotype;
    case DiscrTest::armitage_add:
    case DiscrTest::armitage_dom:
    case DiscrTest::armitage_rec:
    case DiscrTest::hwe_cases: return kNoMargins;
    }
    return kNoMargins;
}

bool test_statistics(DiscrTest test, const Columns &t, std::size_t n,
                     double *stat, double *df) {
    return statistics_of(test, t, n, stat, df);
}

bool test_statistics(DiscrTest test, const ChunkTables &t, std::size_t n,
                     double *stat, double *df) {
    if (t.equal_forms) return equal_statistics_of(test, t, n, stat, df);
    return statistics_of(test, t, n, stat, df);
}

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

void share_margins(ChunkTables *t, int n_entries) {
    t->gen_df = 0.0;
    for (int kind = 0; kind < kMarginKinds; ++kind) {
        t->no_slack[kind] = false;
        const double *table = t->expected[kind];
        if (table == nullptr || n_entries < 1) continue;
        const int field = kind == kGenotype ? kSlack2x3 : kSlack2x2;
        bool none = true;
        for (int e = 0; e < n_entries && none; ++e)
            none = table[static_cast<std::size_t>(e) * kExpectedFields +
                         static_cast<std::size_t>(field)] == 0.0;
        t->no_slack[kind] = none;
        if (kind != kGenotype) continue;
        const double df = table[kGenDf];
        bool same = true;
        for (int e = 1; e < n_entries && same; ++e)
            same = table[static_cast<std::size_t>(e) * kExpectedFields + kGenDf] == df;
        if (same) t->gen_df = df;
    }
}

// The margins are sums of whole numbers, equal however they are summed.
void expected_entry(Margins kind, double controls, double cases,
                    const double n[3], double *out) {
    if (kind == kGenotype) {
        const double r0 = controls, r1 = cases;
        const double nn = controls + cases;
        const double e[6] = {r0 * n[0] / nn, r0 * n[1] / nn, r0 * n[2] / nn,
                             n[0] * r1 / nn, n[1] * r1 / nn, n[2] * r1 / nn};
        const bool lowered = e[0] == 0.0 || e[1] == 0.0 || e[2] == 0.0;
        bool small = false;
        for (double ek : e) small = small || (ek > 0.0 && ek < 5.0);
        for (int k = 0; k < 6; ++k) out[kCells + k] = e[k];
        out[kCorrection2x3] = lowered && small ? 0.5 : 0.0;
        out[kGenDf] = lowered ? 1.0 : 2.0;
        // A class's two cells share |O - E|; a cell with E = 0 is left out.
        out[kSlack2x3] = nn * out[kCorrection2x3];
        for (int k = 0; k < 3; ++k) {
            const double a = e[k] > 0.0 ? 1.0 / e[k] : 0.0;
            const double b = e[k + 3] > 0.0 ? 1.0 / e[k + 3] : 0.0;
            out[kWeight2x3 + k] = nn > 0.0 ? (a + b) / (nn * nn) : 0.0;
        }
        out[kScale2x2] = out[kSlack2x2] = 0.0;
        return;
    }
    double r0 = controls, r1 = cases, c0 = 0.0, c1 = 0.0;
    if (kind == kAllelic) {
        r0 = 2.0 * controls;
        r1 = 2.0 * cases;
        c0 = 2.0 * n[0] + n[1];
        c1 = 2.0 * n[2] + n[1];
    } else if (kind == kDominant) {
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
    for (int k = 0; k < 4; ++k) out[kCells + k] = e[k];
    out[kCorrection2x2] = small ? 0.5 : 0.0;
    const bool empty = r0 == 0.0 || r1 == 0.0 || c0 == 0.0 || c1 == 0.0;
    out[kEmptyMargin2x2] = empty ? 1.0 : 0.0;
    out[kScale2x2] = empty ? std::numeric_limits<double>::quiet_NaN()
                           : ((nn / (r0 * r1)) / c0) / c1;
    out[kSlack2x2] = nn * out[kCorrection2x2];
    out[kCorrection2x3] = out[kGenDf] = out[kSlack2x3] = 0.0;
    for (int k = 0; k < 3; ++k) out[kWeight2x3 + k] = 0.0;
}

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

}  // namespace vorlap_discr
