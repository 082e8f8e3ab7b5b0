// observed.h: replicate 0 of a permutation scan, shared by the reference and fast paths (internal).
#ifndef VORLAP_OBSERVED_H
#define VORLAP_OBSERVED_H

#include <cstddef>

#include "slots.h"
#include "vorlap.h"

namespace vorlap_scan {

// The filter of a SNP's summary on the observed phenotype, *maf its
// frequency: whether the SNP is analysed.  Writes *hwe_stat.
template <typename K>
bool summary_passes(const typename K::Summary *summary, int n_ind, int max_missing,
                    double hwe_max, double maf_min, double maf, double *hwe_stat) {
    if (K::passes(summary, n_ind, max_missing, hwe_max, hwe_stat) == 0) return false;
    return maf > maf_min;  // a NaN frequency fails too
}

// The summary of one SNP on the observed phenotype (replicate 0) and the
// filter: whether the SNP is analysed.  Writes *maf, *hwe_stat and, when
// maf_controls is not null, the controls' frequency.
template <typename K>
bool observed_filter(const int *geno, int n_ind, int max_missing,
                     double hwe_max, double maf_min,
                     const typename K::Pheno *pheno, typename K::Summary *summary,
                     double *hwe_stat, double *maf, double *maf_controls) {
    K::summarise(geno, pheno, n_ind, summary, maf, maf_controls);
    return summary_passes<K>(summary, n_ind, max_missing, hwe_max, maf_min, *maf,
                             hwe_stat);
}

// Every test's observed p-value (Q tests too, through their p-value form),
// counted in replicate 0's row of level_counts, stored in pvalues[t] and as
// the first value of the test's row of rep_values (T rows of n_rep, or null),
// its statistic going to observed[t] (or, null, nowhere).
template <typename Summary>
void observed_tests(const Summary *summary, int n_rep, const double *levels,
                    int n_levels, const TestSlot *slots, int n_tests,
                    int *level_counts, double *pvalues, double *observed,
                    double *rep_values) {
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    for (int t = 0; t < n_tests; ++t) {
        double stat = 0.0;
        const double p = slots[t].pvalue(summary, observed != nullptr ? &observed[t] : &stat);
        P_CountOutput(p, levels, n_levels,
                      count_row(level_counts, t, n_rep, 0, n_levels));
        if (rep_values != nullptr) rep_values[static_cast<std::size_t>(t) * stride] = p;
        pvalues[t] = p;
    }
}

// Summarises one SNP on the observed phenotype (replicate 0) and runs the
// filter.  When the SNP passes, every test (Q tests too, through their
// p-value form) gives its observed p-value, which is counted in replicate
// 0's row of level_counts, stored in pvalues[t] and as the first value of
// the test's row of rep_values (T rows of n_rep), its statistic going to
// observed[t]; exceed_counts[t] starts at 0.  Returns whether the SNP
// passes; a stopped SNP has written only *maf and *hwe_stat (and, where
// asked, the replicate-0 summary and the controls' frequency).
template <typename K>
bool observed_pass(const int *geno, int n_ind, int max_missing, double hwe_max,
                   double maf_min, const typename K::Pheno *pheno, int n_rep,
                   const double *levels, int n_levels, const TestSlot *slots,
                   int n_tests, int *level_counts, double *pvalues,
                   int *exceed_counts, double *hwe_stat, double *maf,
                   double *observed, double *rep_values,
                   typename K::Summary *summary_out = nullptr,
                   double *maf_controls = nullptr) {
    typename K::Summary local{};
    typename K::Summary *summary = summary_out != nullptr ? summary_out : &local;
    if (!observed_filter<K>(geno, n_ind, max_missing, hwe_max, maf_min, pheno,
                            summary, hwe_stat, maf, maf_controls))
        return false;
    observed_tests(summary, n_rep, levels, n_levels, slots, n_tests, level_counts,
                   pvalues, observed, rep_values);
    for (int t = 0; t < n_tests; ++t) exceed_counts[t] = 0;
    return true;
}

}  // namespace vorlap_scan

#endif
