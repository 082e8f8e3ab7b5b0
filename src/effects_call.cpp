// effects_call.cpp: .Call glue of the effect sums and filter reasons (effects_call.h): the
// genotype block is read where R holds it, not copied as .C would copy it.
#include <climits>
#include <cmath>
#include <cstddef>

#include "effects_call.h"
#include "effects.h"

// Checks the R vectors handed in by .Call, then passes pointers to their storage to the plain C
// routines of effects.h, which fill freshly allocated R results. The storage type of the phenotype
// picks the path: integers are status codes and give genotype counts, doubles are trait values and
// give sums, six numbers per SNP either way. Such counts are also the input layout of
// vorlap_cc_reasons (as integers) and vorlap_cc_effects (as doubles), which need no genotypes. The
// checks come first because those routines receive bare pointers and cannot see a vector's length.
SEXP vorlap_effect_sums(SEXP geno, SEXP n_ind, SEXP n_snp, SEXP pheno) {
    const int n = Rf_asInteger(n_ind);
    const int m = Rf_asInteger(n_snp);
    if (TYPEOF(geno) != INTSXP) Rf_error("`geno` must be an integer vector");
    if (n == NA_INTEGER || n < 0 || m == NA_INTEGER || m < 0)
        Rf_error("`n_ind` and `n_snp` must be counts");
    // The product is formed in size_t because it can pass the int range: 50000 individuals by
    // 50000 SNPs is 2.5e9 codes. The sign checks above keep a negative count from turning into a
    // huge one in the cast.
    if (static_cast<std::size_t>(XLENGTH(geno)) !=
        static_cast<std::size_t>(n) * static_cast<std::size_t>(m))
        Rf_error("`geno` must hold n_ind x n_snp codes");
    if (XLENGTH(pheno) != n) Rf_error("`pheno` must hold one value per individual");
    // Widened before multiplying: 6 * m in int would overflow from m = 357913942 on.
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
    // Types must match exactly, without coercion, since the callers read element 0 straight
    // through INTEGER() or REAL(); a bound of 5 stored as a double is refused.
    if (TYPEOF(max_missing) != INTSXP || XLENGTH(max_missing) != 1 ||
        INTEGER(max_missing)[0] == NA_INTEGER)
        Rf_error("`max_missing` must be one whole number");
    if (TYPEOF(hwe_max) != REALSXP || XLENGTH(hwe_max) != 1 ||
        TYPEOF(maf_min) != REALSXP || XLENGTH(maf_min) != 1)
        Rf_error("`hwe_max` and `maf_min` must be single doubles");
}

}  // namespace

// Takes the counts or sums and, under a filter, the reasons from a single call over the block. The
// result is a list of `sums` and `reasons`, the latter NULL without a filter.
SEXP vorlap_block_extras(SEXP geno, SEXP pheno, SEXP max_missing, SEXP hwe_max,
                         SEXP maf_min, SEXP threads) {
    if (TYPEOF(geno) != INTSXP) Rf_error("`geno` must be an integer vector");
    if (TYPEOF(pheno) != INTSXP && TYPEOF(pheno) != REALSXP)
        Rf_error("`pheno` must be status codes or trait values");
    const R_xlen_t n_ind = XLENGTH(pheno);
    // Has to precede the divisions by n_ind below, which a zero length would break.
    if (n_ind < 1 || n_ind > INT_MAX)
        Rf_error("`pheno` must hold between 1 and %d values", INT_MAX);
    // The number of SNPs is not passed but follows from the lengths: 12 codes for 4 individuals
    // are 3 SNPs, while 10 leave a remainder and are refused.
    if (XLENGTH(geno) % n_ind != 0 || XLENGTH(geno) / n_ind > INT_MAX)
        Rf_error("`geno` must hold whole SNPs of %d codes", static_cast<int>(n_ind));
    // A NULL `max_missing` alone turns the filter off; the other two bounds are then not looked
    // at.
    const bool filter = !Rf_isNull(max_missing);
    if (filter) check_filter_bounds(max_missing, hwe_max, maf_min);
    const int n_thr = Rf_asInteger(threads);
    if (n_thr == NA_INTEGER || n_thr < 1) Rf_error("`threads` must be a positive count");
    const R_xlen_t m = XLENGTH(geno) / n_ind;
    const bool cc = TYPEOF(pheno) == INTSXP;
    SEXP sums = PROTECT(Rf_allocVector(cc ? INTSXP : REALSXP, 6 * m));
    // R_NilValue is protected as well, so that UNPROTECT(4) is right with and without a filter.
    SEXP reasons = PROTECT(filter ? Rf_allocVector(INTSXP, m) : R_NilValue);
    // Zeroed so that the pointers not set below stay null: a null status marks a quantitative
    // trait, null reasons mean no filter.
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
    // The result vectors are allocated before this call, as worker threads may write to them but
    // must not call R.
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
        // Six counts near the int limit add up to about 1.3e10, so the total needs a wider type.
        long long typed = 0;
        for (int k = 0; k < 6; ++k) {
            if (c[6 * s + k] == NA_INTEGER || c[6 * s + k] < 0)
                Rf_error("`counts` must be whole numbers >= 0");
            typed += c[6 * s + k];
        }
        // A smaller total is accepted, since individuals with a missing code or another status are
        // not counted.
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

// Returns an unnamed list per SNP: genotyped total, odds ratio, lower and upper limit, then the
// allele 2 frequency in cases and in controls. `z` is the normal quantile of the interval, such as
// 1.96 for 95%.
SEXP vorlap_cc_effects(SEXP counts, SEXP z) {
    if (TYPEOF(counts) != REALSXP || XLENGTH(counts) % 6 != 0)
        Rf_error("`counts` must be a double vector of six counts per SNP");
    if (TYPEOF(z) != REALSXP || XLENGTH(z) != 1) Rf_error("`z` must be one double");
    const R_xlen_t m = XLENGTH(counts) / 6;
    const double *c = REAL(counts);
    const double zq = REAL(z)[0];
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
    // Vectors stored in `out` at once are protected through it, so one PROTECT covers them all.
    SET_VECTOR_ELT(out, 0, Rf_allocVector(INTSXP, m));
    for (int k = 1; k < 6; ++k) SET_VECTOR_ELT(out, k, Rf_allocVector(REALSXP, m));
    int *n = INTEGER(VECTOR_ELT(out, 0));
    double *odds = REAL(VECTOR_ELT(out, 1)), *lower = REAL(VECTOR_ELT(out, 2)),
           *upper = REAL(VECTOR_ELT(out, 3)), *f_cases = REAL(VECTOR_ELT(out, 4)),
           *f_controls = REAL(VECTOR_ELT(out, 5));
    for (R_xlen_t s = 0; s < m; ++s) {
        const double *k = c + 6 * s;
        const double ctl0 = k[0], ctl1 = k[1], ctl2 = k[2], cas0 = k[3], cas1 = k[4],
                     cas2 = k[5];
        const double n_cas = (cas0 + cas1) + cas2, n_ctl = (ctl0 + ctl1) + ctl2;
        // Allele counts: a1 and a2 copies of cases and of controls.
        double a = 2 * cas2 + cas1, b = 2 * cas0 + cas1, cc = 2 * ctl2 + ctl1,
               d = 2 * ctl0 + ctl1;
        const double total = n_cas + n_ctl;
        // Converting NaN or a double beyond the int range to int is undefined in C++, hence NA for
        // those.
        n[s] = std::isnan(total) || !(std::fabs(total) < 2147483648.0)
                   ? NA_INTEGER
                   : static_cast<int>(total);
        // Taken before the 0.5 is added below, so frequencies come from the raw counts: cases 10,
        // 20, 5 give a = 30 and 30 / 70 = 0.429.
        f_cases[s] = n_cas <= 0 || std::isnan(n_cas) ? NA_REAL : a / (2 * n_cas);
        f_controls[s] = n_ctl <= 0 || std::isnan(n_ctl) ? NA_REAL : cc / (2 * n_ctl);
        // Must be decided on the raw counts; after the 0.5s neither sum could be zero.
        const bool one_allele = a + cc == 0 || b + d == 0;
        // One empty cell would make the ratio 0 or infinite and 1/cell infinite, so all four are
        // shifted: 0, 20, 5, 15 become 0.5, 20.5, 5.5, 15.5, with ratio 0.069.
        if (a == 0 || b == 0 || cc == 0 || d == 0) {
            a += 0.5;
            b += 0.5;
            cc += 0.5;
            d += 0.5;
        }
        // A status group without a genotype, or a table without one of the
        // alleles (a monomorphic SNP), has no odds ratio.
        if (n_cas == 0 || n_ctl == 0 || one_allele || std::isnan(a + b + cc + d)) {
            // The total and the frequencies set above are kept for such a SNP.
            odds[s] = lower[s] = upper[s] = NA_REAL;
            continue;
        }
        const double ratio = (a * d) / (b * cc);
        // Standard error of the log odds ratio times z. For a, b, cc, d = 30, 40, 20, 50 and z =
        // 1.96 the ratio is 1.875 and half is 0.702, giving limits 0.929 and 3.784, symmetric
        // about the ratio on the log scale only.
        const double half = zq * std::sqrt(1 / a + 1 / b + 1 / cc + 1 / d);
        odds[s] = ratio;
        lower[s] = std::exp(std::log(ratio) - half);
        upper[s] = std::exp(std::log(ratio) + half);
    }
    UNPROTECT(1);
    return out;
}
