// fast_discr.cpp: the case-control block scans on bit-packed status: the choice of runner and the SNP loops.
//
// Each replicate's status is packed once per call (discr_bits.h), each
// SNP's genotype classes once per SNP, and a runner (discr_runners.h) takes
// the SNP's replicates.  Every statistic, p-value, count and file row is
// bit for bit that of Discr_main and Discr_hist_main.
//
// Which runner takes the replicates, chosen once per block (choose_runner):
//
//   when                             runner                   why
//   every status 0 or 1,             chunks (discr_chunks)    case counts of 256
//   n_ind <= 65535 (16-bit counts),                           replicates at once,
//   Q tests only                                              no table kept
//   some P test, n_ind < 2^21        distinct tables with     every table saved
//   (the memo's packed keys)         the memo                 saves R's distribution
//                                    (discr_distinct)         function
//   otherwise                        each replicate's table   about 78% of a SNP's
//                                    (discr_distinct)         permuted tables are
//                                                             distinct (example
//                                                             data): for Q tests
//                                                             lookups cost more
//                                                             than they save
//
// So a Q-only scan with a status other than 0 or 1, or with more than 65535
// individuals, tests each replicate's table, as does a scan with P tests
// and 2^21 individuals or more.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

#include "discr_bits.h"
#include "discr_runners.h"
#include "fast_scans.h"
#include "observed.h"
#include "slots.h"
#include "vorlap.h"

namespace {

using vorlap_discr::ChunkRunner;
using vorlap_discr::DiscrConfig;
using vorlap_discr::DistinctRunner;
using vorlap_discr::SnpBits;
using vorlap_discr::SnpOutputs;
using vorlap_discr::StatusBits;

enum class Runner { chunks, distinct_memo, each_table };

Runner choose_runner(const StatusBits &status, int n_ind, int n_ptests) {
    if (status.vertical && n_ptests == 0) return Runner::chunks;
    if (n_ptests > 0 && n_ind < (1 << vorlap_discr::kCountBits))
        return Runner::distinct_memo;
    return Runner::each_table;
}

// Everything one block call holds: the packed status, the configuration,
// the chosen runner's scratch and one SNP's classes and file rows.
struct DiscrBlock {
    StatusBits status;
    SnpBits snp;
    DiscrConfig cfg;
    Runner runner = Runner::each_table;
    DistinctRunner distinct;
    ChunkRunner chunks;
    std::vector<double> rep_values;  // T rows of n_rep

    // False when a code is not a case-control test (the caller has checked
    // them) or, by std::bad_alloc, when scratch cannot be had.
    bool setup(const int *pheno, int n_ind, int n_rep, const double *levels,
               bool levels_per_test, int n_levels, const int *test_codes,
               const TestSlot *slots, int n_qtests, int n_ptests,
               int *level_counts) {
        const int n_tests = n_qtests + n_ptests;
        cfg.tests.resize(static_cast<std::size_t>(n_tests));
        for (int t = 0; t < n_tests; ++t)
            if (!vorlap_discr::discr_test_of(test_codes[t],
                                             &cfg.tests[static_cast<std::size_t>(t)]))
                return false;
        vorlap_discr::pack_status(pheno, n_ind, n_rep, &status);
        cfg.status = &status;
        cfg.n_rep = n_rep;
        cfg.n_tests = n_tests;
        cfg.n_qtests = n_qtests;
        cfg.n_levels = n_levels;
        cfg.slots = slots;
        cfg.levels = levels;
        cfg.levels_per_test = levels_per_test;
        cfg.level_counts = level_counts;
        for (int t = 0; t < n_tests; ++t)
            if (slots[t].fd != -1) cfg.file_tests.push_back(t);
        runner = choose_runner(status, n_ind, n_ptests);
        if (runner == Runner::chunks)
            chunks.init(cfg);
        else
            distinct.init(cfg, runner == Runner::distinct_memo);
        vorlap_discr::reserve_snp_bits(status, n_ind, &snp);
        rep_values.assign(static_cast<std::size_t>(n_tests) *
                              static_cast<std::size_t>(n_rep),
                          0.0);
        return true;
    }

    // Replicates [r_begin, n_rep) of the SNP with genotypes `geno`.
    void run_snp(const int *geno, int n_ind, int r_begin, const SnpOutputs &out) {
        if (r_begin >= cfg.n_rep || cfg.n_tests == 0) return;
        vorlap_discr::build_snp_bits(geno, n_ind, status, &snp);
        if (runner == Runner::chunks)
            chunks.run(snp, r_begin, out);
        else
            distinct.run(snp, r_begin, out);
    }

    void finish() {
        if (runner == Runner::chunks) chunks.flush();
    }
};

}  // namespace

namespace vorlap_fast {

bool permutation_block(const int *geno, int n_ind, int n_snp, int max_missing,
                       double hwe_max, double maf_min, const int *pheno,
                       int n_rep, const double *levels, int n_levels,
                       const int *test_codes, const TestSlot *slots,
                       int n_qtests, int n_ptests, int *level_counts,
                       double *pvalues, int *snp_status, double *hwe_stat,
                       double *maf, int *exceed_counts,
                       const vorlap_scan::CountedOutputs *counted) {
    const int n_tests = n_qtests + n_ptests;
    DiscrBlock block;
    std::vector<double> observed;
    try {
        if (!block.setup(pheno, n_ind, n_rep, levels, false, n_levels, test_codes,
                         slots, n_qtests, n_ptests, level_counts))
            return false;
        observed.assign(static_cast<std::size_t>(n_tests), 0.0);
    } catch (const std::exception &) {
        return false;
    }
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    double *rep_values = block.rep_values.data();
    for (int s = 0; s < n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        const int *g = geno + sz * n_ind_z;
        int *ex = exceed_counts + sz * n_tests_z;
        snp_status[s] = 0;
        DiscrTable table{};
        if (!vorlap_scan::observed_pass<vorlap_scan::CaseControl>(
                g, n_ind, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
                n_levels, slots, n_tests, level_counts, pvalues + sz * n_tests_z,
                ex, hwe_stat + s, maf + s, observed.data(), rep_values, &table,
                counted != nullptr && counted->maf_controls != nullptr
                    ? counted->maf_controls + s
                    : nullptr))
            continue;
        int *ti = nullptr;
        vorlap_scan::BlockMaxima *maxima = nullptr;
        if (counted != nullptr) {
            ti = counted->ties + sz * n_tests_z;
            std::fill(ti, ti + n_tests, 0);
            maxima = counted->maxima;
            vorlap_scan::keep_observed(maxima, test_codes, n_tests, &table,
                                       observed.data());
        }
        block.run_snp(g, n_ind, 1,
                      SnpOutputs{observed.data(), ex, rep_values, ti, maxima});
        vorlap_scan::write_rows(slots, n_tests, rep_values, n_rep);
        snp_status[s] = 1;
    }
    block.finish();
    return true;
}

bool histogram_block(const int *geno, int n_ind, int n_snp, const int *pheno,
                     int n_rep, const double *test_levels, int n_levels,
                     const int *test_codes, const TestSlot *slots,
                     int n_qtests, int n_ptests, int *level_counts) {
    const int n_tests = n_qtests + n_ptests;
    DiscrBlock block;
    try {
        if (!block.setup(pheno, n_ind, n_rep, test_levels, true, n_levels,
                         test_codes, slots, n_qtests, n_ptests, level_counts))
            return false;
    } catch (const std::exception &) {
        return false;
    }
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    double *rep_values = block.rep_values.data();
    for (int s = 0; s < n_snp; ++s) {
        block.run_snp(geno + static_cast<std::size_t>(s) * n_ind_z, n_ind, 0,
                      SnpOutputs{nullptr, nullptr, rep_values, nullptr, nullptr});
        vorlap_scan::write_rows(slots, n_tests, rep_values, n_rep);
    }
    block.finish();
    return true;
}

}  // namespace vorlap_fast
