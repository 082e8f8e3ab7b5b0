# native.R: the .C wrappers of the six native scan entry points.
#
# Each wrapper takes the parameters of its entry point under the same names
# and in the same order, coerces each to the storage type that the routine
# is registered with, and returns the named list that .C gives back: the
# outputs are read from it by name (level_counts, pvalues, ...).  Outputs are
# passed in by the caller, so that level_counts can accumulate over blocks
# and untouched entries keep the caller's values.  Before .C every wrapper
# checks what the entry point cannot see (validate.R): array lengths against
# the counts, quantile tables long enough for every row the block's SNPs can
# select, phenotypes of their kind, and no array past 2^31 - 1 elements; a
# negative count or a test code of the other kind reaches the entry point,
# which refuses it with its message and touches nothing.  NAOK is on:
# missing genotypes may be coded NA, bounds may be Inf, and outputs may be
# pre-filled with NA.

#' Quantitative-trait permutation scan of one block of SNPs
#'
#' @param geno Genotype codes, SNP-major (`n_snp` x `n_ind`).
#' @param n_ind,n_snp Individuals and SNPs of the block.
#' @param max_missing,hwe_max,maf_min The quality filter and the frequency bound.
#' @param pheno `n_rep` phenotype replicates, replicate-major; replicate 0 is
#'   the observed one.
#' @param n_rep Number of replicates, at least 1.
#' @param levels,n_levels Ascending p-value levels shared by all tests.
#' @param test_codes,write_flags,paths Per test: code (Q tests first), whether
#'   to append its rows, and the path of its existing output file.
#' @param n_qtests,n_ptests Number of Q tests and of P tests.
#' @param quantiles,quant_offsets Quantile tables of the Q tests, and each
#'   table's offset in doubles.
#' @param level_counts Counts [test][replicate][level], added to.
#' @param pvalues,exceed_counts Per SNP and test (SNP-major), written for
#'   analysed SNPs.
#' @param snp_status,hwe_stat,maf Per SNP, always written.
#' @return The list of all arguments after the call, named as above.
#' @useDynLib vorlap, .registration = TRUE, .fixes = "C_"
#' @noRd
.cont_main_block <- function(geno, n_ind, n_snp, max_missing, hwe_max,
                             maf_min, pheno, n_rep, levels, n_levels,
                             test_codes, write_flags, paths, n_qtests,
                             n_ptests, quantiles, quant_offsets, level_counts,
                             pvalues, snp_status, hwe_stat, maf,
                             exceed_counts) {
  .check_native_args("permutation", "quantitative", as.list(environment()))
  .C(C_cont_main_block,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), max_missing = as.integer(max_missing),
     hwe_max = as.double(hwe_max), maf_min = as.double(maf_min),
     pheno = as.double(pheno), n_rep = as.integer(n_rep),
     levels = as.double(levels), n_levels = as.integer(n_levels),
     test_codes = as.integer(test_codes),
     write_flags = as.integer(write_flags), paths = as.character(paths),
     n_qtests = as.integer(n_qtests), n_ptests = as.integer(n_ptests),
     quantiles = as.double(quantiles),
     quant_offsets = as.integer(quant_offsets),
     level_counts = as.integer(level_counts), pvalues = as.double(pvalues),
     snp_status = as.integer(snp_status), hwe_stat = as.double(hwe_stat),
     maf = as.double(maf), exceed_counts = as.integer(exceed_counts),
     NAOK = TRUE)
}

#' Case-control permutation scan of one block of SNPs
#'
#' The twin of `.cont_main_block()`: the same parameters, with `pheno` the
#' status replicates (0 control, 1 case), `maf` the frequency of all
#' genotyped individuals and
#' `hwe_stat` the controls' Hardy-Weinberg statistic.
#' @return The list of all arguments after the call.
#' @noRd
.discr_main_block <- function(geno, n_ind, n_snp, max_missing, hwe_max,
                              maf_min, pheno, n_rep, levels, n_levels,
                              test_codes, write_flags, paths, n_qtests,
                              n_ptests, quantiles, quant_offsets,
                              level_counts, pvalues, snp_status, hwe_stat,
                              maf, exceed_counts) {
  .check_native_args("permutation", "case-control", as.list(environment()))
  .C(C_Discr_main_block,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), max_missing = as.integer(max_missing),
     hwe_max = as.double(hwe_max), maf_min = as.double(maf_min),
     pheno = as.integer(pheno), n_rep = as.integer(n_rep),
     levels = as.double(levels), n_levels = as.integer(n_levels),
     test_codes = as.integer(test_codes),
     write_flags = as.integer(write_flags), paths = as.character(paths),
     n_qtests = as.integer(n_qtests), n_ptests = as.integer(n_ptests),
     quantiles = as.double(quantiles),
     quant_offsets = as.integer(quant_offsets),
     level_counts = as.integer(level_counts), pvalues = as.double(pvalues),
     snp_status = as.integer(snp_status), hwe_stat = as.double(hwe_stat),
     maf = as.double(maf), exceed_counts = as.integer(exceed_counts),
     NAOK = TRUE)
}

#' Counted permutation scans of one block of SNPs
#'
#' The permutation scans with every test's replicates counted against the
#' observed statistic under the native tie tolerance: `exceed` and `ties`
#' (per SNP and test, SNP-major, written for analysed SNPs) and `min_p`
#' (per test and replicate, test-major, replicate 0 the observed p-values),
#' the smallest exact p-value of the block's analysed SNPs, only ever
#' lowered: start it at 1 and combine blocks by `pmin()`.  `maf` is the
#' frequency of all genotyped individuals; the case-control scan also
#' writes `maf_controls`.  The other parameters are those of
#' `.cont_main_block()`.
#' @return The list of all arguments after the call.
#' @noRd
.cont_counts_block <- function(geno, n_ind, n_snp, max_missing, hwe_max,
                               maf_min, pheno, n_rep, levels, n_levels,
                               test_codes, write_flags, paths, n_qtests,
                               n_ptests, quantiles, quant_offsets,
                               level_counts, pvalues, snp_status, hwe_stat,
                               maf, exceed, ties, min_p) {
  .check_native_args("counts", "quantitative", as.list(environment()))
  .C(C_cont_counts_block,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), max_missing = as.integer(max_missing),
     hwe_max = as.double(hwe_max), maf_min = as.double(maf_min),
     pheno = as.double(pheno), n_rep = as.integer(n_rep),
     levels = as.double(levels), n_levels = as.integer(n_levels),
     test_codes = as.integer(test_codes),
     write_flags = as.integer(write_flags), paths = as.character(paths),
     n_qtests = as.integer(n_qtests), n_ptests = as.integer(n_ptests),
     quantiles = as.double(quantiles),
     quant_offsets = as.integer(quant_offsets),
     level_counts = as.integer(level_counts), pvalues = as.double(pvalues),
     snp_status = as.integer(snp_status), hwe_stat = as.double(hwe_stat),
     maf = as.double(maf), exceed = as.integer(exceed),
     ties = as.integer(ties), min_p = as.double(min_p), NAOK = TRUE)
}

#' @rdname dot-cont_counts_block
#' @noRd
.discr_counts_block <- function(geno, n_ind, n_snp, max_missing, hwe_max,
                                maf_min, pheno, n_rep, levels, n_levels,
                                test_codes, write_flags, paths, n_qtests,
                                n_ptests, quantiles, quant_offsets,
                                level_counts, pvalues, snp_status, hwe_stat,
                                maf, exceed, ties, min_p, maf_controls) {
  .check_native_args("counts", "case-control", as.list(environment()))
  .C(C_Discr_counts_block,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), max_missing = as.integer(max_missing),
     hwe_max = as.double(hwe_max), maf_min = as.double(maf_min),
     pheno = as.integer(pheno), n_rep = as.integer(n_rep),
     levels = as.double(levels), n_levels = as.integer(n_levels),
     test_codes = as.integer(test_codes),
     write_flags = as.integer(write_flags), paths = as.character(paths),
     n_qtests = as.integer(n_qtests), n_ptests = as.integer(n_ptests),
     quantiles = as.double(quantiles),
     quant_offsets = as.integer(quant_offsets),
     level_counts = as.integer(level_counts), pvalues = as.double(pvalues),
     snp_status = as.integer(snp_status), hwe_stat = as.double(hwe_stat),
     maf = as.double(maf), exceed = as.integer(exceed),
     ties = as.integer(ties), min_p = as.double(min_p),
     maf_controls = as.double(maf_controls), NAOK = TRUE)
}

#' Quality filter and observed p-values of one block, quantitative trait
#'
#' @param geno,n_ind,n_snp The block, SNP-major.
#' @param pheno The observed phenotype, `n_ind` values.
#' @param max_missing,hwe_max,maf_min The quality filter and the frequency bound.
#' @param test_codes,n_tests The tests, in output order.
#' @param pvalues Per SNP and test (SNP-major), written for passing SNPs.
#' @param snp_status,hwe_stat,maf Per SNP, always written.
#' @return The list of all arguments after the call.
#' @noRd
.cont_filter_and_stats <- function(geno, n_ind, n_snp, pheno, max_missing,
                                   hwe_max, maf_min, test_codes, n_tests,
                                   pvalues, snp_status, hwe_stat, maf) {
  .check_native_args("filter", "quantitative", as.list(environment()))
  .C(C_cont_filter_and_stats,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), pheno = as.double(pheno),
     max_missing = as.integer(max_missing), hwe_max = as.double(hwe_max),
     maf_min = as.double(maf_min), test_codes = as.integer(test_codes),
     n_tests = as.integer(n_tests), pvalues = as.double(pvalues),
     snp_status = as.integer(snp_status), hwe_stat = as.double(hwe_stat),
     maf = as.double(maf), NAOK = TRUE)
}

#' Quality filter and observed p-values of one block, case-control status
#'
#' The twin of `.cont_filter_and_stats()`, with `pheno` the observed status.
#' @return The list of all arguments after the call.
#' @noRd
.discr_filter_and_stats <- function(geno, n_ind, n_snp, pheno, max_missing,
                                    hwe_max, maf_min, test_codes, n_tests,
                                    pvalues, snp_status, hwe_stat, maf) {
  .check_native_args("filter", "case-control", as.list(environment()))
  .C(C_Discr_filter_and_stats,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), pheno = as.integer(pheno),
     max_missing = as.integer(max_missing), hwe_max = as.double(hwe_max),
     maf_min = as.double(maf_min), test_codes = as.integer(test_codes),
     n_tests = as.integer(n_tests), pvalues = as.double(pvalues),
     snp_status = as.integer(snp_status), hwe_stat = as.double(hwe_stat),
     maf = as.double(maf), NAOK = TRUE)
}

#' Null histogram of one block, quantitative trait
#'
#' Every SNP, unfiltered, through every test for every replicate.
#' @param geno,n_ind,n_snp The block, SNP-major.
#' @param pheno,n_rep Phenotype replicates, replicate-major, all alike.
#' @param test_levels,n_levels One row of `n_levels` ascending levels per test.
#' @param test_codes,write_flags,paths,n_qtests,n_ptests,quantiles,quant_offsets
#'   As for `.cont_main_block()`.
#' @param level_counts Counts [test][replicate][level], added to.
#' @return The list of all arguments after the call.
#' @noRd
.cont_hist_count <- function(geno, n_ind, n_snp, pheno, n_rep, test_levels,
                             n_levels, test_codes, write_flags, paths,
                             n_qtests, n_ptests, quantiles, quant_offsets,
                             level_counts) {
  .check_native_args("histogram", "quantitative", as.list(environment()))
  .C(C_cont_hist_count,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), pheno = as.double(pheno),
     n_rep = as.integer(n_rep), test_levels = as.double(test_levels),
     n_levels = as.integer(n_levels), test_codes = as.integer(test_codes),
     write_flags = as.integer(write_flags), paths = as.character(paths),
     n_qtests = as.integer(n_qtests), n_ptests = as.integer(n_ptests),
     quantiles = as.double(quantiles),
     quant_offsets = as.integer(quant_offsets),
     level_counts = as.integer(level_counts), NAOK = TRUE)
}

#' Null histogram of one block, case-control status
#'
#' The twin of `.cont_hist_count()`, with `pheno` the status replicates.
#' @return The list of all arguments after the call.
#' @noRd
.discr_hist_count <- function(geno, n_ind, n_snp, pheno, n_rep, test_levels,
                              n_levels, test_codes, write_flags, paths,
                              n_qtests, n_ptests, quantiles, quant_offsets,
                              level_counts) {
  .check_native_args("histogram", "case-control", as.list(environment()))
  .C(C_Discr_hist_count,
     geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), pheno = as.integer(pheno),
     n_rep = as.integer(n_rep), test_levels = as.double(test_levels),
     n_levels = as.integer(n_levels), test_codes = as.integer(test_codes),
     write_flags = as.integer(write_flags), paths = as.character(paths),
     n_qtests = as.integer(n_qtests), n_ptests = as.integer(n_ptests),
     quantiles = as.double(quantiles),
     quant_offsets = as.integer(quant_offsets),
     level_counts = as.integer(level_counts), NAOK = TRUE)
}
