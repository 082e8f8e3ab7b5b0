// effects_call.cpp: .Call glue of the effect sums and filter reasons (effects_call.h): the
// genotype block is read where R holds it, not copied as .C would copy it.
#include <climits>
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

namespace {

// The quality filter's bounds as the native filter takes them (an R error
// otherwise).
void check_filter_bounds(SEXP max_missing, SEXP hwe_max, SEXP maf_min) {
    if (TYPEOF(max_missing) != INTSXP || XLENGTH(max_missing) != 1 ||
        INTEGER(max_missing)[0] == NA_INTEGER)
        Rf_error("`max_missing` must be one whole number");
    if (TYPEOF(hwe_max) != REALSXP || XLENGTH(hwe_max) != 1 ||
        TYPEOF(maf_min) != REALSXP || XLENGTH(maf_min) != 1)
        Rf_error("`hwe_max` and `maf_min` must be single doubles");
}

}  // namespace

SEXP vorlap_block_extras(SEXP geno, SEXP pheno, SEXP max_missing, SEXP hwe_max,
                         SEXP maf_min, SEXP threads) {
    if (TYPEOF(geno) != INTSXP) Rf_error("`geno` must be an integer vector");
    if (TYPEOF(pheno) != INTSXP && TYPEOF(pheno) != REALSXP)
        Rf_error("`pheno` must be status codes or trait values");
    const R_xlen_t n_ind = XLENGTH(pheno);
    if (n_ind < 1 || n_ind > INT_MAX)
        Rf_error("`pheno` must hold between 1 and %d values", INT_MAX);
    if (XLENGTH(geno) % n_ind != 0 || XLENGTH(geno) / n_ind > INT_MAX)
        Rf_error("`geno` must hold whole SNPs of %d codes", static_cast<int>(n_ind));
    const bool filter = !Rf_isNull(max_missing);
    if (filter) check_filter_bounds(max_missing, hwe_max, maf_min);
    const int n_thr = Rf_asInteger(threads);
    if (n_thr == NA_INTEGER || n_thr < 1) Rf_error("`threads` must be a positive count");
    const R_xlen_t m = XLENGTH(geno) / n_ind;
    const bool cc = TYPEOF(pheno) == INTSXP;
    SEXP sums = PROTECT(Rf_allocVector(cc ? INTSXP : REALSXP, 6 * m));
    SEXP reasons = PROTECT(filter ? Rf_allocVector(INTSXP, m) : R_NilValue);
    ExtrasBlock b{};
    b.geno = INTEGER(geno);
    b.n_ind = static_cast<int>(n_ind);
    b.n_snp = static_cast<int>(m);
    if (cc) {
        b.status = INTEGER(pheno);
        b.counts = INTEGER(sums);
    } else {
        b.y = REAL(pheno);
        b.sums = REAL(sums);
    }
    if (filter) {
        b.reasons = INTEGER(reasons);
        b.max_missing = INTEGER(max_missing)[0];
        b.hwe_max = REAL(hwe_max)[0];
        b.maf_min = REAL(maf_min)[0];
    }
    effect_block_extras(&b, n_thr);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, sums);
    SET_VECTOR_ELT(out, 1, reasons);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("sums"));
    SET_STRING_ELT(names, 1, Rf_mkChar("reasons"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(4);
    return out;
}

SEXP vorlap_cc_reasons(SEXP counts, SEXP n_ind, SEXP max_missing, SEXP hwe_max,
                       SEXP maf_min) {
    if (TYPEOF(counts) != INTSXP || XLENGTH(counts) % 6 != 0 ||
        XLENGTH(counts) / 6 > INT_MAX)
        Rf_error("`counts` must be an integer vector of six counts per SNP");
    if (TYPEOF(n_ind) != INTSXP || XLENGTH(n_ind) != 1 || INTEGER(n_ind)[0] == NA_INTEGER ||
        INTEGER(n_ind)[0] < 0)
        Rf_error("`n_ind` must be one whole number");
    check_filter_bounds(max_missing, hwe_max, maf_min);
    const int *c = INTEGER(counts);
    const R_xlen_t m = XLENGTH(counts) / 6;
    const int n = INTEGER(n_ind)[0];
    for (R_xlen_t s = 0; s < m; ++s) {
        long long typed = 0;
        for (int k = 0; k < 6; ++k) {
            if (c[6 * s + k] == NA_INTEGER || c[6 * s + k] < 0)
                Rf_error("`counts` must be whole numbers >= 0");
            typed += c[6 * s + k];
        }
        if (typed > n) Rf_error("`counts` of a SNP add up to more than `n_ind`");
    }
    SEXP reasons = PROTECT(Rf_allocVector(INTSXP, m));
    effect_reasons_cc(c, n, static_cast<int>(m), INTEGER(max_missing)[0], REAL(hwe_max)[0],
                      REAL(maf_min)[0], INTEGER(reasons));
    UNPROTECT(1);
    return reasons;
}

SEXP vorlap_genotyped(SEXP geno, SEXP n_ind, SEXP threads) {
    const int n = Rf_asInteger(n_ind);
    const int n_thr = Rf_asInteger(threads);
    if (TYPEOF(geno) != INTSXP) Rf_error("`geno` must be an integer vector");
    if (n == NA_INTEGER || n < 1) Rf_error("`n_ind` must be a positive count");
    if (n_thr == NA_INTEGER || n_thr < 1) Rf_error("`threads` must be a positive count");
    if (XLENGTH(geno) % n != 0 || XLENGTH(geno) / n > INT_MAX)
        Rf_error("`geno` must hold whole SNPs of %d codes", n);
    const R_xlen_t m = XLENGTH(geno) / n;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, m));
    genotyped_counts(INTEGER(geno), n, static_cast<int>(m), n_thr, INTEGER(out));
    UNPROTECT(1);
    return out;
}
