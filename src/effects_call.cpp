// effects_call.cpp: .Call glue of the effect sums (effects_call.h): the
// genotype block is read where R holds it, not copied as .C would copy it.
#include <cstddef>

#include "effects_call.h"
#include "effects.h"

SEXP vorlap_effect_sums(SEXP geno, SEXP n_ind, SEXP n_snp, SEXP pheno) {
    const int n = Rf_asInteger(n_ind);
    const int m = Rf_asInteger(n_snp);
    if (TYPEOF(geno) != INTSXP) Rf_error("`geno` must be an integer vector");
    if (n == NA_INTEGER || n < 0 || m == NA_INTEGER || m < 0)
        Rf_error("`n_ind` and `n_snp` must be counts");
    if (static_cast<std::size_t>(XLENGTH(geno)) !=
        static_cast<std::size_t>(n) * static_cast<std::size_t>(m))
        Rf_error("`geno` must hold n_ind x n_snp codes");
    if (XLENGTH(pheno) != n) Rf_error("`pheno` must hold one value per individual");
    const R_xlen_t len = static_cast<R_xlen_t>(6) * m;
    if (TYPEOF(pheno) == INTSXP) {
        SEXP counts = PROTECT(Rf_allocVector(INTSXP, len));
        effect_counts_cc(INTEGER(geno), &n, &m, INTEGER(pheno), INTEGER(counts));
        UNPROTECT(1);
        return counts;
    }
    if (TYPEOF(pheno) != REALSXP) Rf_error("`pheno` must be status codes or trait values");
    SEXP sums = PROTECT(Rf_allocVector(REALSXP, len));
    effect_sums_qt(INTEGER(geno), &n, &m, REAL(pheno), REAL(sums));
    UNPROTECT(1);
    return sums;
}
