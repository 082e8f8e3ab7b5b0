// counted_scans.cpp: the counted permutation scans of a block.
//
// The same pass as the permutation scans (scans.cpp), SNP by SNP through the
// reference summaries and tests, with two more results:
//
// - per SNP and test, the replicates whose statistic exceeds the observed
//   one and those that tie with it under the tie tolerance
//   (compare_statistic), whatever the test's group;
// - per test and replicate, the smallest exact p-value of the block's
//   analysed SNPs.  The p-value is monotone in the statistic for given
//   degrees of freedom, so each replicate keeps its largest statistic per
//   distinct degrees of freedom of the block (one bin for the 1-df tests,
//   two for Gen, one per missing count and class count for F and Reg), and
//   the bins are turned into p-values once, at the end of the block, by the
//   expressions of the p-value forms (exact_pvalue).
//
// Level counts, observed p-values, the filter outputs and the file rows are
// those of the permutation scans, value for value.
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <vector>

#include "slots.h"
#include "vorlap.h"

namespace {

using vorlap_scan::count_row;
using vorlap_scan::level_value;
using vorlap_scan::NamedCount;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Degrees of freedom with which a test's p-value form converts its
// statistic (df2 only for F).
struct DfKey {
    double df1, df2;
};

inline bool same_key(const DfKey &a, const DfKey &b) {
    return a.df1 == b.df1 && a.df2 == b.df2;
}

// The keys of F and Reg follow from the class counts (Fstat, trend).
DfKey cont_key(int code, const ContSummary *s) {
    const int *n = s->n;
    const int total = n[0] + n[1] + n[2];
    if (code == VORLAP_REG) return {static_cast<double>(total - 2), 0.0};
    int d1 = 2;
    for (int g = 0; g < 3; ++g)
        if (n[g] == 0) d1 -= 1;
    if (d1 == 0) return {0.0, 0.0};
    return {static_cast<double>(d1), static_cast<double>(total - 1 - d1)};
}

// Gen takes the df that mychisq leaves on the replicate's table; every
// other case-control test converts with 1.
DfKey discr_key(int code, const DiscrTable *t) {
    if (code != VORLAP_GEN) return {1.0, 0.0};
    const double flat[6] = {t->controls[0], t->controls[1], t->controls[2],
                            t->cases[0],    t->cases[1],    t->cases[2]};
    int df = 2;
    (void)mychisq(&df, flat);
    return {static_cast<double>(df), 0.0};
}

struct QuantitativeKeys {
    static DfKey key(int code, const ContSummary *s) { return cont_key(code, s); }
    // Every key a SNP can take in any replicate: the class counts are fixed.
    static int candidates(int code, const ContSummary *s, DfKey *out) {
        out[0] = cont_key(code, s);
        return 1;
    }
};

struct CaseControlKeys {
    static DfKey key(int code, const DiscrTable *t) { return discr_key(code, t); }
    static int candidates(int code, const DiscrTable *, DfKey *out) {
        out[0] = {1.0, 0.0};
        if (code != VORLAP_GEN) return 1;
        out[1] = {2.0, 0.0};
        return 2;
    }
};

// Per test: the block's distinct keys and, per key, the largest statistic
// of every replicate (NaN until one is seen).
struct Bins {
    std::vector<DfKey> keys;
    std::vector<double> largest;  // keys.size() x n_rep
    std::size_t last = 0;         // index of the last key looked up
};

std::size_t find_key(Bins &b, const DfKey &k) {
    if (b.last < b.keys.size() && same_key(b.keys[b.last], k)) return b.last;
    for (std::size_t i = 0; i < b.keys.size(); ++i)
        if (same_key(b.keys[i], k)) return b.last = i;
    return b.keys.size();  // not reached: every key was collected
}

inline void keep_largest(Bins &b, const DfKey &k, std::size_t stride, int r,
                         double stat) {
    if (std::isnan(stat)) return;
    const std::size_t i = find_key(b, k);
    if (i == b.keys.size()) return;
    double &m = b.largest[i * stride + static_cast<std::size_t>(r)];
    if (std::isnan(m) || stat > m) m = stat;
}

template <typename K>
using Summary = typename K::Summary;

// The frequency reported and bounded: all genotyped individuals.  The
// case-control scan also hands out the controls' frequency.
inline void summarise_observed(const int *geno, const double *pheno,
                               int n_ind, ContSummary *s, double *maf,
                               double *) {
    Cont_SNP_counting(geno, pheno, n_ind, s, maf);
}
inline void summarise_observed(const int *geno, const int *status, int n_ind,
                               DiscrTable *t, double *maf,
                               double *maf_controls) {
    double controls = 0.0, cases = 0.0;
    Discr_SNP_counting(geno, status, n_ind, t, &controls, &cases);
    *maf = Discr_SNP_maf(t);
    if (maf_controls != nullptr) *maf_controls = controls;
}

// Replicate 0 and the filter; returns whether the SNP is analysed.
template <typename K>
bool observed_passes(const int *geno, int n_ind, int max_missing,
                     double hwe_max, double maf_min,
                     const typename K::Pheno *pheno, Summary<K> *summary,
                     double *hwe_stat, double *maf, double *maf_controls) {
    summarise_observed(geno, pheno, n_ind, summary, maf, maf_controls);
    if (K::passes(summary, n_ind, max_missing, hwe_max, hwe_stat) == 0)
        return false;
    return *maf > maf_min;  // a NaN frequency fails too
}

template <typename K, typename Keys>
void counts_block(const char *entry, const int *geno, const int *n_ind,
                  const int *n_snp, const int *max_missing,
                  const double *hwe_max, const double *maf_min,
                  const typename K::Pheno *pheno, const int *n_rep,
                  const double *levels, const int *n_levels,
                  const int *test_codes, const int *write_flags, char **paths,
                  const int *n_qtests, const int *n_ptests,
                  const double *quantiles, const int *quant_offsets,
                  int *level_counts, double *pvalues, int *snp_status,
                  double *hwe_stat, double *maf, int *exceed, int *ties,
                  double *min_p, double *maf_controls) {
    int n_tests = 0;
    const NamedCount counts[] = {
        {"n_ind", *n_ind}, {"n_snp", *n_snp}, {"n_rep", *n_rep},
        {"n_levels", *n_levels}};
    if (!vorlap_scan::counts_are_valid(entry, counts, 4) ||
        !vorlap_scan::test_count(entry, *n_qtests, *n_ptests, &n_tests) ||
        !vorlap_scan::replicates_are_valid(entry, *n_rep) ||
        !vorlap_scan::codes_are_valid(K::kind, test_codes, n_tests))
        return;

    const int nr = *n_rep, nl = *n_levels, ni = *n_ind;
    const std::size_t stride = static_cast<std::size_t>(nr);
    const std::size_t n_ind_z = static_cast<std::size_t>(ni);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);

    // All scratch before any file is opened or output written: the slot
    // table, the per-SNP rows, and the bins of every key the block's
    // analysed SNPs can take, found by a first pass over replicate 0 that
    // writes nothing.
    std::vector<TestSlot> slots;
    std::vector<double> observed, rep_values;
    std::vector<Bins> bins;
    try {
        slots.resize(n_tests_z);
        observed.resize(n_tests_z);
        rep_values.resize(n_tests_z * stride);
        bins.resize(n_tests_z);
        for (int s = 0; s < *n_snp; ++s) {
            Summary<K> summary{};
            double h = 0.0, f = 0.0;
            if (!observed_passes<K>(geno + static_cast<std::size_t>(s) * n_ind_z,
                                    ni, *max_missing, *hwe_max, *maf_min,
                                    pheno, &summary, &h, &f, nullptr))
                continue;
            for (int t = 0; t < n_tests; ++t) {
                DfKey cand[2];
                const int nc = Keys::candidates(test_codes[t], &summary, cand);
                Bins &b = bins[static_cast<std::size_t>(t)];
                for (int c = 0; c < nc; ++c)
                    if (find_key(b, cand[c]) == b.keys.size())
                        b.keys.push_back(cand[c]);
            }
        }
        for (Bins &b : bins) b.largest.assign(b.keys.size() * stride, kNaN);
    } catch (const std::exception &) {
        vorlap_scan::report_no_memory(entry);
        return;
    }

    vorlap_scan::open_slots(K::kind, test_codes, write_flags, paths,
                            *n_qtests, *n_ptests, quantiles, quant_offsets,
                            slots.data());
    const TestSlot *sl = slots.data();
    for (int s = 0; s < *n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        const int *g = geno + sz * n_ind_z;
        Summary<K> summary{};
        snp_status[s] = 0;
        if (!observed_passes<K>(g, ni, *max_missing, *hwe_max, *maf_min,
                                pheno, &summary, hwe_stat + s, maf + s,
                                maf_controls == nullptr ? nullptr
                                                        : maf_controls + s))
            continue;
        snp_status[s] = 1;
        double *pv = pvalues + sz * n_tests_z;
        int *ex = exceed + sz * n_tests_z;
        int *ti = ties + sz * n_tests_z;

        // Observed pass: every test through its p-value form.
        for (int t = 0; t < n_tests; ++t) {
            const std::size_t tz = static_cast<std::size_t>(t);
            const double p = sl[t].pvalue(&summary, &observed[tz]);
            P_CountOutput(p, levels, nl, count_row(level_counts, t, nr, 0, nl));
            rep_values[tz * stride] = p;
            pv[t] = p;
            ex[t] = 0;
            ti[t] = 0;
            keep_largest(bins[tz], Keys::key(test_codes[t], &summary), stride,
                         0, observed[tz]);
        }

        // Replicates: Q tests through their quantile tables, P tests through
        // their p-values, as the permutation scans; every statistic also
        // against the observed one and into its bin.
        double rep_maf = 0.0;
        double stat = kNaN;
        for (int r = 1; r < nr; ++r) {
            K::summarise(g, pheno + static_cast<std::size_t>(r) * n_ind_z, ni,
                         &summary, &rep_maf);
            for (int t = 0; t < n_tests; ++t) {
                const std::size_t tz = static_cast<std::size_t>(t);
                double value = 0.0;
                if (t < *n_qtests) {
                    const int k = sl[t].qcount(
                        &summary, sl[t].quantiles,
                        count_row(level_counts, t, nr, r, nl), ni, nl, &stat);
                    value = level_value(levels, k, nl);
                } else {
                    value = sl[t].pvalue(&summary, &stat);
                    P_CountOutput(value, levels, nl,
                                  count_row(level_counts, t, nr, r, nl));
                }
                rep_values[tz * stride + static_cast<std::size_t>(r)] = value;
                const int c = compare_statistic(stat, observed[tz]);
                if (c > 0) ++ex[t];
                if (c == 0) ++ti[t];
                keep_largest(bins[tz], Keys::key(test_codes[t], &summary),
                             stride, r, stat);
            }
        }

        for (int t = 0; t < n_tests; ++t) {
            if (sl[t].fd != -1)
                vorlap_scan::write_row(
                    sl[t].fd, rep_values.data() + static_cast<std::size_t>(t) * stride,
                    nr);
        }
    }
    vorlap_scan::close_slots(slots.data(), n_tests);

    // The bins to p-values, each lowering the caller's minimum.
    for (int t = 0; t < n_tests; ++t) {
        const Bins &b = bins[static_cast<std::size_t>(t)];
        double *row = min_p + static_cast<std::size_t>(t) * stride;
        for (std::size_t i = 0; i < b.keys.size(); ++i) {
            for (int r = 0; r < nr; ++r) {
                const double m = b.largest[i * stride + static_cast<std::size_t>(r)];
                if (std::isnan(m)) continue;
                const double p =
                    exact_pvalue(test_codes[t], m, b.keys[i].df1, b.keys[i].df2);
                if (p < row[r]) row[r] = p;
            }
        }
    }
}

}  // namespace

extern "C" {

void cont_counts_block(const int *geno, const int *n_ind, const int *n_snp,
                       const int *max_missing, const double *hwe_max,
                       const double *maf_min, const double *pheno,
                       const int *n_rep, const double *levels,
                       const int *n_levels, const int *test_codes,
                       const int *write_flags, char **paths,
                       const int *n_qtests, const int *n_ptests,
                       const double *quantiles, const int *quant_offsets,
                       int *level_counts, double *pvalues, int *snp_status,
                       double *hwe_stat, double *maf, int *exceed, int *ties,
                       double *min_p) {
    counts_block<vorlap_scan::Quantitative, QuantitativeKeys>(
        "cont_counts_block", geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p, nullptr);
}

void Discr_counts_block(const int *geno, const int *n_ind, const int *n_snp,
                        const int *max_missing, const double *hwe_max,
                        const double *maf_min, const int *pheno,
                        const int *n_rep, const double *levels,
                        const int *n_levels, const int *test_codes,
                        const int *write_flags, char **paths,
                        const int *n_qtests, const int *n_ptests,
                        const double *quantiles, const int *quant_offsets,
                        int *level_counts, double *pvalues, int *snp_status,
                        double *hwe_stat, double *maf, int *exceed, int *ties,
                        double *min_p, double *maf_controls) {
    counts_block<vorlap_scan::CaseControl, CaseControlKeys>(
        "Discr_counts_block", geno, n_ind, n_snp, max_missing, hwe_max,
        maf_min, pheno, n_rep, levels, n_levels, test_codes, write_flags,
        paths, n_qtests, n_ptests, quantiles, quant_offsets, level_counts,
        pvalues, snp_status, hwe_stat, maf, exceed, ties, min_p,
        maf_controls);
}

}  // extern "C"
