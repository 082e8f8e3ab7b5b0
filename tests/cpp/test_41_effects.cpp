// The per-SNP counts and sums behind the effect sizes: every code outside
// 0..2 and every status outside 0/1 is skipped, outputs are overwritten,
// and a SNP's sums follow its individuals in order.
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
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

// The sums of SNPs taken four at a time are those of each SNP alone, to
// the bit (a NaN as a NaN): blocks of 1 to 9 SNPs (whole groups and a
// rest), missing and odd codes, and traits with -0.0, infinities and NaN
// among the genotyped and the skipped individuals.
TEST(EffectSumsQt, FourSnpsAtOnceAddAsOneSnp) {
    std::mt19937 rng(41);
    const double specials[] = {-0.0, 0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), 1e308, -1e-300};
    for (int n_snp = 1; n_snp <= 9; ++n_snp) {
        const int n_ind = 37;
        std::vector<int> geno(static_cast<std::size_t>(n_ind) * n_snp);
        for (int &g : geno) {
            const int u = static_cast<int>(rng() % 10);
            g = u < 7 ? u % 3 : u == 7 ? -1 : u == 8 ? 3 : INT_MIN;
        }
        std::vector<double> y(n_ind);
        for (double &v : y)
            v = rng() % 8 == 0 ? specials[rng() % 7]
                               : std::ldexp(static_cast<double>(rng()), -20) - 2000.0;
        // Traits without specials too, whose sums are finite and rounded.
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1)
                for (double &v : y)
                    if (!std::isfinite(v) || v == 0.0) v = 0.1 * static_cast<double>(rng() % 97);
            std::vector<double> sums(6 * static_cast<std::size_t>(n_snp), 99.0);
            effect_sums_qt(geno.data(), &n_ind, &n_snp, y.data(), sums.data());
            for (int s = 0; s < n_snp; ++s) {
                double want[6] = {0, 0, 0, 0, 0, 0};
                for (int i = 0; i < n_ind; ++i) {
                    const int code = geno[static_cast<std::size_t>(s) * n_ind + i];
                    if (code < 0 || code > 2) continue;
                    const double x = code, v = y[static_cast<std::size_t>(i)];
                    want[0] += 1;
                    want[1] += x;
                    want[2] += x * x;
                    want[3] += v;
                    want[4] += v * v;
                    want[5] += x * v;
                }
                for (int k = 0; k < 6; ++k) {
                    // A NaN's sign and payload follow the operand order the
                    // compiler picks for an addition; any NaN is R's NaN.
                    const double got = sums[6 * static_cast<std::size_t>(s) + k];
                    const bool same = (std::isnan(want[k]) && std::isnan(got)) ||
                                      std::memcmp(&want[k], &got, sizeof got) == 0;
                    EXPECT_TRUE(same) << "SNP " << s << " of " << n_snp << ", pass " << pass
                                      << ", sum " << k << ": " << got << " for " << want[k];
                }
            }
        }
    }
}

// Genotyped counts, eight codes at a time and the rest one by one, against
// a plain count: SNPs of 1 to 19 codes (a part of eight and a rest), odd
// codes and R's NA (INT_MIN) missing, on one and on three threads.
TEST(GenotypedCounts, CountCodesZeroToTwo) {
    std::mt19937 rng(57);
    const int odd[] = {-1, 3, 7, -9, INT_MIN, INT_MAX};
    for (int n_ind = 1; n_ind <= 19; ++n_ind) {
        const int n_snp = 5;
        std::vector<int> geno(static_cast<std::size_t>(n_ind) * n_snp);
        for (int &g : geno)
            g = rng() % 3 == 0 ? odd[rng() % 6] : static_cast<int>(rng() % 3);
        std::vector<int> want(n_snp, 0);
        for (int s = 0; s < n_snp; ++s)
            for (int i = 0; i < n_ind; ++i) {
                const int g = geno[static_cast<std::size_t>(s) * n_ind + i];
                want[s] += g >= 0 && g <= 2;
            }
        for (int threads : {1, 3}) {
            std::vector<int> got(n_snp, -1);
            genotyped_counts(geno.data(), n_ind, n_snp, threads, got.data());
            EXPECT_EQ(got, want) << n_ind << " individuals, " << threads << " threads";
        }
    }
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
