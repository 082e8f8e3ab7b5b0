// SNP summaries, allele orientation and frequencies, and the quality filters.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "vorlap.h"

namespace {

// ---- Quantitative trait --------------------------------------------------

TEST(ContSummary, CountsSumsAndSkipsMissingCodes) {
    // Only codes 0, 1 and 2 are counted. The NaN phenotype belongs to code 3, so adding it to any
    // class would spoil that sum. Class 2 gets 3 and -0.5, hence sum 2.5 and sum of squares 9 +
    // 0.25.
    const int geno[] = {0, 1, 2, 9, -1, 3, 2};
    const double pheno[] = {1, 2, 3, 4, 5, NAN, -0.5};
    ContSummary s;
    double maf = -1.0;
    Cont_SNP_counting(geno, pheno, 7, &s, &maf);
    EXPECT_EQ(s.n[0], 1);
    EXPECT_EQ(s.n[1], 1);
    EXPECT_EQ(s.n[2], 2);
    EXPECT_EQ(s.sum[0], 1.0);
    EXPECT_EQ(s.sum[1], 2.0);
    EXPECT_EQ(s.sum[2], 2.5);
    EXPECT_EQ(s.sumsq[2], 9.25);
    // p = (1 + 0.5) / 4 = 0.375.
    EXPECT_EQ(maf, 0.375);
}

TEST(ContSummary, MinorAlleleFrequency) {
    // The frequency is p = (n0 + n1 / 2) / n over the counted individuals, replaced by 1 - p when
    // above one half. Codes {2, 2, 2, 1} give 0.5 / 4 = 0.125; with nobody counted the result is
    // NaN.
    struct Case {
        std::vector<int> geno;
        double maf;  // NaN: must be NaN
    };
    const Case cases[] = {
        {{0, 1, 2, 9, -1}, 0.5},
        {{1, 1, 1}, 0.5},
        {{0, 0, 0}, 0.0},
        {{2, 2, 2, 1}, 0.125},
        {{0, 0, 0, 1}, 0.125},  // p = 0.875, folded
        {{-1, 7}, NAN},
        {{}, NAN},
    };
    for (const Case &c : cases) {
        const std::vector<double> pheno(c.geno.size(), 1.0);
        ContSummary s;
        double maf = -1.0;
        Cont_SNP_counting(c.geno.data(), pheno.data(), static_cast<int>(c.geno.size()),
                          &s, &maf);
        // NaN compares unequal to itself, so those cases need their own check.
        if (std::isnan(c.maf))
            EXPECT_TRUE(std::isnan(maf)) << c.geno.size();
        else
            EXPECT_EQ(maf, c.maf) << c.geno.size();
    }
}

TEST(ContSummary, SummaryIsRebuiltFromZero) {
    // Old contents must not leak into the result: adding onto them would give n[1] = 51 and
    // sumsq[1] = 13 in place of 1 and 4.
    ContSummary s{{50, 50, 50}, {9, 9, 9}, {9, 9, 9}};
    const int geno[] = {1};
    const double pheno[] = {2.0};
    double maf = 0.0;
    Cont_SNP_counting(geno, pheno, 1, &s, &maf);
    EXPECT_EQ(s.n[0], 0);
    EXPECT_EQ(s.n[1], 1);
    EXPECT_EQ(s.sum[0], 0.0);
    EXPECT_EQ(s.sumsq[1], 4.0);
}

TEST(ContFilter, Boundaries) {
    // A SNP passes with at most max_missing individuals uncounted, at least two occupied classes
    // and a statistic strictly below hwe_max. For {4, 2, 1} out of 10, 3 are missing against a
    // limit of 2, so it fails.
    struct Case {
        const char *what;
        int n[3];
        int n_ind, max_missing;
        double hwe_max;
        int pass;
        // NaN here means that no fixed value is given; the result is still compared with HWE on
        // the same counts.
        double hwe;  // statistic written in every case
    };
    // Computing the bound with HWE itself gives the exact double the filter will see, so equality
    // and the next double above it can be tested.
    const double h442 = [] {
        const double c[3] = {4, 2, 2};
        return HWE(3, c);
    }();
    const Case cases[] = {
        {"exactly max_missing missing", {4, 2, 2}, 10, 2, 100, 1, h442},
        {"one more missing", {4, 2, 1}, 10, 2, 100, 0, NAN},
        {"monomorphic", {8, 0, 0}, 8, 0, 100, 0, NAN},
        {"all heterozygous", {0, 8, 0}, 8, 0, 100, 0, NAN},
        {"nobody genotyped", {0, 0, 0}, 8, 8, 100, 0, 0.0},
        {"statistic equal to the bound", {4, 2, 2}, 8, 0, h442, 0, h442},
        {"just below the bound", {4, 2, 2}, 8, 0, std::nextafter(h442, 1e9), 1, h442},
        {"two classes suffice", {5, 3, 0}, 8, 0, 100, 1, NAN},
    };
    for (const Case &c : cases) {
        const ContSummary s{{c.n[0], c.n[1], c.n[2]}, {0, 0, 0}, {0, 0, 0}};
        double hwe = -1.0;
        EXPECT_EQ(is_SNP_Cont(&s, c.n_ind, c.max_missing, c.hwe_max, &hwe), c.pass)
            << c.what;
        const double counts[3] = {double(c.n[0]), double(c.n[1]), double(c.n[2])};
        EXPECT_EQ(hwe, HWE(3, counts)) << c.what;
        if (!std::isnan(c.hwe)) {
            EXPECT_EQ(hwe, c.hwe) << c.what;
        }
    }
    // NaN bound never passes.
    const ContSummary s{{4, 2, 2}, {0, 0, 0}, {0, 0, 0}};
    double hwe = 0.0;
    // These counts pass with an ordinary bound above, so the NaN bound alone causes the refusal.
    EXPECT_EQ(is_SNP_Cont(&s, 8, 0, NAN, &hwe), 0);
}

// ---- Case-control --------------------------------------------------------

// Builds genotype and status vectors from counts per (status, code).
struct Sample {
    // Parallel vectors: entry i of both belongs to the same individual, which add() keeps true by
    // appending to both.
    std::vector<int> geno, status;
    void add(int st, int g, int times) {
        for (int i = 0; i < times; ++i) {
            geno.push_back(g);
            status.push_back(st);
        }
    }
    int n() const { return static_cast<int>(geno.size()); }
};

void expect_table(const DiscrTable &t, std::vector<double> controls,
                  std::vector<double> cases) {
    // Counts are whole numbers held in doubles, so exact equality is right here.
    EXPECT_EQ(std::vector<double>(t.controls, t.controls + 3), controls);
    EXPECT_EQ(std::vector<double>(t.cases, t.cases + 3), cases);
}

TEST(DiscrSummary, CountsCellsAndSkipsMissingAndBadStatus) {
    Sample s;
    s.add(0, 0, 3);
    s.add(0, 1, 2);
    s.add(0, 2, 1);
    s.add(1, 0, 1);
    s.add(1, 1, 4);
    s.add(1, 2, 2);
    s.add(0, 3, 5);   // missing genotypes
    s.add(1, -1, 5);
    s.add(2, 0, 9);   // no such group: skipped, not counted anywhere
    s.add(-1, 2, 9);
    // The -1 cells must be overwritten, not added to.
    DiscrTable t{{-1, -1, -1}, {-1, -1, -1}};
    double mc = 0.0, ms = 0.0;
    Discr_SNP_counting(s.geno.data(), s.status.data(), s.n(), &t, &mc, &ms);
    // Pooled code 0 has 3 + 1 = 4 and code 2 has 1 + 2 = 3, so the classes keep their order and
    // the cells read as they were added.
    expect_table(t, {3, 2, 1}, {1, 4, 2});
    // Skipped individuals count as missing: 13 of 41 counted, 28 missing.
    double hwe = 0.0;
    EXPECT_EQ(is_SNP_Discr(&t, s.n(), 28, 100, &hwe), 1);
    EXPECT_EQ(is_SNP_Discr(&t, s.n(), 27, 100, &hwe), 0);
}

TEST(DiscrSummary, OrientationAndFolding) {
    // Classes 0 and 2 are exchanged in both groups when code 2 is the more frequent homozygote
    // overall; a tie keeps the order. Each group's frequency is then folded on its own: swapped
    // cases {3, 1, 1} have 3.5 / 5 = 0.7, reported as 0.3.
    struct Case {
        const char *what;
        double raw[2][3];  // counts per status and code
        std::vector<double> controls, cases;
        double maf_controls, maf_cases;
    };
    const Case cases[] = {
        // Pooled code-2 homozygotes 5 > 4 code-0: both groups swapped.
        {"5 vs 4 swaps", {{3, 1, 2}, {1, 1, 3}}, {2, 1, 3}, {3, 1, 1}, 2.5 / 6.0, 0.3},
        {"4 vs 4 keeps", {{3, 1, 2}, {1, 1, 2}}, {3, 1, 2}, {1, 1, 2}, 2.5 / 6.0, 0.375},
        // Pooled 7 against 8: kept; controls' 7/9 folds to 2/9.
        {"within-group folding", {{1, 2, 6}, {7, 2, 1}}, {1, 2, 6}, {7, 2, 1},
         1.0 - 7.0 / 9.0, 0.2},
        {"exactly one half", {{2, 4, 2}, {2, 4, 2}}, {2, 4, 2}, {2, 4, 2}, 0.5, 0.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Sample s;
        for (int st = 0; st < 2; ++st)
            for (int g = 0; g < 3; ++g) s.add(st, g, static_cast<int>(c.raw[st][g]));
        DiscrTable t;
        double mc = -1.0, ms = -1.0;
        Discr_SNP_counting(s.geno.data(), s.status.data(), s.n(), &t, &mc, &ms);
        expect_table(t, c.controls, c.cases);
        // Folding subtracts from 1 and may round, so the frequencies are compared to within a few
        // units in the last place, unlike the counts.
        EXPECT_DOUBLE_EQ(mc, c.maf_controls);
        EXPECT_DOUBLE_EQ(ms, c.maf_cases);
    }
}

TEST(DiscrSummary, EmptyInputAndEmptyGroup) {
    DiscrTable t{{7, 7, 7}, {7, 7, 7}};
    double mc = 0.0, ms = 0.0;
    // A length of 0 means that neither array may be read, yet the table is still cleared and both
    // frequencies become 0 / 0.
    Discr_SNP_counting(nullptr, nullptr, 0, &t, &mc, &ms);
    expect_table(t, {0, 0, 0}, {0, 0, 0});
    EXPECT_TRUE(std::isnan(mc));
    EXPECT_TRUE(std::isnan(ms));
    double hwe = -1.0;
    // Nobody is missing, so the refusal comes from having no occupied class; the statistic is
    // written all the same.
    EXPECT_EQ(is_SNP_Discr(&t, 0, 0, 100, &hwe), 0);
    EXPECT_EQ(hwe, 0.0);
    // Only cases: controls' frequency NaN, cases' defined.
    const int geno[] = {0, 1, 2, 2};
    const int status[] = {1, 1, 1, 1};
    Discr_SNP_counting(geno, status, 4, &t, &mc, &ms);
    EXPECT_TRUE(std::isnan(mc));
    // Cases {1, 1, 2} are swapped to {2, 1, 1}, which leaves (1 + 0.5) / 4 = 0.375 for the rarer
    // allele.
    EXPECT_EQ(ms, 0.375);
}

TEST(DiscrFilter, Boundaries) {
    struct Case {
        const char *what;
        DiscrTable t;
        int n_ind, max_missing;
        double hwe_max;
        int pass;
    };
    // Taken from the control counts of base, since the filter's statistic ignores the cases.
    const double hwe_ctrl = [] {
        const double c[3] = {10, 20, 10};
        return HWE(3, c);
    }();
    // With 80 counted, n_ind 83 leaves 3 missing and passes a limit of 3, while 84 leaves 4 and
    // fails.
    const DiscrTable base{{10, 20, 10}, {5, 20, 15}};  // 80 counted
    const Case cases[] = {
        {"exactly max_missing missing", base, 83, 3, 100, 1},
        {"one more missing", base, 84, 3, 100, 0},
        {"all heterozygous", {{0, 20, 0}, {0, 20, 0}}, 40, 0, 100, 0},
        {"classes 0 and 1 only", {{10, 20, 0}, {5, 20, 0}}, 55, 0, 100, 1},
        {"one class", {{10, 0, 0}, {5, 0, 0}}, 15, 0, 100, 0},
        {"statistic equal to the bound", base, 80, 0, hwe_ctrl, 0},
        {"just above the statistic", base, 80, 0, std::nextafter(hwe_ctrl, 1e9), 1},
    };
    for (const Case &c : cases) {
        // A starting value of -1 shows up if a rejected SNP returns before the statistic is
        // stored.
        double hwe = -1.0;
        EXPECT_EQ(is_SNP_Discr(&c.t, c.n_ind, c.max_missing, c.hwe_max, &hwe), c.pass)
            << c.what;
        // Written whether or not the SNP passes, from the controls alone.
        EXPECT_EQ(hwe, HWE(3, c.t.controls)) << c.what;
    }
}

}  // namespace
