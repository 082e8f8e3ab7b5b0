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
// SNPs are taken in groups that share each transposed tile of 16
// replicates, so the tile is read from cache by all of them and scratch
// stays independent of the number of SNPs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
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
using vorlap_fast::splat;
using vorlap_fast::store4;
using vorlap_fast::v4d;

constexpr int kLanes = 16;      // replicates summed side by side
constexpr int kGroupSnps = 64;  // SNPs sharing one transposed tile

// Replicates [r0, r0 + n_lanes) of pheno, transposed: tile[i * 16 + l] is
// individual i of replicate r0 + l; lanes past n_lanes are 0.
void transpose_tile(const double *pheno, int n_ind, int r0, int n_lanes,
                    double *tile) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    constexpr std::size_t block = 64;
    for (std::size_t i0 = 0; i0 < n; i0 += block) {
        const std::size_t i1 = std::min(n, i0 + block);
        for (int l = 0; l < kLanes; ++l) {
            if (l < n_lanes) {
                const double *src =
                    pheno + static_cast<std::size_t>(r0 + l) * n;
                for (std::size_t i = i0; i < i1; ++i)
                    tile[i * kLanes + static_cast<std::size_t>(l)] = src[i];
            } else {
                for (std::size_t i = i0; i < i1; ++i)
                    tile[i * kLanes + static_cast<std::size_t>(l)] = 0.0;
            }
        }
    }
}

// Sum and sum of squares over the listed individuals, 16 replicates at once,
// each lane added in list order starting from 0.0 (Cont_SNP_counting).
VORLAP_CLONES_FP
void class_sums(const double *tile, const int *members, std::size_t n_members,
                double *sum, double *sumsq) {
    v4d s0 = splat(0.0), s1 = s0, s2 = s0, s3 = s0;
    v4d q0 = s0, q1 = s0, q2 = s0, q3 = s0;
    for (std::size_t i = 0; i < n_members; ++i) {
        const double *x = tile + static_cast<std::size_t>(members[i]) * kLanes;
        const v4d x0 = load4(x), x1 = load4(x + 4), x2 = load4(x + 8),
                  x3 = load4(x + 12);
        s0 += x0;
        s1 += x1;
        s2 += x2;
        s3 += x3;
        q0 += x0 * x0;
        q1 += x1 * x1;
        q2 += x2 * x2;
        q3 += x3 * x3;
    }
    store4(sum, s0);
    store4(sum + 4, s1);
    store4(sum + 8, s2);
    store4(sum + 12, s3);
    store4(sumsq, q0);
    store4(sumsq + 4, q1);
    store4(sumsq + 8, q2);
    store4(sumsq + 12, q3);
}

// Summaries of 16 replicates of one SNP: the class counts are shared.
struct Lanes {
    int n[3];
    double sum[3][kLanes];
    double sumsq[3][kLanes];
};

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
    const v4d vd1 = splat(static_cast<double>(d1));
    const v4d vd2 = splat(static_cast<double>(d2));
    const v4d vtotal = splat(static_cast<double>(total));
    for (int l = 0; l < kLanes; l += 4) {
        const v4d sum[3] = {load4(s.sum[0] + l), load4(s.sum[1] + l),
                            load4(s.sum[2] + l)};
        const v4d sumsq[3] = {load4(s.sumsq[0] + l), load4(s.sumsq[1] + l),
                              load4(s.sumsq[2] + l)};
        v4d a = splat(0.0);
        for (int g = 0; g < 3; ++g)
            if (n[g] != 0)
                a += sum[g] * sum[g] / splat(static_cast<double>(n[g]));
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
    const v4d vtotal = splat(static_cast<double>(total));
    const v4d vsx = splat(sx);
    const v4d cxx = splat(sxx) - vsx * vsx / vtotal;
    const v4d two = splat(2.0);
    const v4d dfres = splat(static_cast<double>(total - 2));
    for (int l = 0; l < kLanes; l += 4) {
        const v4d sum[3] = {load4(s.sum[0] + l), load4(s.sum[1] + l),
                            load4(s.sum[2] + l)};
        const v4d sumsq[3] = {load4(s.sumsq[0] + l), load4(s.sumsq[1] + l),
                              load4(s.sumsq[2] + l)};
        const v4d sy = (sum[0] + sum[1]) + sum[2];
        const v4d sxy = two * sum[2] + sum[1];
        const v4d syy = (sumsq[0] + sumsq[1]) + sumsq[2];
        const v4d cxy = sxy - (vsx * sy) / vtotal;
        const v4d b = cxy / cxx;
        const v4d reg = (b * b) * cxx;
        const v4d res = (syy - sy * sy / vtotal) - reg;
        store4(t2 + l, reg / (res / dfres));
    }
}

// One SNP of a group: its class lists and, in a permutation scan, its
// observed statistics.
struct GroupSnp {
    bool active = false;
    int n[3] = {0, 0, 0};
    std::size_t first[3] = {0, 0, 0};  // start of each class in `members`
};

struct ContEngine {
    int n_ind = 0, n_rep = 0, n_tests = 0, n_qtests = 0, n_levels = 0;
    const int *codes = nullptr;
    const TestSlot *slots = nullptr;
    const double *levels = nullptr;
    bool levels_per_test = false;
    int *level_counts = nullptr;

    std::vector<double> tile;        // n_ind x 16
    std::vector<int> members;        // kGroupSnps x n_ind
    std::vector<double> rep_values;  // kGroupSnps x T x n_rep
    std::vector<double> observed;    // kGroupSnps x T
    GroupSnp group[kGroupSnps];
    Lanes lanes;
    double f[kLanes], t2[kLanes];

    void init() {
        const std::size_t n = static_cast<std::size_t>(n_ind);
        const std::size_t tests = static_cast<std::size_t>(n_tests);
        tile.assign(n * kLanes, 0.0);
        members.assign(kGroupSnps * n, 0);
        rep_values.assign(kGroupSnps * tests * static_cast<std::size_t>(n_rep),
                          0.0);
        observed.assign(kGroupSnps * tests, 0.0);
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

    // The genotyped individuals of SNP j of the group, class by class.
    void list_members(int j, const int *geno) {
        GroupSnp &gs = group[j];
        int *m = members.data() +
                 static_cast<std::size_t>(j) * static_cast<std::size_t>(n_ind);
        std::size_t pos = 0;
        for (int g = 0; g < 3; ++g) {
            gs.first[g] = pos;
            for (int i = 0; i < n_ind; ++i)
                if (geno[i] == g) m[pos++] = i;
            gs.n[g] = static_cast<int>(pos - gs.first[g]);
        }
        gs.active = true;
    }

    // Replicates [r0, r0 + n_lanes) of SNP j, from the current tile.
    void run_lanes(int j, int r0, int n_lanes, int *exceed_counts) {
        const GroupSnp &gs = group[j];
        const int *m = members.data() +
                       static_cast<std::size_t>(j) * static_cast<std::size_t>(n_ind);
        for (int g = 0; g < 3; ++g) {
            lanes.n[g] = gs.n[g];
            class_sums(tile.data(), m + gs.first[g],
                       static_cast<std::size_t>(gs.n[g]), lanes.sum[g],
                       lanes.sumsq[g]);
        }
        const int total = gs.n[0] + gs.n[1] + gs.n[2];
        bool have_f = false, have_t = false;
        int df1 = 0, df2 = 0;
        const double *obs = exceed_counts != nullptr ? observed_of(j) : nullptr;
        for (int t = 0; t < n_tests; ++t) {
            const bool is_f = codes[t] == VORLAP_F;
            if (is_f && !have_f) {
                f_lanes(lanes, f, &df1, &df2);
                have_f = true;
            } else if (!is_f && !have_t) {
                trend_lanes(lanes, t2);
                have_t = true;
            }
            const double *lev = levels_of(t);
            double *values = values_of(j, t);
            const bool is_q = t < n_qtests;
            // F reads row 2m + 2 - df1 of its table, Reg row m.
            const double *qrow = nullptr;
            if (is_q) {
                const std::ptrdiff_t ni = n_ind;
                const std::ptrdiff_t row =
                    is_f ? 2 * ni - 2 * static_cast<std::ptrdiff_t>(df2) -
                               3 * static_cast<std::ptrdiff_t>(df1)
                         : ni - total;
                qrow = slots[t].quantiles + row * n_levels;
            }
            for (int l = 0; l < n_lanes; ++l) {
                const int r = r0 + l;
                const double stat = is_f ? f[l] : std::sqrt(t2[l]);
                int k = 0;
                double value = 0.0;
                if (is_q) {
                    k = vorlap_fast::statistic_level(stat, qrow, n_levels);
                    value = vorlap_scan::level_value(lev, k, n_levels);
                } else {
                    value = is_f ? 1.0 - Rf_pf(stat, static_cast<double>(df1),
                                               static_cast<double>(df2), 1, 0)
                                 : 2.0 * (1.0 - Rf_pt(stat,
                                                      static_cast<double>(total - 2),
                                                      1, 0));
                    k = vorlap_fast::pvalue_level(value, lev, n_levels);
                }
                if (obs != nullptr && stat > obs[t]) ++exceed_counts[t];
                values[r] = value;
                if (k < n_levels)
                    vorlap_fast::add_level(
                        vorlap_scan::count_row(level_counts, t, n_rep, r,
                                               n_levels),
                        k, n_levels);
            }
        }
    }

    // Every tile of replicates [r_begin, n_rep) for the active SNPs of the
    // group; exceed_counts (permutation scans) is SNP-major with T columns.
    void run_group(int n_group, const double *pheno, int r_begin,
                   int *exceed_counts) {
        bool any = false;
        for (int j = 0; j < n_group; ++j) any = any || group[j].active;
        if (!any || n_tests == 0) return;
        for (int r0 = r_begin; r0 < n_rep; r0 += kLanes) {
            const int n_lanes = std::min(kLanes, n_rep - r0);
            transpose_tile(pheno, n_ind, r0, n_lanes, tile.data());
            for (int j = 0; j < n_group; ++j)
                if (group[j].active)
                    run_lanes(j, r0, n_lanes,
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
    for (int s0 = 0; s0 < n_snp; s0 += kGroupSnps) {
        const int n_group = std::min(kGroupSnps, n_snp - s0);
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
    for (int s0 = 0; s0 < n_snp; s0 += kGroupSnps) {
        const int n_group = std::min(kGroupSnps, n_snp - s0);
        for (int j = 0; j < n_group; ++j)
            e.list_members(j, geno + static_cast<std::size_t>(s0 + j) * n_ind_z);
        e.run_group(n_group, pheno, 0, nullptr);
        for (int j = 0; j < n_group; ++j) e.write_rows(j);
    }
    return true;
}

}  // namespace vorlap_fast
