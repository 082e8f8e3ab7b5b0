// counted_contract.h: what the counted scans' fast paths must keep of the reference path.
//
// The fast paths may compute replicate statistics by mathematically equal
// forms, so a replicate's statistic may differ from the reference one in
// its last bits.  Kept exactly: everything of the observed pass; within
// the agreement A relative: every per-replicate minimum p-value (or within
// a few units of 1's last bit: a p-value 1 - F of a Q test holds no finer
// step, so one bit of F makes 1.6e-12 of a p-value of 7e-5) and
// (absolute, on p-values) every exact replicate p-value of the files;
// identical: level counts, level values, exceedances and ties, except where
// a replicate's reference statistic lies so near a critical value (a level)
// or an edge of the observed statistic's tie band that the agreement can
// put it on either side.  Those boundary cases are found from the reference
// statistics, counted and handed back.
//
// A is 1e-12 for the case-control tests, whose tables are whole numbers.
// The quantitative sums are rounded: the reference's F and regression
// statistics lose digits to cancellation when the trait's mean is large
// beside its spread (a mean of 50, a spread of 10 here), and a sum taken
// from the totals loses others, so the two agree to about 1e-11 relative
// there (6e-12 on the minima of the example data), and A is 1e-9 (the tie
// tolerance's relative term).
#ifndef VORLAP_TEST_COUNTED_CONTRACT_H
#define VORLAP_TEST_COUNTED_CONTRACT_H

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maxima.h"
#include "rules.h"
#include "scan_fixtures.h"
#include "vorlap.h"

namespace vorlap_contract {

using vorlap_fixture::Block;
using vorlap_fixture::Counted;
using vorlap_fixture::Trait;

struct Boundaries {
    int level_rows = 0;  // (test, replicate) rows with a replicate near a level
    int tie_cells = 0;   // (SNP, test) cells with a replicate near the tie band
    double worst_min_p = 0.0;  // the largest relative difference of min_p
};

inline bool near(double x, double edge, double agree) {
    return std::isfinite(x) && std::isfinite(edge) &&
           std::fabs(x - edge) <= agree * std::fabs(edge) + 1e-15;
}
inline bool close_relative(double a, double b, double rel) {
    if (a == b || (std::isnan(a) && std::isnan(b))) return true;
    return std::fabs(a - b) <= rel * std::max(std::fabs(a), std::fabs(b));
}
// Minima of p-values 1 - F: within `rel`, or within four steps of F near 1.
inline bool close_pvalue(double a, double b, double rel) {
    return close_relative(a, b, rel) ||
           std::fabs(a - b) <= 4.0 * std::numeric_limits<double>::epsilon();
}

// Byte for byte (empty vectors hold no pointer to compare).
inline bool same_doubles(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The file rows of one test as doubles.
inline std::vector<double> file_doubles(const std::string &bytes) {
    std::vector<double> v(bytes.size() / sizeof(double));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
    return v;
}

// The row of the Q test t's quantile table that a replicate's summary reads.
inline const double *quantile_row_of(const Block &b, int t, const void *summary) {
    const int code = b.codes[static_cast<std::size_t>(t)];
    const double *table = b.quantiles.data() + b.offsets[static_cast<std::size_t>(t)];
    const std::size_t L = static_cast<std::size_t>(b.n_levels());
    if (b.trait == Trait::case_control) {
        int df = 1;
        if (code == VORLAP_GEN)
            (void)vorlap_scan::gen_statistic(static_cast<const DiscrTable *>(summary), &df);
        return table + static_cast<std::size_t>(
                           vorlap_rules::quantile_row(code, b.n_ind, 0, 0, df)) * L;
    }
    const ContSummary *cs = static_cast<const ContSummary *>(summary);
    int classes = 0;
    for (int g = 0; g < 3; ++g) classes += cs->n[g] > 0;
    const int total = cs->n[0] + cs->n[1] + cs->n[2];
    return table + static_cast<std::size_t>(
                       vorlap_rules::quantile_row(code, b.n_ind, total, classes, 0)) * L;
}

// Checks `fast` against `ref` (the reference twin on the same block) and
// returns the boundary cases.
inline Boundaries expect_contract(const Block &b, const Counted &ref, const Counted &fast,
                                  const std::string &label) {
    SCOPED_TRACE(label);
    const double agree = b.trait == Trait::case_control ? 1e-12 : 1e-9;
    EXPECT_EQ(ref.o.snp_status, fast.o.snp_status);
    EXPECT_TRUE(same_doubles(ref.o.pvalues, fast.o.pvalues));
    EXPECT_TRUE(same_doubles(ref.o.hwe_stat, fast.o.hwe_stat));
    EXPECT_TRUE(same_doubles(ref.o.maf, fast.o.maf));
    EXPECT_TRUE(same_doubles(ref.maf_controls, fast.maf_controls));

    const std::size_t T = static_cast<std::size_t>(b.n_tests());
    const std::size_t R = static_cast<std::size_t>(b.n_rep);
    const std::size_t n = static_cast<std::size_t>(b.n_ind);
    const int L = b.n_levels();
    std::vector<char> level_edge(T * R, 0), tie_edge(static_cast<std::size_t>(b.n_snp) * T, 0);
    // Per test, per analysed SNP in order, per replicate: near a level.
    std::vector<std::vector<char>> value_edge(T);
    for (int s = 0; s < b.n_snp; ++s) {
        if (ref.o.snp_status[static_cast<std::size_t>(s)] != 1) continue;
        const int *g = b.geno.data() + static_cast<std::size_t>(s) * n;
        std::vector<double> observed(T);
        for (std::size_t r = 0; r < R; ++r) {
            ContSummary cs;
            DiscrTable dt;
            double m1 = 0, m2 = 0;
            const void *summary = nullptr;
            if (b.trait == Trait::case_control) {
                Discr_SNP_counting(g, b.status.data() + r * n, b.n_ind, &dt, &m1, &m2);
                summary = &dt;
            } else {
                Cont_SNP_counting(g, b.values.data() + r * n, b.n_ind, &cs, &m1);
                summary = &cs;
            }
            for (std::size_t t = 0; t < T; ++t) {
                double stat = 0.0;
                const double p = vorlap_test_codes[b.codes[t]].pvalue(summary, &stat);
                if (r == 0) {
                    observed[t] = stat;
                    continue;
                }
                bool at_level = false;
                if (static_cast<int>(t) < b.n_q) {
                    const double *row = quantile_row_of(b, static_cast<int>(t), summary);
                    for (int k = 0; k < L; ++k) at_level = at_level || near(stat, row[k] - epsil, agree);
                } else {
                    for (int k = 0; k < L; ++k)
                        at_level = at_level || near(p, b.levels[static_cast<std::size_t>(k)], agree);
                }
                value_edge[t].push_back(at_level);
                if (at_level) level_edge[t * R + r] = 1;
                const vorlap_rules::TieBand band(observed[t]);
                if (near(stat, band.above, agree) || near(stat, band.below, agree))
                    tie_edge[static_cast<std::size_t>(s) * T + t] = 1;
            }
        }
        for (std::size_t t = 0; t < T; ++t) value_edge[t].insert(value_edge[t].end() - static_cast<std::ptrdiff_t>(R - 1), 1, 0);
    }

    Boundaries out;
    for (std::size_t k = 0; k < ref.exceed.size(); ++k) {
        if (tie_edge[k]) {
            ++out.tie_cells;
            continue;
        }
        EXPECT_EQ(ref.exceed[k], fast.exceed[k]) << "exceed[" << k << "]";
        EXPECT_EQ(ref.ties[k], fast.ties[k]) << "ties[" << k << "]";
    }
    for (std::size_t row = 0; row < T * R; ++row) {
        if (level_edge[row]) {
            ++out.level_rows;
            continue;
        }
        for (int k = 0; k < L; ++k) {
            const std::size_t i = row * static_cast<std::size_t>(L) + static_cast<std::size_t>(k);
            EXPECT_EQ(ref.o.level_counts[i], fast.o.level_counts[i]) << "level_counts[" << i << "]";
        }
    }
    for (std::size_t i = 0; i < ref.min_p.size(); ++i) {
        const double d = std::fabs(ref.min_p[i] - fast.min_p[i]) /
                         std::max(std::fabs(ref.min_p[i]), std::fabs(fast.min_p[i]));
        if (d > out.worst_min_p) out.worst_min_p = d;  // NaN and 0/0 leave it
        EXPECT_TRUE(close_pvalue(ref.min_p[i], fast.min_p[i], agree))
            << "min_p[" << i << "] " << ref.min_p[i] << " vs " << fast.min_p[i];
    }
    EXPECT_EQ(ref.o.files.size(), fast.o.files.size());
    for (std::size_t t = 0; t < ref.o.files.size() && t < fast.o.files.size(); ++t) {
        const std::vector<double> a = file_doubles(ref.o.files[t]), c = file_doubles(fast.o.files[t]);
        EXPECT_EQ(a.size(), c.size()) << "file of test " << t;
        if (a.empty() || a.size() != c.size()) continue;
        const bool exact = static_cast<int>(t) >= b.n_q;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::memcmp(&a[i], &c[i], sizeof(double)) == 0) continue;
            if (exact) {
                EXPECT_TRUE(a[i] == c[i] || std::fabs(a[i] - c[i]) <= agree)
                    << "file of test " << t << "[" << i << "] " << a[i] << " vs " << c[i];
            } else if (!(i < value_edge[t].size() && value_edge[t][i])) {
                EXPECT_EQ(a[i], c[i]) << "file of test " << t << "[" << i << "]";
            }
        }
    }
    return out;
}

}  // namespace vorlap_contract

#endif
