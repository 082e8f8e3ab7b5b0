// Quantitative-trait and case-control tests: statistics, p-values and the
// quantile row each Q form reads.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "vorlap.h"

#include <R.h>
#include <Rmath.h>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A quantile table whose row r is all r + 0.5 except that exactly one row,
// `hit`, holds 0.0 (reached by any statistic >= 0).  The level index then
// says whether the Q form picked row `hit`: 0 if so, n_levels if not.
std::vector<double> table_with_hit_row(int n_rows, int n_levels, int hit) {
    std::vector<double> q(static_cast<std::size_t>(n_rows * n_levels), 1e300);
    for (int k = 0; k < n_levels; ++k)
        q[static_cast<std::size_t>(hit * n_levels + k)] = 0.0;
    return q;
}

// n = (2, 2, 2) with phenotypes 1, 2 | 3, 4 | 5, 6.
ContSummary six_individuals() {
    return ContSummary{{2, 2, 2}, {3, 7, 11}, {5, 25, 61}};
}

TEST(Fstat, ThreeClassExample) {
    const ContSummary s = six_individuals();
    int df1 = -9, df2 = -9;
    EXPECT_DOUBLE_EQ(Fstat(&s, s.sum, s.sumsq, &df2, &df1), 16.0);
    EXPECT_EQ(df1, 2);
    EXPECT_EQ(df2, 3);
    double f = 0.0;
    const double p = F_Pvalue(&s, &f);
    EXPECT_DOUBLE_EQ(f, 16.0);
    EXPECT_EQ(p, 1.0 - Rf_pf(16.0, 2.0, 3.0, 1, 0));
    // F(2, 3) upper tail in closed form: (1 + 2F/3)^(-3/2).
    EXPECT_NEAR(p, std::pow(35.0 / 3.0, -1.5), 1e-14);
}

TEST(Fstat, UsesTheSumsPassedNotTheSummarys) {
    const ContSummary s = six_individuals();
    const ContSummary zeroed{{2, 2, 2}, {0, 0, 0}, {0, 0, 0}};
    int df1 = 0, df2 = 0;
    EXPECT_DOUBLE_EQ(Fstat(&zeroed, s.sum, s.sumsq, &df2, &df1), 16.0);
    int n = 0;
    EXPECT_DOUBLE_EQ(trend(&zeroed, s.sum, s.sumsq, &n), 128.0 / 3.0);
}

TEST(Fstat, DegenerateClasses) {
    // One occupied class: F = 0, both df 0.
    const ContSummary one{{0, 4, 0}, {0, 10, 0}, {0, 30, 0}};
    int df1 = -9, df2 = -9;
    EXPECT_EQ(Fstat(&one, one.sum, one.sumsq, &df2, &df1), 0.0);
    EXPECT_EQ(df1, 0);
    EXPECT_EQ(df2, 0);
    // Nobody genotyped: NaN, df1 -1, df2 0.
    const ContSummary none{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    EXPECT_TRUE(std::isnan(Fstat(&none, none.sum, none.sumsq, &df2, &df1)));
    EXPECT_EQ(df1, -1);
    EXPECT_EQ(df2, 0);
}

TEST(Trend, RegressionExample) {
    const ContSummary s = six_individuals();
    int n = 0;
    // Cxx = 4, Cxy = 8, b = 2, R = 16, E = 1.5 on 4 df.
    EXPECT_DOUBLE_EQ(trend(&s, s.sum, s.sumsq, &n), 128.0 / 3.0);
    EXPECT_EQ(n, 6);
    double t = 0.0;
    const double p = Reg_Pvalue(&s, &t);
    EXPECT_DOUBLE_EQ(t, std::sqrt(128.0 / 3.0));
    EXPECT_EQ(p, 2.0 * (1.0 - Rf_pt(t, 4.0, 1, 0)));
    // t on 4 df, two-sided: 1 - (3/2 u - 1/2 u^3) with u = t / sqrt(t^2 + 4).
    const double u = t / std::sqrt(t * t + 4.0);
    EXPECT_NEAR(p, 1.0 - (1.5 * u - 0.5 * u * u * u), 1e-14);
}

TEST(QuantitativeQcount, RowsFollowMissingCountAndDf) {
    const int n_levels = 2;
    struct Case {
        const char *what;
        ContSummary s;
        int n_ind;
        int f_row;
        int reg_row;
    };
    const Case cases[] = {
        {"three classes, m = 2", six_individuals(), 8, 4, 2},
        {"three classes, m = 0", six_individuals(), 6, 0, 0},
        // Classes 0 and 2 only: df1 = 1, row 2m + 1.
        {"two classes, m = 3", {{2, 0, 2}, {3, 0, 11}, {5, 0, 61}}, 7, 7, 3},
        // One occupied class: row 2 n_ind whatever m is.
        {"one class, m = 1", {{0, 4, 0}, {0, 10, 0}, {0, 31, 0}}, 5, 10, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int rows = 2 * c.n_ind + 4;
        const std::vector<double> fq = table_with_hit_row(rows, n_levels, c.f_row);
        std::vector<int> counts(n_levels, 0);
        double f = kNaN, f_p = kNaN;
        EXPECT_EQ(F_Q_count(&c.s, fq.data(), counts.data(), c.n_ind, n_levels, &f), 0);
        F_Pvalue(&c.s, &f_p);
        EXPECT_EQ(f, f_p);  // both forms hand back the same statistic
        EXPECT_EQ(counts, std::vector<int>(n_levels, 1));
        if (c.reg_row < 0) continue;
        const std::vector<double> rq = table_with_hit_row(rows, n_levels, c.reg_row);
        double t = kNaN, t_p = kNaN;
        EXPECT_EQ(Reg_Q_count(&c.s, rq.data(), counts.data(), c.n_ind, n_levels, &t), 0);
        Reg_Pvalue(&c.s, &t_p);
        EXPECT_EQ(t, t_p);
        EXPECT_EQ(counts, std::vector<int>(n_levels, 2));
    }
}

TEST(QuantitativeQcount, NaNStatisticLeavesTableAndCountsAlone) {
    // Nobody genotyped would address row 2 n_ind + 3 of F and row n_ind of
    // Reg; a NaN must not even form that pointer.  A null table shows it.
    const ContSummary none{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    int counts[3] = {5, 6, 7};
    double stat = 0.0;
    EXPECT_EQ(F_Q_count(&none, nullptr, counts, 10, 3, &stat), 3);
    EXPECT_TRUE(std::isnan(stat));
    EXPECT_EQ(Reg_Q_count(&none, nullptr, counts, 10, 3, &stat), 3);
    EXPECT_TRUE(std::isnan(stat));
    EXPECT_EQ(counts[0], 5);
    EXPECT_EQ(counts[1], 6);
    EXPECT_EQ(counts[2], 7);
}

TEST(QuantitativePvalue, StrongAssociationGivesExactZero) {
    // Near-perfect separation of three classes over 300 individuals.
    const ContSummary s{{100, 100, 100},
                        {0.0 + 100 * 0.0, 100 * 10.0 + 0.01, 100 * 20.0},
                        {0.0001, 100 * 100.0 + 0.2001, 100 * 400.0 + 0.0001}};
    double f = 0.0, t = 0.0;
    EXPECT_EQ(F_Pvalue(&s, &f), 0.0);
    EXPECT_GT(f, 1e6);
    EXPECT_EQ(Reg_Pvalue(&s, &t), 0.0);
}

// ---- Case-control tests --------------------------------------------------

using Pfn = double (*)(const DiscrTable *, double *);
using Qfn = int (*)(const DiscrTable *, const double *, int *, int, int, double *);

struct DiscrTest {
    const char *name;
    Pfn pvalue;
    Qfn qcount;
};

const DiscrTest kDiscrTests[] = {
    {"Armitage_Add", Armitage_Add_Pvalue, Armitage_Add_Q_count},
    {"Armitage_Dom", Armitage_Dom_Pvalue, Armitage_Dom_Q_count},
    {"Armitage_Rec", Armitage_Rec_Pvalue, Armitage_Rec_Q_count},
    {"Chi1_Add", Chi1_Add_Pvalue, Chi1_Add_Q_count},
    {"Chi1_Dom", Chi1_Dom_Pvalue, Chi1_Dom_Q_count},
    {"Chi1_Rec", Chi1_Rec_Pvalue, Chi1_Rec_Q_count},
    {"Gen", Gen_Pvalue, Gen_Q_count},
    {"HWE_cases", HWE_cases_Pvalue, HWE_cases_Q_count},
};

struct DiscrExpect {
    double statistic;  // NaN: must be NaN
    double df;         // for the p-value
    int row;           // quantile row of the Q form
};

void check_all_tests(const DiscrTable &t, const DiscrExpect (&want)[8]) {
    const int n_levels = 3;
    for (int i = 0; i < 8; ++i) {
        const DiscrTest &test = kDiscrTests[i];
        const DiscrExpect &w = want[i];
        SCOPED_TRACE(test.name);
        double stat = -1.0;
        const double p = test.pvalue(&t, &stat);
        if (std::isnan(w.statistic)) {
            EXPECT_TRUE(std::isnan(stat)) << stat;
            EXPECT_TRUE(std::isnan(p)) << p;
        } else {
            EXPECT_DOUBLE_EQ(stat, w.statistic);
            EXPECT_EQ(p, 1.0 - Rf_pchisq(stat, w.df, 1, 0));
        }
        // Q form: same statistic, the expected row, n_ind never read.
        const std::vector<double> q = table_with_hit_row(2, n_levels, w.row);
        for (int n_ind : {0, 17, -5}) {
            std::vector<int> counts(n_levels, 0);
            double qstat = -1.0;
            const int idx = test.qcount(&t, q.data(), counts.data(), n_ind, n_levels, &qstat);
            if (std::isnan(w.statistic)) {
                EXPECT_TRUE(std::isnan(qstat));
                EXPECT_EQ(idx, n_levels);
                EXPECT_EQ(counts, std::vector<int>(n_levels, 0));
            } else {
                EXPECT_EQ(qstat, stat);
                EXPECT_EQ(idx, 0) << "row " << w.row << " not used";
                EXPECT_EQ(counts, std::vector<int>(n_levels, 1));
            }
        }
    }
}

TEST(CaseControl, AllEightOnAFullTable) {
    const DiscrTable t{{10, 20, 10}, {5, 20, 15}};
    const DiscrExpect want[8] = {
        {80.0 / 31.0, 1, 0},   // additive trend
        {80.0 / 39.0, 1, 0},   // dominant trend
        {16.0 / 11.0, 1, 0},   // recessive trend
        {160.0 / 63.0, 1, 0},  // alleles (40, 40; 30, 50), uncorrected
        {80.0 / 39.0, 1, 0},   // dominant table equals its trend
        {16.0 / 11.0, 1, 0},   // recessive table equals its trend
        {8.0 / 3.0, 2, 1},     // genotypes on 2 df: row 1
        {8.0 / 45.0, 1, 0},    // cases (5, 10; 10, 15)
    };
    check_all_tests(t, want);
}

TEST(CaseControl, NoClassTwoIndividual) {
    const DiscrTable t{{30, 10, 0}, {20, 20, 0}};
    const DiscrExpect want[8] = {
        {16.0 / 3.0, 1, 0},
        {16.0 / 3.0, 1, 0},
        {kNaN, 1, 0},  // recessive scores constant where anybody is: 0/0
        {160.0 / 39.0, 1, 0},  // alleles (70, 10; 60, 20)
        {16.0 / 3.0, 1, 0},
        {kNaN, 1, 0},  // (40, 0; 40, 0): zero column, no information
        {16.0 / 3.0, 1, 0},  // df lowered to 1: row 0
        {128.0 / 45.0, 1, 0},  // cases (20, 10; 10, 0), corrected
    };
    check_all_tests(t, want);
    double stat = 0.0;
    EXPECT_TRUE(std::isnan(Chi1_Rec_Pvalue(&t, &stat)));
}

TEST(CaseControl, ZeroStatisticGivesPvalueOne) {
    const DiscrTable t{{10, 20, 10}, {10, 20, 10}};
    double stat = -1.0;
    EXPECT_EQ(Armitage_Add_Pvalue(&t, &stat), 1.0);
    EXPECT_EQ(stat, 0.0);
    EXPECT_EQ(Gen_Pvalue(&t, &stat), 1.0);
}

TEST(Armitage, InvariantUnderAffineScores) {
    const double tables[][6] = {
        {10, 20, 10, 5, 20, 15},
        {30, 10, 0, 20, 20, 0},
        {123, 47, 9, 101, 66, 14},
    };
    const int base[3] = {0, 1, 2};
    const int others[][3] = {{2, 1, 0}, {1, 3, 5}, {-4, -2, 0}, {7, 4, 1}};
    for (const auto &t : tables) {
        const double ref = Armitage(t, base);
        for (const auto &s : others)
            EXPECT_NEAR(Armitage(t, s), ref, 1e-12 * ref) << s[0] << s[1] << s[2];
    }
}

TEST(Armitage, EmptyGroupIsNaN) {
    const double t[6] = {10, 20, 10, 0, 0, 0};
    const int s[3] = {0, 1, 2};
    EXPECT_TRUE(std::isnan(Armitage(t, s)));
}

}  // namespace
