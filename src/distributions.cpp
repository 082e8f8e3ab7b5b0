// distributions.cpp: the chi-square, F and t quantiles for the R code, without the stats namespace.
//
// The critical values of a scan are R's own quantile functions (Rmath's
// qchisq, qf and qt, lower tail, p not logged), evaluated element by
// element with the arguments recycled, undefined arguments passed through
// and the attributes taken as stats' qchisq, qf and qt take them, so each
// value is that stats gives for it.  Loading stats (and the namespaces it
// imports) costs a command-line run about 0.05 s.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

namespace {

enum Quantile { kChisq = 0, kF = 1, kT = 2 };

double quantile_of(int kind, double p, double a, double b) {
    switch (kind) {
    case kChisq: return Rf_qchisq(p, a, 1, 0);
    case kF: return Rf_qf(p, a, b, 1, 0);
    default: return Rf_qt(p, a, 1, 0);
    }
}

}  // namespace

// kind: 0 chi-square (p, df), 1 F (p, df1, df2), 2 t (p, df); `b` is read
// by F alone.  Numeric or integer vectors; the result has the length of the
// longest and the attributes of the first argument of that length, and is
// NA where an argument is NA, NaN where one is NaN.  An empty argument
// gives an empty result, with p's attributes when p is the empty one of
// two arguments (as R's functions of two arguments keep them, and of three
// do not).  Warns "NaNs produced" as stats does when a quantile is
// undefined.
extern "C" SEXP vorlap_quantile(SEXP kind, SEXP p, SEXP a, SEXP b) {
    if (TYPEOF(kind) != INTSXP || XLENGTH(kind) != 1 || INTEGER(kind)[0] < kChisq ||
        INTEGER(kind)[0] > kT)
        Rf_error("vorlap_quantile: `kind` must be 0, 1 or 2");
    const int k = INTEGER(kind)[0];
    const int n_args = k == kF ? 3 : 2;
    SEXP args[3] = {p, a, b};
    for (int i = 0; i < n_args; ++i)
        if (TYPEOF(args[i]) != REALSXP && TYPEOF(args[i]) != INTSXP &&
            TYPEOF(args[i]) != LGLSXP)
            Rf_error("vorlap_quantile: the arguments must be numeric");
    R_xlen_t len[3] = {0, 0, 0}, n = 0;
    for (int i = 0; i < n_args; ++i) {
        len[i] = XLENGTH(args[i]);
        if (len[i] > n) n = len[i];
    }
    for (int i = 0; i < n_args; ++i) {
        if (len[i] != 0) continue;
        SEXP empty = PROTECT(Rf_allocVector(REALSXP, 0));
        if (len[0] == 0 && n_args == 2) SHALLOW_DUPLICATE_ATTRIB(empty, p);
        UNPROTECT(1);
        return empty;
    }
    int n_protected = 0;
    const double *x[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < n_args; ++i) {
        args[i] = PROTECT(Rf_coerceVector(args[i], REALSXP));
        ++n_protected;
        x[i] = REAL(args[i]);
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    ++n_protected;
    double *y = REAL(out);
    bool undefined = false;
    for (R_xlen_t i = 0; i < n; ++i) {
        double v[3] = {0.0, 0.0, 0.0};
        bool na = false, nan = false;
        for (int j = 0; j < n_args; ++j) {
            v[j] = x[j][i % len[j]];
            na = na || ISNA(v[j]);
            nan = nan || ISNAN(v[j]);
        }
        if (na) {
            y[i] = NA_REAL;
        } else if (nan) {
            y[i] = R_NaN;
        } else {
            y[i] = quantile_of(k, v[0], v[1], v[2]);
            undefined = undefined || ISNAN(y[i]);
        }
    }
    for (int j = 0; j < n_args; ++j) {
        if (len[j] == n) {
            SHALLOW_DUPLICATE_ATTRIB(out, args[j]);
            break;
        }
    }
    if (undefined) Rf_warning("NaNs produced");
    UNPROTECT(n_protected);
    return out;
}
