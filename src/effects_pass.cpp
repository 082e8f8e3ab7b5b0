// effects_pass.cpp: a block's effect sums and filter reasons in one pass over its genotypes, on threads (effects.h).
//
// The genotypes are read once, by the effect kernels of effects.cpp; the
// filter's summary of a SNP is then rebuilt from what they counted, which
// holds every genotype class by status (case-control) or, in the sums of
// g and g^2, every class (quantitative; the trait does not enter the
// filter).  The summary is judged by the scans' own checks
// (filter_rules.h), the frequency bound last and strictly exceeded.
#include <cstddef>
#include <cstring>

#include "effects.h"
#include "fast_simd.h"
#include "filter_rules.h"
#include "rules.h"
#include "thread_share.h"
#include "vorlap.h"

namespace {

// The frequency bound after the summary's checks.
int judged(vorlap_filter::Reason r, double maf, double maf_min) {
    if (r != vorlap_filter::pass) return r;
    return maf > maf_min ? vorlap_filter::pass : vorlap_filter::maf;
}

// A run of SNPs [s0, s1) of the block: its effect sums, then its reasons.
struct Range {
    std::size_t s0, s1;
};

void extras_of_range(const ExtrasBlock &b, Range r) {
    const int n = r.s1 > r.s0 ? static_cast<int>(r.s1 - r.s0) : 0;
    if (n == 0) return;
    const int *geno = b.geno + r.s0 * static_cast<std::size_t>(b.n_ind);
    if (b.status != nullptr) {
        int *counts = b.counts + 6 * r.s0;
        effect_counts_cc(geno, &b.n_ind, &n, b.status, counts);
        if (b.reasons != nullptr)
            effect_reasons_cc(counts, b.n_ind, n, b.max_missing, b.hwe_max,
                              b.maf_min, b.reasons + r.s0);
    } else {
        double *sums = b.sums + 6 * r.s0;
        effect_sums_qt(geno, &b.n_ind, &n, b.y, sums);
        if (b.reasons != nullptr)
            effect_reasons_qt(sums, b.n_ind, n, b.max_missing, b.hwe_max,
                              b.maf_min, b.reasons + r.s0);
    }
}

// Genotypes a thread should have at least, so that starting it pays.
constexpr double min_codes_per_thread = 262144.0;

}  // namespace

extern "C" void effect_reasons_cc(const int *counts, int n_ind, int n_snp,
                                  int max_missing, double hwe_max,
                                  double maf_min, int *reasons) {
    for (int s = 0; s < n_snp; ++s) {
        const int *c = counts + 6 * static_cast<std::size_t>(s);
        // The raw table by status and code, as Discr_SNP_counting adds it up
        // (whole numbers, so the doubles are exact), then oriented alike.
        double raw[2][3];
        for (int k = 0; k < 6; ++k) raw[k / 3][k % 3] = static_cast<double>(c[k]);
        DiscrTable t;
        vorlap_rules::orient_table(raw, &t);
        double h = 0.0;
        const vorlap_filter::Reason r =
            vorlap_filter::discr_reason(&t, n_ind, max_missing, hwe_max, &h);
        reasons[s] = judged(r, Discr_SNP_maf(&t), maf_min);
    }
}

extern "C" void effect_reasons_qt(const double *sums, int n_ind, int n_snp,
                                  int max_missing, double hwe_max,
                                  double maf_min, int *reasons) {
    for (int s = 0; s < n_snp; ++s) {
        const double *x = sums + 6 * static_cast<std::size_t>(s);
        // Counts of the classes from n, sum g = n1 + 2 n2 and sum g^2 =
        // n1 + 4 n2, all whole numbers held exactly.
        const double n2 = (x[2] - x[1]) / 2.0;
        const double n1 = x[1] - 2.0 * n2;
        ContSummary summary{};
        summary.n[0] = static_cast<int>(x[0] - n1 - n2);
        summary.n[1] = static_cast<int>(n1);
        summary.n[2] = static_cast<int>(n2);
        const int *n = summary.n;
        // The frequency as Cont_SNP_counting forms and folds it.
        double p = (n[0] + 0.5 * n[1]) / static_cast<double>(n[0] + n[1] + n[2]);
        if (p > 0.5) p = 1.0 - p;
        double h = 0.0;
        const vorlap_filter::Reason r =
            vorlap_filter::cont_reason(&summary, n_ind, max_missing, hwe_max, &h);
        reasons[s] = judged(r, p, maf_min);
    }
}

extern "C" void effect_block_extras(const ExtrasBlock *block, int threads) {
    // SNPs are split among the threads, never a SNP's sums: each keeps the
    // order of its individuals.
    vorlap_threads::share_runs(static_cast<std::size_t>(block->n_snp), block->n_ind,
                               min_codes_per_thread, threads,
                               [block](std::size_t s0, std::size_t s1) {
                                   extras_of_range(*block, Range{s0, s1});
                               });
}

namespace {

// The codes 0, 1 and 2 among a SNP's n codes, eight codes at a time (the
// compiler leaves the plain loop scalar at -O2).
VORLAP_CLONES_FP
int genotyped_of(const int *g, std::size_t n) {
    typedef unsigned v8u __attribute__((vector_size(32)));
    v8u lanes = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8u c;
        std::memcpy(&c, g + i, sizeof c);
        // A lane's comparison is all ones where true: minus one.
        lanes -= reinterpret_cast<v8u>(c <= 2u);
    }
    unsigned count = 0;
    for (int l = 0; l < 8; ++l) count += lanes[l];
    for (; i < n; ++i) count += static_cast<unsigned>(g[i]) <= 2u;
    return static_cast<int>(count);
}

}  // namespace

extern "C" void genotyped_counts(const int *geno, int n_ind, int n_snp,
                                 int threads, int *counts) {
    const std::size_t n = static_cast<std::size_t>(n_ind);
    vorlap_threads::share_runs(static_cast<std::size_t>(n_snp), n_ind, min_codes_per_thread,
                               threads, [=](std::size_t s0, std::size_t s1) {
        for (std::size_t s = s0; s < s1; ++s) counts[s] = genotyped_of(geno + s * n, n);
    });
}
