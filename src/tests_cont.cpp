// tests_cont.cpp: the quantitative-trait tests in p-value and quantile-count forms.
//
// One-way ANOVA F across genotype classes and the regression t of the trait
// on the genotype code.
//
// Every expression is evaluated in the arrangement written here; results
// are compared bit for bit across implementations.
#include <cmath>
#include <cstddef>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rmath.h>

#include "rules.h"
#include "vorlap.h"

extern "C" double Fstat(const ContSummary *summary, const double *sum,
                        const double *sumsq, int *df2, int *df1) {
    const int *n = summary->n;
    // Between-class part: sum over occupied classes of (class total)^2 / n.
    int d1 = 2;
    double a = 0.0;
    for (int g = 0; g < 3; ++g) {
        if (n[g] != 0)
            a += sum[g] * sum[g] / n[g];
        else
            d1 -= 1;
    }
    // A single occupied class has nothing to compare.
    if (d1 == 0) {
        *df1 = 0;
        *df2 = 0;
        return 0.0;
    }
    const int total = n[0] + n[1] + n[2];
    const int d2 = total - 1 - d1;
    const double sy = (sum[0] + sum[1]) + sum[2];
    const double syy = (sumsq[0] + sumsq[1]) + sumsq[2];
    // Between mean square over within mean square.
    const double f = (d2 * (a - sy * sy / total)) / (d1 * (syy - a));
    *df1 = d1;
    *df2 = d2;
    return f;
}

// The regression of the trait on the genotype code (the Reg test), not the
// case-control trend test: its exported name is fixed for native callers.
extern "C" double trend(const ContSummary *summary, const double *sum,
                        const double *sumsq, int *n_genotyped) {
    const int *n = summary->n;
    const int total = n[0] + n[1] + n[2];
    *n_genotyped = total;
    // Sums of the code x (0, 1, 2); whole numbers, exact in double.
    const double sx = static_cast<double>(n[1]) + 2.0 * n[2];
    const double sxx = static_cast<double>(n[1]) + 4.0 * n[2];
    const double sy = (sum[0] + sum[1]) + sum[2];
    const double sxy = 2.0 * sum[2] + sum[1];
    const double syy = (sumsq[0] + sumsq[1]) + sumsq[2];
    // Corrected sums, slope, and the regression and residual sums of squares.
    const double cxx = sxx - sx * sx / total;
    const double cxy = sxy - (sx * sy) / total;
    const double b = cxy / cxx;
    const double reg = (b * b) * cxx;
    const double res = (syy - sy * sy / total) - reg;
    // F(1, N - 2), the squared t of the slope.
    return reg / (res / (total - 2));
}

extern "C" double F_Pvalue(const ContSummary *summary, double *statistic_out) {
    int df1 = 0, df2 = 0;
    const double f = Fstat(summary, summary->sum, summary->sumsq, &df2, &df1);
    *statistic_out = f;
    return 1.0 - Rf_pf(f, static_cast<double>(df1), static_cast<double>(df2),
                       1, 0);
}

extern "C" double Reg_Pvalue(const ContSummary *summary,
                             double *statistic_out) {
    int total = 0;
    const double t = std::sqrt(trend(summary, summary->sum, summary->sumsq,
                                     &total));
    *statistic_out = t;
    // Two-sided p-value of the slope.
    return 2.0 * (1.0 - Rf_pt(t, static_cast<double>(total - 2), 1, 0));
}

extern "C" int F_Q_count(const ContSummary *summary, const double *quantiles,
                         int *counts, int n_ind, int n_levels,
                         double *statistic_out) {
    int df1 = 0, df2 = 0;
    const double f = Fstat(summary, summary->sum, summary->sumsq, &df2, &df1);
    *statistic_out = f;
    // A NaN (no genotyped individual) counts nowhere: leave the table alone.
    if (std::isnan(f)) return n_levels;
    // Two rows per missing count; df1 + 1 classes are occupied.
    const int *n = summary->n;
    const std::ptrdiff_t row = vorlap_rules::quantile_row(
        VORLAP_F, n_ind, n[0] + n[1] + n[2], df1 + 1, 0);
    return CountOutput(f, quantiles + row * n_levels, n_levels, counts);
}

extern "C" int Reg_Q_count(const ContSummary *summary, const double *quantiles,
                           int *counts, int n_ind, int n_levels,
                           double *statistic_out) {
    int total = 0;
    const double t = std::sqrt(trend(summary, summary->sum, summary->sumsq,
                                     &total));
    *statistic_out = t;
    if (std::isnan(t)) return n_levels;
    // One row per missing count.
    const std::ptrdiff_t row =
        vorlap_rules::quantile_row(VORLAP_REG, n_ind, total, 0, 0);
    return CountOutput(t, quantiles + row * n_levels, n_levels, counts);
}
