// discr_kernels.h: the case-control tests four tables at a time, and the level marks of their statistics (internal).
//
// The kernels evaluate exactly the arithmetic of tests_discr.cpp and
// kernels.cpp, lane by lane, so every statistic is bit for bit the scalar
// one.  They read the tables from one of two sources: the distinct tables
// of a SNP (Columns) or one chunk of 256 replicates (ChunkTables).  A chunk
// may ask for algebraically equal forms instead (ChunkTables::equal_forms),
// equal to the scalar statistics but for their last bits.
#ifndef VORLAP_DISCR_KERNELS_H
#define VORLAP_DISCR_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "fast_simd.h"
#include "rules.h"
#include "vorlap.h"

namespace vorlap_discr {

// The case-control tests.  Made only by discr_test_of, so that no kernel
// sees a code it does not know.
enum class DiscrTest {
    armitage_add,
    armitage_dom,
    armitage_rec,
    chi1_add,
    chi1_dom,
    chi1_rec,
    gen,
    hwe_cases
};

// The test of a case-control code; false for any other code.
bool discr_test_of(int code, DiscrTest *test);

inline bool is_trend(DiscrTest t) {
    return t == DiscrTest::armitage_add || t == DiscrTest::armitage_dom ||
           t == DiscrTest::armitage_rec;
}

// The margins whose expected counts a chunk looks up once per number of
// genotyped cases: the three collapsed 2 x 2 tables and the 2 x 3 table.
enum Margins {
    kAllelic = 0,
    kDominant = 1,
    kRecessive = 2,
    kGenotype = 3,
    kMarginKinds = 4,
    kNoMargins = 4  // a test that looks nothing up (trend, HWE_cases)
};

Margins margins_of(DiscrTest t);

// Fields of one entry of the expected-count tables.
enum ExpectedField {
    kCells = 0,           // expected cells: 4 (2 x 2) or 6 (2 x 3) from here
    kCorrection2x2 = 4,   // continuity correction of the 2 x 2 table
    kEmptyMargin2x2 = 5,  // 1 when a margin is empty: the statistic is NaN
    kCorrection2x3 = 6,   // continuity correction of the 2 x 3 table
    kGenDf = 7,           // the degrees of freedom Gen ends with
    // What the equal forms of the counted scans read (ChunkTables):
    kScale2x2 = 8,        // n / (r0 r1 c0 c1), NaN when a margin is empty
    kSlack2x2 = 9,        // n times the 2 x 2 correction
    kSlack2x3 = 10,       // N times the 2 x 3 correction
    kWeight2x3 = 11,      // 3 from here: the classes' (1/E + 1/E) / N^2
    kExpectedFields = 14
};
constexpr int kMaxExpected = 256;  // entries per table

// The distinct tables of a SNP as six columns of doubles: controls classes
// 0, 1, 2, then cases classes 0, 1, 2.
struct Columns {
    const double *c0, *c1, *c2, *s0, *s1, *s2;
};

// One chunk of replicates as the case counts of each oriented class with
// the class sizes, the controls being the rest: the same whole numbers.
struct ChunkTables {
    const double *s[3];
    double n[3];
    const double *cases;  // the genotyped cases, s[0] + s[1] + s[2]
    double genotyped;     // n[0] + n[1] + n[2]
    // By number of genotyped cases, what the chi-square kernels need of the
    // margins (kExpectedFields doubles per entry, indexed by Margins; null
    // where not prepared), and each lane's entry.
    const double *expected[kMarginKinds];
    const std::size_t *entry;
    // The trend tests' quotients r_k / rt and s_k / st of classes 1 and 2
    // (2 x 2 arrays), when several trend tests share them; else null.
    const double *quotient[2][2];
    // Statistics by algebraically equal forms, from the whole numbers of
    // the tables, instead of the scalar code's operations (and quotient
    // unread): for the replicates of the counted scans, never for an
    // observed statistic or the permutation and histogram scans.
    bool equal_forms;
    // What the equal forms need not read per lane, set by share_margins:
    // no_slack[kind], every entry of the table has no continuity
    // correction (the common case, no expected count below 5); gen_df, the
    // degrees of freedom of every entry of the 2 x 3 table, 0 where they
    // differ.  Left false and 0, every lane reads its entry.
    bool no_slack[kMarginKinds];
    double gen_df;
};

// Sets t's no_slack and gen_df from its expected-count tables of n_entries
// entries each.
void share_margins(ChunkTables *t, int n_entries);

// The statistic of `test` on n tables (n a multiple of 4); Gen also writes
// its degrees of freedom.  Returns whether df was written.
bool test_statistics(DiscrTest test, const Columns &t, std::size_t n,
                     double *stat, double *df);
bool test_statistics(DiscrTest test, const ChunkTables &t, std::size_t n,
                     double *stat, double *df);

// The quotients r_k / rt and s_k / st of classes 1 and 2 that Armitage()
// forms for every set of scores, for n lanes: out[k - 1][0] and [1].
void trend_quotients(const ChunkTables &t, std::size_t n,
                     double *const out[2][2]);

// One entry of the expected-count tables: what chisq_2x2 (the collapsed
// margins) or chisq_2x3 (kGenotype) computes from the margins of a table
// with `controls` and `cases` genotyped and oriented class sizes n[0..2].
void expected_entry(Margins kind, double controls, double cases,
                    const double n[3], double *out);

// The level index of a Q test's statistic: Gen (`by_df`) reads row df - 1
// of its table, the others row 0.
inline int q_level(double stat, const double *quantiles, bool by_df, double df,
                   int n_levels) {
    const double *row =
        by_df ? quantiles + vorlap_rules::quantile_row(
                                VORLAP_GEN, 0, 0, 0, static_cast<int>(df)) *
                                n_levels
              : quantiles;
    return vorlap_fast::replicate_level(stat, row, n_levels);
}

// Marks in hit[l0 .. l1) (multiples of 4) the lanes whose statistic
// reaches the last (least stringent) critical value, i.e. some level, and
// adds them to any_hit; Gen (`df` given) reads row df - 1.  A NaN reaches
// nothing.
void mark_hits(const double *stat, const double *df, const double *quantiles,
               int n_levels, std::size_t l0, std::size_t l1, std::int64_t *hit,
               std::int64_t *any_hit);

// How many of stat[l0 .. l1) (multiples of 4) exceed `observed`.
int count_above(const double *stat, std::size_t l0, std::size_t l1,
                double observed);

}  // namespace vorlap_discr

#endif
