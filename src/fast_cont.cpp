// fast_cont.cpp: the quantitative block scans, replicates side by side.
//
// A SNP's summary of one replicate is three class counts and, per class, the
// sum and the sum of squares of the phenotype, added in individual order.
// Those sums cannot be reordered, but the replicates are independent: with
// the phenotype transposed so that one individual's values for 16
// replicates lie together, each class's individuals (in ascending order)
// are added into 16 per-replicate accumulators at once.  Every replicate's
// sum receives exactly the additions of Cont_SNP_counting, in the same
// order, so the summaries are bit for bit the scalar ones; so are F and the
// regression statistic, computed four replicates at a time in the
// arithmetic order of tests_cont.cpp.
//
// The transposed tiles hold 256 individuals of 16 replicates (32 KB); SNPs
// are taken in groups of up to 256 that add from each tile while it is in
// the first-level cache, and scratch stays independent of the number of
// SNPs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rmath.h>

#include "fast_scans.h"
#include "fast_simd.h"
#include "slots.h"
#include "vorlap.h"

namespace {

using vorlap_fast::load4;
using vorlap_fast::store4;
using vorlap_fast::v4d;

constexpr int kLanes = 16;       // replicates summed side by side
constexpr int kMaxGroup = 256;   // SNPs sharing each transposed tile
constexpr int kBlockInd = 256;   // individuals per tile, 32 KB of doubles
static_assert(kBlockInd * kLanes * sizeof(double) <= 65536,
              "member offsets in a tile fit 16 bits");

// Individuals [i0, i0 + n_block) of replicates [r0, r0 + n_lanes),
// transposed: tile[i * 16 + l] is individual i0 + i of replicate r0 + l;
// lanes past n_lanes are 0.
void transpose_tile(const double *pheno, std::size_t n_ind, std::size_t i0,
                    std::size_t n_block, int r0, int n_lanes, double *tile) {
    const double *src[kLanes];
    for (int l = 0; l < n_lanes; ++l)
        src[l] = pheno + static_cast<std::size_t>(r0 + l) * n_ind + i0;
    for (std::size_t i = 0; i < n_block; ++i) {
        double *row = tile + i * kLanes;
        for (int l = 0; l < n_lanes; ++l) row[l] = src[l][i];
        for (int l = n_lanes; l < kLanes; ++l) row[l] = 0.0;
    }
}

// Summaries of 16 replicates of one SNP: the class counts are shared.
struct Lanes {
    int n[3];
    double sum[3][kLanes];
    double sumsq[3][kLanes];
};

// Adds one tile's members of each class to the running sums of 16
// replicates.  members[0 .. n_members[0]) are class 0, as byte offsets of
// their rows in the tile, ascending; then class 1, then class 2.  Each lane
// receives the additions of Cont_SNP_counting in individual order.
VORLAP_INLINE void add_member(const char *tile, std::uint16_t offset, v4d &s0,
                              v4d &s1, v4d &s2, v4d &s3, v4d &q0, v4d &q1,
                              v4d &q2, v4d &q3) {
    const double *x = reinterpret_cast<const double *>(tile + offset);
    v4d x0, x1, x2, x3;
    load4(x0, x);
    load4(x1, x + 4);
    load4(x2, x + 8);
    load4(x3, x + 12);
    s0 += x0;
    s1 += x1;
    s2 += x2;
    s3 += x3;
    q0 += x0 * x0;
    q1 += x1 * x1;
    q2 += x2 * x2;
    q3 += x3 * x3;
}

VORLAP_CLONES_FP
void add_tile(const double *tile, const std::uint16_t *members,
              const int *n_members, bool first, Lanes *acc) {
    const char *bytes = reinterpret_cast<const char *>(tile);
    for (int g = 0; g < 3; ++g) {
        double *sum = acc->sum[g], *sumsq = acc->sumsq[g];
        // The first tile starts the sums at 0.0, as Cont_SNP_counting does.
        v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
        v4d q0 = s0, q1 = s0, q2 = s0, q3 = s0;
        if (!first) {
            load4(s0, sum);
            load4(s1, sum + 4);
            load4(s2, sum + 8);
            load4(s3, sum + 12);
            load4(q0, sumsq);
            load4(q1, sumsq + 4);
            load4(q2, sumsq + 8);
            load4(q3, sumsq + 12);
        }
        const int n = n_members[g];
        int i = 0;
        for (; i + 1 < n; i += 2) {
            add_member(bytes, members[i], s0, s1, s2, s3, q0, q1, q2, q3);
            add_member(bytes, members[i + 1], s0, s1, s2, s3, q0, q1, q2, q3);
        }
        if (i < n) add_member(bytes, members[i], s0, s1, s2, s3, q0, q1, q2, q3);
        members += n;
        store4(sum, s0);
        store4(sum + 4, s1);
        store4(sum + 8, s2);
        store4(sum + 12, s3);
        store4(sumsq, q0);
        store4(sumsq + 4, q1);
        store4(sumsq + 8, q2);
        store4(sumsq + 12, q3);
    }
}

// Fstat() for 16 replicates; the degrees of freedom depend on n alone.
VORLAP_CLONES_FP
void f_lanes(const Lanes &s, double *f, int *df1_out, int *df2_out) {
    const int *n = s.n;
    int d1 = 2;
    for (int g = 0; g < 3; ++g)
        if (n[g] == 0) d1 -= 1;
    if (d1 == 0) {
        for (int l = 0; l < kLanes; ++l) f[l] = 0.0;
        *df1_out = 0;
        *df2_out = 0;
        return;
    }
    const int total = n[0] + n[1] + n[2];
    const int d2 = total - 1 - d1;
    const double vd1 = static_cast<double>(d1);
    const double vd2 = static_cast<double>(d2);
    const double vtotal = static_cast<double>(total);
    for (int l = 0; l < kLanes; l += 4) {
        v4d sum[3], sumsq[3];
        for (int g = 0; g < 3; ++g) {
            load4(sum[g], s.sum[g] + l);
            load4(sumsq[g], s.sumsq[g] + l);
        }
        v4d a = {0.0, 0.0, 0.0, 0.0};
        for (int g = 0; g < 3; ++g)
            if (n[g] != 0)
                a += sum[g] * sum[g] / static_cast<double>(n[g]);
        const v4d sy = (sum[0] + sum[1]) + sum[2];
        const v4d syy = (sumsq[0] + sumsq[1]) + sumsq[2];
        store4(f + l, (vd2 * (a - sy * sy / vtotal)) / (vd1 * (syy - a)));
    }
    *df1_out = d1;
    *df2_out = d2;
}

// trend() for 16 replicates: the squared t of the slope.
VORLAP_CLONES_FP
void trend_lanes(const Lanes &s, double *t2) {
    const int *n = s.n;
    const int total = n[0] + n[1] + n[2];
    const double sx = static_cast<double>(n[1]) + 2.0 * n[2];
    const double sxx = static_cast<double>(n[1]) + 4.0 * n[2];
    const double vtotal = static_cast<double>(total);
    const double cxx = sxx - sx * sx / vtotal;
    const double dfres = static_cast<double>(total - 2);
    for (int l = 0; l < kLanes; l += 4) {
        v4d sum[3], sumsq[3];
        for (int g = 0; g < 3; ++g) {
            load4(sum[g], s.sum[g] + l);
            load4(sumsq[g], s.sumsq[g] + l);
        }
        const v4d sy = (sum[0] + sum[1]) + sum[2];
        const v4d sxy = 2.0 * sum[2] + sum[1];
        const v4d syy = (sumsq[0] + sumsq[1]) + sumsq[2];
        const v4d cxy = sxy - (sx * sy) / vtotal;
        const v4d b = cxy / cxx;
        const v4d reg = (b * b) * cxx;
        const v4d res = (syy - sy * sy / vtotal) - reg;
        store4(t2 + l, reg / (res / dfres));
    }
}

// One SNP of a group.
struct GroupSnp {
    bool active = false;
    int n[3] = {0, 0, 0};
};

struct ContEngine {
    int n_ind = 0, n_rep = 0, n_tests = 0, n_qtests = 0, n_levels = 0;
    const int *codes = nullptr;
    const TestSlot *slots = nullptr;
    const double *levels = nullptr;
    bool levels_per_test = false;
    int *level_counts = nullptr;

    std::size_t n_blocks = 0;
    int group_size = 0;                   // SNPs per group
    std::vector<double> tile_store;
    double *tile = nullptr;               // kBlockInd x 16, cache-line aligned
    // Per SNP of the group, tile by tile and class by class, the byte
    // offsets of the members' rows in their tile; and how many there are of
    // each (3 per tile).
    std::vector<std::uint16_t> members;   // group x n_ind
    std::vector<int> n_members;           // group x n_blocks x 3
    std::vector<Lanes> lanes;             // group
    std::vector<std::size_t> next;        // group: first unread member
    std::uint16_t by_class[3][kBlockInd + 1];  // scratch of list_members
    std::vector<double> rep_values;       // group x T x n_rep
    std::vector<double> observed;         // group x T
    std::vector<GroupSnp> group;
    double f[kLanes], t2[kLanes];

    void init() {
        const std::size_t n = static_cast<std::size_t>(n_ind);
        const std::size_t tests = static_cast<std::size_t>(n_tests);
        n_blocks = (n + kBlockInd - 1) / kBlockInd;
        // The more SNPs share a tile, the fewer times each tile is made;
        // a group's file rows are buffered, so long rows make it smaller.
        const std::size_t row_bytes =
            std::max<std::size_t>(1, tests * static_cast<std::size_t>(n_rep) * 8);
        group_size = static_cast<int>(std::min<std::size_t>(
            kMaxGroup, std::max<std::size_t>(16, (std::size_t{8} << 20) / row_bytes)));
        const std::size_t gs = static_cast<std::size_t>(group_size);
        tile_store.assign(kBlockInd * kLanes + 8, 0.0);
        tile = tile_store.data();
        while (reinterpret_cast<std::uintptr_t>(tile) % 64 != 0) ++tile;
        members.assign(gs * n, 0);
        n_members.assign(gs * n_blocks * 3, 0);
        lanes.assign(gs, Lanes{});
        next.assign(gs, 0);
        rep_values.assign(gs * tests * static_cast<std::size_t>(n_rep), 0.0);
        observed.assign(gs * tests, 0.0);
        group.assign(gs, GroupSnp{});
    }

    const double *levels_of(int t) const {
        return levels_per_test ? levels + static_cast<std::size_t>(t) *
                                              static_cast<std::size_t>(n_levels)
                               : levels;
    }
    double *values_of(int j, int t) {
        return rep_values.data() +
               (static_cast<std::size_t>(j) * static_cast<std::size_t>(n_tests) +
                static_cast<std::size_t>(t)) *
                   static_cast<std::size_t>(n_rep);
    }
    double *observed_of(int j) {
        return observed.data() +
               static_cast<std::size_t>(j) * static_cast<std::size_t>(n_tests);
    }

    // The genotyped individuals of SNP j of the group, tile by tile and
    // class by class, in ascending order.
    void list_members(int j, const int *geno) {
        GroupSnp &gs = group[j];
        const std::size_t n = static_cast<std::size_t>(n_ind);
        std::uint16_t *m = members.data() + static_cast<std::size_t>(j) * n;
        int *counts = n_members.data() + static_cast<std::size_t>(j) * n_blocks * 3;
        gs.n[0] = gs.n[1] = gs.n[2] = 0;
        std::size_t pos = 0;
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const std::size_t i0 = b * kBlockInd;
            const std::size_t i1 = std::min(n, i0 + kBlockInd);
            // One pass without branches: each member is written at the end of
            // every class's list, and only its own class's list grows.
            std::uint16_t *lists[3] = {by_class[0], by_class[1], by_class[2]};
            std::size_t c0 = 0, c1 = 0, c2 = 0;
            for (std::size_t i = i0; i < i1; ++i) {
                const int g = geno[i];
                const std::uint16_t offset =
                    static_cast<std::uint16_t>((i - i0) * kLanes * sizeof(double));
                lists[0][c0] = offset;
                lists[1][c1] = offset;
                lists[2][c2] = offset;
                c0 += g == 0;
                c1 += g == 1;
                c2 += g == 2;
            }
            const std::size_t count[3] = {c0, c1, c2};
            for (int g = 0; g < 3; ++g) {
                std::copy(lists[g], lists[g] + count[g], m + pos);
                pos += count[g];
                counts[3 * b + static_cast<std::size_t>(g)] = static_cast<int>(count[g]);
                gs.n[g] += static_cast<int>(count[g]);
            }
        }
        gs.active = true;
    }

    // Tests, counts and file values of replicates [r0, r0 + n_lanes) of
    // SNP j, from its summed lanes.
    void score_lanes(int j, int r0, int n_lanes, int *exceed_counts) {
        const GroupSnp &gs = group[j];
        Lanes &ln = lanes[static_cast<std::size_t>(j)];
        for (int g = 0; g < 3; ++g) ln.n[g] = gs.n[g];
        const int total = gs.n[0] + gs.n[1] + gs.n[2];
        bool have_f = false, have_t = false;
        int df1 = 0, df2 = 0;
        const double *obs = exceed_counts != nullptr ? observed_of(j) : nullptr;
        for (int t = 0; t < n_tests; ++t) {
            const bool is_f = codes[t] == VORLAP_F;
            if (is_f && !have_f) {
                f_lanes(ln, f, &df1, &df2);
                have_f = true;
            } else if (!is_f && !have_t) {
                trend_lanes(ln, t2);
                have_t = true;
            }
            const double *lev = levels_of(t);
            double *values = values_of(j, t);
            const bool is_q = t < n_qtests;
            // F reads row 2m + 2 - df1 of its table, Reg row m.  A SNP
            // without genotyped individuals (df1 = -1) has an undefined F
            // and no row in a table sized by the caller.
            const double *qrow = nullptr;
            if (is_q && !(is_f && df1 < 0)) {
                const std::ptrdiff_t ni = n_ind;
                const std::ptrdiff_t row =
                    is_f ? 2 * ni - 2 * static_cast<std::ptrdiff_t>(df2) -
                               3 * static_cast<std::ptrdiff_t>(df1)
                         : ni - total;
                qrow = slots[t].quantiles + row * n_levels;
            }
            // Without an observed statistic (null histograms) nothing
            // exceeds: NaN compares false.
            const double observed_stat =
                obs != nullptr ? obs[t] : std::numeric_limits<double>::quiet_NaN();
            int exceeds = 0;
            for (int l = 0; l < n_lanes; ++l) {
                const int r = r0 + l;
                const double stat = is_f ? f[l] : std::sqrt(t2[l]);
                int k = 0;
                double value = 0.0;
                if (is_q) {
                    // Most replicates reach no level, which the last
                    // critical value decides at once.
                    k = n_levels;
                    // An undefined statistic reaches no level; its row is
                    // never read.
                    if (n_levels > 0 && !std::isnan(stat) &&
                        qrow[n_levels - 1] <= stat + epsil)
                        k = vorlap_fast::statistic_level(stat, qrow, n_levels);
                    value = k < n_levels ? lev[k] : 1.0;
                } else {
                    value = is_f ? 1.0 - Rf_pf(stat, static_cast<double>(df1),
                                               static_cast<double>(df2), 1, 0)
                                 : 2.0 * (1.0 - Rf_pt(stat,
                                                      static_cast<double>(total - 2),
                                                      1, 0));
                    k = vorlap_fast::pvalue_level(value, lev, n_levels);
                }
                exceeds += stat > observed_stat;
                values[r] = value;
                if (k < n_levels)
                    vorlap_fast::add_level(
                        vorlap_scan::count_row(level_counts, t, n_rep, r,
                                               n_levels),
                        k, n_levels);
            }
            if (obs != nullptr) exceed_counts[t] += exceeds;
        }
    }

    // Every tile of replicates [r_begin, n_rep) for the active SNPs of the
    // group; exceed_counts (permutation scans) is SNP-major with T columns.
    void run_group(int n_group, const double *pheno, int r_begin,
                   int *exceed_counts) {
        bool any = false;
        for (int j = 0; j < n_group; ++j) any = any || group[j].active;
        if (!any || n_tests == 0) return;
        const std::size_t n = static_cast<std::size_t>(n_ind);
        for (int r0 = r_begin; r0 < n_rep; r0 += kLanes) {
            const int n_lanes = std::min(kLanes, n_rep - r0);
            // Without individuals there is no tile to start the sums.
            if (n_blocks == 0)
                for (Lanes &ln : lanes) ln = Lanes{};
            // Tile by tile of individuals, in order, so that every sum takes
            // its members in ascending order.
            std::fill(next.begin(), next.end(), std::size_t{0});
            for (std::size_t b = 0; b < n_blocks; ++b) {
                const std::size_t i0 = b * kBlockInd;
                const std::size_t n_block = std::min(n, i0 + kBlockInd) - i0;
                transpose_tile(pheno, n, i0, n_block, r0, n_lanes, tile);
                for (int j = 0; j < n_group; ++j) {
                    if (!group[j].active) continue;
                    const std::size_t jz = static_cast<std::size_t>(j);
                    const int *counts = n_members.data() + (jz * n_blocks + b) * 3;
                    add_tile(tile, members.data() + jz * n + next[jz],
                             counts, b == 0, &lanes[jz]);
                    next[jz] += static_cast<std::size_t>(counts[0] + counts[1] + counts[2]);
                }
            }
            for (int j = 0; j < n_group; ++j)
                if (group[j].active)
                    score_lanes(j, r0, n_lanes,
                                exceed_counts == nullptr
                                    ? nullptr
                                    : exceed_counts +
                                          static_cast<std::size_t>(j) *
                                              static_cast<std::size_t>(n_tests));
        }
    }

    void write_rows(int j) {
        for (int t = 0; t < n_tests; ++t)
            if (slots[t].fd != -1)
                vorlap_scan::write_row(slots[t].fd, values_of(j, t), n_rep);
    }
};

}  // namespace

namespace vorlap_fast {

bool permutation_block(const int *geno, int n_ind, int n_snp, int max_missing,
                       double hwe_max, double maf_min, const double *pheno,
                       int n_rep, const double *levels, int n_levels,
                       const int *test_codes, const TestSlot *slots,
                       int n_qtests, int n_ptests, int *level_counts,
                       double *pvalues, int *snp_status, double *hwe_stat,
                       double *maf, int *exceed_counts) {
    const int n_tests = n_qtests + n_ptests;
    ContEngine e;
    try {
        e.n_ind = n_ind;
        e.n_rep = n_rep;
        e.n_tests = n_tests;
        e.n_qtests = n_qtests;
        e.n_levels = n_levels;
        e.codes = test_codes;
        e.slots = slots;
        e.levels = levels;
        e.level_counts = level_counts;
        e.init();
    } catch (const std::exception &) {
        return false;
    }
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);
    for (int s0 = 0; s0 < n_snp; s0 += e.group_size) {
        const int n_group = std::min(e.group_size, n_snp - s0);
        // Replicate 0 and the filter exactly as the per-SNP worker.
        for (int j = 0; j < n_group; ++j) {
            const int s = s0 + j;
            const std::size_t sz = static_cast<std::size_t>(s);
            const int *g = geno + sz * n_ind_z;
            e.group[j].active = false;
            snp_status[s] = 0;
            ContSummary summary;
            Cont_SNP_counting(g, pheno, n_ind, &summary, maf + s);
            if (is_SNP_Cont(&summary, n_ind, max_missing, hwe_max,
                            hwe_stat + s) == 0)
                continue;
            if (!(maf[s] > maf_min)) continue;
            double *obs = e.observed_of(j);
            for (int t = 0; t < n_tests; ++t) {
                const double p = slots[t].pvalue(&summary, &obs[t]);
                P_CountOutput(p, levels, n_levels,
                              vorlap_scan::count_row(level_counts, t, n_rep, 0,
                                                     n_levels));
                e.values_of(j, t)[0] = p;
                pvalues[sz * n_tests_z + static_cast<std::size_t>(t)] = p;
                exceed_counts[sz * n_tests_z + static_cast<std::size_t>(t)] = 0;
            }
            e.list_members(j, g);
        }
        e.run_group(n_group, pheno, 1,
                    exceed_counts + static_cast<std::size_t>(s0) * n_tests_z);
        for (int j = 0; j < n_group; ++j) {
            if (!e.group[j].active) continue;
            e.write_rows(j);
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
    ContEngine e;
    try {
        e.n_ind = n_ind;
        e.n_rep = n_rep;
        e.n_tests = n_tests;
        e.n_qtests = n_qtests;
        e.n_levels = n_levels;
        e.codes = test_codes;
        e.slots = slots;
        e.levels = test_levels;
        e.levels_per_test = true;
        e.level_counts = level_counts;
        e.init();
    } catch (const std::exception &) {
        return false;
    }
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    for (int s0 = 0; s0 < n_snp; s0 += e.group_size) {
        const int n_group = std::min(e.group_size, n_snp - s0);
        for (int j = 0; j < n_group; ++j)
            e.list_members(j, geno + static_cast<std::size_t>(s0 + j) * n_ind_z);
        e.run_group(n_group, pheno, 0, nullptr);
        for (int j = 0; j < n_group; ++j) e.write_rows(j);
    }
    return true;
}

}  // namespace vorlap_fast
