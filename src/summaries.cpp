// summaries.cpp: per-SNP summaries of one replicate, allele frequencies and quality filters.
//
// A summary is the genotype counts with phenotype sums (quantitative) or
// the oriented case-control table.
#include "fast_simd.h"
#include "filter_rules.h"
#include "rules.h"
#include "slots.h"
#include "vorlap.h"

namespace {

// Codes 0, 1, 2 are genotypes; one unsigned comparison also rejects every
// negative code.
inline bool is_genotype(int g) { return static_cast<unsigned>(g) <= 2u; }

// Frequency folded to the minor allele (0.5 stays 0.5, NaN stays NaN).
inline double fold(double f) { return f > 0.5 ? 1.0 - f : f; }

// Frequency of the allele carried twice by genotype 0, folded.
double cont_maf(const int *n) {
    const double p = (n[0] + 0.5 * n[1]) / static_cast<double>(n[0] + n[1] + n[2]);
    return fold(p);
}

}  // namespace

extern "C" void Cont_SNP_counting(const int *geno, const double *pheno,
                                  int n_ind, ContSummary *summary,
                                  double *maf) {
    ContSummary s = {{0, 0, 0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (int i = 0; i < n_ind; ++i) {
        const int g = geno[i];
        if (!is_genotype(g)) continue;
        const double x = pheno[i];
        s.n[g] += 1;
        s.sum[g] += x;
        s.sumsq[g] += x * x;
    }
    *summary = s;
    *maf = cont_maf(s.n);
}

namespace vorlap_scan {

VORLAP_CLONES_FP
void cont_summaries_of_four(const int *geno, std::size_t stride, const double *pheno,
                            int n_ind, ContSummary *summaries, double *mafs) {
    // The four SNPs side by side, one lane each: a lane's value is added to
    // a class's sums masked to +0.0 where its SNP is of another class, and
    // x + +0.0 is x for every sum started at +0.0 (none can become -0.0).
    // So each class's sums are those of the individuals of the class, in
    // order, bit for bit.
    using vorlap_fast::v4d;
    typedef long long v4l __attribute__((vector_size(32)));
    const int *g[4] = {geno, geno + stride, geno + 2 * stride, geno + 3 * stride};
    // Each class's sums and count in registers of their own.
    v4d s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, q0 = s0, q1 = s0, q2 = s0;
    v4l n0 = {0, 0, 0, 0}, n1 = n0, n2 = n0;
    for (int i = 0; i < n_ind; ++i) {
        const v4l c = {g[0][i], g[1][i], g[2][i], g[3][i]};
        const double x = pheno[i];
        const v4d xs = {x, x, x, x};
        const v4l xb = reinterpret_cast<v4l>(xs), xxb = reinterpret_cast<v4l>(xs * xs);
        const v4l in0 = c == 0, in1 = c == 1, in2 = c == 2;
        n0 -= in0;
        n1 -= in1;
        n2 -= in2;
        s0 += reinterpret_cast<v4d>(xb & in0);
        s1 += reinterpret_cast<v4d>(xb & in1);
        s2 += reinterpret_cast<v4d>(xb & in2);
        q0 += reinterpret_cast<v4d>(xxb & in0);
        q1 += reinterpret_cast<v4d>(xxb & in1);
        q2 += reinterpret_cast<v4d>(xxb & in2);
    }
    const v4d sum[3] = {s0, s1, s2}, sumsq[3] = {q0, q1, q2};
    const v4l n[3] = {n0, n1, n2};
    for (int k = 0; k < 4; ++k) {
        ContSummary &out = summaries[k];
        for (int c = 0; c < 3; ++c) {
            out.n[c] = static_cast<int>(n[c][k]);
            out.sum[c] = sum[c][k];
            out.sumsq[c] = sumsq[c][k];
        }
        mafs[k] = cont_maf(out.n);
    }
}

void cont_summaries(const int *geno, std::size_t n_ind, const double *pheno, int s_begin,
                    int s_end, ContSummary *summaries, double *mafs) {
    int s = s_begin;
    for (; s + 4 <= s_end; s += 4)
        cont_summaries_of_four(geno + static_cast<std::size_t>(s) * n_ind, n_ind, pheno,
                               static_cast<int>(n_ind), summaries + s, mafs + s);
    for (; s < s_end; ++s)
        Cont_SNP_counting(geno + static_cast<std::size_t>(s) * n_ind, pheno,
                          static_cast<int>(n_ind), summaries + s, mafs + s);
}

}  // namespace vorlap_scan

extern "C" int is_SNP_Cont(const ContSummary *summary, int n_ind,
                           int max_missing, double hwe_max,
                           double *hwe_stat) {
    return vorlap_filter::cont_reason(summary, n_ind, max_missing, hwe_max,
                                      hwe_stat) == vorlap_filter::pass;
}

extern "C" void Discr_SNP_counting(const int *geno, const int *status,
                                   int n_ind, DiscrTable *table,
                                   double *maf_controls, double *maf_cases) {
    double raw[2][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (int i = 0; i < n_ind; ++i) {
        const int g = geno[i];
        const int group = status[i];
        // A status other than control (0) or case (1) has no group: the
        // individual counts as missing.
        if (!is_genotype(g) || (group != 0 && group != 1)) continue;
        raw[group][g] += 1.0;
    }
    // Orient so that class 2 is the homozygote rarer in the pooled sample;
    // a tie keeps the coding.
    vorlap_rules::orient_table(raw, table);
    // Class-2 allele frequency within each group, folded.
    *maf_controls = vorlap_rules::group_frequency(table->controls);
    *maf_cases = vorlap_rules::group_frequency(table->cases);
}

extern "C" double Discr_SNP_maf(const DiscrTable *table) {
    // Class-2 allele frequency of every genotyped individual, controls and
    // cases alike, folded: the outcome does not enter the frequency bound.
    const double *c = table->controls, *s = table->cases;
    const double het = c[1] + s[1], hom0 = c[0] + s[0], hom2 = c[2] + s[2];
    return fold((het * 0.5 + hom2) / ((het + hom0) + hom2));
}

extern "C" int is_SNP_Discr(const DiscrTable *table, int n_ind,
                            int max_missing, double hwe_max,
                            double *hwe_stat) {
    return vorlap_filter::discr_reason(table, n_ind, max_missing, hwe_max,
                                       hwe_stat) == vorlap_filter::pass;
}
