// slots.h: internal support shared by the scan entry points (not installed).
//
// Argument checks made before any work, the test slot table with its
// per-test output files, the row writer, and the two phenotype kinds as
// small trait records so that the quantitative and case-control scans share
// one body per step.
#ifndef VORLAP_SLOTS_H
#define VORLAP_SLOTS_H

#include <cstddef>

#include "rules.h"
#include "vorlap.h"

namespace vorlap_scan {

// Which codes a scan accepts and which console texts its set-up prints.
enum class Kind { quantitative, case_control };

// One named count of an entry point, for the argument check.
struct NamedCount {
    const char *name;
    int value;
};

// True when no count is negative; otherwise prints which one is and returns
// false.  `entry` names the entry point in the message.
bool counts_are_valid(const char *entry, const NamedCount *counts,
                      std::size_t n_counts);

// Sets *n_tests = n_qtests + n_ptests; false (with a message) when either
// is negative or the sum does not fit an int.
bool test_count(const char *entry, int n_qtests, int n_ptests, int *n_tests);

// True when a permutation scan has room for replicate 0; otherwise prints
// why nothing is done.
bool replicates_are_valid(const char *entry, int n_rep);

// True when every slot a worker will call has its function: the p-value
// form of every P test, the quantile-count form of every Q test, and also
// the p-value form of the Q tests when `q_needs_pvalue` (the permutation
// scans take replicate 0 through it).  Prints the first missing one.
bool slots_are_complete(const char *entry, const TestSlot *slots,
                        int n_qtests, int n_ptests, bool q_needs_pvalue);

// True when every one of the n_tests codes belongs to `kind`; otherwise
// prints the first offending code with its (1-based) position.
bool codes_are_valid(Kind kind, const int *test_codes, int n_tests);

// Fills the n_qtests + n_ptests slots: both test functions, the quantile
// table of each Q test (quantiles + quant_offsets[i]), and the output file
// of every test whose write flag is set, opened O_WRONLY | O_APPEND without
// creating it.  Prints the kind's console texts.  Codes must be valid.
void open_slots(Kind kind, const int *test_codes, const int *write_flags,
                char **paths, int n_qtests, int n_ptests,
                const double *quantiles, const int *quant_offsets,
                TestSlot *slots);

// Closes every open file of the table; a failing close is ignored.
void close_slots(TestSlot *slots, int n_tests);

// The filter-and-statistics table: only the p-value form of each code.
void pvalue_slots(const int *test_codes, int n_tests, TestSlot *slots);

// Appends n_values doubles to fd, completing short writes and retrying on
// EINTR.  Prints "Writing ERROR" when the row cannot be completed.
void write_row(int fd, const double *row, int n_values);

// Appends to each test's file (where it has one) its row of n_rep values,
// rows_of_tests holding T rows of n_rep.
void write_rows(const TestSlot *slots, int n_tests, const double *rows_of_tests,
                int n_rep);

// The level-quantised p-value of a level index: levels[k], or exactly 1.0
// when the statistic reached no level.
inline double level_value(const double *levels, int k, int n_levels) {
    return (k >= 0 && k < n_levels) ? levels[k] : 1.0;
}

// The value a replicate's summary gives test `slot` and counts into its row
// of level counts `counts`: a Q test's level-quantised p-value through its
// quantile table, a P test's p-value; its statistic goes to *stat.
inline double replicate_value(const TestSlot &slot, bool q_test, const void *summary,
                              const double *levels, int n_levels, int n_ind,
                              int *counts, double *stat) {
    if (q_test)
        return level_value(levels,
                           slot.qcount(summary, slot.quantiles, counts, n_ind, n_levels, stat),
                           n_levels);
    const double value = slot.pvalue(summary, stat);
    P_CountOutput(value, levels, n_levels, counts);
    return value;
}

// Prints the message of a failed scratch allocation.
void report_no_memory(const char *entry);

// The p-value levels of test t: the scan's one row, or (null histograms)
// the test's own row of n_levels.
inline const double *levels_of_test(const double *levels, bool per_test, int t,
                                    int n_levels) {
    return per_test ? levels + static_cast<std::size_t>(t) *
                                   static_cast<std::size_t>(n_levels)
                    : levels;
}

// Start of the count row of test t and replicate r in level_counts.
inline int *count_row(int *level_counts, int t, int n_rep, int r,
                      int n_levels) {
    const std::size_t row = static_cast<std::size_t>(t) *
                                static_cast<std::size_t>(n_rep) +
                            static_cast<std::size_t>(r);
    return level_counts + row * static_cast<std::size_t>(n_levels);
}

// Cont_SNP_counting of the four SNPs at geno, geno + stride, geno + 2 *
// stride and geno + 3 * stride, bit for bit, in one pass over the
// phenotype (summaries.cpp).
void cont_summaries_of_four(const int *geno, std::size_t stride, const double *pheno,
                            int n_ind, ContSummary *summaries, double *mafs);

// The observed summaries (Cont_SNP_counting of replicate 0) of SNPs
// [s_begin, s_end) of a block of n_ind codes per SNP, four at a time, and
// their frequencies, bit for bit (summaries.cpp).
void cont_summaries(const int *geno, std::size_t n_ind, const double *pheno, int s_begin,
                    int s_end, ContSummary *summaries, double *mafs);

// The two phenotype kinds.  `summarise` builds the summary of one SNP and
// one replicate and writes the frequency that the scans report; `passes`
// is the quality filter, which always writes the Hardy-Weinberg statistic.
struct Quantitative {
    using Summary = ContSummary;
    using Pheno = double;
    static constexpr Kind kind = Kind::quantitative;
    static void summarise(const int *geno, const double *pheno, int n_ind,
                          ContSummary *summary, double *maf) {
        Cont_SNP_counting(geno, pheno, n_ind, summary, maf);
    }
    // The same; a quantitative trait has no controls' frequency.
    static void summarise(const int *geno, const double *pheno, int n_ind,
                          ContSummary *summary, double *maf, double *) {
        Cont_SNP_counting(geno, pheno, n_ind, summary, maf);
    }
    static int passes(const ContSummary *summary, int n_ind, int max_missing,
                      double hwe_max, double *hwe_stat) {
        return is_SNP_Cont(summary, n_ind, max_missing, hwe_max, hwe_stat);
    }
};

struct CaseControl {
    using Summary = DiscrTable;
    using Pheno = int;
    static constexpr Kind kind = Kind::case_control;
    // The frequency of all genotyped individuals is the one reported and
    // bounded; the groups' own frequencies are not used here.
    static void summarise(const int *geno, const int *status, int n_ind,
                          DiscrTable *table, double *maf) {
        summarise(geno, status, n_ind, table, maf, nullptr);
    }
    // The same, also handing out the controls' frequency when maf_controls
    // is not null.
    static void summarise(const int *geno, const int *status, int n_ind,
                          DiscrTable *table, double *maf, double *maf_controls) {
        double controls = 0.0, maf_cases = 0.0;
        Discr_SNP_counting(geno, status, n_ind, table, &controls, &maf_cases);
        frequencies(table, maf, maf_controls);
    }
    // The frequencies of an oriented table: of all genotyped individuals,
    // and the controls' own when maf_controls is not null.
    static void frequencies(const DiscrTable *table, double *maf, double *maf_controls) {
        *maf = Discr_SNP_maf(table);
        if (maf_controls != nullptr)
            *maf_controls = vorlap_rules::group_frequency(table->controls);
    }
    static int passes(const DiscrTable *table, int n_ind, int max_missing,
                      double hwe_max, double *hwe_stat) {
        return is_SNP_Discr(table, n_ind, max_missing, hwe_max, hwe_stat);
    }
};

}  // namespace vorlap_scan

#endif
