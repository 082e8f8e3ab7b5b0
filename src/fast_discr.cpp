// fast_discr.cpp: the case-control block scans on bit-packed status: the choice of runner and the SNP loops.
//
// Each replicate's status is packed once per call (discr_bits.h), or once
// for all the calls of a scan by its caller (prepared_status.cpp), each
// SNP's genotype classes once per SNP, and a runner (discr_runners.h) takes
// the SNP's replicates.  Every statistic, p-value, count and file row of the
// block scans is bit for bit that of Discr_main and Discr_hist_main; the
// counted scans' chunks compute replicate statistics by algebraically equal
// forms (discr_kernels.h), the observed one by the reference arithmetic.
//
// Which runner takes the replicates, chosen once per block (choose_runner):
//
//   when                             runner                   why
//   every status 0 or 1,             chunks (discr_chunks)    case counts of 256
//   at most 65535 cases in every                              replicates at once,
//   replicate (16-bit counts),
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
// So a Q-only scan with a status other than 0 or 1, or with a replicate of
// more than 65535 cases, tests each replicate's table, as does a scan with
// P tests and 2^21 individuals or more.  (The counts of a chunk are bounded
// by the cases, whatever the number of individuals: a class's cases, the
// genotyped cases and the bit-sliced partial sums never pass them.)
//
// The counted scans with every status 0 or 1 and some P test take the
// lookup runner (discr_lookup.cpp) instead: each key of a test's statistic
// is evaluated once per SNP, its exact p-value included, so the replicates'
// statistics are those of the reference up to their last bits
// (mathematically equal tables).  For Q tests alone the chunks' kernels,
// four tables at a time, cost less than finding the keys (example data and
// for.exercise, where missing genotypes make most keys of a SNP distinct).
// The counted scans on the lookup or the chunk runner run on `threads`
// native threads when no test writes a file and none is a P test (whose
// exact p-values come from R, which only R's thread may call).  The
// threads take SNPs in turn, each SNP whole: its classes, its observed
// table from them (observed_table, the whole numbers of Discr_SNP_counting),
// the filter, the observed statistics and the replicates, each thread
// adding into level counts and largest statistics of its own, which are
// merged in the end; R's thread gives the observed p-values (R's
// distribution functions) between its own SNPs, of the SNPs whose observed
// statistics are ready, and the rest when the threads are done.  Sums of
// counts and maxima do not depend on the order, so the results are those
// of one thread to the bit.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "bed_codes.h"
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
using vorlap_discr::LookupRunner;
using vorlap_discr::SnpBits;
using vorlap_discr::SnpOutputs;
using vorlap_discr::StatusBits;

enum class Runner { chunks, distinct_memo, each_table, lookup };

Runner choose_runner(const StatusBits &status, int n_ind, int n_ptests, bool counted) {
    if (counted && status.all_valid && n_ptests > 0) return Runner::lookup;
    if (status.vertical && n_ptests == 0) return Runner::chunks;
    if (n_ptests > 0 && n_ind < (1 << vorlap_discr::kCountBits))
        return Runner::distinct_memo;
    return Runner::each_table;
}

// Everything one block call holds: the packed status (its own, or one the
// caller prepared for several calls), the configuration, the chosen
// runner's scratch and one SNP's classes and file rows.
struct DiscrBlock {
    StatusBits own_status;
    SnpBits snp;
    DiscrConfig cfg;
    Runner runner = Runner::each_table;
    DistinctRunner distinct;
    ChunkRunner chunks;
    LookupRunner lookup;
    std::vector<double> rep_values;  // T rows of n_rep

    // False when a code is not a case-control test (the caller has checked
    // them) or, by std::bad_alloc, when scratch cannot be had.
    bool setup(const int *pheno, int n_ind, int n_rep, const double *levels,
               bool levels_per_test, int n_levels, const int *test_codes,
               const TestSlot *slots, int n_qtests, int n_ptests,
               int *level_counts, bool counted = false,
               const StatusBits *prepared = nullptr) {
        const int n_tests = n_qtests + n_ptests;
        cfg.tests.resize(static_cast<std::size_t>(n_tests));
        for (int t = 0; t < n_tests; ++t)
            if (!vorlap_discr::discr_test_of(test_codes[t],
                                             &cfg.tests[static_cast<std::size_t>(t)]))
                return false;
        if (prepared == nullptr) {
            vorlap_discr::pack_status(pheno, n_ind, n_rep, &own_status);
            prepared = &own_status;
        }
        const StatusBits &status = *prepared;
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
        runner = choose_runner(status, n_ind, n_ptests, counted);
        if (runner == Runner::chunks)
            chunks.init(cfg);
        else if (runner == Runner::lookup)
            lookup.init(cfg, n_ind);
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
        vorlap_discr::build_snp_bits(geno, n_ind, *cfg.status, &snp);
        run_built(r_begin, out);
    }

    // The same for the SNP whose classes are in `snp` already.
    void run_built(int r_begin, const SnpOutputs &out) {
        if (r_begin >= cfg.n_rep || cfg.n_tests == 0) return;
        if (runner == Runner::chunks)
            chunks.run(snp, r_begin, out);
        else
            distinct.run(snp, r_begin, out);
    }

    void finish() {
        if (runner == Runner::chunks) chunks.flush();
    }
};

// Replicate 0 of one SNP whose classes are built: its table from the
// classes and replicate 0's status bits, its frequencies, and the filter
// (which writes *hwe_stat).  Whether the SNP is analysed.
bool observed_from_bits(const SnpBits &snp, const StatusBits &status, int n_ind,
                        int max_missing, double hwe_max, double maf_min,
                        DiscrTable *table, double *hwe_stat, double *maf,
                        double *maf_controls, int *geno_counts) {
    vorlap_discr::observed_table(snp, status, table, geno_counts);
    vorlap_scan::CaseControl::frequencies(table, maf, maf_controls);
    return vorlap_scan::summary_passes<vorlap_scan::CaseControl>(
        table, n_ind, max_missing, hwe_max, maf_min, *maf, hwe_stat);
}

// The classes of SNP s of a block: from its column of the codes passed, or
// with a .bed block from its bytes, straight into the class words when the
// status lies across replicates and the block takes every individual of
// the file, else decoded into `scratch` (n_ind entries) first.
void build_snp(const int *geno, const vorlap_bed::BedBlock *bed, std::size_t s, int n_ind,
               int *scratch, const vorlap_discr::StatusBits &status, SnpBits *snp) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    if (bed == nullptr) {
        vorlap_discr::build_snp_bits(geno + s * n, n_ind, status, snp);
    } else if (status.vertical && bed->rows == nullptr) {
        vorlap_discr::build_snp_bits_bed(bed->bytes + s * bed->per_snp(), n_ind, snp);
    } else {
        bed->decode(s, scratch);
        vorlap_discr::build_snp_bits(scratch, n_ind, status, snp);
    }
}

// SNPs a thread takes at a time on the chunk runner.  Where a chunk of the
// status (32 bytes per individual) outgrows the second-level cache, several
// SNPs count their chunks together (count_chunks_ahead), which reads each
// chunk from memory once for all of them; otherwise one.
int ahead_batch(const vorlap_discr::StatusBits &status, int n_ind, bool chunks) {
    constexpr std::size_t kCacheBytes = std::size_t{256} << 10;
    const std::size_t chunk_bytes = static_cast<std::size_t>(n_ind) * 4 * sizeof(std::uint64_t);
    return chunks && status.vertical && chunk_bytes > kCacheBytes ? vorlap_discr::kMaxAhead
                                                                   : 1;
}

// A thread's scratch for a batch of SNPs (ahead_batch): the classes of all
// but the first (the thread's own SnpBits) and their chunks' case counts.
struct AheadScratch {
    std::vector<SnpBits> snps;
    std::vector<std::uint16_t> counts;
    std::size_t n_chunks = 0;  // of the replicates
    std::size_t per_snp = 0;   // counts of one SNP

    // std::bad_alloc when scratch cannot be had.
    void init(int batch, const vorlap_discr::StatusBits &status, int n_ind, int n_rep) {
        if (batch <= 1) return;
        snps.resize(static_cast<std::size_t>(batch - 1));
        for (SnpBits &s : snps) vorlap_discr::reserve_snp_bits(status, n_ind, &s);
        n_chunks =
            (static_cast<std::size_t>(n_rep) + vorlap_discr::kChunk - 1) / vorlap_discr::kChunk;
        per_snp = n_chunks * vorlap_discr::kCountedRows * vorlap_discr::kChunk;
        counts.assign(static_cast<std::size_t>(batch) * per_snp, 0);
    }
};

// One thread's share of a counted block on the lookup or the chunk runner:
// its own runner and SNP classes, and (but for the first, which adds into
// the caller's) its own level counts and largest statistics.  A thread
// makes its scratch itself (init), so that the threads do it side by side;
// one that cannot have it takes no SNP, leaving them to the others.
struct LookupWorker {
    LookupRunner runner;
    ChunkRunner chunks;
    SnpBits snp;
    AheadScratch ahead;
    std::vector<int> level_counts;
    std::vector<int> scratch_counts;  // n_levels, never read
    std::vector<int> codes;           // one SNP's codes, decoded from a .bed
    vorlap_scan::BlockMaxima maxima;
    bool ready = false;

    // std::bad_alloc when scratch cannot be had.
    void init(const DiscrConfig &cfg, bool use_chunks, int n_ind, bool decodes, int batch,
              const vorlap_scan::BlockMaxima &caller_maxima) {
        if (decodes) codes.assign(static_cast<std::size_t>(n_ind), 0);
        if (use_chunks)
            chunks.init(cfg);
        else
            runner.init(cfg, n_ind);
        vorlap_discr::reserve_snp_bits(*cfg.status, n_ind, &snp);
        ahead.init(batch, *cfg.status, n_ind, cfg.n_rep);
        if (!use_chunks)  // the chunks keep level indices of their own
            level_counts.assign(static_cast<std::size_t>(cfg.n_tests) *
                                    static_cast<std::size_t>(cfg.n_rep) *
                                    static_cast<std::size_t>(cfg.n_levels),
                                0);
        scratch_counts.assign(static_cast<std::size_t>(cfg.n_levels), 0);
        // The caller's keys, with no statistic yet: merged into the caller's
        // rows in the end, which R's thread may be adding to meanwhile.
        maxima.n_rep = caller_maxima.n_rep;
        maxima.tests.resize(caller_maxima.tests.size());
        for (std::size_t t = 0; t < maxima.tests.size(); ++t) {
            maxima.tests[t].keys = caller_maxima.tests[t].keys;
            maxima.tests[t].largest.assign(caller_maxima.tests[t].largest.size(),
                                           vorlap_scan::kNoStatistic);
        }
        ready = true;
    }
};

// The threads a counted block on the lookup or the chunk runner may use: one
// when a test writes a file or is a P test, and no more than the batches of
// SNPs the threads take (ahead_batch).
int lookup_threads(const DiscrConfig &cfg, int threads, int n_batches) {
    if (!cfg.file_tests.empty() || cfg.n_tests > cfg.n_qtests) return 1;  // R's thread only
    return std::max(1, std::min(threads, n_batches));
}

// The counted permutation scan of a block on the lookup or the chunk
// runner.  Each SNP in turn is taken whole by one thread: its classes, its
// observed table and filter, its observed statistics and its replicates.
// On one thread (R's) the observed p-values come with the statistics; on
// several, whose tests are Q tests alone, the threads take each observed
// statistic from the test's quantile-count form (the statistic of its
// p-value form, to the bit) and R's thread gives the p-values, which call
// R's distribution functions: between its own SNPs those of the SNPs whose
// statistics are ready, in SNP order, and the rest after the threads.
bool lookup_block(DiscrBlock &block, const int *geno, int n_ind, int n_snp,
                  int max_missing, double hwe_max, double maf_min,
                  const int *test_codes, double *pvalues, int *snp_status,
                  double *hwe_stat, double *maf, int *exceed_counts,
                  const vorlap_scan::CountedOutputs &counted) {
    const DiscrConfig &cfg = block.cfg;
    const int n_tests = cfg.n_tests, n_rep = cfg.n_rep, n_levels = cfg.n_levels;
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    const bool chunks = block.runner == Runner::chunks;
    const int batch = ahead_batch(*cfg.status, n_ind, chunks);
    // No more threads than batches of SNPs.
    const int n_threads = lookup_threads(cfg, counted.threads, (n_snp + batch - 1) / batch);
    const bool deferred = n_threads > 1;
    // All scratch of R's thread before any output is written (the other
    // threads make theirs as they start).
    std::vector<double> observed;
    std::vector<DiscrTable> tables;
    std::vector<int> own_scratch, own_codes;
    std::vector<LookupWorker> workers;
    AheadScratch own_ahead;
    // Per SNP (several threads): 0 while its observed step is under way,
    // then kAnalysed or kStopped.
    constexpr unsigned char kAnalysed = 1, kStopped = 2;
    std::unique_ptr<std::atomic<unsigned char>[]> observed_done;
    try {
        observed.assign(static_cast<std::size_t>(n_snp) * n_tests_z, 0.0);
        tables.resize(deferred ? static_cast<std::size_t>(n_snp) : 1);
        if (deferred) {
            const std::size_t n = static_cast<std::size_t>(n_snp);
            observed_done.reset(new std::atomic<unsigned char>[n]);
            for (std::size_t s = 0; s < n; ++s) observed_done[s].store(0);
        }
        own_scratch.assign(static_cast<std::size_t>(n_levels), 0);
        if (counted.bed != nullptr) own_codes.assign(n_ind_z, 0);
        workers.resize(static_cast<std::size_t>(n_threads - 1));
        own_ahead.init(batch, *cfg.status, n_ind, n_rep);
    } catch (const std::exception &) {
        return false;
    }
    const bool files = !cfg.file_tests.empty();
    double *rep_values = block.rep_values.data();
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    std::atomic<std::size_t> next{0};
    const std::size_t n_snp_z = static_cast<std::size_t>(n_snp);
    // R's thread gives the observed p-values of the SNPs whose observed step
    // is done, in SNP order, from `p_next` on; with `all`, of every SNP
    // (the threads have ended).
    std::size_t p_next = 0;
    auto give_pvalues = [&](bool all) {
        for (; p_next < n_snp_z; ++p_next) {
            const unsigned char done = observed_done[p_next].load(std::memory_order_acquire);
            if (done == 0 && !all) return;
            if (done != kAnalysed) continue;
            vorlap_scan::observed_tests(&tables[p_next], n_rep, cfg.levels, n_levels,
                                        cfg.slots, n_tests, cfg.level_counts,
                                        pvalues + p_next * n_tests_z, nullptr, nullptr);
        }
    };
    // A thread takes `batch` SNPs at a time: their classes and observed
    // steps, then (several) their chunks' case counts together, then each
    // SNP's replicates.
    auto work = [&](LookupRunner &runner, ChunkRunner &chunk_runner, SnpBits &snp,
                    AheadScratch &ahead, int *level_counts,
                    vorlap_scan::BlockMaxima *maxima, int *scratch_counts, int *codes,
                    bool r_thread) {
        SnpBits *own[vorlap_discr::kMaxAhead];
        own[0] = &snp;
        for (int q = 1; q < batch; ++q) own[q] = &ahead.snps[static_cast<std::size_t>(q - 1)];
        const SnpBits *kept[vorlap_discr::kMaxAhead];
        std::size_t kept_snp[vorlap_discr::kMaxAhead];
        for (;;) {
            if (deferred && r_thread) give_pvalues(false);
            const std::size_t first = next.fetch_add(static_cast<std::size_t>(batch));
            if (first >= n_snp_z) return;
            const std::size_t end = std::min(n_snp_z, first + static_cast<std::size_t>(batch));
            int n_kept = 0;
            for (std::size_t sz = first; sz < end; ++sz) {
                SnpBits &b = *own[sz - first];
                snp_status[sz] = 0;
                build_snp(geno, counted.bed, sz, n_ind, codes, *cfg.status, &b);
                DiscrTable &table = tables[deferred ? sz : 0];
                if (!observed_from_bits(b, *cfg.status, n_ind, max_missing, hwe_max,
                                        maf_min, &table, hwe_stat + sz, maf + sz,
                                        counted.maf_controls != nullptr
                                            ? counted.maf_controls + sz
                                            : nullptr,
                                        counted.geno_counts != nullptr
                                            ? counted.geno_counts + 6 * sz
                                            : nullptr)) {
                    if (deferred) observed_done[sz].store(kStopped, std::memory_order_release);
                    continue;
                }
                double *obs = observed.data() + sz * n_tests_z;
                if (deferred) {
                    for (int t = 0; t < n_tests; ++t)
                        (void)cfg.slots[t].qcount(&table, cfg.slots[t].quantiles,
                                                  scratch_counts, n_ind, n_levels, &obs[t]);
                    observed_done[sz].store(kAnalysed, std::memory_order_release);
                } else {
                    vorlap_scan::observed_tests(&table, n_rep, cfg.levels, n_levels, cfg.slots,
                                                n_tests, cfg.level_counts,
                                                pvalues + sz * n_tests_z, obs, nullptr);
                }
                std::fill(exceed_counts + sz * n_tests_z,
                          exceed_counts + (sz + 1) * n_tests_z, 0);
                std::fill(counted.ties + sz * n_tests_z, counted.ties + (sz + 1) * n_tests_z,
                          0);
                vorlap_scan::keep_observed(maxima, test_codes, n_tests, &table, obs);
                kept[n_kept] = &b;
                kept_snp[n_kept++] = sz;
            }
            if (batch > 1 && n_kept > 0)
                vorlap_discr::count_chunks_ahead(kept, n_kept, *cfg.status, 0, ahead.n_chunks,
                                                 ahead.counts.data());
            for (int q = 0; q < n_kept; ++q) {
                const std::size_t sz = kept_snp[q];
                const SnpOutputs out{observed.data() + sz * n_tests_z,
                                     exceed_counts + sz * n_tests_z, rep_values,
                                     counted.ties + sz * n_tests_z, maxima};
                if (chunks)
                    chunk_runner.run(*kept[q], 1, out,
                                     batch > 1 ? ahead.counts.data() +
                                                     static_cast<std::size_t>(q) * ahead.per_snp
                                               : nullptr);
                else
                    runner.run(*kept[q], 1, out, level_counts);
                if (files) {
                    for (int t = 0; t < n_tests; ++t)
                        rep_values[static_cast<std::size_t>(t) * stride] =
                            pvalues[sz * n_tests_z + static_cast<std::size_t>(t)];
                    vorlap_scan::write_rows(cfg.slots, n_tests, rep_values, n_rep);
                }
                snp_status[sz] = 1;
            }
        }
    };
    const vorlap_scan::BlockMaxima &caller_maxima = *counted.maxima;
    auto thread_body = [&](LookupWorker &w) {
        try {
            w.init(cfg, chunks, n_ind, counted.bed != nullptr, batch, caller_maxima);
        } catch (const std::exception &) {
            return;  // the other threads take the SNPs
        }
        work(w.runner, w.chunks, w.snp, w.ahead, w.level_counts.data(), &w.maxima,
             w.scratch_counts.data(), w.codes.data(), false);
    };
    std::vector<std::thread> pool;
    for (LookupWorker &w : workers) {
        try {
            pool.emplace_back(thread_body, std::ref(w));
        } catch (const std::exception &) {
            break;  // the threads running and this one take the rest
        }
    }
    work(block.lookup, block.chunks, block.snp, own_ahead, cfg.level_counts, counted.maxima,
         own_scratch.data(), own_codes.data(), true);
    for (std::thread &th : pool) th.join();
    if (deferred) give_pvalues(true);
    for (std::size_t k = 0; k < pool.size(); ++k) {
        LookupWorker &w = workers[k];
        if (!w.ready) continue;
        if (chunks) w.chunks.flush();  // into the caller's level counts
        for (std::size_t i = 0; i < w.level_counts.size(); ++i)
            cfg.level_counts[i] += w.level_counts[i];
        vorlap_scan::merge_largest(counted.maxima, w.maxima);
    }
    return true;
}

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
                         slots, n_qtests, n_ptests, level_counts, counted != nullptr,
                         counted != nullptr ? counted->status : nullptr))
            return false;
        observed.assign(static_cast<std::size_t>(n_tests), 0.0);
    } catch (const std::exception &) {
        return false;
    }
    if (counted != nullptr &&
        (block.runner == Runner::lookup || block.runner == Runner::chunks)) {
        const bool done = lookup_block(block, geno, n_ind, n_snp, max_missing, hwe_max,
                                       maf_min, test_codes, pvalues, snp_status,
                                       hwe_stat, maf, exceed_counts, *counted);
        if (done) block.finish();
        return done;
    }
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    const vorlap_bed::BedBlock *bed = counted != nullptr ? counted->bed : nullptr;
    std::vector<int> codes;
    try {
        if (bed != nullptr) codes.assign(n_ind_z, 0);
    } catch (const std::exception &) {
        return false;
    }
    double *rep_values = block.rep_values.data();
    for (int s = 0; s < n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        // (Without a .bed block: the SNP's codes, which the uncounted scans read.)
        const int *g = bed == nullptr ? geno + sz * n_ind_z : nullptr;
        int *ex = exceed_counts + sz * n_tests_z;
        snp_status[s] = 0;
        DiscrTable table{};
        if (counted == nullptr) {
            if (!vorlap_scan::observed_pass<vorlap_scan::CaseControl>(
                    g, n_ind, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
                    n_levels, slots, n_tests, level_counts, pvalues + sz * n_tests_z,
                    ex, hwe_stat + s, maf + s, observed.data(), rep_values, &table))
                continue;
            block.run_snp(g, n_ind, 1,
                          SnpOutputs{observed.data(), ex, rep_values, nullptr, nullptr});
        } else {
            // The counted scans take the observed table from the classes.
            build_snp(geno, bed, sz, n_ind, codes.data(), *block.cfg.status, &block.snp);
            if (!observed_from_bits(block.snp, *block.cfg.status, n_ind, max_missing,
                                    hwe_max, maf_min, &table, hwe_stat + s, maf + s,
                                    counted->maf_controls != nullptr
                                        ? counted->maf_controls + s
                                        : nullptr,
                                    counted->geno_counts != nullptr
                                        ? counted->geno_counts + 6 * sz
                                        : nullptr))
                continue;
            vorlap_scan::observed_tests(&table, n_rep, levels, n_levels, slots, n_tests,
                                        level_counts, pvalues + sz * n_tests_z,
                                        observed.data(), rep_values);
            int *ti = counted->ties + sz * n_tests_z;
            std::fill(ex, ex + n_tests, 0);
            std::fill(ti, ti + n_tests, 0);
            vorlap_scan::keep_observed(counted->maxima, test_codes, n_tests, &table,
                                       observed.data());
            block.run_built(1, SnpOutputs{observed.data(), ex, rep_values, ti,
                                          counted->maxima});
        }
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
