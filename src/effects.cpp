// effects.cpp: per-SNP genotype counts and trait sums behind the effect sizes (effects.h).
#include <cstddef>

#include "effects.h"
#include "fast_simd.h"

extern "C" void effect_counts_cc(const int *geno, const int *n_ind,
                                 const int *n_snp, const int *status,
                                 int *counts) {
    const std::size_t n = static_cast<std::size_t>(*n_ind);
    const std::size_t m = static_cast<std::size_t>(*n_snp);
    for (std::size_t s = 0; s < m; ++s) {
        const int *g = geno + s * n;
        int *c = counts + 6 * s;
        for (int k = 0; k < 6; ++k) c[k] = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int code = g[i];
            const int st = status[i];
            if (code < 0 || code > 2 || st < 0 || st > 1) continue;
            ++c[3 * st + code];
        }
    }
}

namespace {

// The sums of one SNP's n codes `g`.
void sums_of_snp(const int *g, std::size_t n, const double *y, double *out) {
    double cnt = 0, sx = 0, sxx = 0, sy = 0, syy = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int code = g[i];
        if (code < 0 || code > 2) continue;
        const double x = code;
        const double v = y[i];
        cnt += 1;
        sx += x;
        sxx += x * x;
        sy += v;
        syy += v * v;
        sxy += x * v;
    }
    out[0] = cnt;
    out[1] = sx;
    out[2] = sxx;
    out[3] = sy;
    out[4] = syy;
    out[5] = sxy;
}

// The sums of four SNPs side by side, lane j for SNP j: each lane adds
// what sums_of_snp adds, in the same order, and +0.0 for an individual it
// skips.  That leaves every sum as it is: they start at +0.0, so none is
// ever -0.0, and NaN + 0.0 keeps the NaN.  Four sums in flight instead of
// one keep the adder busy; one SNP's sums wait on each other.
VORLAP_CLONES_FP
void sums_of_four(const int *g, std::size_t n, const double *y, double *out) {
    using vorlap_fast::m4d;
    using vorlap_fast::select4;
    using vorlap_fast::v4d;
    typedef int v4i __attribute__((vector_size(16)));
    const v4d zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
    v4d cnt = zero, sx = zero, sxx = zero, sy = zero, syy = zero, sxy = zero;
    const int *g1 = g + n, *g2 = g1 + n, *g3 = g2 + n;
    for (std::size_t i = 0; i < n; ++i) {
        // (Built in registers: lanes stored one by one and read back as a
        // vector would stall on every read.)
        const v4i code = {g[i], g1[i], g2[i], g3[i]};
        const m4d ok = __builtin_convertvector((code >= 0) & (code <= 2), m4d);
        v4d x = __builtin_convertvector(code, v4d);
        select4(x, ok, x, zero);
        const double yi = y[i];
        const v4d v = {yi, yi, yi, yi};
        v4d t;
        select4(t, ok, one, zero);
        cnt += t;
        sx += x;
        t = x * x;
        sxx += t;
        select4(t, ok, v, zero);
        sy += t;
        t = v * v;
        select4(t, ok, t, zero);
        syy += t;
        t = x * v;
        select4(t, ok, t, zero);
        sxy += t;
    }
    const v4d *planes[6] = {&cnt, &sx, &sxx, &sy, &syy, &sxy};
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 6; ++k) out[6 * j + k] = (*planes[k])[j];
}

}  // namespace

extern "C" void effect_sums_qt(const int *geno, const int *n_ind,
                               const int *n_snp, const double *y,
                               double *sums) {
    const std::size_t n = static_cast<std::size_t>(*n_ind);
    const std::size_t m = static_cast<std::size_t>(*n_snp);
    std::size_t s = 0;
    for (; s + 4 <= m; s += 4) sums_of_four(geno + s * n, n, y, sums + 6 * s);
    for (; s < m; ++s) sums_of_snp(geno + s * n, n, y, sums + 6 * s);
}
