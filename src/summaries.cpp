// summaries.cpp: per-SNP summaries of one replicate, allele frequencies and quality filters.
//
// A summary is the genotype counts with phenotype sums (quantitative) or
// the oriented case-control table.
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

void cont_class_counts(const int *geno, int n_ind, ContSummary *summary, double *maf) {
    ContSummary s = {{0, 0, 0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    // Three comparisons per code, which the compiler runs several codes at
    // a time; any other code is missing.
    int n0 = 0, n1 = 0, n2 = 0;
    for (int i = 0; i < n_ind; ++i) {
        const int g = geno[i];
        n0 += g == 0;
        n1 += g == 1;
        n2 += g == 2;
    }
    s.n[0] = n0;
    s.n[1] = n1;
    s.n[2] = n2;
    *summary = s;
    *maf = cont_maf(s.n);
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
