// effects.cpp: per-SNP genotype counts and trait sums behind the effect sizes (effects.h).
#include <cstddef>

#include "effects.h"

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

extern "C" void effect_sums_qt(const int *geno, const int *n_ind,
                               const int *n_snp, const double *y,
                               double *sums) {
    const std::size_t n = static_cast<std::size_t>(*n_ind);
    const std::size_t m = static_cast<std::size_t>(*n_snp);
    for (std::size_t s = 0; s < m; ++s) {
        const int *g = geno + s * n;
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
        double *out = sums + 6 * s;
        out[0] = cnt;
        out[1] = sx;
        out[2] = sxx;
        out[3] = sy;
        out[4] = syy;
        out[5] = sxy;
    }
}
