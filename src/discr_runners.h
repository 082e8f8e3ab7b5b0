// discr_runners.h: the two strategies that run a case-control SNP's replicates on packed status (internal).
//
// Both runners take the replicates [r_begin, n_rep) of one SNP and give, bit
// for bit as the per-SNP worker does, the level counts, the exceedances
// against the observed statistics (permutation scans) and the values of the
// file rows.  fast_discr.cpp chooses between them.  The per-replicate
// statistics of each test pass through one tally function per runner
// (tally_test), where whatever a scan counts of them is counted.
#ifndef VORLAP_DISCR_RUNNERS_H
#define VORLAP_DISCR_RUNNERS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "discr_bits.h"
#include "discr_kernels.h"
#include "maxima.h"
#include "slots.h"
#include "vorlap.h"

namespace vorlap_discr {

// What every runner of a block shares: the packed status and the tests.
struct DiscrConfig {
    const StatusBits *status = nullptr;
    int n_rep = 0, n_tests = 0, n_qtests = 0, n_levels = 0;
    std::vector<DiscrTest> tests;  // tests[t] of test_codes[t]
    const TestSlot *slots = nullptr;
    const double *levels = nullptr;  // one row, or one row per test
    bool levels_per_test = false;
    int *level_counts = nullptr;
    std::vector<int> file_tests;  // the tests that write a row

    const double *levels_of(int t) const {
        return vorlap_scan::levels_of_test(levels, levels_per_test, t, n_levels);
    }
};

// Where one SNP's replicates go.  observed and exceed_counts (T each) are
// null in the null-histogram scans; rep_values holds T rows of n_rep.  A
// counted scan also gives ties (T) and maxima: the exceedances and ties are
// then those of the tie tolerance, and every statistic goes to its row of
// largest statistics; the permutation scans leave both null and count
// strict exceedances.
struct SnpOutputs {
    const double *observed;
    int *exceed_counts;
    double *rep_values;
    int *ties;
    vorlap_scan::BlockMaxima *maxima;
};

// Open addressing on the raw counts; cleared per SNP by a new stamp.
struct TableMemo {
    std::vector<u64> keys;  // two per entry
    std::vector<int> ids;
    std::vector<std::uint32_t> stamps;
    std::uint32_t stamp = 0;
    unsigned bits = 0;

    void init(int n_rep);
    void clear();
    // The id stored for the key, or -1 after storing new_id for it.
    int find_or_insert(u64 k0, u64 k1, int new_id);
};

// Packed memo keys need every count below 2^kCountBits.
constexpr int kCountBits = 21;

// Every test on each distinct table of a SNP (with the memo), or on each
// replicate's table (without).
struct DistinctRunner {
    const DiscrConfig *cfg = nullptr;
    bool memo = false;

    std::size_t cap = 0;  // columns per row, a multiple of 4
    std::vector<int> case_tally, control_tally;  // 3 per replicate
    std::vector<std::uint16_t> chunk_counts;     // kChunkRows x kChunk
    int first_rep = 0;  // the SNP's first replicate, r_begin of run()
    // Replicate first_rep + i has table uid[i] (the memo) or i (without).
    std::vector<int> uid, mult, raw;             // raw: 6 per distinct table
    std::vector<double> cols;                    // 6 rows of cap
    std::vector<double> stat, df, value;         // n_tests rows of cap
    std::vector<int> level, min_level;
    TableMemo table_memo;

    void init(const DiscrConfig &config, bool use_memo);
    void run(const SnpBits &snp, int r_begin, const SnpOutputs &out);

  private:
    std::size_t distinct_tables(const SnpBits &snp, int r_begin);
    std::size_t direct_columns(const SnpBits &snp, int n, const int order[3]);
    std::size_t dedupe(const SnpBits &snp, int n, const int order[3]);
    void orient_columns(std::size_t n_distinct);
    void evaluate(std::size_t n_distinct, const SnpOutputs &out);
    void tally_test(int t, bool df_set, std::size_t n_distinct,
                    const SnpOutputs &out);
    void tally_counted(int t, bool df_set, std::size_t n_distinct,
                       const SnpOutputs &out);
    void record(const SnpOutputs &out);
};

// Q tests on status across replicates, 256 replicates at a time: each chunk
// is counted, tested, tallied and recorded while its tables and statistics
// are in cache; no table is kept.
struct ChunkRunner {
    const DiscrConfig *cfg = nullptr;

    std::vector<std::uint16_t> chunk_counts;   // kChunkRows x kChunk
    std::vector<double> chunk_cells;           // 4 x kChunk: counts as doubles
    std::vector<std::size_t> chunk_entry;      // kChunk
    std::vector<double> chunk_quotients;       // 4 x kChunk
    std::vector<double> chunk_stat, chunk_df;  // T x kChunk each
    std::vector<std::int64_t> chunk_hit;       // kChunk: some test reaches a level
    std::vector<std::int64_t> chunk_test_hit;  // T x kChunk: the test does
    std::vector<double> expected;  // kMarginKinds tables of kMaxExpected entries
    // Per test and replicate, how many SNPs had each level index (the last
    // entry, no level, is not counted); added to level_counts by flush().
    std::vector<int> level_hist;   // T x n_rep x (n_levels + 1)
    // The counted scans' tally (tally_fused) counts the SNPs whose level
    // index is the last level (low 32 bits) or the one before it (high 32
    // bits) here instead, four replicates at a time: per test and
    // replicate, added to level_hist's by flush().
    std::vector<std::int64_t> last_levels;  // T x n_rep
    std::vector<double *> fused_rows;      // 2 per test: the rows tally_fused takes
    int fewest_cases = 0, most_cases = 0;  // over the replicates
    std::size_t chunk_base = 0;  // lane l of the chunk is replicate chunk_base + l

    void init(const DiscrConfig &config);
    // `ahead`: the SNP's case counts of its chunks from that of r_begin on,
    // made by count_chunks_ahead; null: run counts each chunk.
    void run(const SnpBits &snp, int r_begin, const SnpOutputs &out,
             const std::uint16_t *ahead = nullptr);
    void flush();

  private:
    // What the kernels read of one SNP, set by prepare.
    struct SnpChunks {
        ChunkTables tables;
        const std::uint16_t *class_counts[3];
        int base_cases;
        bool any_expected, shared_quotients, only_trend;
    };
    void prepare(const SnpBits &snp, SnpChunks *sc);
    void prepare_expected(const SnpBits &snp, SnpChunks *sc);
    void fill_chunk(const SnpChunks &sc, std::size_t base, std::size_t hi);
    void tally_test(int t, bool by_df, std::size_t lo, std::size_t hi,
                    const SnpOutputs &out);
    void tally_counted(int t, bool by_df, std::size_t lo, std::size_t hi,
                       const SnpOutputs &out);
    void record_hits(std::size_t lo, std::size_t hi, const SnpOutputs &out);
    // tally_test and record_hits in one pass, for the counted scans
    // without kept files.  rows: test t's rows of largest statistics (df 1,
    // and df 2 or null).
    bool fused_rows_of(const SnpOutputs &out);
    void tally_fused(int t, bool by_df, std::size_t lo, std::size_t hi,
                     const SnpOutputs &out, double *const rows[2]);
};

// The counted scans with every status 0 or 1: a replicate's table is fixed
// by the case counts of its classes, and each test's statistic by fewer
// numbers still (its key, with the genotyped cases S):
//
//   trend, allelic            S and s1 + 2 s2 (the cases' allele count)
//   dominant trend, chi-square S and s1 + s2
//   recessive trend, chi-square S and s2
//   genotypic, HWE in cases   S, s1 and s2
//
// Per SNP and key kind the keys of all replicates are found first; each key
// that occurs is evaluated once, on the table of the first replicate that
// has it (that replicate's statistic is the reference one to the bit, the
// others' mathematically equal), giving its statistic, its level, its file
// value and whether it exceeds or ties the observed statistic; every
// replicate then costs a lookup.  A kind whose keys span more than kMaxCells
// cells evaluates each replicate's own table.
struct LookupRunner {
    const DiscrConfig *cfg = nullptr;
    int n_ind = 0;

    static constexpr std::size_t kMaxCells = std::size_t{1} << 18;
    enum KeyKind { kAddKey = 0, kDomKey = 1, kRecKey = 2, kPairKey = 3, kKeyKinds = 4 };

    std::vector<std::uint16_t> chunk_counts;  // kChunkRows x kChunk
    std::vector<int> case_tally;              // 3 per replicate
    std::vector<int> oriented;                // S, s1, s2 per replicate
    std::size_t cap = 0;                      // cells: max(kMaxCells, n_rep)
    // Per key kind: each replicate's cell, the cells that occur, the first
    // replicate of each and how many replicates have it.
    std::vector<int> cell[kKeyKinds];
    std::vector<int> touched[kKeyKinds], first[kKeyKinds], mult[kKeyKinds];
    std::vector<int> slot_of;                 // cap: a cell's place in touched, or -1
    bool kind_ready[kKeyKinds] = {false, false, false, false};
    // Per cell that occurs (in the order of touched) of the test being
    // tallied; cell[kind][i] is the replicate's place in that order.
    std::vector<double> e_stat, e_value;
    std::vector<int> e_level;
    std::vector<unsigned char> e_two;         // Gen ends with 2 df
    std::vector<int> scratch_counts;          // n_levels, never read
    int source[3] = {0, 1, 2};
    int members[3] = {0, 0, 0};
    int missing = 0;
    int fewest_cases = 0, most_cases = 0;  // over the replicates

    // std::bad_alloc when scratch cannot be had.
    void init(const DiscrConfig &config, int individuals);
    // Replicates [r_begin, n_rep) of the SNP; P tests call R's distribution
    // functions, so a runner with P tests runs on R's thread only.
    void run(const SnpBits &snp, int r_begin, const SnpOutputs &out,
             int *level_counts);

  private:
    void build_kind(int kind, int n);
    void tally(int t, int kind, int r_begin, const SnpOutputs &out,
               int *level_counts);
};

}  // namespace vorlap_discr

#endif
