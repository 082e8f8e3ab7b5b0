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

// The fast null-histogram path read the F table's row for a SNP without
// genotyped individuals (row 2 n_ind + 3, which a caller never sizes), found
// by the cont_hist_count harness.  The table here holds exactly the rows
// 0 .. 2 n_ind + 1; the sanitizer build reports a read past them.
TEST(FuzzRegression, HistogramOfAnUngenotypedSnpReadsNoFRow) {
    const int n_ind = 4, n_snp = 2, n_rep = 3, n_levels = 2;
    const int geno[] = {-1, -1, 9, -1,   // nobody genotyped
                        0, 1, 2, 1};
    const double pheno[] = {1, 2, 3, 4, 4, 3, 2, 1, 2, 4, 1, 3};
    const double levels[] = {0.01, 0.05};
    const int codes[] = {VORLAP_F};
    const int flags[] = {0};
    char empty[] = "";
    char *paths[] = {empty};
    const int n_qtests = 1, n_ptests = 0;
    std::vector<double> quantiles(
        static_cast<std::size_t>((2 * n_ind + 2) * n_levels), 1e300);
    const int offsets[] = {0};
    std::vector<int> counts(static_cast<std::size_t>(n_rep * n_levels), 0);
    cont_hist_count(geno, &n_ind, &n_snp, pheno, &n_rep, levels, &n_levels,
                    codes, flags, paths, &n_qtests, &n_ptests,
                    quantiles.data(), offsets, counts.data());
    // No critical value is reached, so nothing is counted.
    EXPECT_EQ(counts, std::vector<int>(counts.size(), 0));
}

}  // namespace
