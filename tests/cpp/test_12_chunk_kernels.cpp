// The chunk kernels' algebraically equal forms against their exact twins, replicate by replicate.
//
// A chunk of 256 replicates of one SNP: fixed class sizes, each lane's
// genotyped cases S and their split over the classes drawn at random
// (S individuals of the N genotyped, without replacement), the expected
// counts looked up by S as the chunk runner prepares them.  The equal forms
// must give every statistic within 1e-12 of max(|exact|, 1): relatively
// from 1 up, absolutely below, where the exact form's O - E of rounded
// expected counts loses digits to cancellation (a statistic that small is
// far below every critical value).  NaN and infinities where the exact
// kernel has them, and Gen's degrees of freedom to the bit.  The tallies
// of such statistics four lanes at a time keep the scalar rules, the
// infinities and NaN included.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discr_kernels.h"
#include "fast_simd.h"
#include "maxima.h"
#include "rules.h"
#include "scan_fixtures.h"

namespace {

using vorlap_discr::ChunkTables;
using vorlap_discr::DiscrTest;
using vorlap_fixture::Rng;

constexpr std::size_t kLanes = 256;

struct ChunkCase {
    const char *what;
    int n[3];           // oriented class sizes
    int cases_lo, cases_hi;  // each lane's genotyped cases S, drawn in [lo, hi]
};

const ChunkCase kCases[] = {
    {"common SNP, S fixed", {300, 150, 50}, 250, 250},
    {"common SNP, S varying (missing genotypes)", {300, 150, 50}, 240, 260},
    {"small expected counts: corrections", {40, 8, 2}, 8, 20},
    {"every S: no genotyped case or control", {20, 10, 5}, 0, 35},
    {"no homozygote of class 2", {60, 20, 0}, 20, 40},
    {"no heterozygote", {30, 0, 30}, 20, 40},
    {"heterozygotes only", {0, 40, 0}, 10, 30},
    {"one class", {50, 0, 0}, 10, 30},
    {"one case", {40, 30, 6}, 0, 2},
    {"large sample", {30000, 16000, 4000}, 24900, 25100},
    {"S beyond the lookup tables", {400, 250, 150}, 100, 700},
};

const DiscrTest kTests[] = {DiscrTest::armitage_add, DiscrTest::armitage_dom,
                            DiscrTest::armitage_rec, DiscrTest::chi1_add,
                            DiscrTest::chi1_dom,     DiscrTest::chi1_rec,
                            DiscrTest::gen,          DiscrTest::hwe_cases};

// A chunk of random tables with the case's margins and its lookup tables.
struct Chunk {
    std::vector<double> s[3], cases, expected;
    std::vector<std::size_t> entry;
    int n_entries = 0;
    ChunkTables t{};

    Chunk(const ChunkCase &c, Rng &rng) {
        const int genotyped = c.n[0] + c.n[1] + c.n[2];
        std::vector<int> klass;
        for (int k = 0; k < 3; ++k) klass.insert(klass.end(), static_cast<std::size_t>(c.n[k]), k);
        for (auto &v : s) v.assign(kLanes, 0.0);
        cases.assign(kLanes, 0.0);
        entry.assign(kLanes, 0);
        const int lo = c.cases_lo, hi = std::min(c.cases_hi, genotyped);
        n_entries = hi - lo + 1;
        for (std::size_t l = 0; l < kLanes; ++l) {
            const int cs = lo + rng.below(n_entries);
            // The first cs of a partial shuffle are the lane's cases.
            for (int i = 0; i < cs; ++i) {
                std::swap(klass[static_cast<std::size_t>(i)],
                          klass[static_cast<std::size_t>(i + rng.below(genotyped - i))]);
                s[klass[static_cast<std::size_t>(i)]][l] += 1.0;
            }
            cases[l] = cs;
            entry[l] = static_cast<std::size_t>(cs - lo) * vorlap_discr::kExpectedFields;
        }
        for (int k = 0; k < 3; ++k) {
            t.s[k] = s[k].data();
            t.n[k] = c.n[k];
        }
        t.cases = cases.data();
        t.genotyped = genotyped;
        t.entry = entry.data();
        const bool lookup = n_entries <= vorlap_discr::kMaxExpected;
        expected.assign(static_cast<std::size_t>(vorlap_discr::kMarginKinds) *
                            vorlap_discr::kMaxExpected * vorlap_discr::kExpectedFields,
                        0.0);
        for (int kind = 0; kind < vorlap_discr::kMarginKinds; ++kind) {
            double *table = expected.data() + static_cast<std::size_t>(kind) *
                                                  vorlap_discr::kMaxExpected *
                                                  vorlap_discr::kExpectedFields;
            t.expected[kind] = lookup ? table : nullptr;
            for (int e = 0; lookup && e < n_entries; ++e)
                vorlap_discr::expected_entry(
                    static_cast<vorlap_discr::Margins>(kind), genotyped - (lo + e), lo + e,
                    t.n, table + static_cast<std::size_t>(e) * vorlap_discr::kExpectedFields);
        }
    }
};

struct Agreement {
    double worst_relative = 0.0;  // over exact statistics of 1 and more
    double worst_absolute = 0.0;  // over those below 1
};

// One test on the chunk both ways; the worst differences go to `worst`.
void expect_equal_forms(const Chunk &chunk, DiscrTest test, const std::string &label,
                        Agreement *worst) {
    SCOPED_TRACE(label);
    ChunkTables exact = chunk.t, equal = chunk.t;
    exact.equal_forms = false;
    equal.equal_forms = true;
    std::vector<double> a(kLanes), b(kLanes), da(kLanes, -1.0), db(kLanes, -1.0);
    const bool df_a = vorlap_discr::test_statistics(test, exact, kLanes, a.data(), da.data());
    const bool df_b = vorlap_discr::test_statistics(test, equal, kLanes, b.data(), db.data());
    ASSERT_EQ(df_a, df_b);
    if (df_a) {
        EXPECT_EQ(da, db) << "degrees of freedom";
    }
    // Margins shared by every entry (no correction, one number of degrees
    // of freedom) change no bit.
    ChunkTables shared = equal;
    vorlap_discr::share_margins(&shared, chunk.n_entries);
    std::vector<double> c(kLanes), dc(kLanes, -1.0);
    (void)vorlap_discr::test_statistics(test, shared, kLanes, c.data(), dc.data());
    EXPECT_EQ(0, std::memcmp(b.data(), c.data(), kLanes * sizeof(double)))
        << "shared margins";
    if (df_b) {
        EXPECT_EQ(db, dc) << "shared degrees of freedom";
    }
    // The lanes out of agreement, the first of them shown.
    int bad = 0;
    std::string first;
    for (std::size_t l = 0; l < kLanes; ++l) {
        const double x = a[l], y = b[l];
        bool ok = true;
        if (std::isnan(x) || std::isinf(x)) {
            ok = std::isnan(x) ? std::isnan(y) : x == y;
        } else {
            const double d = std::fabs(x - y);
            ok = y >= 0.0 && d <= 1e-12 * std::max(std::fabs(x), 1.0);
            if (std::fabs(x) >= 1.0)
                worst->worst_relative = std::max(worst->worst_relative, d / std::fabs(x));
            else if (std::isfinite(d))
                worst->worst_absolute = std::max(worst->worst_absolute, d);
        }
        if (!ok && bad++ == 0)
            first = "lane " + std::to_string(l) + ", S = " + std::to_string(chunk.cases[l]) +
                    ": " + std::to_string(x) + " vs " + std::to_string(y);
    }
    EXPECT_EQ(bad, 0) << first;
}

TEST(ChunkKernels, EqualFormsAgreeWithTheExactKernels) {
    Rng rng(1701);
    Agreement worst;
    for (const ChunkCase &c : kCases) {
        for (int rep = 0; rep < 4; ++rep) {
            const Chunk chunk(c, rng);
            for (DiscrTest test : kTests)
                expect_equal_forms(chunk, test,
                                   std::string(c.what) + ", test " +
                                       std::to_string(static_cast<int>(test)),
                                   &worst);
        }
    }
    std::printf("equal forms: worst relative difference %.3g (statistics from 1), "
                "worst absolute %.3g (below 1)\n",
                worst.worst_relative, worst.worst_absolute);
    RecordProperty("worst relative difference", std::to_string(worst.worst_relative));
    RecordProperty("worst absolute difference below 1", std::to_string(worst.worst_absolute));
}

// tally_band against TieBand's exceeds() and ties() and keep_largest, lane
// by lane: statistics at and around each observed value's band, the
// infinities and NaN, over observed values finite, zero, infinite and NaN;
// with Gen's second row, lanes of 2 degrees of freedom go to it.
TEST(ChunkKernels, TalliesOfFourLanesKeepTheScalarRules) {
    const double inf = std::numeric_limits<double>::infinity(),
                 nan = std::numeric_limits<double>::quiet_NaN();
    const double observed_values[] = {3.5, 0.0, 1e300, inf, -inf, nan};
    for (double o : observed_values) {
        const vorlap_rules::TieBand band(o);
        std::vector<double> stats = {0.0, 1.0, 3.5, 1e300, inf, -inf, nan, 2.0};
        for (double edge : {band.above, band.below, o})
            for (double x : {std::nextafter(edge, -inf), edge, std::nextafter(edge, inf)})
                stats.push_back(x);
        while (stats.size() % 4 != 0) stats.push_back(nan);
        const std::size_t n = stats.size();
        std::vector<double> dfs(n);
        for (std::size_t l = 0; l < n; ++l) dfs[l] = l % 3 == 0 ? 2.0 : 1.0;
        for (bool by_df : {false, true}) {
            SCOPED_TRACE("observed " + std::to_string(o) + (by_df ? ", by df" : ""));
            // Rows that start below, at and above the statistics.
            std::vector<double> row(n), row2(n), want(n), want2(n);
            for (std::size_t l = 0; l < n; ++l)
                row[l] = row2[l] = want[l] = want2[l] = l % 2 == 0 ? -inf : 3.5;
            int exceeds = 0, ties = 0, want_exceeds = 0, want_ties = 0;
            vorlap_fast::tally_band(stats.data(), by_df ? dfs.data() : nullptr, 0, n,
                                    band.observed, band.above, band.below, row.data(),
                                    by_df ? row2.data() : nullptr, &exceeds, &ties);
            for (std::size_t l = 0; l < n; ++l) {
                want_exceeds += band.exceeds(stats[l]);
                want_ties += band.ties(stats[l]);
                vorlap_scan::keep_largest(by_df && dfs[l] == 2.0 ? want2.data() : want.data(),
                                          l, stats[l]);
            }
            EXPECT_EQ(exceeds, want_exceeds);
            EXPECT_EQ(ties, want_ties);
            for (std::size_t l = 0; l < n; ++l) {
                EXPECT_EQ(std::memcmp(&row[l], &want[l], sizeof(double)), 0) << "lane " << l;
                EXPECT_EQ(std::memcmp(&row2[l], &want2[l], sizeof(double)), 0) << "lane " << l;
            }
        }
    }
}

}  // namespace
