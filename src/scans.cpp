// scans.cpp: the permutation scans and the filter-and-statistics scans, with their reference per-SNP path.
//
// A permutation scan filters each SNP on replicate 0 (the observed
// phenotype), takes every test's observed p-value, then re-evaluates every
// test on the further replicates: Q tests against their quantile tables,
// P tests through their p-values.  Per test it counts the replicates whose
// statistic exceeds the observed one, tallies every result against the
// p-value levels, and appends one row of per-replicate values to the test's
// file.  The quantitative and case-control scans share one body, made for
// each phenotype kind from the traits of slots.h.
//
// The caller sizes the quantile tables: a SNP that passes the filter selects
// a row of its missing count, at most max_missing (the Q forms in vorlap.h).
#include <cstddef>
#include <exception>
#include <limits>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Print.h>

#include "fast_scans.h"
#include "observed.h"
#include "slots.h"
#include "vorlap.h"

static_assert(sizeof(int) == 4, "genotype codes and counts are int32");
static_assert(sizeof(double) == 8 &&
                  std::numeric_limits<double>::is_iec559,
              "rows are written as IEEE 754 binary64");

namespace {

using vorlap_scan::count_row;
using vorlap_scan::level_value;
using vorlap_scan::NamedCount;

// The tally of one replicate's statistic of a test against the observed
// one.  Exceedance is strict, so a NaN never counts.
inline void tally_replicate(double stat, double observed, int *exceed_count) {
    if (stat > observed) ++*exceed_count;
}

// One SNP of a permutation scan.  `observed` (T doubles) and `rep_values`
// (T rows of n_rep doubles) are the caller's scratch, reused for every SNP.
// Returns 1 when the SNP was analysed, 0 when the filter or the frequency
// bound stopped it; a stopped SNP has written only *maf and *hwe_stat.
template <typename K>
int permutation_snp(const int *geno, int n_ind, int max_missing,
                    double hwe_max, double maf_min,
                    const typename K::Pheno *pheno, int n_rep,
                    const double *levels, int n_levels, const TestSlot *slots,
                    int n_qtests, int n_ptests, int *level_counts,
                    double *pvalues, int *exceed_counts, double *hwe_stat,
                    double *maf, double *observed, double *rep_values) {
    const int n_tests = n_qtests + n_ptests;
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    if (!vorlap_scan::observed_pass<K>(geno, n_ind, max_missing, hwe_max,
                                       maf_min, pheno, n_rep, levels, n_levels,
                                       slots, n_tests, level_counts, pvalues,
                                       exceed_counts, hwe_stat, maf, observed,
                                       rep_values))
        return 0;

    // Replicates: the summary is rebuilt for each phenotype copy; the
    // filter is not repeated.
    typename K::Summary summary{};
    double rep_maf = 0.0;
    double stat = std::numeric_limits<double>::quiet_NaN();
    for (int r = 1; r < n_rep; ++r) {
        K::summarise(geno,
                     pheno + static_cast<std::size_t>(r) *
                                 static_cast<std::size_t>(n_ind),
                     n_ind, &summary, &rep_maf);
        for (int t = 0; t < n_tests; ++t) {
            const double value = vorlap_scan::replicate_value(
                slots[t], t < n_qtests, &summary, levels, n_levels, n_ind,
                count_row(level_counts, t, n_rep, r, n_levels), &stat);
            rep_values[static_cast<std::size_t>(t) * stride +
                       static_cast<std::size_t>(r)] = value;
            tally_replicate(stat, observed[t], &exceed_counts[t]);
        }
    }

    // One row of n_rep values per test with a file.
    vorlap_scan::write_rows(slots, n_tests, rep_values, n_rep);
    return 1;
}

// The exported per-SNP workers: they check what a native caller hands them
// and own their scratch for this one SNP.
template <typename K>
int permutation_worker(const char *entry, const int *geno, int n_ind,
                       int max_missing, double hwe_max, double maf_min,
                       const typename K::Pheno *pheno, int n_rep,
                       const double *levels, int n_levels,
                       const TestSlot *slots, int n_qtests, int n_ptests,
                       int *level_counts, double *pvalues, int *exceed_counts,
                       double *hwe_stat, double *maf) {
    int n_tests = 0;
    const NamedCount counts[] = {{"n_ind", n_ind}, {"n_levels", n_levels}};
    if (!vorlap_scan::counts_are_valid(entry, counts, 2) ||
        !vorlap_scan::test_count(entry, n_qtests, n_ptests, &n_tests) ||
        !vorlap_scan::replicates_are_valid(entry, n_rep) ||
        !vorlap_scan::slots_are_complete(entry, slots, n_qtests, n_ptests,
                                         true))
        return 0;
    std::vector<double> observed, rep_values;
    try {
        observed.resize(static_cast<std::size_t>(n_tests));
        rep_values.resize(static_cast<std::size_t>(n_tests) *
                          static_cast<std::size_t>(n_rep));
    } catch (const std::exception &) {
        vorlap_scan::report_no_memory(entry);
        return 0;
    }
    return permutation_snp<K>(geno, n_ind, max_missing, hwe_max, maf_min,
                              pheno, n_rep, levels, n_levels, slots, n_qtests,
                              n_ptests, level_counts, pvalues, exceed_counts,
                              hwe_stat, maf, observed.data(),
                              rep_values.data());
}

// A whole block: checks, scratch, slot table and files, the SNP loop, and
// the closing of the files.  Nothing is touched when a check fails.
template <typename K>
void permutation_block(const char *entry, const int *geno, const int *n_ind,
                       const int *n_snp, const int *max_missing,
                       const double *hwe_max, const double *maf_min,
                       const typename K::Pheno *pheno, const int *n_rep,
                       const double *levels, const int *n_levels,
                       const int *test_codes, const int *write_flags,
                       char **paths, const int *n_qtests, const int *n_ptests,
                       const double *quantiles, const int *quant_offsets,
                       int *level_counts, double *pvalues, int *snp_status,
                       double *hwe_stat, double *maf, int *exceed_counts) {
    int n_tests = 0;
    const NamedCount counts[] = {
        {"n_ind", *n_ind}, {"n_snp", *n_snp}, {"n_rep", *n_rep},
        {"n_levels", *n_levels}};
    if (!vorlap_scan::counts_are_valid(entry, counts, 4) ||
        !vorlap_scan::test_count(entry, *n_qtests, *n_ptests, &n_tests) ||
        !vorlap_scan::replicates_are_valid(entry, *n_rep) ||
        !vorlap_scan::codes_are_valid(K::kind, test_codes, n_tests))
        return;

    // All scratch before any file is opened, so a failure leaves none open.
    std::vector<TestSlot> slots;
    std::vector<double> observed, rep_values;
    try {
        slots.resize(static_cast<std::size_t>(n_tests));
        observed.resize(static_cast<std::size_t>(n_tests));
        rep_values.resize(static_cast<std::size_t>(n_tests) *
                          static_cast<std::size_t>(*n_rep));
    } catch (const std::exception &) {
        vorlap_scan::report_no_memory(entry);
        return;
    }

    vorlap_scan::open_slots(K::kind, test_codes, write_flags, paths,
                            *n_qtests, *n_ptests, quantiles, quant_offsets,
                            slots.data());
    // The fast block path gives the same results; the per-SNP loop remains
    // for when its scratch cannot be had.
    const std::size_t n_ind_z = static_cast<std::size_t>(*n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    const bool done = vorlap_fast::permutation_block(
        geno, *n_ind, *n_snp, *max_missing, *hwe_max, *maf_min, pheno, *n_rep,
        levels, *n_levels, test_codes, slots.data(), *n_qtests, *n_ptests,
        level_counts, pvalues, snp_status, hwe_stat, maf, exceed_counts);
    for (int s = 0; !done && s < *n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        snp_status[s] = permutation_snp<K>(
            geno + sz * n_ind_z, *n_ind, *max_missing, *hwe_max, *maf_min,
            pheno, *n_rep, levels, *n_levels, slots.data(), *n_qtests,
            *n_ptests, level_counts, pvalues + sz * n_tests_z,
            exceed_counts + sz * n_tests_z, hwe_stat + s, maf + s,
            observed.data(), rep_values.data());
    }
    vorlap_scan::close_slots(slots.data(), n_tests);
}

// Filter-and-statistics: the filter and the observed p-values alone.
template <typename K>
void filter_block(const char *entry, const int *geno, const int *n_ind,
                  const int *n_snp, const typename K::Pheno *pheno,
                  const int *max_missing, const double *hwe_max,
                  const double *maf_min, const int *test_codes,
                  const int *n_tests, double *pvalues, int *snp_status,
                  double *hwe_stat, double *maf) {
    const NamedCount counts[] = {
        {"n_ind", *n_ind}, {"n_snp", *n_snp}, {"n_tests", *n_tests}};
    if (!vorlap_scan::counts_are_valid(entry, counts, 3) ||
        !vorlap_scan::codes_are_valid(K::kind, test_codes, *n_tests))
        return;
    std::vector<TestSlot> slots;
    try {
        slots.resize(static_cast<std::size_t>(*n_tests));
    } catch (const std::exception &) {
        vorlap_scan::report_no_memory(entry);
        return;
    }
    vorlap_scan::pvalue_slots(test_codes, *n_tests, slots.data());

    const std::size_t n_ind_z = static_cast<std::size_t>(*n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(*n_tests);
    double stat = 0.0;  // written by every test, never read
    for (int s = 0; s < *n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        typename K::Summary summary{};
        K::summarise(geno + sz * n_ind_z, pheno, *n_ind, &summary, maf + s);
        int status = 0;
        if (K::passes(&summary, *n_ind, *max_missing, *hwe_max,
                      hwe_stat + s) != 0 &&
            maf[s] > *maf_min) {
            double *row = pvalues + sz * n_tests_z;
            for (int t = 0; t < *n_tests; ++t)
                row[t] = slots[static_cast<std::size_t>(t)].pvalue(&summary,
                                                                   &stat);
            status = 1;
        }
        snp_status[s] = status;
    }
}

}  // namespace

extern "C" {

void cont_main_block(const int *geno, const int *n_ind, const int *n_snp,
                     const int *max_missing, const double *hwe_max,
                     const double *maf_min, const double *pheno,
                     const int *n_rep, const double *levels,
                     const int *n_levels, const int *test_codes,
                     const int *write_flags, char **paths,
                     const int *n_qtests, const int *n_ptests,
                     const double *quantiles, const int *quant_offsets,
                     int *level_counts, double *pvalues, int *snp_status,
                     double *hwe_stat, double *maf, int *exceed_counts) {
    permutation_block<vorlap_scan::Quantitative>(
        "cont_main_block", geno, n_ind, n_snp, max_missing, hwe_max, maf_min,
        pheno, n_rep, levels, n_levels, test_codes, write_flags, paths,
        n_qtests, n_ptests, quantiles, quant_offsets, level_counts, pvalues,
        snp_status, hwe_stat, maf, exceed_counts);
}

int cont_main(const int *geno, int n_ind, int max_missing, double hwe_max,
              double maf_min, const double *pheno, int n_rep,
              const double *levels, int n_levels, const TestSlot *slots,
              int n_qtests, int n_ptests, int *level_counts, double *pvalues,
              int *exceed_counts, double *hwe_stat, double *maf) {
    return permutation_worker<vorlap_scan::Quantitative>(
        "cont_main", geno, n_ind, max_missing, hwe_max, maf_min, pheno, n_rep,
        levels, n_levels, slots, n_qtests, n_ptests, level_counts, pvalues,
        exceed_counts, hwe_stat, maf);
}

void Discr_main_block(const int *geno, const int *n_ind, const int *n_snp,
                      const int *max_missing, const double *hwe_max,
                      const double *maf_min, const int *pheno,
                      const int *n_rep, const double *levels,
                      const int *n_levels, const int *test_codes,
                      const int *write_flags, char **paths,
                      const int *n_qtests, const int *n_ptests,
                      const double *quantiles, const int *quant_offsets,
                      int *level_counts, double *pvalues, int *snp_status,
                      double *hwe_stat, double *maf, int *exceed_counts) {
    permutation_block<vorlap_scan::CaseControl>(
        "Discr_main_block", geno, n_ind, n_snp, max_missing, hwe_max, maf_min,
        pheno, n_rep, levels, n_levels, test_codes, write_flags, paths,
        n_qtests, n_ptests, quantiles, quant_offsets, level_counts, pvalues,
        snp_status, hwe_stat, maf, exceed_counts);
}

int Discr_main(const int *geno, int n_ind, int max_missing, double hwe_max,
               double maf_min, const int *pheno, int n_rep,
               const double *levels, int n_levels, const TestSlot *slots,
               int n_qtests, int n_ptests, int *level_counts,
               double *pvalues, int *exceed_counts, double *hwe_stat,
               double *maf) {
    return permutation_worker<vorlap_scan::CaseControl>(
        "Discr_main", geno, n_ind, max_missing, hwe_max, maf_min, pheno,
        n_rep, levels, n_levels, slots, n_qtests, n_ptests, level_counts,
        pvalues, exceed_counts, hwe_stat, maf);
}

void cont_filter_and_stats(const int *geno, const int *n_ind,
                           const int *n_snp, const double *pheno,
                           const int *max_missing, const double *hwe_max,
                           const double *maf_min, const int *test_codes,
                           const int *n_tests, double *pvalues,
                           int *snp_status, double *hwe_stat, double *maf) {
    filter_block<vorlap_scan::Quantitative>(
        "cont_filter_and_stats", geno, n_ind, n_snp, pheno, max_missing,
        hwe_max, maf_min, test_codes, n_tests, pvalues, snp_status, hwe_stat,
        maf);
}

void Discr_filter_and_stats(const int *geno, const int *n_ind,
                            const int *n_snp, const int *pheno,
                            const int *max_missing, const double *hwe_max,
                            const double *maf_min, const int *test_codes,
                            const int *n_tests, double *pvalues,
                            int *snp_status, double *hwe_stat, double *maf) {
    filter_block<vorlap_scan::CaseControl>(
        "Discr_filter_and_stats", geno, n_ind, n_snp, pheno, max_missing,
        hwe_max, maf_min, test_codes, n_tests, pvalues, snp_status, hwe_stat,
        maf);
}

}  // extern "C"
