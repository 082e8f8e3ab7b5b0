// counting.cpp: counts results against the p-value levels or a quantile row.
//
// A statistic is counted against a row of critical values, a p-value
// against the levels; get_Stat_Quant looks up the offset of a table in
// concatenated quantile tables.
#include <cmath>
#include <limits>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rmath.h>

#include "rules.h"
#include "vorlap.h"

extern "C" const double epsil = 1e-7;

extern "C" int CountOutput(double statistic, const double *quantile_row,
                           int n_levels, int *counts) {
    // A NaN reaches no level; the row is not even looked at.
    if (n_levels <= 0 || std::isnan(statistic)) return n_levels;
    // Critical values fall with k: walk down from the least stringent level
    // and stop at the first one missed.
    const double reach = statistic + epsil;
    for (int k = n_levels - 1; k >= 0; --k) {
        if (!(quantile_row[k] <= reach)) return k + 1;
        ++counts[k];
    }
    return 0;
}

extern "C" int P_CountOutput(double p, const double *levels, int n_levels,
                             int *counts) {
    if (n_levels <= 0) return n_levels;
    for (int k = n_levels - 1; k >= 0; --k) {
        if (!(p <= levels[k])) return k + 1;
        ++counts[k];
    }
    return 0;
}

extern "C" int compare_statistic(double statistic, double observed) {
    const vorlap_rules::TieBand band(observed);
    if (band.exceeds(statistic)) return 1;
    return band.ties(statistic) ? 0 : -1;
}

// Each expression is the one of the test's p-value form (tests_cont.cpp,
// tests_discr.cpp), so the two agree bit for bit.
extern "C" double exact_pvalue(int code, double statistic, double df1,
                               double df2) {
    if (code == VORLAP_F) return 1.0 - Rf_pf(statistic, df1, df2, 1, 0);
    if (code == VORLAP_REG) return 2.0 * (1.0 - Rf_pt(statistic, df1, 1, 0));
    if (code >= VORLAP_DISCR_FIRST && code <= VORLAP_DISCR_LAST)
        return 1.0 - Rf_pchisq(statistic, df1, 1, 0);
    return std::numeric_limits<double>::quiet_NaN();
}

extern "C" int get_Stat_Quant(char stat_letter, const char *stat_letters,
                              int n_stats, int base_size) {
    if (n_stats < 0) return 0;
    // Rows of one table: F has two per missing count, 'N' a single row.
    const int size = stat_letter == 'F' ? 2 * base_size
                     : stat_letter == 'N' ? 1
                                          : base_size;
    // Every table before the sought one is taken at the sought one's size.
    for (int i = 0; i < n_stats; ++i)
        if (stat_letters[i] == stat_letter) return i * size;
    Rprintf("error,%c statistics is not in the list of precomputed quantiles\n",
            stat_letter);
    return n_stats * size;
}
