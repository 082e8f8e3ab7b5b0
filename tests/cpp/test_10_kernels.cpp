// Contingency chi-square and the Hardy-Weinberg statistic.
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorlap.h"

namespace {

struct ChisqCase {
    const char *what;
    int df_in;
    std::vector<double> table;
    double expected;  // NaN: the statistic must be NaN
    int df_out;
};

class Mychisq : public ::testing::TestWithParam<ChisqCase> {};

TEST_P(Mychisq, StatisticAndDegreesOfFreedom) {
    const ChisqCase &c = GetParam();
    int df = c.df_in;
    const double stat = mychisq(&df, c.table.data());
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(stat)) << stat;
    else
        EXPECT_DOUBLE_EQ(stat, c.expected);
    EXPECT_EQ(df, c.df_out);
}

const double kNaN = NAN;

INSTANTIATE_TEST_SUITE_P(
    Tables, Mychisq,
    ::testing::Values(
        // Expected 12, 18, 28, 42: no correction.
        ChisqCase{"uncorrected 2x2", 1, {10, 20, 30, 40}, 50.0 / 63.0, 1},
        // Yates' floor: a cell within 0.5 of its expectation adds 0, as in
        // R's chisq.test(correct = TRUE); |O - E| = 0, 0.2, 0.5 all give 0.
        ChisqCase{"corrected 2x2 at equality", 1, {1, 1, 1, 1}, 0.0, 1},
        ChisqCase{"corrected 2x2 within the half", 1, {2, 1, 1, 1}, 0.0, 1},
        ChisqCase{"corrected 2x2 at the half", 1, {2, 2, 1, 3}, 0.0, 1},
        // |O - E| = 5/7: (5/7 - 1/2)^2 sum 1/E = 7/64.
        ChisqCase{"corrected 2x2 beyond the half", 1, {1, 2, 3, 1}, 7.0 / 64.0, 1},
        ChisqCase{"empty 2x2", 1, {0, 0, 0, 0}, kNaN, 1},
        // A zero margin carries no information: NaN, not +inf.
        ChisqCase{"2x2 zero column", 1, {40, 0, 40, 0}, kNaN, 1},
        ChisqCase{"2x2 zero row", 1, {0, 0, 7, 3}, kNaN, 1},
        // A full 2x3 table is never corrected, even with E = 2.21 < 5.
        ChisqCase{"full 2x3", 2, {10, 3, 5, 20, 4, 15}, 5605.0 / 6552.0, 2},
        ChisqCase{"2x3 empty middle column", 2, {10, 0, 5, 20, 0, 15}, 25.0 / 63.0, 1},
        // Row 0 empty: df 1, E = 4 in (0, 5) brings the correction, and
        // every remaining cell equals its expectation: 0.
        ChisqCase{"2x3 empty row 0", 2, {0, 0, 0, 20, 4, 15}, 0.0, 1},
        // An empty column leaves the corrected 2x2 table (1, 2; 3, 1).
        ChisqCase{"2x3 empty column corrected", 2, {1, 0, 2, 3, 0, 1}, 7.0 / 64.0, 1},
        ChisqCase{"empty 2x3", 2, {0, 0, 0, 0, 0, 0}, 0.0, 2},
        ChisqCase{"df 3 unsupported", 3, {10, 3, 5, 20, 4, 15}, 0.0, 3},
        ChisqCase{"df 0 unsupported", 0, {10, 20, 30, 40}, 0.0, 0}),
    [](const ::testing::TestParamInfo<ChisqCase> &p) {
        std::string name = p.param.what;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Mychisq, ReadsOnlyItsCells) {
    // A 2x2 call must not look past four cells: poison the rest.
    const double table[6] = {10, 20, 30, 40, kNaN, kNaN};
    int df = 1;
    EXPECT_DOUBLE_EQ(mychisq(&df, table), 50.0 / 63.0);
}

struct HweCase {
    double n0, n1, n2;
    double expected;
};

TEST(HWE, GenotypeCounts) {
    const HweCase cases[] = {
        {25, 50, 25, 0.0},              // (25, 25; 25, 25)
        {30, 40, 30, 4.0},              // (30, 20; 20, 30), E = 25
        {10, 0, 5, 12393.0 / 1936.0},   // no heterozygotes: (10, 1; 1, 5)
        {0, 0, 0, 0.0},                 // (0, 1; 1, 0)
    };
    for (const HweCase &c : cases) {
        const double counts[3] = {c.n0, c.n1, c.n2};
        EXPECT_DOUBLE_EQ(HWE(3, counts), c.expected)
            << c.n0 << "," << c.n1 << "," << c.n2;
    }
}

TEST(HWE, PooledModeAddsControlsAndCases) {
    // (10, 20, 10) + (20, 20, 20) pools to (30, 40, 30): statistic 4.
    const double six[6] = {10, 20, 10, 20, 20, 20};
    EXPECT_DOUBLE_EQ(HWE(0, six), 4.0);
    const double pooled[3] = {30, 40, 30};
    EXPECT_EQ(HWE(1, six), HWE(3, pooled));
    // Pooled with no heterozygotes takes the same (.., 1; 1, ..) rule.
    const double nohet[6] = {4, 0, 2, 6, 0, 3};
    const double nohet3[3] = {10, 0, 5};
    EXPECT_EQ(HWE(2, nohet), HWE(3, nohet3));
}

}  // namespace
