// maxima.h: the per-replicate largest statistics of a counted scan by degrees of freedom, and their p-values (internal).
//
// A p-value form is monotone in its statistic for given degrees of freedom,
// so the smallest p-value of a replicate over a block's SNPs is the p-value
// of the replicate's largest statistic among the SNPs that share them,
// minimised over the distinct degrees of freedom.  Each test keeps one row
// of n_rep largest statistics per key; the rows become p-values once, when
// the block ends.  The reference and the fast paths share these rows.
#ifndef VORLAP_MAXIMA_H
#define VORLAP_MAXIMA_H

#include <cstddef>
#include <limits>
#include <vector>

#include "vorlap.h"

namespace vorlap_bed {
struct BedBlock;
}
namespace vorlap_discr {
struct StatusBits;
}

namespace vorlap_scan {

// Degrees of freedom with which a test's p-value form converts its
// statistic (df2 only for F).
struct DfKey {
    double df1, df2;
};

inline bool same_key(const DfKey &a, const DfKey &b) {
    return a.df1 == b.df1 && a.df2 == b.df2;
}

// F and Reg: the keys follow from the class counts, which the replicates of
// a SNP share (Fstat, trend).
inline DfKey cont_key(int code, const int n[3]) {
    const int total = n[0] + n[1] + n[2];
    if (code == VORLAP_REG) return {static_cast<double>(total - 2), 0.0};
    int d1 = 2;
    for (int g = 0; g < 3; ++g)
        if (n[g] == 0) d1 -= 1;
    if (d1 == 0) return {0.0, 0.0};
    return {static_cast<double>(d1), static_cast<double>(total - 1 - d1)};
}

// The case-control tests: Gen converts with the df that mychisq leaves on
// the replicate's table (1 or 2), every other test with 1.
inline DfKey discr_key(int df) { return {static_cast<double>(df), 0.0}; }

// Statistic and df of Gen on one table (tests_discr.cpp).
double gen_statistic(const DiscrTable *table, int *df);

// "No statistic yet": below every statistic, NaN excepted, which no
// comparison lets in.
constexpr double kNoStatistic = -std::numeric_limits<double>::infinity();

inline void keep_largest(double *row, std::size_t r, double statistic) {
    if (statistic > row[r]) row[r] = statistic;
}

struct BlockMaxima {
    struct Test {
        std::vector<DfKey> keys;
        std::vector<double> largest;  // keys.size() rows of n_rep
    };
    std::size_t n_rep = 0;
    std::vector<Test> tests;

    // These three may throw std::bad_alloc; call them before any output is
    // written.
    void init(int n_tests, int replicates) {
        n_rep = static_cast<std::size_t>(replicates);
        tests.assign(static_cast<std::size_t>(n_tests), Test{});
    }
    void add_key(int t, const DfKey &k) {
        Test &ts = tests[static_cast<std::size_t>(t)];
        for (const DfKey &have : ts.keys)
            if (same_key(have, k)) return;
        ts.keys.push_back(k);
    }
    void allocate() {
        for (Test &ts : tests) ts.largest.assign(ts.keys.size() * n_rep, kNoStatistic);
    }

    // The row of key k of test t; null for a key that was not added.
    double *row(int t, const DfKey &k) {
        Test &ts = tests[static_cast<std::size_t>(t)];
        for (std::size_t i = 0; i < ts.keys.size(); ++i)
            if (same_key(ts.keys[i], k)) return ts.largest.data() + i * n_rep;
        return nullptr;
    }

    // Every kept statistic to its p-value, each lowering min_p ([test]
    // [replicate]) where it is smaller.  min_p may come in holding the
    // smallest p-values of earlier blocks: a chi-square statistic whose
    // p-value cannot lower it is then not converted (lower_chisq).
    void lower(const int *test_codes, double *min_p) const {
        for (std::size_t t = 0; t < tests.size(); ++t) {
            const Test &ts = tests[t];
            double *out = min_p + t * n_rep;
            const int code = test_codes[t];
            for (std::size_t i = 0; i < ts.keys.size(); ++i) {
                const double *largest = ts.largest.data() + i * n_rep;
                if (code >= VORLAP_DISCR_FIRST && code <= VORLAP_DISCR_LAST) {
                    lower_chisq(code, ts.keys[i].df1, ts.keys[i].df2, largest, out);
                    continue;
                }
                for (std::size_t r = 0; r < n_rep; ++r) {
                    if (largest[r] == kNoStatistic) continue;
                    const double p = exact_pvalue(code, largest[r], ts.keys[i].df1,
                                                  ts.keys[i].df2);
                    if (p < out[r]) out[r] = p;
                }
            }
        }
    }

    // lower() for one row of chi-square statistics on df degrees of freedom.
    // The p-value falls as the statistic grows, so the p-values of a few
    // probe statistics, spread evenly over the row's range, bound those of
    // the statistics below each probe: a statistic whose next probe's p-value
    // is larger than min_p (by more than any rounding of the distribution
    // function could reverse) cannot lower it and is skipped; every other
    // is converted, so min_p ends as if all were.
    void lower_chisq(int code, double df, double df2, const double *largest,
                     double *out) const {
        constexpr int kProbes = 32;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t r = 0; r < n_rep; ++r) {
            const double x = largest[r];
            if (x == kNoStatistic || !(x < std::numeric_limits<double>::infinity())) continue;
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        double probe[kProbes], probe_p[kProbes];
        int n_probes = 0;
        if (lo <= hi) {
            n_probes = lo < hi ? kProbes : 1;
            for (int j = 0; j < n_probes; ++j) {
                probe[j] = j + 1 == n_probes ? hi
                                             : lo + (hi - lo) * (static_cast<double>(j + 1) /
                                                                 n_probes);
                probe_p[j] = exact_pvalue(code, probe[j], df, df2);
            }
        }
        const double span = hi - lo;
        for (std::size_t r = 0; r < n_rep; ++r) {
            const double x = largest[r];
            if (x == kNoStatistic) continue;
            if (n_probes > 0 && x <= hi) {
                // The first probe at or above x.
                int j = n_probes == 1 || !(span > 0)
                            ? 0
                            : static_cast<int>((x - lo) / span * n_probes);
                if (j < 0) j = 0;
                if (j >= n_probes) j = n_probes - 1;
                while (j > 0 && probe[j - 1] >= x) --j;
                while (j + 1 < n_probes && probe[j] < x) ++j;
                if (probe[j] >= x &&
                    probe_p[j] > out[r] * (1.0 + 1e-9) +
                                     4.0 * std::numeric_limits<double>::epsilon())
                    continue;
            }
            const double p = exact_pvalue(code, x, df, df2);
            if (p < out[r]) out[r] = p;
        }
    }
};

// Replicate 0's statistics (observed, T) of an analysed SNP into their rows.
inline void keep_observed(BlockMaxima *maxima, const int *test_codes, int n_tests,
                          const DiscrTable *table, const double *observed) {
    for (int t = 0; t < n_tests; ++t) {
        int df = 1;
        if (test_codes[t] == VORLAP_GEN) (void)gen_statistic(table, &df);
        double *row = maxima->row(t, discr_key(df));
        if (row != nullptr) keep_largest(row, 0, observed[t]);
    }
}
inline void keep_observed(BlockMaxima *maxima, const int *test_codes, int n_tests,
                          const ContSummary *summary, const double *observed) {
    for (int t = 0; t < n_tests; ++t) {
        double *row = maxima->row(t, cont_key(test_codes[t], summary->n));
        if (row != nullptr) keep_largest(row, 0, observed[t]);
    }
}

// What a counted scan adds to each SNP of a permutation scan: ties beside
// the exceedances, both under the tie tolerance, and the largest statistics.
// `threads` native threads may share the SNPs of the block (fast paths
// only; the results do not depend on it).
struct CountedOutputs {
    int *ties;             // [SNP][test]
    double *maf_controls;  // [SNP], case-control; may be null
    BlockMaxima *maxima;
    int threads = 1;
    // Case-control status of every replicate packed by the caller (then the
    // phenotype passed holds replicate 0 only); null: packed from pheno.
    const vorlap_discr::StatusBits *status = nullptr;
    // [SNP][6]: replicate 0's table by genotype code (controls, then cases),
    // for the effect sizes and filter reasons; may be null.
    int *geno_counts = nullptr;
    // With prepared status, the block's genotypes as the packed bytes of a
    // .bed (each SNP's codes decoded by the thread that takes it), the
    // genotype codes passed then unused; null: the codes passed.
    const vorlap_bed::BedBlock *bed = nullptr;
    // Quantitative, [SNP]: replicate 0's summaries and frequencies, bit for
    // bit Cont_SNP_counting's, made by the caller; null: made by the path.
    const ContSummary *summaries = nullptr;
    const double *mafs = nullptr;
};

// Merges a thread's rows of largest statistics (of the same keys) into these.
inline void merge_largest(BlockMaxima *into, const BlockMaxima &from) {
    for (std::size_t t = 0; t < into->tests.size(); ++t) {
        std::vector<double> &a = into->tests[t].largest;
        const std::vector<double> &b = from.tests[t].largest;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (b[i] > a[i]) a[i] = b[i];
    }
}

}  // namespace vorlap_scan

#endif
