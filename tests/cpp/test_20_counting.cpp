// Counting statistics against quantile rows and p-values against levels,
// and the offset lookup of concatenated quantile tables.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "maxima.h"
#include "r_session.h"
#include "vorlap.h"

namespace {

// Checks how a value is counted against a row of levels. The walk runs from the last entry to the
// first, raises a counter for each level reached and returns the lowest index reached, or the row
// length if there is none. CountOutput does this for statistics and P_CountOutput for p-values,
// while get_Stat_Quant turns a letter into a row offset. The last test fills a BlockMaxima in the
// order init, add_key, allocate, then its maxima, and compares lower() with a plain loop over
// exact_pvalue.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Epsil, IsTheCountingTolerance) { EXPECT_EQ(epsil, 1e-7); }

// For value 0.03 and levels {0.01, 0.05}, level 1 is reached and level 0 is not, so index is 1 and
// counts is {0, 1}. An index equal to the row length means that no level was reached.
struct CountCase {
    const char *what;
    double value;
    int index;
    std::vector<int> counts;  // after one call from all zeros
};

TEST(P_CountOutput, LevelsReached) {
    // Levels ascend, so a p-value that reaches the first one reaches the later ones too.
    const double levels[2] = {0.01, 0.05};
    const CountCase cases[] = {
        {"between the levels", 0.03, 1, {0, 1}},
        {"equal to the smallest", 0.01, 0, {1, 1}},
        {"equal to the largest", 0.05, 1, {0, 1}},
        {"above every level", 0.2, 2, {0, 0}},
        {"zero", 0.0, 0, {1, 1}},
        {"NaN", kNaN, 2, {0, 0}},
    };
    for (const CountCase &c : cases) {
        std::vector<int> counts(2, 0);
        EXPECT_EQ(P_CountOutput(c.value, levels, 2, counts.data()), c.index) << c.what;
        EXPECT_EQ(counts, c.counts) << c.what;
    }
}

TEST(CountOutput, CriticalValuesReachedWithTolerance) {
    // Critical values descend where levels ascend, which puts the hardest one to reach first and
    // lets the same walk from the end serve both functions.
    const double row[2] = {10.0, 3.84};
    const CountCase cases[] = {
        {"within epsil below", 3.84 - epsil / 2, 1, {0, 1}},
        {"short by more than epsil", 3.8, 2, {0, 0}},
        {"exactly the critical value", 3.84, 1, {0, 1}},
        {"both reached", 10.0, 0, {1, 1}},
        {"+inf", kInf, 0, {1, 1}},
        {"-inf", -kInf, 2, {0, 0}},
        {"NaN", kNaN, 2, {0, 0}},
    };
    for (const CountCase &c : cases) {
        std::vector<int> counts(2, 0);
        EXPECT_EQ(CountOutput(c.value, row, 2, counts.data()), c.index) << c.what;
        EXPECT_EQ(counts, c.counts) << c.what;
    }
}

TEST(CountOutput, ToleranceVanishesForLargeStatistics) {
    // 1e10 + 1e-7 == 1e10: the test is plain >=.
    const double big = 1e10;
    // Neighbouring doubles near 1e10 are about 1.9e-6 apart, so adding 1e-7 rounds back to the
    // same number and even the next double up is a miss.
    const double row[1] = {std::nextafter(big, kInf)};
    int count = 0;
    EXPECT_EQ(CountOutput(big, row, 1, &count), 1);
    EXPECT_EQ(count, 0);
    const double row_eq[1] = {big};
    EXPECT_EQ(CountOutput(big, row_eq, 1, &count), 0);
    EXPECT_EQ(count, 1);
}

TEST(CountOutput, NaNAndNoLevelsReadNothing) {
    int counts[2] = {3, 4};
    // A null row shows that nothing is read.
    EXPECT_EQ(CountOutput(kNaN, nullptr, 2, counts), 2);
    // With no levels the result 0 is the row length, meaning nothing reached, and not a hit on
    // level 0.
    EXPECT_EQ(CountOutput(5.0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(P_CountOutput(0.0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(counts[0], 3);
    EXPECT_EQ(counts[1], 4);
}

TEST(Counting, CountsAccumulateAndStopAtFirstMiss) {
    const double row[3] = {9.0, 5.0, 1.0};
    std::vector<int> counts = {7, 0, 2};
    // Each call adds one to every entry, so two calls turn {7, 0, 2} into {9, 2, 4}; the counters
    // are never reset by the callee.
    EXPECT_EQ(CountOutput(100.0, row, 3, counts.data()), 0);
    EXPECT_EQ(CountOutput(100.0, row, 3, counts.data()), 0);
    EXPECT_EQ(counts, (std::vector<int>{9, 2, 4}));
    // A row out of order: the walk stops at the first miss from the top
    // even though level 0 would be reached.
    const double broken[3] = {1.0, 50.0, 2.0};
    std::vector<int> c2(3, 0);
    EXPECT_EQ(CountOutput(10.0, broken, 3, c2.data()), 2);
    EXPECT_EQ(c2, (std::vector<int>{0, 0, 1}));
    const double levels[3] = {0.5, 0.01, 0.9};
    std::vector<int> c3(3, 0);
    // 0.3 reaches 0.9 but not 0.01, so the walk ends at index 2 and the 0.5 in front is not looked
    // at.
    EXPECT_EQ(P_CountOutput(0.3, levels, 3, c3.data()), 2);
    EXPECT_EQ(c3, (std::vector<int>{0, 0, 1}));
}

TEST(GetStatQuant, OffsetsAndMessage) {
    const std::string missing_q =
        "error,Q statistics is not in the list of precomputed quantiles\n";
    struct Case {
        const char *what;
        char letter;
        const char *letters;
        int n_stats;
        // Position in the list times the row count of the letter asked for, whatever tables come
        // before: 'R' at position 1 gives 1 * 5 = 5. An absent letter gets n_stats as its
        // position, so 'Q' gives 3 * 5 = 15.
        int offset;
        std::string printed;
    };
    // base_size 5: an F table is 10 rows, an 'N' table 1, any other 5.
    const Case cases[] = {
        {"first in list", 'F', "FRN", 3, 0, ""},
        {"second, own size", 'R', "FRN", 3, 5, ""},
        {"F third, F size", 'F', "RNF", 3, 20, ""},
        {"N third, one row each", 'N', "FRN", 3, 2, ""},
        {"absent", 'Q', "FRN", 3, 15, missing_q},
        {"no statistics", 'Q', "", 0, 0, missing_q},
        {"only the first n_stats entries", 'N', "FRN", 2, 2,
         "error,N statistics is not in the list of precomputed quantiles\n"},
        {"negative n_stats", 'Q', "", -1, 0, ""},
    };
    for (const Case &c : cases) {
        // No case expects -99, so a call that assigned nothing would show.
        int offset = -99;
        const std::string out = vorlap_test::console_of(
            [&] { offset = get_Stat_Quant(c.letter, c.letters, c.n_stats, 5); });
        EXPECT_EQ(offset, c.offset) << c.what;
        EXPECT_EQ(out, c.printed) << c.what;
    }
}

}  // namespace

// BlockMaxima::lower skips the conversion of chi-square maxima that cannot
// lower a replicate's minimum so far; the minima must be those of converting
// every one.  Rows with missing maxima, an infinite one, repeats, a single
// value, and minima so far at, just above and just below a row's p-values.
TEST(BlockMaxima, LowersMinimaAsConvertingEveryMaximum) {
    using vorlap_scan::BlockMaxima;
    using vorlap_scan::discr_key;
    const int n_rep = 400;
    const int codes[3] = {VORLAP_ARMITAGE_ADD, VORLAP_GEN, VORLAP_F};
    std::mt19937_64 rng(20);
    std::exponential_distribution<double> stat(0.25);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 20; ++round) {
        BlockMaxima m;
        m.init(3, n_rep);
        m.add_key(0, discr_key(1));
        m.add_key(1, discr_key(1));
        // The second test holds two rows of maxima, one per key, and both may lower the same 400
        // minima.
        m.add_key(1, discr_key(2));
        m.add_key(2, vorlap_scan::DfKey{1.0, 200.0});
        m.allocate();
        for (auto &t : m.tests)
            for (std::size_t i = 0; i < t.largest.size(); ++i) {
                // About 5% of entries have no statistic and 5% are a repeated 3.5. The rest are
                // 7.0 in round 3, otherwise exponential draws with mean 4 scaled by 1 to 4.
                const double u = unit(rng);
                t.largest[i] = u < 0.05   ? vorlap_scan::kNoStatistic
                               : u < 0.1 ? 3.5
                               : round == 3 ? 7.0
                                            : stat(rng) * (1 + round % 4);
            }
        if (round == 1) m.tests[0].largest[7] = kInf;
        std::vector<double> start(3 * n_rep);
        for (int t = 0; t < 3; ++t)
            for (int r = 0; r < n_rep; ++r) {
                const double u = unit(rng);
                // Index r without a row offset reads the first key's row, which is why df 1 and
                // 200 below fit all three tests.
                const double x = m.tests[static_cast<std::size_t>(t)].largest[static_cast<std::size_t>(r)];
                const double px = x == vorlap_scan::kNoStatistic
                                      ? 1.0
                                      : exact_pvalue(codes[t], x, 1.0, 200.0);
                // Ties and one-step neighbours of px probe the skipping rule: a minimum one step
                // above px must still be lowered, one at or below it must stay. The small uniform
                // values stand for minima that few maxima can beat.
                start[static_cast<std::size_t>(t * n_rep + r)] =
                    u < 0.2   ? 1.0
                    : u < 0.4 ? px
                    : u < 0.5 ? std::nextafter(px, 0.0)
                    : u < 0.6 ? std::nextafter(px, 1.0)
                    : u < 0.8 ? unit(rng) * 1e-3
                              : unit(rng);
            }
        std::vector<double> got = start, want = start;
        m.lower(codes, got.data());
        for (std::size_t t = 0; t < 3; ++t) {
            const auto &ts = m.tests[t];
            for (std::size_t i = 0; i < ts.keys.size(); ++i)
                for (std::size_t r = 0; r < static_cast<std::size_t>(n_rep); ++r) {
                    const double x = ts.largest[i * n_rep + r];
                    if (x == vorlap_scan::kNoStatistic) continue;
                    const double p =
                        exact_pvalue(codes[t], x, ts.keys[i].df1, ts.keys[i].df2);
                    // The strict comparison leaves the minimum alone on a tie.
                    if (p < want[t * n_rep + r]) want[t * n_rep + r] = p;
                }
        }
        // Bytes are compared, so a difference in the last bit fails; no rounding tolerance is
        // allowed between the two routes.
        for (std::size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0)
                << "round " << round << ", entry " << k << ": " << got[k] << " vs " << want[k];
    }
}
