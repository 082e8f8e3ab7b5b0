// The fast block paths against the per-SNP workers: every output array,
// every count and every file row byte for byte, on seeded blocks that cover
// the shapes the fast paths treat specially (word boundaries of the packed
// status, SNP groups and replicate tiles, distinct-table reuse, degenerate
// SNPs, status values that are neither 0 nor 1) and on the example data.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counted_contract.h"
#include "fast_scans.h"
#include "fast_simd.h"
#include "r_session.h"
#include "scan_fixtures.h"
#include "vorlap.h"

namespace {

using vorlap_fixture::Block;
using vorlap_fixture::Outputs;
using vorlap_fixture::Rng;
using vorlap_fixture::Trait;

template <typename T>
void expect_same_bytes(const std::vector<T> &ref, const std::vector<T> &fast,
                       const char *what, const std::string &label) {
    ASSERT_EQ(ref.size(), fast.size()) << label << ": " << what;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        if (std::memcmp(&ref[i], &fast[i], sizeof(T)) != 0) {
            ADD_FAILURE() << label << ": " << what << "[" << i
                          << "] differs: " << ref[i] << " vs " << fast[i];
            return;
        }
    }
}

// The block runs, with the quantitative scans' echo of the file paths kept
// off the test log.
Outputs quiet_block_permutation(const Block &b) {
    Outputs o;
    vorlap_test::console_of([&] { o = vorlap_fixture::block_permutation(b); });
    return o;
}

Outputs quiet_block_histogram(const Block &b) {
    Outputs o;
    vorlap_test::console_of([&] { o = vorlap_fixture::block_histogram(b); });
    return o;
}

void expect_identical(const Outputs &ref, const Outputs &fast,
                      const std::string &label) {
    expect_same_bytes(ref.level_counts, fast.level_counts, "level_counts", label);
    expect_same_bytes(ref.snp_status, fast.snp_status, "snp_status", label);
    expect_same_bytes(ref.exceed_counts, fast.exceed_counts, "exceed_counts", label);
    expect_same_bytes(ref.pvalues, fast.pvalues, "pvalues", label);
    expect_same_bytes(ref.hwe_stat, fast.hwe_stat, "hwe_stat", label);
    expect_same_bytes(ref.maf, fast.maf, "maf", label);
    ASSERT_EQ(ref.files.size(), fast.files.size()) << label;
    for (std::size_t t = 0; t < ref.files.size(); ++t) {
        EXPECT_EQ(ref.files[t].size(), fast.files[t].size())
            << label << ": file of test " << t;
        EXPECT_TRUE(ref.files[t] == fast.files[t]) << label << ": file of test " << t;
    }
}

// One randomised block of a table row.
struct Shape {
    const char *name;
    int n_ind, n_snp, n_rep;
    std::vector<int> q, p;        // test codes of the Q and P tests
    double missing = 0.02;        // share of odd missing codes
    double invalid = 0.0;         // share of status values not 0 or 1
    bool simulated = false;       // replicates drawn afresh, not permuted
    int style = 0;                // trait values, see fill_values
};

Block make_block(const Shape &sh, Trait trait, std::uint64_t seed) {
    Rng rng(seed);
    Block b;
    b.trait = trait;
    b.n_ind = sh.n_ind;
    b.n_snp = sh.n_snp;
    b.n_rep = sh.n_rep;
    b.codes = sh.q;
    b.codes.insert(b.codes.end(), sh.p.begin(), sh.p.end());
    b.n_q = static_cast<int>(sh.q.size());
    b.n_p = static_cast<int>(sh.p.size());
    // Every test writes its rows except the second, which shows that an
    // unwritten test still counts.
    for (int t = 0; t < b.n_tests(); ++t) b.write.push_back(t != 1);
    b.levels = vorlap_fixture::default_levels();
    b.max_missing = sh.n_ind / 20;
    b.hwe_max = 12.0;
    b.maf_min = 0.02;
    vorlap_fixture::fill_genotypes(rng, &b, sh.missing);
    if (trait == Trait::case_control)
        vorlap_fixture::fill_status(rng, &b, 0.45, sh.simulated, sh.invalid);
    else
        vorlap_fixture::fill_values(rng, &b, sh.style);
    vorlap_fixture::add_quantiles(&b);
    return b;
}

const std::vector<int> kAllDiscr = {3, 4, 5, 6, 7, 8, 9, 10};

const Shape kDiscrShapes[] = {
    {"eight Q tests", 200, 40, 101, kAllDiscr, {}},
    {"eight P tests", 130, 30, 33, {}, kAllDiscr},
    {"Q and P mixed, repeated codes", 64, 30, 50, {9, 3, 10}, {6, 9, 8}},
    {"one Q test", 65, 30, 70, {3}, {}},
    {"one P test", 128, 25, 40, {}, {5}},
    {"one replicate", 100, 22, 1, kAllDiscr, {7}},
    {"fewer than 64 individuals", 37, 30, 60, kAllDiscr, {4}},
    {"one individual", 1, 12, 9, {3, 9}, {10}},
    {"no individuals", 0, 5, 20, kAllDiscr, {3, 8}},
    {"status values not 0 or 1", 150, 30, 60, {3, 9}, {10, 6}, 0.02, 0.05},
    {"simulated replicates", 127, 30, 60, kAllDiscr, {3}, 0.02, 0.0, true},
    {"simulated, odd status", 70, 25, 40, {8}, {9}, 0.1, 0.1, true},
    {"no tests", 80, 20, 30, {}, {}},
    // Replicates span several 256-replicate words of the packed status.
    {"many replicates", 150, 12, 600, kAllDiscr, {9}},
    {"one past a status word", 90, 10, 257, {3, 6}, {}},
    // More individuals than counts of 16 bits hold: status words across
    // individuals although every status is valid.
    {"70,000 individuals", 70000, 3, 5, {3, 9, 6}, {}},
    {"70,000 individuals, a P test", 70000, 3, 5, {3}, {6}},
    // So many missing genotypes that the case counts span too wide a range
    // to prepare the chi-square margins for each.
    {"half the genotypes missing", 700, 8, 40, kAllDiscr, {}, 0.5, 0.0, true},
};

TEST(FastDiscr, PermutationScanMatchesWorkers) {
    std::uint64_t seed = 11;
    for (const Shape &sh : kDiscrShapes) {
        const Block b = make_block(sh, Trait::case_control, ++seed);
        expect_identical(vorlap_fixture::reference_permutation(b),
                         quiet_block_permutation(b), sh.name);
    }
}

TEST(FastDiscr, HistogramScanMatchesWorkers) {
    std::uint64_t seed = 101;
    for (const Shape &sh : kDiscrShapes) {
        const Block b = make_block(sh, Trait::case_control, ++seed);
        expect_identical(vorlap_fixture::reference_histogram(b),
                         quiet_block_histogram(b), sh.name);
    }
    Shape none = kDiscrShapes[0];
    none.n_rep = 0;
    const Block b = make_block(none, Trait::case_control, 7);
    expect_identical(vorlap_fixture::reference_histogram(b),
                     quiet_block_histogram(b), "no replicates");
}

const Shape kContShapes[] = {
    // 300 individuals: two tiles; 37 replicates: a partial tile.
    {"F and Reg as Q tests", 300, 70, 37, {1, 2}, {}},
    {"F and Reg as P tests", 90, 20, 18, {}, {1, 2}},
    {"Q and P mixed, repeated codes", 64, 30, 33, {2, 1}, {1, 2}},
    {"one replicate", 100, 10, 1, {1, 2}, {2}},
    {"one full tile", 128, 10, 17, {1}, {2}},
    {"integer values, ties", 60, 30, 40, {1, 2}, {1}, 0.02, 0, false, 1},
    {"NA and negative zero values", 80, 30, 20, {2, 1}, {2}, 0.02, 0, false, 2},
    {"NaN values", 80, 30, 20, {1}, {1, 2}, 0.02, 0, false, 3},
    {"fewer than 16 individuals", 9, 30, 40, {1, 2}, {2}},
    {"no individuals", 0, 5, 20, {1, 2}, {1, 2}},
    {"no tests", 50, 20, 30, {}, {}},
};

TEST(FastCont, PermutationScanMatchesWorkers) {
    std::uint64_t seed = 211;
    for (const Shape &sh : kContShapes) {
        const Block b = make_block(sh, Trait::quantitative, ++seed);
        expect_identical(vorlap_fixture::reference_permutation(b),
                         quiet_block_permutation(b), sh.name);
    }
}

TEST(FastCont, HistogramScanMatchesWorkers) {
    std::uint64_t seed = 307;
    for (const Shape &sh : kContShapes) {
        const Block b = make_block(sh, Trait::quantitative, ++seed);
        expect_identical(vorlap_fixture::reference_histogram(b),
                         quiet_block_histogram(b), sh.name);
    }
}

// ---- The counted permutation scans -------------------------------------------

vorlap_fixture::Counted quiet_counted(const Block &b, bool fast, int threads = 1) {
    vorlap_fixture::Counted c;
    vorlap_test::console_of(
        [&] { c = vorlap_fixture::block_counted(b, fast, threads); });
    return c;
}

void expect_same_counted(const vorlap_fixture::Counted &a,
                         const vorlap_fixture::Counted &c, const std::string &label) {
    expect_identical(a.o, c.o, label);
    expect_same_bytes(a.exceed, c.exceed, "exceed", label);
    expect_same_bytes(a.ties, c.ties, "ties", label);
    expect_same_bytes(a.min_p, c.min_p, "min_p", label);
    expect_same_bytes(a.maf_controls, c.maf_controls, "maf_controls", label);
}

// The fast path under the counted scans' contract with the reference
// (counted_contract.h), and on two and eight threads byte for byte what it
// gives on one (without files, which keep a scan on one thread).  Returns
// the boundary cases.
vorlap_contract::Boundaries expect_counted_contract(const Block &b,
                                                    const std::string &label) {
    const vorlap_fixture::Counted ref = quiet_counted(b, false);
    const vorlap_fixture::Counted fast = quiet_counted(b, true);
    Block unwritten = b;
    std::fill(unwritten.write.begin(), unwritten.write.end(), 0);
    const vorlap_fixture::Counted one = quiet_counted(unwritten, true);
    // Without files, chunks of replicates tally in one pass: every count
    // what the scan that writes its rows gives.
    vorlap_fixture::Counted written = fast;
    written.o.files = one.o.files;
    expect_same_counted(written, one, label + ", without files");
    for (int threads : {2, 8})
        expect_same_counted(one, quiet_counted(unwritten, true, threads),
                            label + ", " + std::to_string(threads) + " threads");
    return vorlap_contract::expect_contract(b, ref, fast, label);
}

void expect_identical_counted(const Block &b, const std::string &label) {
    (void)expect_counted_contract(b, label);
}

// Rare variants: each SNP has one to eight heterozygous carriers (some of
// them missing), so that many replicates' tables, and statistics, repeat
// the observed one; no frequency bound.
Block rare_block(const Shape &sh, Trait trait, std::uint64_t seed) {
    Block b = make_block(sh, trait, seed);
    Rng rng(seed + 1);
    const std::size_t n = static_cast<std::size_t>(b.n_ind);
    for (int s = 0; s < b.n_snp; ++s) {
        int *g = b.geno.data() + static_cast<std::size_t>(s) * n;
        std::fill(g, g + n, 0);
        for (int k = 0; k <= s % 8 && n > 0; ++k) g[rng.below(b.n_ind)] = 1;
        if (s % 3 == 0 && n > 0) g[rng.below(b.n_ind)] = -9;
    }
    b.maf_min = 0.0;
    return b;
}

// The counted scans through their fast paths and SNP by SNP: every output,
// the ties and per-replicate minima included, byte for byte.  The discrete
// shapes take every runner (chunks of 256 replicates, distinct tables with
// and without the memo, status words across 70,000 individuals).
TEST(FastScans, CountedScansMatchTheReference) {
    std::uint64_t seed = 401;
    for (const Shape &sh : kDiscrShapes)
        expect_identical_counted(make_block(sh, Trait::case_control, ++seed), sh.name);
    for (const Shape &sh : kContShapes)
        expect_identical_counted(make_block(sh, Trait::quantitative, ++seed), sh.name);
    const Shape rare[] = {
        {"rare, Q tests", 300, 40, 600, kAllDiscr, {}},
        {"rare, P tests", 300, 40, 300, {3, 9}, kAllDiscr},
        {"rare, odd status", 200, 24, 100, {9}, {6}, 0.02, 0.05},
    };
    for (const Shape &sh : rare)
        expect_identical_counted(rare_block(sh, Trait::case_control, ++seed), sh.name);
    const Shape rare_cont[] = {
        {"rare, integer values", 200, 40, 300, {1, 2}, {1, 2}, 0.02, 0, false, 1},
        {"rare, normal values", 200, 24, 50, {1, 2}, {2}},
    };
    for (const Shape &sh : rare_cont)
        expect_identical_counted(rare_block(sh, Trait::quantitative, ++seed), sh.name);
}

// Counted quantitative blocks on threads that share one group's SNPs and
// replicates, or several groups' (four tests of 1,100 replicates make
// groups of 238 SNPs): every output byte for byte that of the unthreaded
// fast path, on 2, 3 and 8 threads, and that path under the contract.  The
// blocks hold monomorphic, all-missing and odd-missing SNPs.
TEST(FastCont, CountedThreadsMatchOneThread) {
    const Shape shapes[] = {
        {"one group, 25 tiles of lanes", 300, 40, 401, {1, 2}, {}, 0.05},
        {"one group, two tiles of lanes", 260, 70, 20, {2, 1}, {}, 0.05},
        {"two groups", 40, 250, 1100, {1, 2, 1, 2}, {}, 0.05},
        {"integer values, ties", 90, 48, 120, {1, 2}, {}, 0.05, 0, false, 1},
    };
    std::uint64_t seed = 901;
    for (const Shape &sh : shapes) {
        Block b = make_block(sh, Trait::quantitative, ++seed);
        std::fill(b.write.begin(), b.write.end(), 0);
        (void)expect_counted_contract(b, sh.name);
        const vorlap_fixture::Counted one = quiet_counted(b, true);
        for (int threads : {2, 3, 8})
            expect_same_counted(one, quiet_counted(b, true, threads),
                                std::string(sh.name) + ", " + std::to_string(threads) +
                                    " threads");
    }
}

// SNPs in linkage disequilibrium: most are a copy of one of the three
// before with a few genotypes changed (to other classes or to missing codes
// -9 and 7), some with the alleles swapped, some drawn afresh.  The counted
// quantitative scans sum most of them from an earlier SNP of their window.
Block linked_block(const Shape &sh, std::uint64_t seed) {
    Block b = make_block(sh, Trait::quantitative, seed);
    Rng rng(seed + 7);
    const std::size_t n = static_cast<std::size_t>(b.n_ind);
    const int codes[] = {0, 1, 2, -9, 7};
    for (int s = 1; s < b.n_snp; ++s) {
        const int kind = rng.below(10);
        if (kind == 0) continue;  // drawn afresh
        const int from = s - 1 - rng.below(std::min(s, 3));
        const int *src = b.geno.data() + static_cast<std::size_t>(from) * n;
        int *g = b.geno.data() + static_cast<std::size_t>(s) * n;
        for (std::size_t i = 0; i < n; ++i)
            g[i] = kind == 1 && static_cast<unsigned>(src[i]) <= 2u ? 2 - src[i] : src[i];
        const int changes = rng.below(b.n_ind / 25 + 1);
        for (int k = 0; k < changes; ++k) g[rng.below(b.n_ind)] = codes[rng.below(5)];
    }
    return b;
}

// The counted quantitative scans of linked SNPs, whose sums come from
// earlier SNPs' and their differences: under the contract, and on 2 and 8
// threads byte for byte what one gives, with threads that share a group's
// SNPs (two tiles of lanes), and with files as without, where the files'
// rows make groups of 224 SNPs (four tests of 1,100 replicates) and the scan
// without them one group; with a P test, on R's thread.
TEST(FastCont, LinkedSnpsSummedFromTheirNeighbours) {
    const Shape shapes[] = {
        {"linked, two tiles of lanes", 600, 120, 20, {1, 2}, {}, 0.02},
        {"linked, two groups", 300, 250, 1100, {1, 2, 1, 2}, {}, 0.02},
        {"linked, integer values, a P test", 520, 70, 200, {1, 2}, {2}, 0.05, 0, false, 1},
    };
    std::uint64_t seed = 1201;
    for (const Shape &sh : shapes) (void)expect_counted_contract(linked_block(sh, ++seed), sh.name);
}

// The level index the fast paths take apart from the counting must be the
// one CountOutput and P_CountOutput return, and their increments those of
// levels k and above.
TEST(FastScans, LevelIndexIsThatOfTheCounters) {
    const double nan = std::nan("");
    const double row[] = {9.0, 5.0, 5.0, 2.0, 1.0};
    const double levels[] = {0.001, 0.01, 0.01, 0.05, 0.2};
    const double stats[] = {nan, -1.0, 0.0, 1.0 - 2e-7, 1.0 - 5e-8, 1.0,
                            4.99999995, 5.0, 8.9, 9.0, 1e300, INFINITY};
    const double ps[] = {nan, 0.0, 0.001, 0.0011, 0.01, 0.05, 0.2, 0.21, 1.0};
    for (int n_levels = 0; n_levels <= 5; ++n_levels) {
        for (double s : stats) {
            int counted[5] = {0, 0, 0, 0, 0}, added[5] = {0, 0, 0, 0, 0};
            const int k = CountOutput(s, row, n_levels, counted);
            EXPECT_EQ(vorlap_fast::statistic_level(s, row, n_levels), k) << s;
            EXPECT_EQ(vorlap_fast::replicate_level(s, row, n_levels), k) << s;
            vorlap_fast::add_level(added, k, n_levels);
            EXPECT_EQ(0, std::memcmp(counted, added, sizeof counted)) << s;
        }
        for (double p : ps) {
            int counted[5] = {0, 0, 0, 0, 0}, added[5] = {0, 0, 0, 0, 0};
            const int k = P_CountOutput(p, levels, n_levels, counted);
            EXPECT_EQ(vorlap_fast::pvalue_level(p, levels, n_levels), k) << p;
            vorlap_fast::add_level(added, k, n_levels);
            EXPECT_EQ(0, std::memcmp(counted, added, sizeof counted)) << p;
        }
    }
}

// A code of the other phenotype kind never reaches a kernel: the fast path
// declines before it touches any output, and the caller would run the
// per-SNP workers (whose code check stops the scan first).
TEST(FastScans, DeclineACodeOfTheOtherKind) {
    const int geno[4] = {0, 1, 2, 1};
    const int status[4] = {0, 1, 0, 1};
    const double trait[4] = {0.5, 1.5, 2.0, 1.0};
    const double levels[1] = {0.05};
    TestSlot slot{};
    slot.fd = -1;
    int counts[1] = {7}, snp_status = -1, exceed = -1;
    double pvalue = -1.0, hwe = -1.0, maf = -1.0;
    const int f = VORLAP_F, gen = VORLAP_GEN;
    EXPECT_FALSE(vorlap_fast::permutation_block(
        geno, 4, 1, 0, 1e9, 0.0, status, 2, levels, 1, &f, &slot, 0, 1,
        counts, &pvalue, &snp_status, &hwe, &maf, &exceed));
    EXPECT_FALSE(vorlap_fast::histogram_block(geno, 4, 1, status, 2, levels, 1,
                                              &f, &slot, 1, 0, counts));
    EXPECT_FALSE(vorlap_fast::permutation_block(
        geno, 4, 1, 0, 1e9, 0.0, trait, 2, levels, 1, &gen, &slot, 0, 1,
        counts, &pvalue, &snp_status, &hwe, &maf, &exceed));
    EXPECT_FALSE(vorlap_fast::histogram_block(geno, 4, 1, trait, 2, levels, 1,
                                              &gen, &slot, 1, 0, counts));
    EXPECT_EQ(counts[0], 7);
    EXPECT_EQ(snp_status, -1);
    EXPECT_EQ(exceed, -1);
    EXPECT_EQ(pvalue, -1.0);
    EXPECT_EQ(maf, -1.0);
    EXPECT_EQ(hwe, -1.0);
}

// ---- The example data ---------------------------------------------------------

std::string example_prefix() {
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/../../inst/extdata/example";
}

// Both scans of both kinds on the bundled data, with permuted replicates.
// The individuals without a status keep status -9 in every replicate
// position they are shuffled to, so the odd-status path runs on real data.
TEST(FastScans, ExampleDataMatchesWorkers) {
    vorlap_fixture::Example ex;
    ASSERT_TRUE(vorlap_fixture::read_example(example_prefix(), &ex))
        << example_prefix();
    Rng rng(2024);
    for (Trait trait : {Trait::case_control, Trait::quantitative}) {
        Block b;
        b.trait = trait;
        b.n_ind = ex.n_ind;
        b.n_snp = ex.n_snp;
        b.n_rep = 21;
        b.geno = ex.geno;
        b.levels = vorlap_fixture::default_levels();
        b.max_missing = ex.n_ind / 20;
        b.hwe_max = Rf_qchisq(1.0 - 1e-6, 1.0, 1, 0);
        b.maf_min = 0.01;
        if (trait == Trait::case_control) {
            b.codes = {3, 4, 5, 6, 7, 8, 9, 10, 3, 9};
            b.n_q = 8;
            b.n_p = 2;
            for (int r = 0; r < b.n_rep; ++r) {
                std::vector<int> st = ex.status;
                if (r > 0) rng.shuffle(st.data(), b.n_ind);
                b.status.insert(b.status.end(), st.begin(), st.end());
            }
        } else {
            // The individuals with a trait value, as the R scan keeps them.
            std::vector<double> kept;
            b.geno.clear();
            for (int s = 0; s < ex.n_snp; ++s)
                for (int i = 0; i < ex.n_ind; ++i)
                    if (!ISNAN(ex.trait[static_cast<std::size_t>(i)]))
                        b.geno.push_back(ex.geno[static_cast<std::size_t>(s) * ex.n_ind + i]);
            for (double v : ex.trait)
                if (!ISNAN(v)) kept.push_back(v);
            b.n_ind = static_cast<int>(kept.size());
            b.codes = {1, 2, 2};
            b.n_q = 2;
            b.n_p = 1;
            for (int r = 0; r < b.n_rep; ++r) {
                std::vector<double> v = kept;
                if (r > 0) rng.shuffle(v.data(), b.n_ind);
                b.values.insert(b.values.end(), v.begin(), v.end());
            }
        }
        b.write.assign(static_cast<std::size_t>(b.n_tests()), 1);
        vorlap_fixture::add_quantiles(&b);
        const char *label = trait == Trait::case_control ? "case-control"
                                                         : "quantitative";
        const Outputs ref = vorlap_fixture::reference_permutation(b);
        int analysed = 0;
        for (int s : ref.snp_status) analysed += s;
        EXPECT_GT(analysed, ex.n_snp / 2) << label;
        expect_identical(ref, quiet_block_permutation(b), label);
        expect_identical(vorlap_fixture::reference_histogram(b),
                         quiet_block_histogram(b), label);
        // No replicate of the example data lies at a boundary.
        vorlap_contract::Boundaries edge = expect_counted_contract(b, label);
        char worst[32];
        std::snprintf(worst, sizeof worst, "%.3g", edge.worst_min_p);
        RecordProperty(std::string(label) + " min_p worst relative difference", worst);
        EXPECT_EQ(edge.level_rows, 0) << label;
        EXPECT_EQ(edge.tie_cells, 0) << label;
        // Q tests only: the threads take the replicates.
        b.n_q = b.n_tests();
        b.n_p = 0;
        vorlap_fixture::add_quantiles(&b);
        edge = expect_counted_contract(b, std::string(label) + ", Q tests only");
        EXPECT_EQ(edge.level_rows, 0) << label;
        EXPECT_EQ(edge.tie_cells, 0) << label;
    }
}

}  // namespace

namespace {

// A data set of one's own under the contract, with the individuals of a
// missing status or trait left out as the R scan leaves them out: the
// PLINK fileset VORLAP_REAL_DATA (with PREFIX.pheno beside it, a column of
// trait values after FID and IID), VORLAP_REAL_REPLICATES replicates
// (default 201).  Skipped without it; for.exercise shows no boundary case:
//   VORLAP_REAL_DATA=/path/fe build/vorlap_tests --gtest_filter='*RealData*'
TEST(FastScans, RealDataUnderTheContract) {
    const char *prefix = std::getenv("VORLAP_REAL_DATA");
    if (prefix == nullptr || *prefix == '\0') GTEST_SKIP() << "VORLAP_REAL_DATA is not set";
    const char *reps = std::getenv("VORLAP_REAL_REPLICATES");
    vorlap_fixture::Example ex;
    ASSERT_TRUE(vorlap_fixture::read_example(prefix, &ex)) << prefix;
    Rng rng(17);
    for (Trait trait : {Trait::case_control, Trait::quantitative}) {
        std::vector<int> keep;
        for (int i = 0; i < ex.n_ind; ++i) {
            const std::size_t iz = static_cast<std::size_t>(i);
            if (trait == Trait::case_control ? ex.status[iz] >= 0 : !ISNAN(ex.trait[iz]))
                keep.push_back(i);
        }
        Block b;
        b.trait = trait;
        b.n_ind = static_cast<int>(keep.size());
        b.n_snp = ex.n_snp;
        b.n_rep = reps != nullptr ? std::atoi(reps) : 201;
        for (int s = 0; s < ex.n_snp; ++s)
            for (int i : keep)
                b.geno.push_back(ex.geno[static_cast<std::size_t>(s) * ex.n_ind +
                                         static_cast<std::size_t>(i)]);
        b.levels = vorlap_fixture::default_levels();
        b.max_missing = b.n_ind / 20;
        b.hwe_max = Rf_qchisq(1.0 - 1e-6, 1.0, 1, 0);
        b.maf_min = 0.01;
        if (trait == Trait::case_control) {
            b.codes = {3, 4, 5, 6, 7, 8, 9, 10, 3, 6};
            b.n_q = 8;
            b.n_p = 2;
            std::vector<int> st;
            for (int i : keep) st.push_back(ex.status[static_cast<std::size_t>(i)]);
            for (int r = 0; r < b.n_rep; ++r) {
                std::vector<int> v = st;
                if (r > 0) rng.shuffle(v.data(), b.n_ind);
                b.status.insert(b.status.end(), v.begin(), v.end());
            }
        } else {
            b.codes = {1, 2, 2};
            b.n_q = 2;
            b.n_p = 1;
            std::vector<double> y;
            for (int i : keep) y.push_back(ex.trait[static_cast<std::size_t>(i)]);
            for (int r = 0; r < b.n_rep; ++r) {
                std::vector<double> v = y;
                if (r > 0) rng.shuffle(v.data(), b.n_ind);
                b.values.insert(b.values.end(), v.begin(), v.end());
            }
        }
        b.write.assign(static_cast<std::size_t>(b.n_tests()), 0);
        vorlap_fixture::add_quantiles(&b);
        const std::string label = std::string(prefix) +
                                  (trait == Trait::case_control ? ", case-control" : ", quantitative");
        vorlap_contract::Boundaries edge = expect_counted_contract(b, label);
        std::printf("%s: %d level rows and %d tie cells at a boundary; min_p within %.3g\n",
                    label.c_str(), edge.level_rows, edge.tie_cells, edge.worst_min_p);
        EXPECT_EQ(edge.level_rows, 0) << label;
        EXPECT_EQ(edge.tie_cells, 0) << label;
        if (trait != Trait::case_control) continue;
        // Q tests only: the chunk kernels' equal forms take the replicates.
        b.n_q = b.n_tests();
        b.n_p = 0;
        vorlap_fixture::add_quantiles(&b);
        edge = expect_counted_contract(b, label + ", Q tests only");
        std::printf("%s, Q tests only: %d level rows and %d tie cells at a boundary; "
                    "min_p within %.3g\n",
                    label.c_str(), edge.level_rows, edge.tie_cells, edge.worst_min_p);
        EXPECT_EQ(edge.level_rows, 0) << label;
        EXPECT_EQ(edge.tie_cells, 0) << label;
    }
}

}  // namespace
