// kernels.cpp: the contingency chi-square and the Hardy-Weinberg statistic.
//
// The chi-square comes with its continuity-correction rule; the
// Hardy-Weinberg statistic is built on it.
//
// Totals and sums are formed in the order written: results are compared bit
// for bit, so no term may be regrouped.
#include <cmath>
#include <limits>

#include "vorlap.h"

namespace {

// One Pearson term with Yates' correction c: max(0, |O - E| - c)^2 / E, so
// a cell within c of its expectation contributes 0 and a table never scores
// higher for being closer to its expectation.  A NaN difference stays NaN.
inline double pearson_term(double observed, double expected, double c) {
    double d = std::fabs(observed - expected) - c;
    if (d < 0.0) d = 0.0;
    return d * d / expected;
}

double chisq_2x2(const double *t) {
    const double a = t[0], b = t[1], c = t[2], d = t[3];
    const double r0 = a + b, r1 = c + d;
    const double c0 = a + c, c1 = b + d;
    // An empty row or column carries no information about association.
    if (r0 == 0.0 || r1 == 0.0 || c0 == 0.0 || c1 == 0.0)
        return std::numeric_limits<double>::quiet_NaN();
    const double n = ((a + b) + c) + d;
    const double e[4] = {r0 * c0 / n, r0 * c1 / n, c0 * r1 / n, c1 * r1 / n};
    // Yates' half when any expectation is small.
    double corr = 0.0;
    for (double ek : e)
        if (ek < 5.0) corr = 0.5;
    double stat = 0.0;
    for (int k = 0; k < 4; ++k) stat += pearson_term(t[k], e[k], corr);
    return stat;
}

double chisq_2x3(int *df, const double *t) {
    const double r0 = (t[0] + t[1]) + t[2];
    const double r1 = (t[3] + t[4]) + t[5];
    const double col[3] = {t[0] + t[3], t[1] + t[4], t[2] + t[5]};
    const double n = ((r0 + t[3]) + t[4]) + t[5];
    const double e[6] = {r0 * col[0] / n, r0 * col[1] / n, r0 * col[2] / n,
                         col[0] * r1 / n, col[1] * r1 / n, col[2] * r1 / n};
    // A full table is never corrected.  An empty column (or an empty row 0)
    // leaves one degree of freedom, corrected when a remaining expectation is
    // small.  NaN expectations compare unequal to zero.
    double corr = 0.0;
    if (e[0] == 0.0 || e[1] == 0.0 || e[2] == 0.0) {
        *df = 1;
        for (double ek : e)
            if (ek > 0.0 && ek < 5.0) corr = 0.5;
    }
    // Empty (or NaN) expectations are left out of the sum.
    double stat = 0.0;
    for (int k = 0; k < 6; ++k)
        if (e[k] > 0.0) stat += pearson_term(t[k], e[k], corr);
    return stat;
}

}  // namespace

extern "C" double mychisq(int *df, const double *table) {
    if (*df == 1) return chisq_2x2(table);
    if (*df == 2) return chisq_2x3(df, table);
    return 0.0;
}

extern "C" double HWE(int mode, const double *genotype_counts) {
    const double *g = genotype_counts;
    // Table of allele pairs: homozygotes on the diagonal, half the
    // heterozygotes in each off-diagonal cell.
    double t[4];
    if (mode == 3) {
        t[0] = g[0];
        t[1] = 0.5 * g[1];
        t[3] = g[2];
    } else {
        // Controls and cases of a case-control table, pooled.
        t[0] = g[0] + g[3];
        t[1] = (g[1] + g[4]) * 0.5;
        t[3] = g[2] + g[5];
    }
    if (t[1] == 0.0) t[1] = 1.0;  // keep the off-diagonal cells occupied
    t[2] = t[1];
    int df = 1;
    return mychisq(&df, t);
}
