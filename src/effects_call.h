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
}

#endif  // VORLAP_EFFECTS_CALL_H
