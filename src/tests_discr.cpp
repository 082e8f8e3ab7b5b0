// tests_discr.cpp: the case-control tests in p-value and quantile-count forms.
//
// Trend tests, one-df chi-square tests of collapsed tables, the genotype
// chi-square and Hardy-Weinberg in cases.
//
// Every expression is evaluated in the arrangement written here; results
// are compared bit for bit across implementations.
#include <cmath>
#include <cstddef>
#include <limits>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rmath.h>

#include "maxima.h"
#include "rules.h"
#include "vorlap.h"

// The tests read a DiscrTable as one row-major 2 x 3 table.
static_assert(sizeof(DiscrTable) == 6 * sizeof(double), "DiscrTable is six doubles");
static_assert(sizeof(DiscrTable) == 48, "DiscrTable is 48 bytes");
static_assert(offsetof(DiscrTable, cases) == 3 * sizeof(double),
              "cases follow controls directly");
static_assert(sizeof(int) == 4, "genotype and status codes are int32");
static_assert(std::numeric_limits<double>::is_iec559, "IEEE 754 doubles");

namespace {

const int kScoresAdd[3] = {0, 1, 2};
const int kScoresDom[3] = {0, 1, 1};
const int kScoresRec[3] = {0, 0, 1};

// The six cells, controls then cases, as a flat array.
inline void flatten(const DiscrTable *t, double out[6]) {
    for (int k = 0; k < 3; ++k) {
        out[k] = t->controls[k];
        out[3 + k] = t->cases[k];
    }
}

inline double chisq_pvalue(double statistic, double df) {
    return 1.0 - Rf_pchisq(statistic, df, 1, 0);
}

inline int count_row(double statistic, const double *quantiles, int row,
                     int *counts, int n_levels) {
    return CountOutput(statistic,
                       quantiles + static_cast<std::ptrdiff_t>(row) * n_levels,
                       n_levels, counts);
}

double trend_stat(const DiscrTable *t, const int *scores) {
    double flat[6];
    flatten(t, flat);
    return Armitage(flat, scores);
}

// Allele table: each homozygote gives two copies, each heterozygote one of
// each allele.
double chi1_add_stat(const DiscrTable *t, int *df) {
    const double *c = t->controls, *s = t->cases;
    const double tab[4] = {2.0 * c[0] + c[1], 2.0 * c[2] + c[1],
                           2.0 * s[0] + s[1], 2.0 * s[2] + s[1]};
    *df = 1;
    return mychisq(df, tab);
}

// Class-0 homozygotes against carriers of the other allele.
double chi1_dom_stat(const DiscrTable *t, int *df) {
    const double *c = t->controls, *s = t->cases;
    const double tab[4] = {c[0], c[2] + c[1], s[0], s[2] + s[1]};
    *df = 1;
    return mychisq(df, tab);
}

// Class-2 homozygotes against everybody else.
double chi1_rec_stat(const DiscrTable *t, int *df) {
    const double *c = t->controls, *s = t->cases;
    const double tab[4] = {c[0] + c[1], c[2], s[0] + s[1], s[2]};
    *df = 1;
    return mychisq(df, tab);
}

// Full 2 x 3 table; an empty column lowers df to 1.
double gen_stat(const DiscrTable *t, int *df) {
    double flat[6];
    flatten(t, flat);
    *df = 2;
    return mychisq(df, flat);
}

// The two forms of a test share its statistic; the 2 x 2 chi-square tests
// take the df that mychisq leaves (a 2 x 2 table keeps 1), the trend tests 1.
using ChiStat = double (*)(const DiscrTable *, int *);

double trend_pvalue(const DiscrTable *t, const int *scores, double *out) {
    const double stat = trend_stat(t, scores);
    *out = stat;
    return chisq_pvalue(stat, 1.0);
}

int trend_qcount(const DiscrTable *t, const int *scores,
                 const double *quantiles, int *counts, int n_levels,
                 double *out) {
    const double stat = trend_stat(t, scores);
    *out = stat;
    return count_row(stat, quantiles, 0, counts, n_levels);
}

double chi1_pvalue(const DiscrTable *t, ChiStat stat_of, double *out) {
    int df = 1;
    const double stat = stat_of(t, &df);
    *out = stat;
    return chisq_pvalue(stat, static_cast<double>(df));
}

int chi1_qcount(const DiscrTable *t, ChiStat stat_of, const double *quantiles,
                int *counts, int n_levels, double *out) {
    int df = 1;
    const double stat = stat_of(t, &df);
    *out = stat;
    return count_row(stat, quantiles, 0, counts, n_levels);
}

}  // namespace

namespace vorlap_scan {

double gen_statistic(const DiscrTable *table, int *df) {
    return gen_stat(table, df);
}

}  // namespace vorlap_scan

extern "C" double Armitage(const double *table, const int *scores) {
    const double *r = table, *s = table + 3;
    // The group totals.  The cases are summed from class 1, as this test
    // always has; the counts are whole numbers, so the order cannot change
    // the sum, but the fast kernels mirror it as written.
    const double rt = (r[0] + r[1]) + r[2];
    const double st = (s[1] + s[0]) + s[2];
    const double n = st + rt;
    // U: score-weighted difference of the group proportions; T and Q the
    // first and (N-scaled) second score moments of the pooled counts.
    double u = 0.0, score_sum = 0.0, q = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double x = static_cast<double>(scores[k]);
        u = u + (r[k] / rt - s[k] / st) * x;
        const double m = (r[k] + s[k]) * x;
        score_sum = score_sum + m;
        q = q + (x * n) * m;
    }
    return u * u / ((((q - score_sum * score_sum) / n) / rt) / st);
}

extern "C" double Armitage_Add_Pvalue(const DiscrTable *table,
                                 double *statistic_out) {
    return trend_pvalue(table, kScoresAdd, statistic_out);
}

extern "C" int Armitage_Add_Q_count(const DiscrTable *table,
                               const double *quantiles, int *counts,
                               int /* n_ind */, int n_levels,
                               double *statistic_out) {
    return trend_qcount(table, kScoresAdd, quantiles, counts, n_levels,
                        statistic_out);
}

extern "C" double Armitage_Dom_Pvalue(const DiscrTable *table,
                                 double *statistic_out) {
    return trend_pvalue(table, kScoresDom, statistic_out);
}

extern "C" int Armitage_Dom_Q_count(const DiscrTable *table,
                               const double *quantiles, int *counts,
                               int /* n_ind */, int n_levels,
                               double *statistic_out) {
    return trend_qcount(table, kScoresDom, quantiles, counts, n_levels,
                        statistic_out);
}

extern "C" double Armitage_Rec_Pvalue(const DiscrTable *table,
                                 double *statistic_out) {
    return trend_pvalue(table, kScoresRec, statistic_out);
}

extern "C" int Armitage_Rec_Q_count(const DiscrTable *table,
                               const double *quantiles, int *counts,
                               int /* n_ind */, int n_levels,
                               double *statistic_out) {
    return trend_qcount(table, kScoresRec, quantiles, counts, n_levels,
                        statistic_out);
}

extern "C" double Chi1_Add_Pvalue(const DiscrTable *table,
                             double *statistic_out) {
    return chi1_pvalue(table, chi1_add_stat, statistic_out);
}

extern "C" int Chi1_Add_Q_count(const DiscrTable *table, const double *quantiles,
                           int *counts, int /* n_ind */, int n_levels,
                           double *statistic_out) {
    return chi1_qcount(table, chi1_add_stat, quantiles, counts, n_levels,
                       statistic_out);
}

extern "C" double Chi1_Dom_Pvalue(const DiscrTable *table,
                             double *statistic_out) {
    return chi1_pvalue(table, chi1_dom_stat, statistic_out);
}

extern "C" int Chi1_Dom_Q_count(const DiscrTable *table, const double *quantiles,
                           int *counts, int /* n_ind */, int n_levels,
                           double *statistic_out) {
    return chi1_qcount(table, chi1_dom_stat, quantiles, counts, n_levels,
                       statistic_out);
}

extern "C" double Chi1_Rec_Pvalue(const DiscrTable *table,
                             double *statistic_out) {
    return chi1_pvalue(table, chi1_rec_stat, statistic_out);
}

extern "C" int Chi1_Rec_Q_count(const DiscrTable *table, const double *quantiles,
                           int *counts, int /* n_ind */, int n_levels,
                           double *statistic_out) {
    return chi1_qcount(table, chi1_rec_stat, quantiles, counts, n_levels,
                       statistic_out);
}

extern "C" double Gen_Pvalue(const DiscrTable *table, double *statistic_out) {
    int df = 2;
    const double stat = gen_stat(table, &df);
    *statistic_out = stat;
    return chisq_pvalue(stat, static_cast<double>(df));
}

extern "C" int Gen_Q_count(const DiscrTable *table, const double *quantiles,
                           int *counts, int /* n_ind */, int n_levels,
                           double *statistic_out) {
    int df = 2;
    const double stat = gen_stat(table, &df);
    *statistic_out = stat;
    // Row 0 holds the 1-df critical values, row 1 the 2-df ones.
    const int row = static_cast<int>(
        vorlap_rules::quantile_row(VORLAP_GEN, 0, 0, 0, df));
    return count_row(stat, quantiles, row, counts, n_levels);
}

// Hardy-Weinberg in the cases alone.
extern "C" double HWE_cases_Pvalue(const DiscrTable *table,
                                   double *statistic_out) {
    const double stat = HWE(3, table->cases);
    *statistic_out = stat;
    return chisq_pvalue(stat, 1.0);
}

extern "C" int HWE_cases_Q_count(const DiscrTable *table,
                                 const double *quantiles, int *counts,
                                 int /* n_ind */, int n_levels,
                                 double *statistic_out) {
    const double stat = HWE(3, table->cases);
    *statistic_out = stat;
    return count_row(stat, quantiles, 0, counts, n_levels);
}
