// Inputs that the fuzz harnesses (fuzz/) or the sanitizers found to break
// the library, kept as unit tests.  Each failed only as undefined behaviour,
// so the sanitizer build (make sanitize) is what turns them red again.
#include <climits>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "r_session.h"
#include "vorlap.h"

namespace {

// Two genotype classes of two individuals each: passes every filter when
// the missingness bound allows the missing genotypes.
const int kGeno[] = {0, 0, 1, 1, -1};
const double kTrait[] = {1.0, 2.0, 3.0, 5.0, 8.0};
const int kStatus[] = {0, 1, 0, 1, 1};

// The missing-count bound meets n_ind in a difference that overflowed int
// for max_missing = INT_MIN (found by every scan harness).
TEST(FuzzRegression, ExtremeMissingBoundsDoNotOverflow) {
    struct Case {
        int max_missing;
        int passes;
    };
    const Case cases[] = {{INT_MIN, 0}, {-1, 0}, {0, 0}, {1, 1}, {INT_MAX, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max_missing);
        ContSummary summary;
        double maf = 0.0, hwe = -1.0;
        Cont_SNP_counting(kGeno, kTrait, 5, &summary, &maf);
        EXPECT_EQ(is_SNP_Cont(&summary, 5, c.max_missing, 1e9, &hwe), c.passes);
        EXPECT_GE(hwe, 0.0);

        DiscrTable table;
        double maf_cases = 0.0;
        hwe = -1.0;
        Discr_SNP_counting(kGeno, kStatus, 5, &table, &maf, &maf_cases);
        EXPECT_EQ(is_SNP_Discr(&table, 5, c.max_missing, 1e9, &hwe), c.passes);
        EXPECT_GE(hwe, 0.0);
    }
}

TEST(FuzzRegression, ScanWithMissingBoundIntMinAnalysesNothing) {
    const int n_ind = 5, n_snp = 1, max_missing = INT_MIN, n_tests = 2;
    const double hwe_max = 1e9, maf_min = 0.0;
    const int codes[] = {VORLAP_F, VORLAP_REG};
    std::vector<double> pvalues(2, -7.0);
    int status = -7;
    double hwe = -7.0, maf = -7.0;
    const std::string out = vorlap_test::console_of([&] {
        cont_filter_and_stats(kGeno, &n_ind, &n_snp, kTrait, &max_missing,
                              &hwe_max, &maf_min, codes, &n_tests,
                              pvalues.data(), &status, &hwe, &maf);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pvalues, std::vector<double>(2, -7.0));
    EXPECT_EQ(maf, 0.25);
}

// The F table row 2m + 2 - df1 was formed as 2 n_ind - ... in int, which
// overflows for a block of more than 2^30 individuals.  With no levels the
// table is never read, so the row arithmetic alone is exercised.
TEST(FuzzRegression, FRowOfAVeryWideBlockIsFormedIn64Bits) {
    const ContSummary summary{{2, 2, 2}, {3, 7, 11}, {5, 25, 61}};
    const double table[1] = {0.0};
    int counts[1] = {0};
    double stat = 0.0;
    const int wide = (1 << 30) + 6;
    EXPECT_EQ(F_Q_count(&summary, table, counts, wide, 0, &stat), 0);
    EXPECT_EQ(stat, 16.0);
    EXPECT_EQ(Reg_Q_count(&summary, table, counts, wide, 0, &stat), 0);
    EXPECT_EQ(counts[0], 0);
}

}  // namespace
