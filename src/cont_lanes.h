// cont_lanes.h: quantitative summaries and statistics of 16 replicates side by side, for the fast path (internal).
#ifndef VORLAP_CONT_LANES_H
#define VORLAP_CONT_LANES_H

#include <cstddef>
#include <cstdint>

namespace vorlap_cont {

constexpr int kLanes = 16;      // replicates summed side by side
constexpr int kBlockInd = 256;  // individuals per tile, 32 KB of doubles
// The byte offset of a tile's negated copy, which follows it (sums_only).
constexpr std::size_t kNegated = kBlockInd * kLanes * sizeof(double);
static_assert(2 * kNegated <= 65536,
              "member offsets in a tile and its negated copy fit 16 bits");

// Summaries of 16 replicates of one SNP: the class counts are shared.
struct Lanes {
    int n[3];
    double sum[3][kLanes];
    double sumsq[3][kLanes];
};

// Individuals [i0, i0 + n_block) of replicates [r0, r0 + n_lanes),
// transposed: tile[i * 16 + l] is individual i0 + i of replicate r0 + l;
// lanes past n_lanes are 0.  With `negated`, the tile's negated copy too
// (kNegated bytes on).
void transpose_tile(const double *pheno, std::size_t n_ind, std::size_t i0,
                    std::size_t n_block, int r0, int n_lanes, double *tile,
                    bool negated = false);

// Adds one tile's members of each class to the running sums of 16
// replicates.  members[0 .. n_members[0]) are class 0, as byte offsets of
// their rows in the tile, ascending; then class 1, then class 2.  Each lane
// receives the additions of Cont_SNP_counting in individual order; the
// first tile starts the sums at 0.0.
void add_tile(const double *tile, const std::uint16_t *members,
              const int *n_members, bool first, Lanes *acc);

// add_tile for the counted scans' rarer-class sums: members[..] are listed
// as three slots (the two rarer classes, then the missing genotypes), and
// only the missing genotypes' squares are summed.  A member's offset may
// point into the tile's negated copy (kNegated and beyond, see
// transpose_tile): its value is then subtracted, and for a missing genotype
// its square too.
void add_tile_sums(const double *tile, const std::uint16_t *members,
                   const int *n_members, bool first, Lanes *acc);

// The counted scans' class sums of 16 replicates from their slots' sums
// (add_tile_sums): slots 0 and 1 are classes a and c, slot 2 the missing
// genotypes.  The largest class, `big`, has the replicates' totals over
// every individual (y and yy, 16 values each) less the slots' sums, and the
// genotyped individuals' sum of squares; the rarer classes' sums of squares
// are 0, since F and the regression need only that total.  The counts
// (classes->n) are the caller's.
void class_sums_from_slots(const Lanes &slots, const double *y, const double *yy, int a,
                           int c, int big, Lanes *classes);

// Adds an earlier SNP's slot sums (`base`) to those of a SNP summed as its
// difference from it (`acc`): slot k takes base's slot from_slot[k], or
// with -1 base's largest class (the totals y less base's slots); the
// missing genotypes' sums and squares are added as they are.
void add_reference_sums(const Lanes &base, const double *y, const int *from_slot,
                        Lanes *acc);

// The lanes l < n_lanes of 16 statistics that reach `bound` within `epsil`
// (bound <= stats[l] + epsil), as bits.
unsigned lanes_reaching(const double *stats, int n_lanes, double bound, double epsil);

// Fstat() for 16 replicates; the degrees of freedom depend on n alone.
void f_lanes(const Lanes &s, double *f, int *df1_out, int *df2_out);

// trend() for 16 replicates: the squared t of the slope.
void trend_lanes(const Lanes &s, double *t2);

// f_lanes and trend_lanes of the counted scans, by algebraically equal
// forms with fewer divisions; the statistics differ in their last bits.
void f_lanes_counted(const Lanes &s, double *f, int *df1_out, int *df2_out);
void trend_lanes_counted(const Lanes &s, double *t2);

}  // namespace vorlap_cont

#endif
