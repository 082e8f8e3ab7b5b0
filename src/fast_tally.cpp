// fast_tally.cpp: the counted scans' tallies of replicate statistics, four lanes at a time, shared by the fast paths.
#include <cstdint>
#include <cstring>

#include "fast_simd.h"

namespace vorlap_fast {

VORLAP_CLONES_FP
void tally_band(const double *stat, const double *df, std::size_t l0,
                std::size_t l1, double observed, double above, double below,
                double *row, double *row2, int *exceeds, int *ties) {
    const double floor = tie_floor(observed, below);
    m4d over = m4d{0, 0, 0, 0}, reached = m4d{0, 0, 0, 0};
    for (std::size_t l = l0; l < l1; l += 4) {
        v4d x;
        load4(x, stat + l);
        band_step4(x, above, floor, over, reached);
        if (row2 == nullptr) {
            keep_largest4(x, row + l);
            continue;
        }
        v4d d;
        load4(d, df + l);
        keep_largest4_by_df(x, d, row + l, row2 + l);
    }
    std::int64_t a[4], b[4];
    std::memcpy(a, &over, sizeof a);
    std::memcpy(b, &reached, sizeof b);
    const int n_over = static_cast<int>(a[0] + a[1] + a[2] + a[3]);
    *exceeds += n_over;
    *ties += static_cast<int>(b[0] + b[1] + b[2] + b[3]) - n_over;
}

}  // namespace vorlap_fast
