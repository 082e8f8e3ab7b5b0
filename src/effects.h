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

// A block for effect_block_extras: `n_snp` SNPs of `n_ind` codes, with
// either the status (0/1) of the individuals and `counts` (6 n_snp ints)
// or their trait `y` and `sums` (6 n_snp doubles), and, when `reasons` (n_snp
// ints) is not null, the quality filter's bounds.
struct ExtrasBlock {
    const int *geno;
    int n_ind, n_snp;
    const int *status;  // null for a quantitative trait
    const double *y;
    int *counts;
    double *sums;
    int *reasons;  // null: no filter
    int max_missing;
    double hwe_max, maf_min;
};

// Why the quality filter leaves out each SNP (the vorlap_filter::Reason
// codes of filter_rules.h), judged from its effect counts or sums as above:
// the summary the scans' filter would make of it is rebuilt from them.
void effect_reasons_cc(const int *counts, int n_ind, int n_snp,
                       int max_missing, double hwe_max, double maf_min,
                       int *reasons);
void effect_reasons_qt(const double *sums, int n_ind, int n_snp,
                       int max_missing, double hwe_max, double maf_min,
                       int *reasons);

// The effect counts or sums of a block and, under a filter, its reasons, in
// one pass over the genotypes, on up to `threads` threads (whole SNPs each:
// the results are those of one thread).  Calls nothing of R's.
void effect_block_extras(const ExtrasBlock *block, int threads);

// The genotyped individuals (codes 0, 1, 2) of each of `n_snp` SNPs of
// `n_ind` codes, into counts[n_snp], on up to `threads` threads.
void genotyped_counts(const int *geno, int n_ind, int n_snp, int threads,
                      int *counts);

}  // extern "C"

#endif  // VORLAP_EFFECTS_H
