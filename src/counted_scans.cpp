// counted_scans.cpp: the counted permutation scans of a block.
//
// The same pass as the permutation scans (scans.cpp), with two more results:
//
// - per SNP and test, the replicates whose statistic exceeds the observed
//   one and those that tie with it under the tie tolerance
//   (compare_statistic), whatever the test's group;
// - per test and replicate, the smallest exact p-value of the block's
//   analysed SNPs, from the largest statistics per degrees of freedom
//   (maxima.h), turned into p-values once, at the end of the block.
//
// Level counts, observed p-values, the filter outputs and the file rows of
// the per-SNP loop here are those of the permutation scans, value for
// value.  The fast block paths (fast_scans.h) take the SNP loop, under the
// counted scans' contract written there (replicate statistics to their
// last bits, counts but at stated boundaries); the per-SNP loop, through
// the reference summaries and tests, runs when they decline and is the
// reference that the tests hold them to.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <vector>

#include "counted.h"
#include "fast_scans.h"
#include "maxima.h"
#include "observed.h"
#include "rules.h"
#include "slots.h"
#include "thread_share.h"
#include "vorlap.h"

namespace {

using vorlap_scan::BlockMaxima;
using vorlap_scan::count_row;
using vorlap_scan::level_value;
using vorlap_scan::NamedCount;

// The keys a block's analysed SNPs can take in any replicate: 1, and 2 for
// Gen, whatever the SNPs; F and Reg those of the analysed SNPs' class
// counts, found by the filter on replicate 0, which writes nothing.  The
// quantitative SNPs' observed summaries and frequencies are made here, on
// `threads` threads (each SNP's as on one), into `summaries` and `mafs`
// for the block paths; the filter runs on the calling thread.  May throw
// std::bad_alloc.
void add_keys(const int *test_codes, int n_tests, const int *, int, int,
              int, double, double, const int *, BlockMaxima *maxima, int,
              std::vector<ContSummary> *, std::vector<double> *) {
    // Case-control keys depend on the test alone, so genotypes, phenotype and filter bounds stay
    // unnamed. Gen needs both keys because replicate_row picks one by the degrees of freedom of
    // each replicate's own table. `summaries` and `mafs` stay empty here, and counts_block takes
    // that as nothing to hand on.
    for (int t = 0; t < n_tests; ++t) {
        maxima->add_key(t, vorlap_scan::discr_key(1));
        if (test_codes[t] == VORLAP_GEN) maxima->add_key(t, vorlap_scan::discr_key(2));
    }
}
// The type of `pheno` selects this overload: doubles for a quantitative trait, integers for
// case-control status.
void add_keys(const int *test_codes, int n_tests, const int *geno, int n_ind,
              int n_snp, int max_missing, double hwe_max, double maf_min,
              const double *pheno, BlockMaxima *maxima, int threads,
              std::vector<ContSummary> *summaries, std::vector<double> *mafs) {
    // Without tests there is nothing to register, and the two vectors stay empty.
    if (n_tests == 0) return;
    // Both vectors get their full size before the threads start: each unit then writes only its
    // own SNPs' elements, and no reallocation can move the storage under another thread.
    summaries->assign(static_cast<std::size_t>(n_snp), ContSummary{});
    mafs->assign(static_cast<std::size_t>(n_snp), 0.0);
    // Work is shared in units of four SNPs, rounded up. With n_snp = 10 there are (10 + 3) / 4 = 3
    // units, covering SNPs 0-3, 4-7 and 8-9; the std::min cuts the last one short. With n_snp = 0
    // there are no units.
    vorlap_threads::share_items((n_snp + 3) / 4, threads, [&](int, int unit) {
        vorlap_scan::cont_summaries(geno, static_cast<std::size_t>(n_ind), pheno, 4 * unit,
                                    std::min(n_snp, 4 * unit + 4), summaries->data(),
                                    mafs->data());
    });
    for (int s = 0; s < n_snp; ++s) {
        const ContSummary &summary = (*summaries)[static_cast<std::size_t>(s)];
        // `hwe` is scratch and is dropped; the caller's hwe_stat is not touched here. The
        // frequency must lie strictly above maf_min, so a SNP at exactly 0.05 with a bound of 0.05
        // is left out, and the negated comparison also drops a NaN.
        double hwe = 0.0;
        // observed_filter's test, on the summary made above.
        if (vorlap_scan::Quantitative::passes(&summary, n_ind, max_missing, hwe_max,
                                              &hwe) == 0 ||
            !((*mafs)[static_cast<std::size_t>(s)] > maf_min))
            continue;
        // The key is built from the test code and the class counts, the same pair that
        // replicate_row looks up later. SNPs with equal class counts register the same key again.
        for (int t = 0; t < n_tests; ++t)
            maxima->add_key(t, vorlap_scan::cont_key(test_codes[t], summary.n));
    }
}

// The row of the degrees of freedom of a replicate's statistic.
double *replicate_row(BlockMaxima *maxima, int t, int code, const DiscrTable *table) {
    // Tests other than Gen keep 1 degree of freedom. For Gen the statistic is computed again only
    // to learn the degrees of freedom of this replicate's table, and its value is discarded.
    int df = 1;
    if (code == VORLAP_GEN) (void)vorlap_scan::gen_statistic(table, &df);
    // Statistics on different degrees of freedom cannot share a row, since the larger one need not
    // have the smaller p-value: a chi-square of 5.0 on 2 degrees gives about 0.082, while 4.0 on 1
    // degree gives about 0.046.
    return maxima->row(t, vorlap_scan::discr_key(df));
}
double *replicate_row(BlockMaxima *maxima, int t, int code, const ContSummary *summary) {
    return maxima->row(t, vorlap_scan::cont_key(code, summary->n));
}

// One SNP, replicate by replicate through the test slots.
template <typename K>
void reference_snp(const int *geno, int n_ind, int max_missing, double hwe_max,
                   double maf_min, const typename K::Pheno *pheno, int n_rep,
                   const double *levels, int n_levels, const int *test_codes,
                   const TestSlot *slots, int n_qtests, int n_tests,
                   int *level_counts, double *pvalues, int *snp_status,
                   double *hwe_stat, double *maf, int *exceed, int *ties,
                   double *maf_controls, BlockMaxima *maxima, double *observed,
                   double *rep_values) {
    // rep_values holds one run of n_rep values per test: with n_rep = 1000, replicate 3 of test 1
    // sits at 1003. Both factors are widened to std::size_t first, so that the products below
    // cannot overflow an int.
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    typename K::Summary summary{};
    *snp_status = 0;
    // Replicate 0 decides whether the SNP is analysed. When it fails, the status stays 0, and this
    // function leaves `ties` and the maxima as they were and writes no file row.
    if (!vorlap_scan::observed_pass<K>(geno, n_ind, max_missing, hwe_max, maf_min,
                                       pheno, n_rep, levels, n_levels, slots,
                                       n_tests, level_counts, pvalues, exceed,
                                       hwe_stat, maf, observed, rep_values,
                                       &summary, maf_controls))
        return;
    *snp_status = 1;
    // Only `ties` is cleared here; `exceed` has already gone through observed_pass, and the
    // replicate loop adds to what it left there.
    for (int t = 0; t < n_tests; ++t) ties[t] = 0;
    // This has to come before the replicate loop, which reuses `summary` and overwrites the
    // observed one.
    vorlap_scan::keep_observed(maxima, test_codes, n_tests, &summary, observed);

    // Replicates: Q tests through their quantile tables, P tests through
    // their p-values, as the permutation scans; every statistic also
    // against the observed one and into its row.
    double rep_maf = 0.0;
    double stat = std::numeric_limits<double>::quiet_NaN();
    // Replicate 0 is the observed data and is already done, so the loop starts at 1; with n_rep =
    // 1 it does not run and only the observed results remain.
    for (int r = 1; r < n_rep; ++r) {
        // The phenotypes of the replicates lie end to end, n_ind values each: with 500
        // individuals, replicate 3 starts at element 1500. The genotypes stay fixed while the
        // phenotype changes.
        K::summarise(geno, pheno + static_cast<std::size_t>(r) * n_ind_z, n_ind,
                     &summary, &rep_maf);
        for (int t = 0; t < n_tests; ++t) {
            const std::size_t tz = static_cast<std::size_t>(t);
            // Two results come back: the returned value, kept for the file rows, and the raw
            // statistic in `stat`, used for the comparisons below. Q tests come first in the slot
            // table, so t < n_qtests tells them from P tests. The count row is chosen by test and
            // replicate, not by SNP, so level counts add up over the block.
            const double value = vorlap_scan::replicate_value(
                slots[t], t < n_qtests, &summary, levels, n_levels, n_ind,
                count_row(level_counts, t, n_rep, r, n_levels), &stat);
            rep_values[tz * stride + static_cast<std::size_t>(r)] = value;
            // The result is 1 above the tie band, 0 inside it and -1 otherwise, so a replicate
            // adds to `exceed` or to `ties` but never to both, and a -1 adds to neither.
            const int c = compare_statistic(stat, observed[tz]);
            if (c > 0) ++exceed[t];
            if (c == 0) ++ties[t];
            // The row belongs to the test and its key, not to the SNP: entry r gathers the largest
            // statistic of replicate r over the block's analysed SNPs. Where no row is returned,
            // the statistic still counts in `exceed` and `ties` but does not enter the maxima.
            double *row = replicate_row(maxima, t, test_codes[t], &summary);
            if (row != nullptr)
                vorlap_scan::keep_largest(row, static_cast<std::size_t>(r), stat);
        }
    }
    // The rows are written once all replicates are in, so rep_values can be reused for the next
    // SNP.
    vorlap_scan::write_rows(slots, n_tests, rep_values, n_rep);
}

// Shared body of all the entry points below. `K` supplies the phenotype type, the summary and the
// kind of test; `entry` is the name used in messages; `fast` set to false forces the per-SNP loop.
// The order is fixed: check the arguments, allocate, open the slots, scan, close the slots, then
// turn the maxima into min_p.
template <typename K>
void counts_block(const char *entry, bool fast, const int *geno, const int *n_ind,
                  const int *n_snp, const int *max_missing,
                  const double *hwe_max, const double *maf_min,
                  const typename K::Pheno *pheno, const int *n_rep,
                  const double *levels, const int *n_levels,
                  const int *test_codes, const int *write_flags, char **paths,
                  const int *n_qtests, const int *n_ptests,
                  const double *quantiles, const int *quant_offsets,
                  int *level_counts, double *pvalues, int *snp_status,
                  double *hwe_stat, double *maf, int *exceed, int *ties,
                  double *min_p, double *maf_controls, int threads = 1,
                  const vorlap_discr::StatusBits *prepared = nullptr,
                  int *geno_counts = nullptr,
                  const vorlap_bed::BedBlock *bed = nullptr) {
    int n_tests = 0;
    const NamedCount counts[] = {
        {"n_ind", *n_ind}, {"n_snp", *n_snp}, {"n_rep", *n_rep},
        {"n_levels", *n_levels}};
    // The order of the checks matters: test_count sets n_tests, which codes_are_valid then needs.
    // A failed check returns before any file is opened or any output is written.
    if (!vorlap_scan::counts_are_valid(entry, counts, 4) ||
        !vorlap_scan::test_count(entry, *n_qtests, *n_ptests, &n_tests) ||
        !vorlap_scan::replicates_are_valid(entry, *n_rep) ||
        !vorlap_scan::codes_are_valid(K::kind, test_codes, n_tests))
        return;

    const int nr = *n_rep, nl = *n_levels, ni = *n_ind;
    const std::size_t n_ind_z = static_cast<std::size_t>(ni);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);

    // All scratch before any file is opened or output written: the slot
    // table, the per-SNP rows and the rows of largest statistics.
    std::vector<TestSlot> slots;
    std::vector<double> observed, rep_values;
    BlockMaxima maxima;
    std::vector<ContSummary> summaries;  // quantitative: replicate 0's
    std::vector<double> mafs;
    try {
        slots.resize(n_tests_z);
        observed.resize(n_tests_z);
        // One SNP's worth of values, n_tests x n_rep doubles, reused from SNP to SNP: 3 tests and
        // 1000 replicates take 3000 doubles.
        rep_values.resize(n_tests_z * static_cast<std::size_t>(nr));
        maxima.init(n_tests, nr);
        // Keys must be registered between init and allocate, because allocate makes the rows for
        // the keys known by then. A thread count below 1 is taken as 1.
        add_keys(test_codes, n_tests, geno, ni, *n_snp, *max_missing, *hwe_max,
                 *maf_min, pheno, &maxima, std::max(1, threads), &summaries, &mafs);
        maxima.allocate();
    } catch (const std::exception &) {
        // The handler takes any std::exception, so a std::length_error from an impossible size is
        // also reported as lack of memory. No slot is open yet, so there is nothing to close.
        vorlap_scan::report_no_memory(entry);
        return;
    }

    // From here on every way out has to close the slots.
    vorlap_scan::open_slots(K::kind, test_codes, write_flags, paths,
                            *n_qtests, *n_ptests, quantiles, quant_offsets,
                            slots.data());
    // The members are filled by position, so this list must follow the order of the struct's
    // fields. Packed genotypes are passed on only together with a prepared status.
    vorlap_scan::CountedOutputs counted{ties,     maf_controls, &maxima,
                                        std::max(1, threads), prepared, geno_counts,
                                        prepared != nullptr ? bed : nullptr};
    // Empty for case-control scans, for no tests and for no SNPs; the two pointers then keep their
    // defaults.
    if (!summaries.empty()) {
        counted.summaries = summaries.data();
        counted.mafs = mafs.data();
    }
    // The && stops the reference entry points from ever calling the fast path. A false result
    // sends the whole block through the per-SNP loop.
    const bool done =
        fast && vorlap_fast::permutation_block(
                    geno, ni, *n_snp, *max_missing, *hwe_max, *maf_min, pheno, nr,
                    levels, nl, test_codes, slots.data(), *n_qtests, *n_ptests,
                    level_counts, pvalues, snp_status, hwe_stat, maf, exceed,
                    &counted);
    // With prepared status the phenotype holds replicate 0 alone, which the
    // per-SNP loop cannot scan: the fast path declines only when its
    // scratch cannot be had, before it writes anything.
    if (!done && prepared != nullptr) {
        // This early return skips the common ending, so it closes the slots itself; min_p is not
        // filled.
        vorlap_scan::close_slots(slots.data(), n_tests);
        vorlap_scan::report_no_memory(entry);
        return;
    }
    for (int s = 0; !done && s < *n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        // Genotypes advance by n_ind per SNP and the per-test outputs by n_tests: with 3 tests,
        // SNP 2 starts at element 6 of `pvalues`, `exceed` and `ties`. level_counts and the maxima
        // are passed whole, since they gather over all SNPs.
        reference_snp<K>(geno + sz * n_ind_z, ni, *max_missing, *hwe_max, *maf_min,
                         pheno, nr, levels, nl, test_codes, slots.data(),
                         *n_qtests, n_tests, level_counts, pvalues + sz * n_tests_z,
                         snp_status + s, hwe_stat + s, maf + s,
                         exceed + sz * n_tests_z, ties + sz * n_tests_z,
                         maf_controls == nullptr ? nullptr : maf_controls + s,
                         &maxima, observed.data(), rep_values.data());
    }
    vorlap_scan::close_slots(slots.data(), n_tests);
    // This waits until every SNP is scanned, because a later SNP may still raise an entry of a
    // row.
    maxima.lower(test_codes, min_p);
}

}  // namespace

extern "C" {

void cont_counts_block(const int *geno, const int *n_ind, const int *n_snp,
                       const int *max_missing, const double *hwe_max,
                       const double *maf_min, const double *pheno,
                       const int *n_rep, const double *levels,
                       const int *n_levels, const int *test_codes,
                       const int *write_flags, char **paths,
                       const int *n_qtests, const int *n_ptests,
                       const double *quantiles, const int *quant_offsets,
                       int *level_counts, double *pvalues, int *snp_status,
                       double *hwe_stat, double *maf, int *exceed, int *ties,
                       double *min_p) {
    // Quantitative scans have no controls, hence the null maf_controls; the defaulted arguments
    // give one thread and no prepared status.
    counts_block<vorlap_scan::Quantitative>(
        "cont_counts_block", true, geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p, nullptr);
}

void Discr_counts_block(const int *geno, const int *n_ind, const int *n_snp,
                        const int *max_missing, const double *hwe_max,
                        const double *maf_min, const int *pheno,
                        const int *n_rep, const double *levels,
                        const int *n_levels, const int *test_codes,
                        const int *write_flags, char **paths,
                        const int *n_qtests, const int *n_ptests,
                        const double *quantiles, const int *quant_offsets,
                        int *level_counts, double *pvalues, int *snp_status,
                        double *hwe_stat, double *maf, int *exceed, int *ties,
                        double *min_p, double *maf_controls) {
    counts_block<vorlap_scan::CaseControl>(
        "Discr_counts_block", true, geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p,
        maf_controls);
}

void cont_counts_block_threaded(const int *geno, const int *n_ind, const int *n_snp,
                                const int *max_missing, const double *hwe_max,
                                const double *maf_min, const double *pheno,
                                const int *n_rep, const double *levels,
                                const int *n_levels, const int *test_codes,
                                const int *write_flags, char **paths,
                                const int *n_qtests, const int *n_ptests,
                                const double *quantiles, const int *quant_offsets,
                                int *level_counts, double *pvalues, int *snp_status,
                                double *hwe_stat, double *maf, int *exceed, int *ties,
                                double *min_p, const int *threads) {
    // `threads` is read unconditionally, so it must not be null. Messages carry the name of the
    // unthreaded entry point.
    counts_block<vorlap_scan::Quantitative>(
        "cont_counts_block", true, geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p, nullptr, *threads);
}

void Discr_counts_block_threaded(const int *geno, const int *n_ind, const int *n_snp,
                                 const int *max_missing, const double *hwe_max,
                                 const double *maf_min, const int *pheno,
                                 const int *n_rep, const double *levels,
                                 const int *n_levels, const int *test_codes,
                                 const int *write_flags, char **paths,
                                 const int *n_qtests, const int *n_ptests,
                                 const double *quantiles, const int *quant_offsets,
                                 int *level_counts, double *pvalues, int *snp_status,
                                 double *hwe_stat, double *maf, int *exceed, int *ties,
                                 double *min_p, double *maf_controls,
                                 const int *threads) {
    counts_block<vorlap_scan::CaseControl>(
        "Discr_counts_block", true, geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p,
        maf_controls, *threads);
}

}  // extern "C"

namespace vorlap_scan {

void cont_counts_reference(const int *geno, const int *n_ind, const int *n_snp,
                           const int *max_missing, const double *hwe_max,
                           const double *maf_min, const double *pheno,
                           const int *n_rep, const double *levels,
                           const int *n_levels, const int *test_codes,
                           const int *write_flags, char **paths,
                           const int *n_qtests, const int *n_ptests,
                           const double *quantiles, const int *quant_offsets,
                           int *level_counts, double *pvalues, int *snp_status,
                           double *hwe_stat, double *maf, int *exceed, int *ties,
                           double *min_p) {
    // With `fast` false the SNPs go one by one through reference_snp, under the same name in
    // messages.
    counts_block<Quantitative>(
        "cont_counts_block", false, geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p, nullptr);
}

void Discr_counts_reference(const int *geno, const int *n_ind, const int *n_snp,
                            const int *max_missing, const double *hwe_max,
                            const double *maf_min, const int *pheno,
                            const int *n_rep, const double *levels,
                            const int *n_levels, const int *test_codes,
                            const int *write_flags, char **paths,
                            const int *n_qtests, const int *n_ptests,
                            const double *quantiles, const int *quant_offsets,
                            int *level_counts, double *pvalues, int *snp_status,
                            double *hwe_stat, double *maf, int *exceed, int *ties,
                            double *min_p, double *maf_controls) {
    counts_block<CaseControl>(
        "Discr_counts_block", false, geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p,
        maf_controls);
}

void Discr_counts_prepared(const vorlap_discr::StatusBits *status, const int *geno, const int *n_ind,
                           const int *n_snp, const int *max_missing,
                           const double *hwe_max, const double *maf_min,
                           const int *pheno, const int *n_rep, const double *levels,
                           const int *n_levels, const int *test_codes,
                           const int *write_flags, char **paths,
                           const int *n_qtests, const int *n_ptests,
                           const double *quantiles, const int *quant_offsets,
                           int *level_counts, double *pvalues, int *snp_status,
                           double *hwe_stat, double *maf, int *exceed, int *ties,
                           double *min_p, double *maf_controls, const int *threads,
                           int *geno_counts, const vorlap_bed::BedBlock *bed) {
    // `geno` may be null when `bed` is given, as vorlap_counts_call passes it: the case-control
    // add_keys ignores genotypes, and counts_block returns before the per-SNP loop if the fast
    // path declines a prepared scan. Any change that lets a prepared scan reach that loop would
    // read past replicate 0 of `pheno`.
    counts_block<CaseControl>(
        "Discr_counts_block", true, geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p,
        maf_controls, *threads, status, geno_counts, bed);
}

}  // namespace vorlap_scan
