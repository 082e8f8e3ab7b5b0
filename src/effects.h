// effects.h: per-SNP sums behind the effect sizes (effects.cpp).
//
// Both read a block of genotype codes, SNP-major (n_ind codes per SNP);
// a code other than 0, 1 and 2 is missing.  They only add up: the odds
// ratios and slopes are formed in R from what they return.
#ifndef VORLAP_EFFECTS_H
#define VORLAP_EFFECTS_H

extern "C" {

// Genotype counts by status: counts[6 s + 3 status + code] for SNP s,
// status 0 (control) or 1 (case), code 0, 1, 2; `counts` holds 6 n_snp
// ints and is overwritten.  Individuals of another status are skipped.
void effect_counts_cc(const int *geno, const int *n_ind, const int *n_snp,
                      const int *status, int *counts);

// Sums over each SNP's genotyped individuals, in individual order:
// sums[6 s + k] for k = n, sum g, sum g^2, sum y, sum y^2, sum g y; `sums`
// holds 6 n_snp doubles and is overwritten.
void effect_sums_qt(const int *geno, const int *n_ind, const int *n_snp,
                    const double *y, double *sums);

}  // extern "C"

#endif  // VORLAP_EFFECTS_H
