// scan_cases.h: fuzz inputs and checks shared by the scan harnesses.
//
// Each harness turns its fuzz input into one call of its entry point with
// consistent arrays: counts drawn small (and sometimes negative), genotype,
// status and test codes of any value, phenotypes, levels and quantile
// tables of any order with NaN and infinities, and per-test paths that
// exist, do not exist, or refuse every write.  The quantile tables hold
// every row the block's SNPs can select, as a correct caller sizes them.
// After the call the harness checks what the library promises: a refused
// call touches nothing; otherwise outputs stay in their arrays and ranges,
// counts only grow, and every open file grew by one row per analysed SNP.
#ifndef VORLAP_FUZZ_SCAN_CASES_H
#define VORLAP_FUZZ_SCAN_CASES_H

#include <cstddef>
#include <cstdint>

namespace vorlap_fuzz {

enum class Kind { quantitative, case_control };

// cont_main_block / Discr_main_block.
void fuzz_permutation(Kind kind, const std::uint8_t *data, std::size_t size);
// cont_counts_block / Discr_counts_block: the same inputs, and their own
// outputs checked too.
void fuzz_counted(Kind kind, const std::uint8_t *data, std::size_t size);
// cont_filter_and_stats / Discr_filter_and_stats.
void fuzz_filter(Kind kind, const std::uint8_t *data, std::size_t size);
// cont_hist_count / Discr_hist_count.
void fuzz_histogram(Kind kind, const std::uint8_t *data, std::size_t size);

}  // namespace vorlap_fuzz

#endif
