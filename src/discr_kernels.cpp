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
    double score_sum = 0.0, q = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double m = t.n[k] * x[k];
        score_sum = score_sum + m;
        q = q + (x[k] * nn) * m;
    }
    const double den = (q - score_sum * score_sum) / nn;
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
    out[kEmptyMargin2x2] =
        (r0 == 0.0 || r1 == 0.0 || c0 == 0.0 || c1 == 0.0) ? 1.0 : 0.0;
    out[kCorrection2x3] = out[kGenDf] = 0.0;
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
