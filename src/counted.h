// counted.h: the counted permutation scans without their fast paths, SNP by SNP (internal).
//
// The same checks, outputs, files and console texts as cont_counts_block and
// Discr_counts_block, whose fast paths the tests compare with them.
#ifndef VORLAP_COUNTED_H
#define VORLAP_COUNTED_H

#include "vorlap.h"

// The counted scans with the SNPs of a block on `*threads` native threads
// (fewer when a test writes a file or is a P test); the results are those
// of one thread to the bit.  The same parameters as cont_counts_block and
// Discr_counts_block, then `threads`.
extern "C" {
void cont_counts_block_threaded(const int *geno, const int *n_ind, const int *n_snp,
                                const int *max_missing, const double *hwe_max,
                                const double *maf_min, const double *pheno,
                                const int *n_rep, const double *levels,
                                const int *n_levels, const int *test_codes,
                                const int *write_flags, char **paths,
                                const int *n_qtests, const int *n_ptests,
                                const double *quantiles, const int *quant_offsets,
                                int *level_counts, double *pvalues, int *snp_status,
                                double *hwe_stat, double *maf, int *exceed, int *ties,
                                double *min_p, const int *threads);
void Discr_counts_block_threaded(const int *geno, const int *n_ind, const int *n_snp,
                                 const int *max_missing, const double *hwe_max,
                                 const double *maf_min, const int *pheno,
                                 const int *n_rep, const double *levels,
                                 const int *n_levels, const int *test_codes,
                                 const int *write_flags, char **paths,
                                 const int *n_qtests, const int *n_ptests,
                                 const double *quantiles, const int *quant_offsets,
                                 int *level_counts, double *pvalues, int *snp_status,
                                 double *hwe_stat, double *maf, int *exceed, int *ties,
                                 double *min_p, double *maf_controls,
                                 const int *threads);
}

namespace vorlap_discr {
struct StatusBits;
}
namespace vorlap_bed {
struct BedBlock;
}

namespace vorlap_scan {

// Discr_counts_block_threaded on the case-control status of every
// replicate packed beforehand (discr_bits.h: start_status, add_status), so
// that the calls of a scan's blocks share one packing: `pheno` holds
// replicate 0 alone, `status` all n_rep replicates, replicate 0 first.
// `geno_counts` (6 per SNP, or null) takes each SNP's observed table by
// genotype code, controls then cases, where the counted path makes it (a
// SNP's cells are left as they are otherwise).  With `bed`, the block's
// genotypes are those packed bytes (its n_out individuals are the n_ind),
// and `geno` is not read.
void Discr_counts_prepared(const vorlap_discr::StatusBits *status, const int *geno,
                           const int *n_ind, const int *n_snp, const int *max_missing,
                           const double *hwe_max, const double *maf_min,
                           const int *pheno, const int *n_rep, const double *levels,
                           const int *n_levels, const int *test_codes,
                           const int *write_flags, char **paths,
                           const int *n_qtests, const int *n_ptests,
                           const double *quantiles, const int *quant_offsets,
                           int *level_counts, double *pvalues, int *snp_status,
                           double *hwe_stat, double *maf, int *exceed, int *ties,
                           double *min_p, double *maf_controls, const int *threads,
                           int *geno_counts = nullptr,
                           const vorlap_bed::BedBlock *bed = nullptr);

void cont_counts_reference(const int *geno, const int *n_ind, const int *n_snp,
                           const int *max_missing, const double *hwe_max,
                           const double *maf_min, const double *pheno,
                           const int *n_rep, const double *levels,
                           const int *n_levels, const int *test_codes,
                           const int *write_flags, char **paths,
                           const int *n_qtests, const int *n_ptests,
                           const double *quantiles, const int *quant_offsets,
                           int *level_counts, double *pvalues, int *snp_status,
                           double *hwe_stat, double *maf, int *exceed, int *ties,
                           double *min_p);

void Discr_counts_reference(const int *geno, const int *n_ind, const int *n_snp,
                            const int *max_missing, const double *hwe_max,
                            const double *maf_min, const int *pheno,
                            const int *n_rep, const double *levels,
                            const int *n_levels, const int *test_codes,
                            const int *write_flags, char **paths,
                            const int *n_qtests, const int *n_ptests,
                            const double *quantiles, const int *quant_offsets,
                            int *level_counts, double *pvalues, int *snp_status,
                            double *hwe_stat, double *maf, int *exceed, int *ties,
                            double *min_p, double *maf_controls);

}  // namespace vorlap_scan

#endif
