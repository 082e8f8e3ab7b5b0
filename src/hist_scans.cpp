// hist_scans.cpp: the null-histogram scans, with their reference per-SNP path.
//
// Every SNP of the block, unfiltered, goes through every test for every
// replicate, replicate 0 included and treated like the others: Q tests are
// counted against their quantile tables and record the level reached, P
// tests are counted through their p-values against the test's own row of
// levels and record the p-value.  The tallies per test, replicate and level
// are the histogram of significance under the null; each test can append
// one row of per-replicate values per SNP to its file.
//
// The caller sizes the quantile tables: without a filter a SNP may select
// the row of any missing count (F up to row 2 n_ind + 3).  A statistic that
// is not a number reaches no level and reads no row.
#include <cstddef>
#include <exception>
#include <limits>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Print.h>

#include "fast_scans.h"
#include "slots.h"
#include "vorlap.h"

namespace {

using vorlap_scan::count_row;
using vorlap_scan::level_value;
using vorlap_scan::NamedCount;

// One SNP; `rep_values` (T rows of n_rep doubles) is the caller's scratch.
template <typename K>
void histogram_snp(const int *geno, int n_ind,
                   const typename K::Pheno *pheno, int n_rep,
                   const double *test_levels, int n_levels,
                   const TestSlot *slots, int n_qtests, int n_ptests,
                   int *level_counts, double *rep_values) {
    const int n_tests = n_qtests + n_ptests;
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    typename K::Summary summary{};
    double maf = 0.0;  // not used without a filter
    double stat = std::numeric_limits<double>::quiet_NaN();  // never read
    for (int r = 0; r < n_rep; ++r) {
        K::summarise(geno,
                     pheno + static_cast<std::size_t>(r) *
                                 static_cast<std::size_t>(n_ind),
                     n_ind, &summary, &maf);
        for (int t = 0; t < n_tests; ++t) {
            const double *levels =
                vorlap_scan::levels_of_test(test_levels, true, t, n_levels);
            const double value = vorlap_scan::replicate_value(
                slots[t], t < n_qtests, &summary, levels, n_levels, n_ind,
                count_row(level_counts, t, n_rep, r, n_levels), &stat);
            rep_values[static_cast<std::size_t>(t) * stride +
                       static_cast<std::size_t>(r)] = value;
        }
    }
    vorlap_scan::write_rows(slots, n_tests, rep_values, n_rep);
}

// The exported per-SNP workers check what a native caller hands them and
// own their scratch for this one SNP.
template <typename K>
void histogram_worker(const char *entry, const int *geno, int n_ind,
                      const typename K::Pheno *pheno, int n_rep,
                      const double *test_levels, int n_levels,
                      const TestSlot *slots, int n_qtests, int n_ptests,
                      int *level_counts) {
    int n_tests = 0;
    const NamedCount counts[] = {
        {"n_ind", n_ind}, {"n_rep", n_rep}, {"n_levels", n_levels}};
    if (!vorlap_scan::counts_are_valid(entry, counts, 3) ||
        !vorlap_scan::test_count(entry, n_qtests, n_ptests, &n_tests) ||
        !vorlap_scan::slots_are_complete(entry, slots, n_qtests, n_ptests,
                                         false))
        return;
    std::vector<double> rep_values;
    try {
        rep_values.resize(static_cast<std::size_t>(n_tests) *
                          static_cast<std::size_t>(n_rep));
    } catch (const std::exception &) {
        vorlap_scan::report_no_memory(entry);
        return;
    }
    histogram_snp<K>(geno, n_ind, pheno, n_rep, test_levels, n_levels, slots,
                     n_qtests, n_ptests, level_counts, rep_values.data());
}

template <typename K>
void histogram_block(const char *entry, const int *geno, const int *n_ind,
                     const int *n_snp, const typename K::Pheno *pheno,
                     const int *n_rep, const double *test_levels,
                     const int *n_levels, const int *test_codes,
                     const int *write_flags, char **paths,
                     const int *n_qtests, const int *n_ptests,
                     const double *quantiles, const int *quant_offsets,
                     int *level_counts) {
    int n_tests = 0;
    const NamedCount counts[] = {
        {"n_ind", *n_ind}, {"n_snp", *n_snp}, {"n_rep", *n_rep},
        {"n_levels", *n_levels}};
    if (!vorlap_scan::counts_are_valid(entry, counts, 4) ||
        !vorlap_scan::test_count(entry, *n_qtests, *n_ptests, &n_tests) ||
        !vorlap_scan::codes_are_valid(K::kind, test_codes, n_tests))
        return;

    // All scratch before any file is opened, so a failure leaves none open.
    std::vector<TestSlot> slots;
    std::vector<double> rep_values;
    try {
        slots.resize(static_cast<std::size_t>(n_tests));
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
    const bool done = vorlap_fast::histogram_block(
        geno, *n_ind, *n_snp, pheno, *n_rep, test_levels, *n_levels,
        test_codes, slots.data(), *n_qtests, *n_ptests, level_counts);
    for (int s = 0; !done && s < *n_snp; ++s)
        histogram_snp<K>(geno + static_cast<std::size_t>(s) * n_ind_z, *n_ind,
                         pheno, *n_rep, test_levels, *n_levels, slots.data(),
                         *n_qtests, *n_ptests, level_counts,
                         rep_values.data());
    vorlap_scan::close_slots(slots.data(), n_tests);
}

}  // namespace

extern "C" {

void cont_hist_count(const int *geno, const int *n_ind, const int *n_snp,
                     const double *pheno, const int *n_rep,
                     const double *test_levels, const int *n_levels,
                     const int *test_codes, const int *write_flags,
                     char **paths, const int *n_qtests, const int *n_ptests,
                     const double *quantiles, const int *quant_offsets,
                     int *level_counts) {
    histogram_block<vorlap_scan::Quantitative>(
        "cont_hist_count", geno, n_ind, n_snp, pheno, n_rep, test_levels,
        n_levels, test_codes, write_flags, paths, n_qtests, n_ptests,
        quantiles, quant_offsets, level_counts);
}

void cont_hist_main(const int *geno, int n_ind, const double *pheno,
                    int n_rep, const double *test_levels, int n_levels,
                    const TestSlot *slots, int n_qtests, int n_ptests,
                    int *level_counts) {
    histogram_worker<vorlap_scan::Quantitative>(
        "cont_hist_main", geno, n_ind, pheno, n_rep, test_levels, n_levels,
        slots, n_qtests, n_ptests, level_counts);
}

void Discr_hist_count(const int *geno, const int *n_ind, const int *n_snp,
                      const int *pheno, const int *n_rep,
                      const double *test_levels, const int *n_levels,
                      const int *test_codes, const int *write_flags,
                      char **paths, const int *n_qtests, const int *n_ptests,
                      const double *quantiles, const int *quant_offsets,
                      int *level_counts) {
    histogram_block<vorlap_scan::CaseControl>(
        "Discr_hist_count", geno, n_ind, n_snp, pheno, n_rep, test_levels,
        n_levels, test_codes, write_flags, paths, n_qtests, n_ptests,
        quantiles, quant_offsets, level_counts);
}

void Discr_hist_main(const int *geno, int n_ind, const int *pheno, int n_rep,
                     const double *test_levels, int n_levels,
                     const TestSlot *slots, int n_qtests, int n_ptests,
                     int *level_counts) {
    histogram_worker<vorlap_scan::CaseControl>(
        "Discr_hist_main", geno, n_ind, pheno, n_rep, test_levels, n_levels,
        slots, n_qtests, n_ptests, level_counts);
}

}  // extern "C"
