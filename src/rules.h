// rules.h: the rules that the reference tests and the fast paths share, written once (internal).
#ifndef VORLAP_RULES_H
#define VORLAP_RULES_H

#include <cmath>
#include <cstddef>

#include "vorlap.h"

namespace vorlap_rules {

// Orientation of a case-control table: class 2 becomes the homozygote that
// is rarer in the pooled sample (controls and cases together); a tie keeps
// the coding.  The pooled counts are whole numbers held as doubles.
inline bool swaps_homozygotes(double pooled_class0, double pooled_class2) {
    return pooled_class2 > pooled_class0;
}

// The table of raw counts raw[group][code] (group 0 controls, 1 cases;
// code 0, 1, 2), oriented: both groups' homozygotes swap together when the
// code-2 homozygote is the more common one in the pooled sample.
inline void orient_table(const double raw[2][3], DiscrTable *table) {
    const bool swap = swaps_homozygotes(raw[0][0] + raw[1][0], raw[0][2] + raw[1][2]);
    const int hom0 = swap ? 2 : 0, hom2 = swap ? 0 : 2;
    for (int k = 0; k < 3; ++k) {
        const int src = k == 0 ? hom0 : k == 2 ? hom2 : 1;
        table->controls[k] = raw[0][src];
        table->cases[k] = raw[1][src];
    }
}

// Class-2 allele frequency of one group's oriented counts, folded to the
// minor allele (0.5 stays 0.5; a group without individuals gives NaN).
inline double group_frequency(const double counts[3]) {
    const double f = (counts[1] * 0.5 + counts[2]) / ((counts[1] + counts[0]) + counts[2]);
    return f > 0.5 ? 1.0 - f : f;
}

// The row of its quantile table that a SNP reads in the Q test `code`:
//   F    2m + 3 - k with m missing genotypes and k occupied classes (rows 2m
//        and 2m + 1 for three and two classes), 2 n_ind for one class and
//        2m + 3 = 2 n_ind + 3 for none;
//   Reg  m;
//   Gen  df - 1, the degrees of freedom the test ends with (1 or 2);
//   every other test row 0.
// In 64 bits: 2 n_ind passes the int range for n_ind above 2^30.
inline std::ptrdiff_t quantile_row(int code, int n_ind, int n_genotyped,
                                   int n_classes, int gen_df) {
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(n_ind) - n_genotyped;
    switch (code) {
    case VORLAP_F:
        return n_classes == 1 ? 2 * static_cast<std::ptrdiff_t>(n_ind)
                              : 2 * m + 3 - n_classes;
    case VORLAP_REG:
        return m;
    case VORLAP_GEN:
        return static_cast<std::ptrdiff_t>(gen_df) - 1;
    default:
        return 0;
    }
}

// A replicate's statistic against the observed one o (compare_statistic):
// it ties when within VORLAP_TIE_RELATIVE |o| + VORLAP_TIE_ABSOLUTE of o (or
// equals it, infinities included) and exceeds it when larger still; a NaN
// on either side does neither.
struct TieBand {
    double observed, above, below;
    explicit TieBand(double o)
        : observed(o),
          above(o + (VORLAP_TIE_RELATIVE * std::fabs(o) + VORLAP_TIE_ABSOLUTE)),
          below(o - (VORLAP_TIE_RELATIVE * std::fabs(o) + VORLAP_TIE_ABSOLUTE)) {}
    bool exceeds(double s) const { return s > above; }
    bool ties(double s) const { return !(s > above) && (s == observed || s >= below); }
};

}  // namespace vorlap_rules

#endif
