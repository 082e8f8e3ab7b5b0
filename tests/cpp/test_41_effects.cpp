// The per-SNP counts and sums behind the effect sizes: every code outside
// 0..2 and every status outside 0/1 is skipped, outputs are overwritten,
// and a SNP's sums follow its individuals in order.
#include <climits>
#include <vector>

#include <gtest/gtest.h>

#include "effects.h"

namespace {

TEST(EffectCountsCc, CountsByStatusAndCodeSkippingMissing) {
    const int n_ind = 6, n_snp = 2;
    // SNP 0: controls 0, 1, missing; cases 2, 2, 1.  SNP 1: odd codes and
    // an individual of unknown status (-1) are skipped.
    const int geno[] = {0, 1, -1, 2, 2, 1, 3, INT_MIN, 2, 0, 0, 1};
    const int status[] = {0, 0, 0, 1, 1, -1};
    std::vector<int> counts(6 * n_snp, 99);
    effect_counts_cc(geno, &n_ind, &n_snp, status, counts.data());
    const std::vector<int> want = {1, 1, 0, 0, 0, 2,   // SNP 0
                                   0, 0, 1, 2, 0, 0};  // SNP 1
    EXPECT_EQ(counts, want);
}

TEST(EffectSumsQt, SumsOverGenotypedIndividuals) {
    const int n_ind = 4, n_snp = 2;
    const int geno[] = {0, 1, 2, -1, 9, 9, 9, 9};
    const double y[] = {1.5, -2.0, 0.25, 100.0};
    std::vector<double> sums(6 * n_snp, 99.0);
    effect_sums_qt(geno, &n_ind, &n_snp, y, sums.data());
    const std::vector<double> want = {3, 3, 5, -0.25, 6.3125, -1.5,
                                      0, 0, 0, 0,     0,      0};
    EXPECT_EQ(sums, want);
}

TEST(EffectSums, NoSnpsWritesNothing) {
    const int n_ind = 3, n_snp = 0;
    const int geno[1] = {0};
    const int status[3] = {0, 1, 0};
    const double y[3] = {0, 0, 0};
    int counts[1] = {7};
    double sums[1] = {7};
    effect_counts_cc(geno, &n_ind, &n_snp, status, counts);
    effect_sums_qt(geno, &n_ind, &n_snp, y, sums);
    EXPECT_EQ(counts[0], 7);
    EXPECT_EQ(sums[0], 7);
}

}  // namespace
