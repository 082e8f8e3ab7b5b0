// filter_reasons.cpp: per SNP of a block, why the quality filter left it out (called from R).
//
// Each SNP is summarised on the observed phenotype exactly as the scans'
// filter summarises it (the same summary functions) and judged by the same
// checks (filter_rules.h) in the same order; the frequency bound comes last,
// strictly exceeded, as in the scans.  The codes are vorlap_filter::Reason.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cstddef>

#include "filter_rules.h"
#include "slots.h"
#include "vorlap.h"

namespace {

// The filter's checks of one trait's summary.
vorlap_filter::Reason summary_reason(const ContSummary *s, int n_ind, int max_missing,
                                     double hwe_max, double *h) {
    return vorlap_filter::cont_reason(s, n_ind, max_missing, hwe_max, h);
}
vorlap_filter::Reason summary_reason(const DiscrTable *t, int n_ind, int max_missing,
                                     double hwe_max, double *h) {
    return vorlap_filter::discr_reason(t, n_ind, max_missing, hwe_max, h);
}

template <typename K>
int reason_of(const int *geno, int n_ind, int max_missing, double hwe_max,
              double maf_min, const typename K::Pheno *pheno) {
    typename K::Summary s{};
    double maf = 0.0, h = 0.0;
    K::summarise(geno, pheno, n_ind, &s, &maf);
    const vorlap_filter::Reason r = summary_reason(&s, n_ind, max_missing, hwe_max, &h);
    if (r != vorlap_filter::pass) return r;
    return maf > maf_min ? vorlap_filter::pass : vorlap_filter::maf;
}

template <typename K>
void reasons_of_block(const int *geno, int n_ind, R_xlen_t n_snp,
                      int max_missing, double hwe_max, double maf_min,
                      const typename K::Pheno *pheno, int *out) {
    const std::size_t stride = static_cast<std::size_t>(n_ind);
    for (R_xlen_t j = 0; j < n_snp; ++j)
        out[j] = reason_of<K>(geno + static_cast<std::size_t>(j) * stride,
                              n_ind, max_missing, hwe_max, maf_min, pheno);
}

}  // namespace

// geno: n_ind x n_snp integer codes, SNP-major (anything but 0, 1, 2 is
// missing); pheno: the observed phenotype of the n_ind individuals, integer
// 0/1 status (case-control) or double (quantitative).  Returns one Reason
// code per SNP.
extern "C" SEXP vorlap_filter_reasons(SEXP geno, SEXP pheno, SEXP max_missing,
                                      SEXP hwe_max, SEXP maf_min) {
    if (!Rf_isInteger(geno)) Rf_error("`geno` must be an integer vector.");
    if (!(Rf_isInteger(pheno) || Rf_isReal(pheno)) || XLENGTH(pheno) < 1)
        Rf_error("`pheno` must be a non-empty integer or double vector.");
    if (!Rf_isInteger(max_missing) || XLENGTH(max_missing) != 1 ||
        INTEGER(max_missing)[0] == NA_INTEGER)
        Rf_error("`max_missing` must be one whole number.");
    if (!Rf_isReal(hwe_max) || XLENGTH(hwe_max) != 1 || !Rf_isReal(maf_min) ||
        XLENGTH(maf_min) != 1)
        Rf_error("`hwe_max` and `maf_min` must be single doubles.");
    const R_xlen_t n_ind_x = XLENGTH(pheno);
    if (n_ind_x > INT_MAX) Rf_error("`pheno` is longer than the scans take.");
    const int n_ind = static_cast<int>(n_ind_x);
    if (XLENGTH(geno) % n_ind_x != 0)
        Rf_error("`geno` must hold whole SNPs of %d codes.", n_ind);
    const R_xlen_t n_snp = XLENGTH(geno) / n_ind_x;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n_snp));
    const int mm = INTEGER(max_missing)[0];
    const double hm = REAL(hwe_max)[0], mf = REAL(maf_min)[0];
    if (Rf_isInteger(pheno))
        reasons_of_block<vorlap_scan::CaseControl>(INTEGER(geno), n_ind, n_snp,
                                                   mm, hm, mf, INTEGER(pheno),
                                                   INTEGER(out));
    else
        reasons_of_block<vorlap_scan::Quantitative>(INTEGER(geno), n_ind, n_snp,
                                                    mm, hm, mf, REAL(pheno),
                                                    INTEGER(out));
    UNPROTECT(1);
    return out;
}
