// effects_call.h: the effect sums of a block through .Call (effects_call.cpp).
#ifndef VORLAP_EFFECTS_CALL_H
#define VORLAP_EFFECTS_CALL_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

extern "C" {
// The sums of effects.h for a block of `n_snp` SNPs of `n_ind` genotype
// codes each (an integer vector, read in place): with integer `pheno`
// (status 0/1) the genotype counts of effect_counts_cc, with double `pheno`
// (the trait) the sums of effect_sums_qt.  Errors when the lengths differ.
SEXP vorlap_effect_sums(SEXP geno, SEXP n_ind, SEXP n_snp, SEXP pheno);

// One pass over a block (effect_block_extras): list(sums, reasons), `sums`
// as vorlap_effect_sums gives them (integer `pheno`: status, else trait),
// `reasons` the filter's reason codes per SNP, or NULL when `max_missing`
// is NULL (no filter).  The block is the SNPs of length(pheno) codes in
// `geno`; `threads` threads at most.
SEXP vorlap_block_extras(SEXP geno, SEXP pheno, SEXP max_missing, SEXP hwe_max,
                         SEXP maf_min, SEXP threads);

// The filter's reason codes per SNP from case-control genotype counts, six
// whole numbers per SNP as vorlap_effect_sums gives them (effect_reasons_cc),
// for a block of `n_ind` individuals.
SEXP vorlap_cc_reasons(SEXP counts, SEXP n_ind, SEXP max_missing, SEXP hwe_max,
                       SEXP maf_min);

// The allelic odds ratio with Woolf's interval (z its quantile) and the
// a1 frequencies of cases and controls from genotype counts, six per SNP as
// vorlap_effect_sums gives them (as doubles; halves where haploid calls
// count as half a diploid genotype): list(n, or, or_l95, or_u95,
// freq_cases, freq_controls), in the arithmetic order of R's vector form.
SEXP vorlap_cc_effects(SEXP counts, SEXP z);

// The genotyped count of each SNP of `geno` (SNPs of `n_ind` codes), on up
// to `threads` threads (genotyped_counts).
SEXP vorlap_genotyped(SEXP geno, SEXP n_ind, SEXP threads);
}

#endif  // VORLAP_EFFECTS_CALL_H
