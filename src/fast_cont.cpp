// fast_cont.cpp: the quantitative block scans, replicates side by side: the group runner and the SNP loops.
//
// The summaries and statistics of 16 replicates at a time come from
// cont_lanes.h, bit for bit those of Cont_SNP_counting, Fstat() and trend().
// The transposed tiles hold 256 individuals of 16 replicates (32 KB); SNPs
// are taken in groups of up to 256 that add from each tile while it is in
// the first-level cache, and scratch stays independent of the number of
// SNPs.  The per-replicate statistics of each test pass through one tally
// function (tally_lanes).
//
// The counted scans, on a trait whose values and squares are all finite,
// sum only the two rarer classes of a SNP and its missing genotypes (sums,
// and squares for the missing ones): the largest class's sum and the
// genotyped individuals' sum of squares follow from the replicate's totals
// over all individuals, computed per replicate (user replicates need not be
// permutations of one another).  F and the regression need no class's sum
// of squares but that total.  The statistics are those of the reference up
// to rounding: mathematically equal, differing in their last bits.
//
// Neighbouring SNPs in linkage disequilibrium share most of their class
// members.  Where a SNP of a group differs from an earlier one in the same
// window of kWindow SNPs in fewer members than its own lists hold, it sums
// only the difference: the members that enter each of its slots and those
// that leave them.  Its sums are then the earlier SNP's plus the
// difference.  The earlier SNP's classes may be taken as they are or with
// its homozygotes swapped (a SNP whose alleles are coded the other way
// round on the same haplotypes), and its largest class need not be the
// later one's: that class's sum follows from the replicate's total, as in
// the scores.  Windows are aligned within the group,
// and the threads' parts of a group are made of whole windows, so which
// SNPs are summed from which, and so every sum, does not depend on the
// number of threads.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rmath.h>

#include "cont_lanes.h"
#include "discr_bits.h"
#include "fast_scans.h"
#include "fast_simd.h"
#include "observed.h"
#include "rules.h"
#include "slots.h"
#include "thread_share.h"
#include "vorlap.h"

namespace {

using vorlap_cont::kBlockInd;
using vorlap_cont::kLanes;
using vorlap_cont::Lanes;

// The SNPs a SNP may take its sums from: those before it in its window of
// kWindow SNPs, counted from the group's first (whose index in the block
// is a multiple of kWindow).
constexpr int kWindow = 32;
constexpr int kMaxGroup = 256;  // SNPs sharing each transposed tile
// A group's file rows are buffered: at most about this many bytes of them.
constexpr std::size_t kGroupRowBytes = std::size_t{8} << 20;
// Threads share a group in units of a range of its SNPs and a range of
// replicates (whole lanes): about this many units per thread, so that
// uneven units even out, each of whole windows of SNPs where the group has
// them (the SNPs of a unit share its tiles).
constexpr int kUnitsPerThread = 2;
// Each tile's lists of a SNP: class 0, 1, 2 (or the two rarer classes and
// the missing genotypes); for a SNP summed from another, the members that
// enter and (in the tile's negated copy) leave each of the three slots.
constexpr std::size_t kCountsPerTile = 3;

// The quantitative tests, made only from a checked code.
enum class ContTest { f, reg };

bool cont_test_of(int code, ContTest *test) {
    switch (code) {
    case VORLAP_F: *test = ContTest::f; return true;
    case VORLAP_REG: *test = ContTest::reg; return true;
    default: return false;
    }
}

// The quantitative summary of SNPs summarised beforehand on the threads:
// observed_pass then finds the summary and frequency in place and runs the
// filter and the observed tests alone (on R's thread).
struct Summarised : vorlap_scan::Quantitative {
    static void summarise(const int *, const double *, int, ContSummary *, double *,
                          double *) {}
};

// The observed summaries (replicate 0) of SNPs [s_begin, s_end) and their
// frequencies: the caller's (`given`, with `given_mafs`), or made here.
void summarise_snps(const int *geno, std::size_t n_ind, const double *pheno, int s_begin,
                    int s_end, ContSummary *summaries, double *mafs,
                    const ContSummary *given, const double *given_mafs) {
    if (given == nullptr) {
        vorlap_scan::cont_summaries(geno, n_ind, pheno, s_begin, s_end, summaries, mafs);
        return;
    }
    std::copy(given + s_begin, given + s_end, summaries + s_begin);
    std::copy(given_mafs + s_begin, given_mafs + s_end, mafs + s_begin);
}

// One SNP of a group.
struct GroupSnp {
    bool active = false;
    int n[3] = {0, 0, 0};
    // With sums_only: the classes of slots 0 and 1 (slot 2 the missing
    // genotypes) and the largest class, which is not summed.
    int listed[2] = {1, 2};
    int big = 0;
    // With sums_only: the SNP of the group whose sums this one's lists
    // differ from, or -1 (the lists are the SNP's own); and whether its
    // classes 0 and 2 stand for this one's 2 and 0.
    int ref = -1;
    bool swapped = false;
};

// The class (3: missing) of a SNP taken from one whose homozygotes are
// swapped, or not, against it.
inline int class_in_ref(int c, bool swapped) { return swapped && c != 3 ? 2 - c : c; }

// The rows summed for a SNP of code words b, of largest class `big`,
// taken from one of code words a (`words` groups of four), whose classes 0
// and 2 are b's 2 and 0 when `swapped`: for each individual whose class
// differs, a row entering its class in b and one leaving its class in a,
// but for b's largest class.  Gives up, with a count of at least `bound`,
// once the count reaches `bound`, or when past the first eighth of the
// individuals it runs at more than twice the rate that would reach it
// (unlinked SNPs are given up early).
VORLAP_CLONES_POPCNT
long difference_cost(const std::uint64_t *a, const std::uint64_t *b,
                      std::size_t words, std::size_t big, bool swapped, long bound) {
    const std::size_t a0 = swapped ? 2 : 0, a2 = 2 - a0;
    const std::size_t a_big =
        static_cast<std::size_t>(class_in_ref(static_cast<int>(big), swapped));
    long cost = 0;
    for (std::size_t w0 = 0; w0 < words; w0 += 8) {
        const std::size_t w1 = std::min(words, w0 + 8);
        for (std::size_t w = w0; w < w1; ++w) {
            const std::uint64_t *x = a + 4 * w, *y = b + 4 * w;
            const std::uint64_t changed = (x[a0] ^ y[0]) | (x[1] ^ y[1]) | (x[a2] ^ y[2]);
            cost += 2 * __builtin_popcountll(changed) -
                    __builtin_popcountll(changed & x[a_big]) -
                    __builtin_popcountll(changed & y[big]);
        }
        if (cost >= bound) return cost;
        if (8 * w1 >= words && static_cast<double>(cost) * static_cast<double>(words) >
                                   2.0 * static_cast<double>(bound) * static_cast<double>(w1))
            return bound;
    }
    return cost;
}

// A thread's scratch for listing members: each class's members of one
// tile, and (sums_only) the code words of the SNPs of the window being
// listed, by their place in it (genotype_code_words: four words per 64
// individuals).
struct ListScratch {
    std::uint16_t by_class[3][kBlockInd + 1];
    std::vector<std::uint64_t> code_words;  // kWindow x 4 x words
    std::size_t words = 0;                  // per code
    std::uint64_t *words_of(int place) {
        return code_words.data() + static_cast<std::size_t>(place) * 4 * words;
    }
    const std::uint64_t *words_of(int place) const {
        return code_words.data() + static_cast<std::size_t>(place) * 4 * words;
    }
};

// The statistics of 16 replicates of one SNP, with what their p-values and
// table rows need.
struct LaneStats {
    double f[kLanes], t2[kLanes];
    int df1 = 0, df2 = 0, total = 0;
};

struct ContRunner {
    int n_ind = 0, n_rep = 0, n_tests = 0, n_qtests = 0, n_levels = 0;
    std::vector<ContTest> tests;
    const TestSlot *slots = nullptr;
    const double *levels = nullptr;
    bool levels_per_test = false;
    int *level_counts = nullptr;

    std::size_t n_blocks = 0;
    int group_cap = 0;                    // SNPs per group
    std::vector<double> tile_store;
    double *tile = nullptr;               // kBlockInd x 16, cache-line aligned
    // Per SNP of the group, tile by tile and class by class, the byte
    // offsets of the members' rows in their tile; and how many there are of
    // each (3 per tile).
    // (Left unset: a block call lists up to n_ind members per SNP and reads
    // only what it listed.)
    std::unique_ptr<std::uint16_t[]> members;  // group x n_ind
    std::vector<int> n_members;           // group x n_blocks x kCountsPerTile
    std::vector<Lanes> lanes;             // group
    std::vector<std::size_t> next;        // group: first unread member
    ListScratch own_scratch;              // list_members' on this thread
    // A thread's runner reads the group's lists (members, their counts, the
    // SNPs and observed statistics) from R's thread's runner, which lists
    // them once for all threads; null: its own.
    const ContRunner *lists = nullptr;
    std::vector<double> rep_values;       // group x T x n_rep
    std::vector<double> observed;         // group x T
    std::vector<GroupSnp> group;
    std::vector<ContSummary> summaries;   // group (or block): observed summaries
    std::vector<double *> largest_rows;   // group x T (counted scans)
    bool sums_only = false;               // the rarer-class sums (see above)
    std::vector<double> totals, squares;  // n_rep: sum and sum of squares

    // Scratch for groups of up to min(group_cap, n_snp) SNPs, or for all
    // n_snp (`whole_block`: the threads' lists of every group at once), with
    // their lists (`own_lists`) and replicates' values (`values`, where a
    // test may write them).  False for a code that is not quantitative (the
    // caller has checked them); std::bad_alloc when scratch cannot be had.
    bool init(const int *test_codes, int n_snp, bool own_lists = true, bool values = true,
              bool whole_block = false) {
        tests.resize(static_cast<std::size_t>(n_tests));
        for (int t = 0; t < n_tests; ++t)
            if (!cont_test_of(test_codes[t], &tests[static_cast<std::size_t>(t)]))
                return false;
        const std::size_t n = static_cast<std::size_t>(n_ind);
        const std::size_t n_t = static_cast<std::size_t>(n_tests);
        n_blocks = (n + kBlockInd - 1) / kBlockInd;
        // The replicates' values are buffered only for tests that write them.
        bool files = false;
        for (int t = 0; values && t < n_tests; ++t) files = files || slots[t].fd != -1;
        values = files;
        // The more SNPs share a tile, the fewer times each tile is made (the
        // tiles are a pass over the replicates' values); long file rows make
        // the group smaller.
        group_cap = kMaxGroup;
        if (values) {
            const std::size_t row_bytes = std::max<std::size_t>(
                1, n_t * static_cast<std::size_t>(n_rep) * sizeof(double));
            group_cap = static_cast<int>(std::min<std::size_t>(
                kMaxGroup, kGroupRowBytes / row_bytes));
        }
        // Whole windows, so that a SNP's window, and with it every sum, does
        // not depend on the group's size.
        group_cap = std::max(kWindow, group_cap / kWindow * kWindow);
        const std::size_t cap = static_cast<std::size_t>(
            std::max(1, whole_block ? n_snp : std::min(group_cap, n_snp)));
        tile_store.assign(2 * kBlockInd * kLanes + 8, 0.0);  // and its negated copy
        own_scratch.words = (n + 63) / 64;
        own_scratch.code_words.assign(kWindow * 4 * own_scratch.words, 0);
        tile = tile_store.data();
        while (reinterpret_cast<std::uintptr_t>(tile) % 64 != 0) ++tile;
        if (own_lists) {
            members.reset(new std::uint16_t[std::max<std::size_t>(1, cap * n)]);
            n_members.assign(cap * n_blocks * kCountsPerTile, 0);
            observed.assign(cap * n_t, 0.0);
            group.assign(cap, GroupSnp{});
            summaries.assign(cap, ContSummary{});
        }
        lanes.assign(cap, Lanes{});
        next.assign(cap, 0);
        if (values) rep_values.assign(cap * n_t * static_cast<std::size_t>(n_rep), 0.0);
        largest_rows.assign(cap * n_t, nullptr);
        return true;
    }

    // SNP j's row of a SNP-major array of T columns (null stays null).
    int *snp_row(int *counts, int j) const {
        return counts == nullptr ? nullptr
                                 : counts + static_cast<std::size_t>(j) *
                                                static_cast<std::size_t>(n_tests);
    }
    // Counted scans: the rows of largest statistics of SNP j's tests.
    double **largest_of(int j) {
        return largest_rows.data() +
               static_cast<std::size_t>(j) * static_cast<std::size_t>(n_tests);
    }

    const double *levels_of(int t) const {
        return vorlap_scan::levels_of_test(levels, levels_per_test, t, n_levels);
    }
    // SNP j's row of test t's values; null without a test that keeps them.
    double *values_of(int j, int t) {
        if (rep_values.empty()) return nullptr;
        return rep_values.data() +
               (static_cast<std::size_t>(j) * static_cast<std::size_t>(n_tests) +
                static_cast<std::size_t>(t)) *
                   static_cast<std::size_t>(n_rep);
    }
    double *observed_of(int j) {
        return observed.data() +
               static_cast<std::size_t>(j) * static_cast<std::size_t>(n_tests);
    }
    const ContRunner &src() const { return lists != nullptr ? *lists : *this; }

    // The genotyped individuals of SNP j of the group, tile by tile and
    // class by class, in ascending order; `scratch` is the calling thread's
    // (threads list different SNPs of one runner, and the SNPs of one
    // window in order on one thread).  `classes`: the SNP's class counts
    // when the caller has them (the observed summary's).
    void list_members(int j, const int *geno, ListScratch &scratch, const int *classes) {
        GroupSnp &snp = group[static_cast<std::size_t>(j)];
        snp.n[0] = snp.n[1] = snp.n[2] = 0;
        snp.ref = -1;
        if (sums_only)
            list_slots(j, geno, scratch, classes);
        else
            list_classes(j, geno, scratch);
        snp.active = true;
    }

    // list_members of the full sums: classes 0, 1 and 2, by one pass
    // without branches.
    void list_classes(int j, const int *geno, ListScratch &scratch) {
        GroupSnp &snp = group[static_cast<std::size_t>(j)];
        const std::size_t n = static_cast<std::size_t>(n_ind);
        std::uint16_t *m = members.get() + static_cast<std::size_t>(j) * n;
        int *counts = n_members.data() + static_cast<std::size_t>(j) * n_blocks * kCountsPerTile;
        std::size_t pos = 0;
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const std::size_t i0 = b * kBlockInd;
            const std::size_t i1 = std::min(n, i0 + kBlockInd);
            // Each member is written at the end of every class's list, and
            // only its own class's list grows.
            std::uint16_t *by[3] = {scratch.by_class[0], scratch.by_class[1],
                                    scratch.by_class[2]};
            std::size_t c0 = 0, c1 = 0, c2 = 0;
            for (std::size_t i = i0; i < i1; ++i) {
                const int g = geno[i];
                const std::uint16_t offset =
                    static_cast<std::uint16_t>((i - i0) * kLanes * sizeof(double));
                by[0][c0] = offset;
                by[1][c1] = offset;
                by[2][c2] = offset;
                c0 += g == 0;
                c1 += g == 1;
                c2 += g == 2;
            }
            const std::size_t count[3] = {c0, c1, c2};
            for (int g = 0; g < 3; ++g) {
                std::copy(by[g], by[g] + count[g], m + pos);
                pos += count[g];
                counts[kCountsPerTile * b + static_cast<std::size_t>(g)] =
                    static_cast<int>(count[g]);
                snp.n[g] += static_cast<int>(count[g]);
            }
        }
    }

    // list_members of the rarer-class sums: the two rarer classes and the
    // missing genotypes, from the SNP's code words, or the difference from
    // an earlier SNP of its window (pick_ref).
    void list_slots(int j, const int *geno, ListScratch &scratch, const int *classes) {
        GroupSnp &snp = group[static_cast<std::size_t>(j)];
        const std::size_t n = static_cast<std::size_t>(n_ind);
        const std::size_t words = scratch.words;
        const int place = j % kWindow;  // groups are whole windows
        std::uint64_t *cw = scratch.words_of(place);
        vorlap_discr::genotype_code_words(geno, n_ind, cw);
        int n_class[3] = {0, 0, 0};
        if (classes != nullptr) {
            std::copy(classes, classes + 3, n_class);
        } else {
            for (std::size_t w = 0; w < words; ++w)
                for (std::size_t k = 0; k < 3; ++k)
                    n_class[k] += __builtin_popcountll(cw[4 * w + k]);
        }
        int big = 0;
        for (int k = 1; k < 3; ++k)
            if (n_class[k] > n_class[big]) big = k;
        snp.big = big;
        snp.listed[0] = big == 0 ? 1 : 0;
        snp.listed[1] = big == 2 ? 1 : 2;
        for (int k = 0; k < 3; ++k) snp.n[k] = n_class[k];
        snp.ref = pick_ref(j, place, scratch, snp, &snp.swapped);
        // The code word of each slot: the two rarer classes, the missing.
        const std::size_t code[3] = {static_cast<std::size_t>(snp.listed[0]),
                                     static_cast<std::size_t>(snp.listed[1]), 3};
        const std::uint64_t *from =
            snp.ref >= 0 ? scratch.words_of(place - (j - snp.ref)) : nullptr;
        std::uint16_t *m = members.get() + static_cast<std::size_t>(j) * n;
        int *counts = n_members.data() + static_cast<std::size_t>(j) * n_blocks * kCountsPerTile;
        std::size_t pos = 0;
        // A tile is four words.
        static_assert(kBlockInd % 64 == 0, "tiles of whole words");
        constexpr std::size_t kTileWords = kBlockInd / 64;
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const std::size_t w1 = std::min(words, (b + 1) * kTileWords);
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t start = pos;
                for (std::size_t w = b * kTileWords; w < w1; ++w) {
                    const std::uint16_t base = static_cast<std::uint16_t>(
                        (w - b * kTileWords) * 64 * kLanes * sizeof(double));
                    const std::uint64_t own = cw[4 * w + code[k]];
                    // A member entering the slot is added; one leaving it,
                    // subtracted (its row in the negated copy).
                    std::uint64_t enter = own, leave = 0;
                    if (from != nullptr) {
                        const std::uint64_t other = from[
                            4 * w + static_cast<std::size_t>(class_in_ref(
                                        static_cast<int>(code[k]), snp.swapped))];
                        enter = own & ~other;
                        leave = other & ~own;
                    }
                    for (; enter != 0; enter &= enter - 1)
                        m[pos++] = static_cast<std::uint16_t>(
                            base + __builtin_ctzll(enter) * kLanes * sizeof(double));
                    for (; leave != 0; leave &= leave - 1)
                        m[pos++] = static_cast<std::uint16_t>(
                            base + vorlap_cont::kNegated +
                            __builtin_ctzll(leave) * kLanes * sizeof(double));
                }
                counts[kCountsPerTile * b + k] = static_cast<int>(pos - start);
            }
        }
    }

    // The earlier SNP of j's window (j at `place` in it) that j's sums are
    // best taken from, or -1, and (`swapped`) whether with its homozygotes
    // swapped: the active one whose classes differ from j's, as they are or
    // swapped, in the fewest rows summed, where that is fewer than j's own
    // lists hold (the rarer classes and the missing genotypes).  A row is
    // summed for each class of an individual that differs between the two
    // SNPs, but j's largest.
    int pick_ref(int j, int place, const ListScratch &scratch, const GroupSnp &snp,
                 bool *swapped) const {
        const int missing = n_ind - snp.n[0] - snp.n[1] - snp.n[2];
        long best = static_cast<long>(n_ind - snp.n[snp.big]);
        int ref = -1;
        *swapped = false;
        const std::uint64_t *b = scratch.words_of(place);
        for (int q = place - 1; q >= 0; --q) {
            const int k = j - (place - q);
            const GroupSnp &other = group[static_cast<std::size_t>(k)];
            if (!other.active) continue;
            for (bool swap : {false, true}) {
                // Each slot gains or loses at least the change in its count.
                long bound = std::labs(static_cast<long>(
                    missing - (n_ind - other.n[0] - other.n[1] - other.n[2])));
                for (int c = 0; c < 3; ++c)
                    if (c != snp.big)
                        bound += std::labs(
                            static_cast<long>(snp.n[c] - other.n[class_in_ref(c, swap)]));
                if (bound >= best) continue;
                const long cost = difference_cost(scratch.words_of(q), b, scratch.words,
                                                  static_cast<std::size_t>(snp.big), swap,
                                                  best);
                if (cost < best) {
                    best = cost;
                    ref = k;
                    *swapped = swap;
                }
            }
        }
        return ref;
    }

    // The tally of test t's statistics `stats` of replicates [r0, r0 +
    // n_lanes) of SNP j: level counts, file values (for a test with a file)
    // and, when `observed_stats` is given, the replicates whose statistic
    // exceeds it: strictly, or (counted scans, with ties_counts and the
    // SNP's row of largest statistics) beyond the tie tolerance, beside the
    // ties.
    void tally_lanes(int j, int t, int r0, int n_lanes, const double *stats,
                     const LaneStats &ls, const double *observed_stats,
                     int *exceed_counts, int *ties_counts, double *largest) {
        const bool is_f = tests[static_cast<std::size_t>(t)] == ContTest::f;
        const double *lev = levels_of(t);
        const bool keep = slots[t].fd != -1;
        double *values = keep ? values_of(j, t) : nullptr;
        const bool is_q = t < n_qtests;
        // A SNP without genotyped individuals (df1 = -1) has an undefined F
        // and no row in a table sized by the caller.
        const double *qrow = nullptr;
        if (is_q && !(is_f && ls.df1 < 0))
            qrow = slots[t].quantiles +
                   vorlap_rules::quantile_row(is_f ? VORLAP_F : VORLAP_REG, n_ind,
                                              ls.total, ls.df1 + 1, 0) *
                       n_levels;
        if (is_q && !keep && qrow != nullptr && n_levels > 0) {
            // Most replicates reach no level, which the last critical value
            // decides: the lanes that reach it, as bits, then their levels.
            unsigned reached =
                vorlap_cont::lanes_reaching(stats, n_lanes, qrow[n_levels - 1], epsil);
            for (; reached != 0; reached &= reached - 1) {
                const int l = __builtin_ctz(reached);
                vorlap_fast::add_level(
                    vorlap_scan::count_row(level_counts, t, n_rep, r0 + l, n_levels),
                    vorlap_fast::statistic_level(stats[l], qrow, n_levels), n_levels);
            }
        } else {
            for (int l = 0; l < n_lanes; ++l) {
                const int r = r0 + l;
                const double stat = stats[l];
                int k = 0;
                if (is_q) {
                    k = vorlap_fast::replicate_level(stat, qrow, n_levels);
                    if (keep) values[r] = k < n_levels ? lev[k] : 1.0;
                } else {
                    const double value =
                        is_f ? 1.0 - Rf_pf(stat, static_cast<double>(ls.df1),
                                           static_cast<double>(ls.df2), 1, 0)
                             : 2.0 * (1.0 - Rf_pt(stat, static_cast<double>(ls.total - 2),
                                                  1, 0));
                    k = vorlap_fast::pvalue_level(value, lev, n_levels);
                    if (keep) values[r] = value;
                }
                if (k < n_levels)
                    vorlap_fast::add_level(
                        vorlap_scan::count_row(level_counts, t, n_rep, r, n_levels), k,
                        n_levels);
            }
        }
        // Without an observed statistic (null histograms) nothing is compared.
        if (observed_stats == nullptr) return;
        if (ties_counts == nullptr) {
            const double observed_stat = observed_stats[t];
            int exceeds = 0;
            for (int l = 0; l < n_lanes; ++l) exceeds += stats[l] > observed_stat;
            exceed_counts[t] += exceeds;
            return;
        }
        const vorlap_rules::TieBand band(observed_stats[t]);
        if (largest == nullptr) return;  // not reached: every key was added
        // Whole groups of four lanes at once, the rest one by one.
        const int n4 = n_lanes / 4 * 4;
        vorlap_fast::tally_band(stats, nullptr, 0, static_cast<std::size_t>(n4),
                                band.observed, band.above, band.below, largest + r0,
                                nullptr, &exceed_counts[t], &ties_counts[t]);
        for (int l = n4; l < n_lanes; ++l) {
            exceed_counts[t] += band.exceeds(stats[l]);
            ties_counts[t] += band.ties(stats[l]);
            vorlap_scan::keep_largest(largest, static_cast<std::size_t>(r0 + l), stats[l]);
        }
    }

    // Replicates [r0, r0 + n_lanes) of a per-replicate array as 16 lanes:
    // in place, or copied into `pad` with the lanes past n_lanes 0.
    static const double *lane_values(const std::vector<double> &values, int r0, int n_lanes,
                                     double *pad) {
        const double *v = values.data() + static_cast<std::size_t>(r0);
        if (n_lanes == kLanes) return v;
        for (int l = 0; l < kLanes; ++l) pad[l] = l < n_lanes ? v[l] : 0.0;
        return pad;
    }

    // Tests of replicates [r0, r0 + n_lanes) of SNP j, from its summed lanes
    // and (sums_only) the replicates' totals and sums of squares as 16 lanes.
    void score_lanes(int j, int r0, int n_lanes, const double *y, const double *yy,
                     int *exceed_counts, int *ties_counts) {
        const ContRunner &from = src();
        const GroupSnp &snp = from.group[static_cast<std::size_t>(j)];
        Lanes &summed = lanes[static_cast<std::size_t>(j)];
        Lanes whole;
        if (sums_only) {
            // The slots' sums into the classes', the largest class and the
            // sum of squares from the replicates' totals.
            vorlap_cont::class_sums_from_slots(summed, y, yy, snp.listed[0], snp.listed[1],
                                               snp.big, &whole);
        }
        Lanes &ln = sums_only ? whole : summed;
        for (int g = 0; g < 3; ++g) ln.n[g] = snp.n[g];
        LaneStats ls;
        ls.total = snp.n[0] + snp.n[1] + snp.n[2];
        bool have_f = false, have_t = false;
        double reg_t[kLanes];
        const double *obs = exceed_counts != nullptr
                                ? from.observed.data() + static_cast<std::size_t>(j) *
                                                             static_cast<std::size_t>(n_tests)
                                : nullptr;
        for (int t = 0; t < n_tests; ++t) {
            const bool is_f = tests[static_cast<std::size_t>(t)] == ContTest::f;
            // The counted scans' sums are the reference's up to rounding
            // already; their statistics take the forms with fewer divisions.
            if (is_f && !have_f) {
                (sums_only ? vorlap_cont::f_lanes_counted : vorlap_cont::f_lanes)(
                    ln, ls.f, &ls.df1, &ls.df2);
                have_f = true;
            } else if (!is_f && !have_t) {
                (sums_only ? vorlap_cont::trend_lanes_counted : vorlap_cont::trend_lanes)(
                    ln, ls.t2);
                vorlap_fast::sqrt_lanes(ls.t2, reg_t, kLanes);
                have_t = true;
            }
            tally_lanes(j, t, r0, n_lanes, is_f ? ls.f : reg_t, ls, obs, exceed_counts,
                        ties_counts,
                        ties_counts != nullptr ? largest_of(j)[t] : nullptr);
        }
    }

    // Every tile of replicates [r_begin, r_end) for the active SNPs
    // [j_begin, j_end) of the group; exceed_counts (permutation scans) is
    // SNP-major with T columns, from the group's first SNP.
    void run_group(int j_begin, int j_end, const double *pheno, int r_begin, int r_end,
                   int *exceed_counts, int *ties_counts) {
        const ContRunner &from = src();
        const std::vector<GroupSnp> &snps = from.group;
        bool any = false;
        for (int j = j_begin; j < j_end; ++j)
            any = any || snps[static_cast<std::size_t>(j)].active;
        if (!any || n_tests == 0) return;
        // The tiles' negated copies, where a SNP takes members away.
        bool negated = false;
        for (int j = j_begin; j < j_end; ++j)
            negated = negated || (snps[static_cast<std::size_t>(j)].active &&
                                  snps[static_cast<std::size_t>(j)].ref >= 0);
        const std::size_t n = static_cast<std::size_t>(n_ind);
        for (int r0 = r_begin; r0 < r_end; r0 += kLanes) {
            const int n_lanes = std::min(kLanes, r_end - r0);
            // Without individuals there is no tile to start the sums.
            if (n_blocks == 0)
                for (Lanes &ln : lanes) ln = Lanes{};
            // Tile by tile of individuals, in order, so that every sum takes
            // its members in ascending order.
            std::fill(next.begin(), next.end(), std::size_t{0});
            for (std::size_t b = 0; b < n_blocks; ++b) {
                const std::size_t i0 = b * kBlockInd;
                const std::size_t n_block = std::min(n, i0 + kBlockInd) - i0;
                vorlap_cont::transpose_tile(pheno, n, i0, n_block, r0, n_lanes, tile,
                                            negated);
                for (int j = j_begin; j < j_end; ++j) {
                    const std::size_t jz = static_cast<std::size_t>(j);
                    if (!snps[jz].active) continue;
                    const int *counts =
                        from.n_members.data() + (jz * n_blocks + b) * kCountsPerTile;
                    const std::uint16_t *listed = from.members.get() + jz * n + next[jz];
                    (sums_only ? vorlap_cont::add_tile_sums : vorlap_cont::add_tile)(
                        tile, listed, counts, b == 0, &lanes[jz]);
                    for (std::size_t k = 0; k < kCountsPerTile; ++k)
                        next[jz] += static_cast<std::size_t>(counts[k]);
                }
            }
            // The SNPs summed from others, in order: an earlier SNP of the
            // same window, so of the same part, has its sums by now.
            double y_pad[kLanes], yy_pad[kLanes];
            const double *y = sums_only ? lane_values(totals, r0, n_lanes, y_pad) : nullptr;
            const double *yy = sums_only ? lane_values(squares, r0, n_lanes, yy_pad) : nullptr;
            if (sums_only)
                for (int j = j_begin; j < j_end; ++j) {
                    const GroupSnp &snp = snps[static_cast<std::size_t>(j)];
                    if (!snp.active || snp.ref < 0) continue;
                    const GroupSnp &from_snp = snps[static_cast<std::size_t>(snp.ref)];
                    // Each slot's class in the earlier SNP: one of its
                    // slots, or its largest class (from the totals).
                    int from_slot[2];
                    for (int k = 0; k < 2; ++k) {
                        const int c = class_in_ref(snp.listed[k], snp.swapped);
                        from_slot[k] = c == from_snp.big ? -1 : from_snp.listed[0] == c ? 0 : 1;
                    }
                    vorlap_cont::add_reference_sums(
                        lanes[static_cast<std::size_t>(snp.ref)], y,
                        from_slot, &lanes[static_cast<std::size_t>(j)]);
                }
            for (int j = j_begin; j < j_end; ++j)
                if (snps[static_cast<std::size_t>(j)].active)
                    score_lanes(j, r0, n_lanes, y, yy, snp_row(exceed_counts, j),
                                snp_row(ties_counts, j));
        }
    }
};

// The runner of a block call of n_snp SNPs; false when it cannot be set up.
bool setup(ContRunner *e, int n_ind, int n_snp, int n_rep, const double *levels,
           bool levels_per_test, int n_levels, const int *test_codes,
           const TestSlot *slots, int n_qtests, int n_ptests, int *level_counts,
           bool threaded = false) {
    try {
        e->n_ind = n_ind;
        e->n_rep = n_rep;
        e->n_tests = n_qtests + n_ptests;
        e->n_qtests = n_qtests;
        e->n_levels = n_levels;
        e->slots = slots;
        e->levels = levels;
        e->levels_per_test = levels_per_test;
        e->level_counts = level_counts;
        // The threaded scan lists every group at once and writes no values.
        return e->init(test_codes, n_snp, true, !threaded, threaded);
    } catch (const std::exception &) {
        return false;
    }
}

// The counted scans' replicate totals (sums_only), when every value and
// its square is finite; otherwise the classes are summed in full.  Each
// replicate is summed in individual order by one of `threads` threads, so
// the totals do not depend on their number.  False when the totals'
// scratch cannot be had.
bool sum_totals(const double *pheno, int n_ind, int n_rep, int threads, ContRunner *e) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    std::vector<char> finite;
    try {
        e->totals.assign(static_cast<std::size_t>(n_rep), 0.0);
        e->squares.assign(static_cast<std::size_t>(n_rep), 0.0);
        finite.assign(static_cast<std::size_t>(n_rep), 1);
    } catch (const std::exception &) {
        return false;
    }
    const int n_units = (n_rep + kLanes - 1) / kLanes;
    vorlap_threads::share_items(n_units, threads, [&](int, int unit) {
        const int r_end = std::min(n_rep, (unit + 1) * kLanes);
        for (int r = unit * kLanes; r < r_end; ++r) {
            const std::size_t rz = static_cast<std::size_t>(r);
            const double *y = pheno + rz * n;
            std::size_t bad = 0;
            for (std::size_t i = 0; i < n; ++i) bad += !std::isfinite(y[i] * y[i]);
            finite[rz] = bad == 0;
            double t = 0.0, q = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                t += y[i];
                q += y[i] * y[i];
            }
            e->totals[rz] = t;
            e->squares[rz] = q;
        }
    });
    e->sums_only = std::find(finite.begin(), finite.end(), 0) == finite.end();
    return true;
}

// One thread's share of a counted block, besides R's thread: its runner
// and its own level counts, exceedances, ties and largest statistics.
struct ContWorker {
    ContRunner runner;
    std::vector<int> level_counts, exceed, ties;
    vorlap_scan::BlockMaxima maxima;
};

// Where a thread of a counted block adds: its own arrays, or for R's
// thread the caller's.
struct ContShare {
    ContRunner *runner;
    int *exceed, *ties;
    vorlap_scan::BlockMaxima *maxima;
};

// The counted scan of a block on `threads` threads (> 1; no test writes a
// file or is a P test; `e` set up for the whole block): the observed
// summaries on the threads and the filter and observed tests on R's
// thread, then the threads list every SNP's members (into R's thread's
// runner, which all read) and take units of work in turn, each a range of
// replicates (whole lanes) of one group of SNPs, or of part of one where
// the groups and ranges would be too few, so that the threads share a
// group even when a block of a large sample is one.  Each thread adds into
// level counts, exceedances, ties and largest statistics of its own
// (replicate ranges are disjoint), merged in the end in thread order; sums
// of integer counts and maxima do not depend on the order, and each
// replicate's sums are made by one thread in individual order, so the
// results are those of one thread to the bit.  False, having touched
// nothing, when scratch cannot be had.
bool threaded_block(ContRunner &e, const int *geno, int n_ind, int n_snp,
                    int max_missing, double hwe_max, double maf_min,
                    const double *pheno, const int *test_codes, double *pvalues,
                    int *snp_status, double *hwe_stat, double *maf, int *exceed_counts,
                    const vorlap_scan::CountedOutputs &counted, int threads) {
    const int n_tests = e.n_tests, n_rep = e.n_rep;
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    const std::size_t n_cells = static_cast<std::size_t>(n_snp) * n_tests_z;
    const int n_groups = (n_snp + e.group_cap - 1) / e.group_cap;
    // Replicates 1 .. n_rep - 1 in tiles of whole lanes, split evenly into
    // ranges; each group's SNPs in as many parts as make up the units
    // wanted (a part's SNPs share its tiles, which each part makes anew).
    const int n_tiles = (n_rep - 1 + kLanes - 1) / kLanes;
    const int wanted = kUnitsPerThread * threads;
    const int n_ranges = std::min(n_tiles, wanted);
    const int by_range = std::max(1, n_groups * n_ranges);
    const int max_parts = (wanted + by_range - 1) / by_range;
    threads = std::max(1, std::min(threads, n_snp * n_ranges));
    std::vector<ContWorker> workers;
    std::vector<ContShare> shares;
    std::vector<double> values;
    std::vector<int> first;     // per group and one past: its first unit
    try {
        values.assign(n_tests_z * static_cast<std::size_t>(n_rep), 0.0);
        first.assign(static_cast<std::size_t>(n_groups) + 1, 0);
        workers.resize(static_cast<std::size_t>(threads - 1));
        shares.push_back({&e, exceed_counts, counted.ties, counted.maxima});
        for (ContWorker &w : workers) {
            w.level_counts.assign(n_tests_z * static_cast<std::size_t>(n_rep) *
                                      static_cast<std::size_t>(e.n_levels),
                                  0);
            w.exceed.assign(n_cells, 0);
            w.ties.assign(n_cells, 0);
            w.maxima = *counted.maxima;
            ContRunner &r = w.runner;
            r.n_ind = e.n_ind;
            r.n_rep = e.n_rep;
            r.n_tests = e.n_tests;
            r.n_qtests = e.n_qtests;
            r.n_levels = e.n_levels;
            r.slots = e.slots;
            r.levels = e.levels;
            r.levels_per_test = e.levels_per_test;
            r.level_counts = w.level_counts.data();
            // The lists are R's thread's, and no test writes a file.
            if (!r.init(test_codes, n_snp, false, false, true)) return false;
            r.lists = &e;
            r.sums_only = e.sums_only;
            r.totals = e.totals;
            r.squares = e.squares;
            shares.push_back({&r, w.exceed.data(), w.ties.data(), &w.maxima});
        }
    } catch (const std::exception &) {
        return false;
    }
    // The runner's summaries, sized for the whole block.
    std::vector<ContSummary> &summaries = e.summaries;
    for (int gi = 0; gi < n_groups; ++gi) {
        const int n_group = std::min(e.group_cap, n_snp - gi * e.group_cap);
        const int n_parts = std::max(1, std::min(max_parts, n_group / kWindow));
        first[static_cast<std::size_t>(gi) + 1] =
            first[static_cast<std::size_t>(gi)] + n_parts * n_ranges;
    }
    // The observed summaries (replicate 0) on the threads, each SNP's in
    // individual order as on one; the filter and the tests, which call R,
    // on R's thread.
    vorlap_threads::share_items((n_snp + 3) / 4, threads, [&](int, int unit) {
        summarise_snps(geno, n_ind_z, pheno, 4 * unit, std::min(n_snp, 4 * unit + 4),
                       summaries.data(), maf, counted.summaries, counted.mafs);
    });
    for (int s = 0; s < n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        snp_status[s] = 0;
        e.group[sz].active = false;
        ContSummary &summary = summaries[sz];
        if (!vorlap_scan::observed_pass<Summarised>(
                geno + sz * n_ind_z, n_ind, max_missing, hwe_max, maf_min, pheno, n_rep,
                e.levels, e.n_levels, e.slots, n_tests, e.level_counts,
                pvalues + sz * n_tests_z, exceed_counts + sz * n_tests_z, hwe_stat + s,
                maf + s, e.observed_of(s), values.data(), &summary))
            continue;
        int *ti = counted.ties + sz * n_tests_z;
        std::fill(ti, ti + n_tests, 0);
        vorlap_scan::keep_observed(counted.maxima, test_codes, n_tests, &summary,
                                   e.observed_of(s));
        for (ContShare &sh : shares) {
            double **rows = sh.runner->largest_of(s);
            for (int t = 0; t < n_tests; ++t)
                rows[t] = sh.maxima->row(t, vorlap_scan::cont_key(test_codes[t], summary.n));
        }
        snp_status[s] = 1;
    }
    if (n_ranges == 0) return true;
    // Window by window (groups are whole windows): a SNP's lists read those
    // of its window's earlier SNPs.
    const int n_windows = (n_snp + kWindow - 1) / kWindow;
    vorlap_threads::share_items(n_windows, threads, [&](int w, int k) {
        const int s_begin = k * kWindow, s_end = std::min(n_snp, s_begin + kWindow);
        for (int s = s_begin; s < s_end; ++s) {
            if (snp_status[s] != 1) continue;
            e.list_members(s, geno + static_cast<std::size_t>(s) * n_ind_z,
                           shares[static_cast<std::size_t>(w)].runner->own_scratch,
                           summaries[static_cast<std::size_t>(s)].n);
        }
    });
    vorlap_threads::share_items(first.back(), threads, [&](int w, int unit) {
        const ContShare &sh = shares[static_cast<std::size_t>(w)];
        const int gi = static_cast<int>(
            std::upper_bound(first.begin(), first.end(), unit) - first.begin() - 1);
        const int s0 = gi * e.group_cap;
        const int n_group = std::min(e.group_cap, n_snp - s0);
        const int n_parts = (first[static_cast<std::size_t>(gi) + 1] -
                             first[static_cast<std::size_t>(gi)]) / n_ranges;
        const int k = unit - first[static_cast<std::size_t>(gi)];
        const int part = k / n_ranges, range = k % n_ranges;
        const int tile0 = range * n_tiles / n_ranges;
        const int tile1 = (range + 1) * n_tiles / n_ranges;
        // Parts of whole windows (n_group / n_parts is at least kWindow).
        const auto edge = [&](int p) {
            return p == n_parts ? n_group : p * n_group / n_parts / kWindow * kWindow;
        };
        sh.runner->run_group(s0 + edge(part), s0 + edge(part + 1), pheno,
                             1 + tile0 * kLanes, std::min(n_rep, 1 + tile1 * kLanes),
                             sh.exceed, sh.ties);
    });
    for (const ContWorker &w : workers) {
        for (std::size_t i = 0; i < w.level_counts.size(); ++i)
            e.level_counts[i] += w.level_counts[i];
        for (std::size_t i = 0; i < n_cells; ++i) {
            exceed_counts[i] += w.exceed[i];
            counted.ties[i] += w.ties[i];
        }
        vorlap_scan::merge_largest(counted.maxima, w.maxima);
    }
    return true;
}

}  // namespace

namespace vorlap_fast {

bool permutation_block(const int *geno, int n_ind, int n_snp, int max_missing,
                       double hwe_max, double maf_min, const double *pheno,
                       int n_rep, const double *levels, int n_levels,
                       const int *test_codes, const TestSlot *slots,
                       int n_qtests, int n_ptests, int *level_counts,
                       double *pvalues, int *snp_status, double *hwe_stat,
                       double *maf, int *exceed_counts,
                       const vorlap_scan::CountedOutputs *counted) {
    const int n_tests = n_qtests + n_ptests;
    // Threads only where R's functions are called on R's thread alone: no
    // P test (R's pf and pt), no file.
    bool files = false;
    for (int t = 0; t < n_tests; ++t) files = files || slots[t].fd != -1;
    const bool threaded =
        counted != nullptr && counted->threads > 1 && n_ptests == 0 && !files;
    ContRunner e;
    if (!setup(&e, n_ind, n_snp, n_rep, levels, false, n_levels, test_codes, slots,
               n_qtests, n_ptests, level_counts, threaded))
        return false;
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    if (counted != nullptr &&
        !sum_totals(pheno, n_ind, n_rep, std::max(1, counted->threads), &e))
        return false;
    if (threaded)
        return threaded_block(e, geno, n_ind, n_snp, max_missing, hwe_max, maf_min, pheno,
                              test_codes, pvalues, snp_status, hwe_stat, maf,
                              exceed_counts, *counted, counted->threads);
    for (int s0 = 0; s0 < n_snp; s0 += e.group_cap) {
        const int n_group = std::min(e.group_cap, n_snp - s0);
        // The group's observed summaries first: the caller's, or made here
        // four SNPs at a time.
        const bool given = counted != nullptr && counted->summaries != nullptr;
        summarise_snps(geno + static_cast<std::size_t>(s0) * n_ind_z, n_ind_z, pheno, 0,
                       n_group, e.summaries.data(), maf + s0,
                       given ? counted->summaries + s0 : nullptr,
                       given ? counted->mafs + s0 : nullptr);
        for (int j = 0; j < n_group; ++j) {
            const int s = s0 + j;
            const std::size_t sz = static_cast<std::size_t>(s);
            const int *g = geno + sz * n_ind_z;
            e.group[static_cast<std::size_t>(j)].active = false;
            snp_status[s] = 0;
            ContSummary &summary = e.summaries[static_cast<std::size_t>(j)];
            if (!vorlap_scan::observed_pass<Summarised>(
                    g, n_ind, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
                    n_levels, slots, n_tests, level_counts, pvalues + sz * n_tests_z,
                    exceed_counts + sz * n_tests_z, hwe_stat + s, maf + s,
                    e.observed_of(j), e.values_of(j, 0), &summary))
                continue;
            e.list_members(j, g, e.own_scratch, summary.n);
            if (counted != nullptr) {
                int *ti = counted->ties + sz * n_tests_z;
                std::fill(ti, ti + n_tests, 0);
                vorlap_scan::BlockMaxima *maxima = counted->maxima;
                vorlap_scan::keep_observed(maxima, test_codes, n_tests, &summary,
                                           e.observed_of(j));
                double **rows = e.largest_of(j);
                for (int t = 0; t < n_tests; ++t)
                    rows[t] = maxima->row(t, vorlap_scan::cont_key(test_codes[t], summary.n));
            }
        }
        e.run_group(0, n_group, pheno, 1, n_rep,
                    exceed_counts + static_cast<std::size_t>(s0) * n_tests_z,
                    counted != nullptr
                        ? counted->ties + static_cast<std::size_t>(s0) * n_tests_z
                        : nullptr);
        for (int j = 0; j < n_group; ++j) {
            if (!e.group[static_cast<std::size_t>(j)].active) continue;
            vorlap_scan::write_rows(slots, n_tests, e.values_of(j, 0), n_rep);
            snp_status[s0 + j] = 1;
        }
    }
    return true;
}

bool histogram_block(const int *geno, int n_ind, int n_snp,
                     const double *pheno, int n_rep,
                     const double *test_levels, int n_levels,
                     const int *test_codes, const TestSlot *slots,
                     int n_qtests, int n_ptests, int *level_counts) {
    const int n_tests = n_qtests + n_ptests;
    ContRunner e;
    if (!setup(&e, n_ind, n_snp, n_rep, test_levels, true, n_levels, test_codes, slots,
               n_qtests, n_ptests, level_counts))
        return false;
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    for (int s0 = 0; s0 < n_snp; s0 += e.group_cap) {
        const int n_group = std::min(e.group_cap, n_snp - s0);
        for (int j = 0; j < n_group; ++j)
            e.list_members(j, geno + static_cast<std::size_t>(s0 + j) * n_ind_z, e.own_scratch,
                           nullptr);
        e.run_group(0, n_group, pheno, 0, n_rep, nullptr, nullptr);
        for (int j = 0; j < n_group; ++j)
            vorlap_scan::write_rows(slots, n_tests, e.values_of(j, 0), n_rep);
    }
    return true;
}

}  // namespace vorlap_fast
