// The test-code table and the exported per-SNP workers as native callers
// see them: every code reaches its own two forms, and a worker refuses a
// slot table or counts it cannot run instead of calling a missing function.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "r_session.h"
#include "vorlap.h"

namespace {

// Critical values that differ from row to row and level to level, so that
// two Q forms reading different rows count differently.
std::vector<double> ladder_table(int n_rows, int n_levels) {
    std::vector<double> q(static_cast<std::size_t>(n_rows * n_levels));
    for (std::size_t i = 0; i < q.size(); ++i)
        q[i] = 0.37 * static_cast<double>(i % 11);
    return q;
}

struct Direct {
    int code;
    const char *name;
    double (*pvalue)(const DiscrTable *, double *);
    int (*qcount)(const DiscrTable *, const double *, int *, int, int,
                  double *);
};

const Direct kDiscr[] = {
    {3, "Armitage_Add", Armitage_Add_Pvalue, Armitage_Add_Q_count},
    {4, "Armitage_Dom", Armitage_Dom_Pvalue, Armitage_Dom_Q_count},
    {5, "Armitage_Rec", Armitage_Rec_Pvalue, Armitage_Rec_Q_count},
    {6, "Chi1_Add", Chi1_Add_Pvalue, Chi1_Add_Q_count},
    {7, "Chi1_Dom", Chi1_Dom_Pvalue, Chi1_Dom_Q_count},
    {8, "Chi1_Rec", Chi1_Rec_Pvalue, Chi1_Rec_Q_count},
    {9, "Gen", Gen_Pvalue, Gen_Q_count},
    {10, "HWE_cases", HWE_cases_Pvalue, HWE_cases_Q_count},
};

}  // namespace

TEST(TestCodeTable, CaseControlCodesReachTheirOwnForms) {
    // Small homozygote classes: the dominant and recessive chi-squares are
    // corrected, so no two of the eight statistics coincide.
    const DiscrTable table{{2, 15, 3}, {1, 14, 5}};
    const std::vector<double> q = ladder_table(2, 4);
    std::vector<double> stats;
    for (const Direct &d : kDiscr) {
        double s = 0.0;
        d.pvalue(&table, &s);
        for (double other : stats) ASSERT_NE(s, other) << d.name;
        stats.push_back(s);
    }
    for (const Direct &d : kDiscr) {
        const TestCode &entry = vorlap_test_codes[d.code];
        EXPECT_STREQ(entry.name, d.name);
        double s_table = 0.0, s_direct = 1.0;
        EXPECT_EQ(entry.pvalue(&table, &s_table), d.pvalue(&table, &s_direct))
            << d.name;
        EXPECT_EQ(s_table, s_direct) << d.name;
        int c_table[4] = {0, 0, 0, 0}, c_direct[4] = {0, 0, 0, 0};
        EXPECT_EQ(entry.qcount(&table, q.data(), c_table, 80, 4, &s_table),
                  d.qcount(&table, q.data(), c_direct, 80, 4, &s_direct))
            << d.name;
        EXPECT_EQ(std::memcmp(c_table, c_direct, sizeof c_table), 0) << d.name;
        EXPECT_EQ(s_table, s_direct) << d.name;
    }
}

TEST(TestCodeTable, QuantitativeCodesAndTheEmptyEntry) {
    const ContSummary s{{2, 2, 2}, {3, 7, 11}, {5, 25, 61}};
    double a = 0.0, b = 1.0;
    EXPECT_STREQ(vorlap_test_codes[VORLAP_F].name, "F");
    EXPECT_EQ(vorlap_test_codes[VORLAP_F].pvalue(&s, &a), F_Pvalue(&s, &b));
    EXPECT_EQ(a, b);
    EXPECT_STREQ(vorlap_test_codes[VORLAP_REG].name, "Reg");
    EXPECT_EQ(vorlap_test_codes[VORLAP_REG].pvalue(&s, &a), Reg_Pvalue(&s, &b));
    EXPECT_EQ(a, b);
    const std::vector<double> q = ladder_table(20, 3);
    int c1[3] = {0, 0, 0}, c2[3] = {0, 0, 0};
    EXPECT_EQ(vorlap_test_codes[VORLAP_F].qcount(&s, q.data(), c1, 7, 3, &a),
              F_Q_count(&s, q.data(), c2, 7, 3, &b));
    EXPECT_EQ(vorlap_test_codes[VORLAP_REG].qcount(&s, q.data(), c1, 7, 3, &a),
              Reg_Q_count(&s, q.data(), c2, 7, 3, &b));
    EXPECT_EQ(std::memcmp(c1, c2, sizeof c1), 0);
    EXPECT_EQ(vorlap_test_codes[0].pvalue, nullptr);
    EXPECT_EQ(vorlap_test_codes[0].qcount, nullptr);
}

TEST(Workers, RefuseSlotTablesWithoutTheirFunctions) {
    const int geno[6] = {0, 0, 1, 1, 2, 2};
    const double pheno[12] = {1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1};
    const int status[12] = {0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0};
    const double levels[2] = {0.01, 0.05};
    const double q[4] = {30.8, 9.55, 34.1, 10.1};
    int counts[8] = {0};
    double pvalues[2] = {-7, -7}, hwe = -7, maf = -7;
    int exceed[2] = {-7, -7};

    // A Q slot without its p-value form: the permutation workers need it
    // for replicate 0.
    TestSlot no_pvalue[1] = {{q, -1, nullptr, vorlap_test_codes[VORLAP_F].qcount}};
    std::string out = vorlap_test::console_of([&] {
        EXPECT_EQ(cont_main(geno, 6, 0, 100.0, 0.05, pheno, 2, levels, 2,
                            no_pvalue, 1, 0, counts, pvalues, exceed, &hwe,
                            &maf),
                  0);
    });
    EXPECT_EQ(out, "vorlap: cont_main: test slot 1 has no test function; "
                   "nothing was done\n");
    // The null-histogram workers need no p-value form for a Q test, but a
    // P test without one is refused.
    TestSlot p_slot[1] = {{nullptr, -1, nullptr, nullptr}};
    out = vorlap_test::console_of([&] {
        Discr_hist_main(geno, 6, status, 2, levels, 2, p_slot, 0, 1, counts);
    });
    EXPECT_EQ(out, "vorlap: Discr_hist_main: test slot 1 has no test "
                   "function; nothing was done\n");
    // No replicate at all.
    TestSlot f_slot[1] = {{q, -1, vorlap_test_codes[VORLAP_F].pvalue,
                           vorlap_test_codes[VORLAP_F].qcount}};
    out = vorlap_test::console_of([&] {
        EXPECT_EQ(Discr_main(geno, 6, 0, 100.0, 0.05, status, 0, levels, 2,
                             f_slot, 1, 0, counts, pvalues, exceed, &hwe,
                             &maf),
                  0);
    });
    EXPECT_EQ(out, "vorlap: Discr_main: n_rep is 0, but replicate 0 (the "
                   "observed phenotype) is needed; nothing was done\n");

    for (int c : counts) EXPECT_EQ(c, 0);
    EXPECT_EQ(pvalues[0], -7.0);
    EXPECT_EQ(exceed[0], -7);
    EXPECT_EQ(hwe, -7.0);
    EXPECT_EQ(maf, -7.0);
}

TEST(Workers, TheExportedWorkerRunsTheTracedSnp) {
    // F as the Q test, Reg as the P test, three replicates.
    const int geno[6] = {0, 0, 1, 1, 2, 2};
    const double pheno[18] = {1, 2, 3, 4, 5, 6, 6, 5, 4, 3,
                              2, 1, 1, 3, 2, 5, 4, 6};
    const double levels[2] = {0.01, 0.05};
    const double q[4] = {30.816520350478, 9.552094495719, 21.19768953, 7.708647422};
    TestSlot slots[2] = {
        {q, -1, vorlap_test_codes[VORLAP_F].pvalue, vorlap_test_codes[VORLAP_F].qcount},
        {nullptr, -1, vorlap_test_codes[VORLAP_REG].pvalue,
         vorlap_test_codes[VORLAP_REG].qcount}};
    int counts[12] = {0};
    double pvalues[2] = {0, 0}, hwe = -1, maf = -1;
    int exceed[2] = {-1, -1};
    EXPECT_EQ(cont_main(geno, 6, 0, 100.0, 0.05, pheno, 3, levels, 2, slots,
                        1, 1, counts, pvalues, exceed, &hwe, &maf),
              1);
    const int want[12] = {0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(counts[i], want[i]) << i;
    EXPECT_EQ(maf, 0.5);
    EXPECT_EQ(hwe, 0.0);
    EXPECT_EQ(exceed[0], 0);
    EXPECT_EQ(exceed[1], 0);
}
