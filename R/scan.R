# scan.R: the three public scans: each a set-up, the one block loop and its result.
#
# vorlap_scan() runs a whole permutation scan of a data set block by block;
# vorlap_filter() runs the quality filter and the observed tests alone;
# null_histogram() counts, per replicate, how many unfiltered SNPs reach
# each p-value level.  All three check their arguments and make their job in
# setup.R, run it through the one block loop of loop.R (a block at a time in
# block.R, here or on workers) and turn what it merged into their result.

#' Genome-wide association scan with permutation replicates
#'
#' Runs a whole single-SNP association scan of a data set, block by block:
#' quality filter, observed p-values, empirical p-values from permutation
#' replicates, single-step min-P family-wise adjusted p-values, and per
#' level counts of significant SNPs for the observed phenotype and every
#' replicate (permutation false discovery rates and family-wise error
#' rates).
#'
#' @section Traits and tests:
#' The trait kind follows from the phenotype: two values (0/1 or 1/2
#' control/case coding, logical, or a two-level factor) make a case-control
#' trait, anything else a quantitative trait; `trait` forces it.
#' Case-control tests: `"trend"`, `"trend_dom"`, `"trend_rec"`
#' (Cochran-Armitage trend tests with additive, dominant and recessive
#' scores), `"allelic"`, `"dominant"`, `"recessive"` (1-df chi-square tests
#' of the allele table and of the dominant and recessive genotype tables),
#' `"genotypic"` (2-df genotype chi-square) and `"hwe_cases"`
#' (Hardy-Weinberg in cases). Quantitative tests: `"anova"` (one-way ANOVA F
#' across genotype classes) and `"regression"` (t test of the regression on
#' the allele count). The native names (`Armitage_Add`, `Chi1_Add`, `Gen`,
#' `F`, `Reg`, ...; see [vorlap_tests()]) and the codes 1 to 10 are
#' accepted too, in any case.
#'
#' Every test runs either as a Q test (the default: each replicate is
#' counted against precomputed critical values, which is fast, and its value
#' is level-quantised: the smallest level the replicate reaches, or 1) or as
#' a P test (the tests named in `exact`: every replicate gets its exact
#' p-value). The observed p-values are exact for both kinds.
#'
#' @section Quality filter:
#' A SNP is analysed when it has at most `max_missing` missing genotypes,
#' at least two genotype classes, a Hardy-Weinberg statistic below the bound
#' (for a case-control trait, in the controls), and a minor allele
#' frequency strictly above `maf` (for a case-control trait, of all
#' genotyped individuals, cases and controls alike). The Hardy-Weinberg
#' statistic is the 1-df chi-square of the allele-pair table,
#' continuity-corrected (Yates: |O - E| lowered by 0.5, not below 0) when an
#' expected count is below 5; `hwe = 1e-6` rejects SNPs whose statistic is at
#' least `qchisq(1 - 1e-6, 1)`.
#'
#' @section Empirical and adjusted p-values:
#' `emp` is the empirical p-value `(exceed + 1) / (n_perm + 1)` (PLINK's
#' EMP1), where `exceed` counts the replicates whose statistic is
#' *strictly* larger than the observed one. Ties with the observed
#' statistic are not counted; they are frequent for case-control tables of
#' rare variants, where `emp` can then be too small. For P tests
#' `emp_ties` gives the tie-inclusive value
#' `(number of replicates with p <= observed p, + 1) / (n_perm + 1)`.
#'
#' Replicate p-values count as "at most" the observed one up to a relative
#' 1e-9 (plus 1e-15): tables that tie mathematically give p-values that differ
#' in their last bits. `exceed` has no such tolerance, so such near-ties
#' fall on either side of it.
#'
#' `padj` is the single-step min-P family-wise adjusted p-value (PLINK's
#' EMP2): the share of replicates whose smallest p-value over all analysed
#' SNPs is at most the SNP's observed p-value, as
#' `(count + 1) / (n_perm + 1)`. It is computed while the scan runs from
#' the per-test replicate files, which are then removed unless
#' `keep_files` is `TRUE`. For Q tests the replicate values are
#' level-quantised, so the adjustment has the resolution of `levels`: the
#' observed p-value is first rounded up to the smallest level at or above
#' it (1 above the largest level), which keeps the adjustment conservative.
#' Use `exact` for full resolution. No empirical or adjusted p-value is
#' ever 0. An observed p-value is 1 minus a lower-tail probability, which
#' cannot resolve p-values below 2^-53 (about 1.1e-16): those are reported
#' in `p` as `2^-53`, an upper bound, and printed as `<1.1e-16`.
#'
#' The genome-wide permutation threshold of a test at quantile q (5% by
#' default) is the q-quantile (type 1, the inverse of the empirical
#' distribution) of the per-replicate smallest p-value.
#'
#' @section Replicate files:
#' Each test writes one row of `n_perm + 1` native doubles per analysed
#' SNP, in SNP order: element 1 is the observed p-value, elements 2 to
#' `n_perm + 1` the replicate values (exact p-values for P tests, level
#' values for Q tests). With `keep_files` they go to `vorlap_<test>.bin` in
#' `out_dir` (replacing files of these names), their paths are in `$files`,
#' and rows belong to the SNPs with `analysed` `TRUE`. Without it they are
#' scratch files with fresh names, emptied after every block and removed at
#' the end, so disk use stays at one block (one block per worker).
#'
#' @section Workers:
#' Blocks are independent, so `workers` scans them in parallel: a number n
#' runs n processes of R's parallel package (forked on Unix, a socket
#' cluster on Windows); a cluster from `parallel::makeCluster()` (for
#' instance over SSH on several machines) runs them there; `"future"` runs
#' them as futures on the plan set with `future::plan()` (multisession, a
#' cluster, or a batch scheduler through future.batchtools). Each worker
#' scans whole blocks into its own counts and files in the work folder
#' (the checkpoint folder, else a temporary folder in `out_dir` or
#' [tempdir()]), which must lie on a file system that every worker sees;
#' this session merges them in block order. The result, the kept files
#' included, is the same to the last bit as with one worker, whatever the
#' number of workers and the block size. The permutations are made once from
#' the seed: workers on other machines make them again from it and check
#' them; without a seed, or with user replicates, the replicate matrix is
#' sent to them. A PLINK fileset is read by the workers themselves; blocks of
#' in-memory genotypes are sent with the tasks.
#'
#' @section Checkpoints and resume:
#' A scan with a `seed` (or user `replicates`) and an `out_dir` records a
#' checkpoint in `out_dir/vorlap_checkpoint` (or the folder `checkpoint`)
#' after every block: the blocks done, the counts so far, the per-SNP results,
#' the length of every kept file and a fingerprint of the data set, seed,
#' tests, levels, filter settings, replicates and block layout. The folder is
#' removed when the scan completes. After an interruption (an error, a killed
#' process, a lost worker), the same call with `resume = TRUE` goes on after
#' the last recorded block, also with another number of workers: it cuts the
#' kept files back to their recorded lengths, reuses blocks that workers
#' completed, and ends with the result and files of an uninterrupted scan. A
#' checkpoint of a scan with other inputs, or one that a running scan on this
#' machine holds, is refused. The fingerprint reads
#' the SNP and sample tables, the phenotype and the genotypes of 64 SNPs
#' spread over the data set, not every genotype.
#'
#' @param genotypes A `vorlap_genotypes` object, or anything
#'   [vorlap_genotypes()] accepts: an individuals x SNPs matrix of 0/1/2/NA,
#'   a PLINK binary fileset prefix, or a snpStats `SnpMatrix`.
#' @param phenotype The phenotype, as [vorlap_phenotype()] takes it: a
#'   vector with one value per individual, a PLINK phenotype file, or `NULL`
#'   for the phenotype column of the `.fam` file. Individuals with a missing
#'   phenotype are dropped, with a message.
#' @param tests Names (or codes) of the tests to run; `NULL` runs
#'   `c("trend", "allelic")` for a case-control trait and
#'   `c("regression", "anova")` for a quantitative one.
#' @param exact Tests to run as P tests (exact replicate p-values): names,
#'   `TRUE` for all tests or `FALSE`/`character()` for none. Tests named here
#'   but not in `tests` are added.
#' @param n_perm Number of permutations (replicates besides the observed
#'   phenotype), a whole number >= 0. Ignored when `replicates` is given.
#' @param seed Seed of the permutations: a whole number, or `NULL` to draw
#'   from the session's random number stream. With a seed the caller's
#'   random number state is left as it was.
#' @param levels Ascending p-value levels in (0, 1] at which significant
#'   SNPs are counted (and to which Q-test replicates are quantised).
#' @param trait `"auto"`, `"quantitative"` or `"case-control"`.
#' @param max_missing Largest number of missing genotypes a SNP may have: a
#'   whole count >= 1, or a fraction in \[0, 1) of the individuals (the
#'   largest missing share, like PLINK's `--geno`), turned into a count with
#'   `floor()`.
#' @param hwe Hardy-Weinberg p-value bound; `0` or `NULL` for none.
#' @param hwe_stat_max The Hardy-Weinberg bound given as the statistic
#'   instead (a SNP passes when its statistic is below it).
#' @param maf Minor allele frequency bound; a SNP is analysed only when its
#'   frequency is strictly greater.
#' @param strata Optional vector or factor with one value per individual;
#'   phenotypes are then permuted only within each stratum.
#' @param replicates Optional matrix of the user's own replicates, one row
#'   per individual, one column per replicate (simulated or residualised
#'   phenotypes; 0/1 for a case-control trait). Replaces the permutations.
#' @param block_size Number of SNPs per native call.
#' @param out_dir Existing folder for the per-test replicate files; `NULL`
#'   uses a temporary folder.
#' @param keep_files Keep the replicate files after the scan (default: when
#'   `out_dir` is given).
#' @param min_p Write replicate files and compute the min-P adjusted
#'   p-values and thresholds (`FALSE` saves disk traffic on huge scans).
#' @param threshold_quantiles Quantiles of the per-replicate smallest
#'   p-value reported as genome-wide thresholds.
#' @param pheno_name Column of a phenotype file, passed to
#'   [vorlap_phenotype()].
#' @param progress Show a text progress bar.
#' @param workers Where blocks are scanned: `1` (this session), a whole
#'   number of local worker processes, a cluster from
#'   `parallel::makeCluster()`, or `"future"` for the plan set with
#'   `future::plan()` (needs the future.apply package). See the Workers
#'   section.
#' @param resume Continue an interrupted scan from its checkpoint; without a
#'   checkpoint the scan starts from the beginning, with a message.
#' @param chromosomes The chromosomes scanned: `"autosomes"` (the
#'   default) takes every SNP except those of X, Y, XY (pseudo-autosomal) and
#'   MT, which are left out with a message and listed in the result's
#'   `left_out`; or chromosome names or numbers (`c(1, 2)`, `"chr10"`),
#'   combined with `"autosomes"` or not. Names are read as PLINK reads them
#'   ("X", "chrX" and "23" are one chromosome; Y = 24, XY = 25, MT = 26);
#'   SNPs of other names (unknown, "0", contigs) count as autosomes. X, Y, XY
#'   and MT are refused: their males' (and MT's) haploid calls need allele
#'   tables of their own, which the scans do not build yet.
#' @param checkpoint Folder of the checkpoint: `NULL` for
#'   `vorlap_checkpoint` in `out_dir` (no checkpoint without `out_dir`),
#'   `FALSE` for none, or a path whose parent folder exists. Only scans with a
#'   `seed` or user `replicates` are checkpointed.
#' @return An object of class `vorlap_scan`, a list with
#'   \describe{
#'     \item{`snps`}{data frame, one row per SNP: `snp`, `chr`, `pos`, `a1`,
#'       `a2`, `analysed`, `maf`, `hwe_stat`.}
#'     \item{`p`, `emp`, `emp_ties`, `padj`, `exceed`}{SNPs x tests matrices:
#'       observed p-values, empirical p-values, tie-inclusive empirical
#'       p-values (P tests), min-P adjusted p-values and exceedance counts;
#'       `NA` for SNPs not analysed.}
#'     \item{`level_table`}{data frame per test and level: `observed`
#'       (significant SNPs), `null_mean` (mean over the replicates), `fdr`
#'       (`null_mean / observed`, capped at 1) and `fwer` (share of
#'       replicates with at least one significant SNP).}
#'     \item{`level_counts`}{integer array levels x replicates x tests, the
#'       raw counts (replicate 1 is the observed phenotype).}
#'     \item{`min_p`}{n_perm x tests matrix of per-replicate smallest
#'       p-values.}
#'     \item{`thresholds`}{data frame of genome-wide thresholds per test and
#'       quantile.}
#'     \item{`tests`}{data frame of the tests run, with `exact`.}
#'     \item{`files`}{paths of the kept replicate files, or `NULL`.}
#'     \item{`effects`}{data frame, one row per SNP, computed once from the
#'       observed phenotype for the allele `a1` (the one the codes count):
#'       `n` (genotyped individuals); for a case-control trait `or`,
#'       `or_l95`, `or_u95` (allelic odds ratio of `a1`, cases against
#'       controls, with Woolf's 95\% interval; 0.5 is added to the four
#'       allele counts of a table with an empty cell; `NA` when a group has
#'       no genotype or the SNP is monomorphic), `freq_cases`,
#'       `freq_controls` (frequencies of `a1`) and the genotype counts
#'       `cases_a1a1`, `cases_a1a2`, `cases_a2a2`, `controls_a1a1`,
#'       `controls_a1a2`, `controls_a2a2`; for a quantitative trait `beta`
#'       (least-squares slope per copy of `a1`), `se` and the signed `t`.
#'       They are given for every SNP, analysed or not, and are columns of
#'       [as.data.frame()] and of the TSV.}
#'     \item{`left_out`}{data frame of the SNPs not scanned by chromosome:
#'       `chr`, `n`, `why` (see `chromosomes`).}
#'   }
#'   and the settings (`trait`, `n_ind`, `n_perm`, `levels`, `filter`, ...).
#'   Use [as.data.frame()], [summary()] and [plot()] on it.
#' @seealso [vorlap_filter()], [null_histogram()], [plot.vorlap_scan()].
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' g <- vorlap_genotypes(sub("\\.bed$", "", bed))
#' res <- vorlap_scan(g, n_perm = 99, seed = 1, exact = "allelic")
#' res
#' head(as.data.frame(res))
#' res$level_table
#' @export
vorlap_scan <- function(genotypes, phenotype = NULL, tests = NULL,
                        exact = character(), n_perm = 1000, seed = NULL,
                        levels = .default_levels,
                        trait = c("auto", "quantitative", "case-control"),
                        max_missing = 0.05, hwe = 1e-6, hwe_stat_max = NULL,
                        maf = 0.01, strata = NULL, replicates = NULL,
                        block_size = 1000, out_dir = NULL,
                        keep_files = !is.null(out_dir), min_p = TRUE,
                        threshold_quantiles = 0.05, pheno_name = NULL,
                        progress = interactive(), workers = 1,
                        resume = FALSE, checkpoint = NULL,
                        chromosomes = "autosomes") {
  call <- match.call()
  # Arguments that need no data first.
  a <- .check_scan_args("permutation", n_perm, seed, levels, hwe, hwe_stat_max,
                        !missing(hwe) && !is.null(hwe_stat_max), maf,
                        block_size, out_dir, progress, workers, replicates)
  .assert_flag(keep_files, "keep_files")
  .assert_flag(min_p, "min_p")
  threshold_quantiles <- .assert_probs(threshold_quantiles, "threshold_quantiles")
  out_dir <- a$out_dir
  ck_dir <- .checkpoint_dir(checkpoint, out_dir, resume,
                            !is.null(a$seed) || !is.null(replicates))
  s <- .scan_setup("permutation", a, genotypes, phenotype, pheno_name, trait,
                   tests, exact, strata, replicates, max_missing, min_p,
                   keep_files, chromosomes)

  # Everything is checked: from here on files are written.
  names_t <- s$tab$name
  ck <- NULL
  state <- NULL
  if (!is.null(ck_dir)) {
    fp <- .scan_fingerprint(s$d, s$tab, a$seed, a$levels,
                            list(s$max_missing, a$hwe_max, a$maf_min), s$n_perm,
                            s$strata, s$replicates, s$block_size, min_p, keep_files)
    state <- .checkpoint_open(ck_dir, fp, resume,
                              if (is.null(checkpoint)) "out_dir" else "checkpoint")
    ck <- list(dir = ck_dir, fingerprint = fp)
    work <- ck_dir
  } else {
    work <- .work_folder(out_dir)
    on.exit(unlink(work, recursive = TRUE), add = TRUE)
  }
  files <- list(kept = character(), scratch = character(), work = work)
  if (s$job$keep_rows) {
    dir <- out_dir
    if (is.null(dir)) {
      dir <- tempfile("vorlap-")
      dir.create(dir)
    }
    files$kept <- .replicate_files(dir, names_t, create = is.null(state))
  } else if (any(s$job$tests$write)) {
    files$scratch <- stats::setNames(file.path(work, paste0("scratch_", names_t, ".bin")),
                                     names_t)
    file.create(files$scratch)
  }

  out <- .block_loop(s$job, .blocks(s$d$g$n_snp, s$block_size), a$backend,
                     files, progress, ck, state)
  if (!is.null(ck_dir)) {
    unlink(ck_dir, recursive = TRUE)
  }
  snps <- out$snps
  .with_effects(s, .new_scan(
    call = call, data = s$d, tests = s$tab, levels = a$levels, n_perm = s$n_perm,
    seed = a$seed, strata = !is.null(s$strata),
    user_replicates = !is.null(s$replicates),
    filter = list(max_missing = s$max_missing, hwe_stat_max = a$hwe_max,
                  maf = a$maf_min),
    p = snps$p, exceed = snps$exceed, emp_ties = snps$emp_ties,
    analysed = snps$analysed, maf = snps$maf, hwe_stat = snps$hwe_stat,
    level_counts = out$level_counts,
    minp = if (min_p) out$minp else NULL,
    files = if (min_p && keep_files) files$kept else NULL,
    threshold_quantiles = threshold_quantiles
  ))
}

# The block loop of a filter or a null histogram: no checkpoint and no
# scratch files; a work folder only for workers.
.unrecorded_loop <- function(s, a, kept, progress) {
  work <- NULL
  if (a$backend$kind != "sequential") {
    work <- .work_folder(a$out_dir)
    on.exit(unlink(work, recursive = TRUE), add = TRUE)
  }
  .block_loop(s$job, .blocks(s$d$g$n_snp, s$block_size), a$backend,
              list(kept = kept, scratch = character(), work = work), progress)
}

#' Quality filter and observed p-values
#'
#' Runs the quality filter of [vorlap_scan()] over every SNP and, for the
#' SNPs that pass, the observed p-values of the tests, without replicates.
#'
#' @inheritParams vorlap_scan
#' @param tests Names (or codes) of the tests; `NULL` for all tests of the
#'   trait.
#' @param progress Show a text progress bar.
#' @param workers Where blocks are scanned, as for [vorlap_scan()] (see its
#'   Workers section): `1`, a number of local worker processes, a cluster
#'   from `parallel::makeCluster()`, or `"future"`. The result is the same
#'   whatever the number of workers.
#' @return A data frame, one row per SNP: `snp`, `chr`, `pos`, `a1`, `a2`,
#'   `analysed` (passed the filter and the frequency bound), `maf`,
#'   `hwe_stat`, the effect columns of [vorlap_scan()]'s `effects` (`n`,
#'   then odds ratios, frequencies and genotype counts, or `beta`, `se`,
#'   `t`), and a column `p_<test>` per test (`NA` when not analysed).
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' f <- vorlap_filter(sub("\\.bed$", "", bed), maf = 0.05)
#' table(f$analysed)
#' @export
vorlap_filter <- function(genotypes, phenotype = NULL, tests = NULL,
                          trait = c("auto", "quantitative", "case-control"),
                          max_missing = 0.05, hwe = 1e-6, hwe_stat_max = NULL,
                          maf = 0.01, block_size = 1000, pheno_name = NULL,
                          progress = interactive(), workers = 1,
                          chromosomes = "autosomes") {
  a <- .check_scan_args("filter", NULL, NULL, NULL, hwe, hwe_stat_max,
                        !missing(hwe) && !is.null(hwe_stat_max), maf,
                        block_size, NULL, progress, workers, NULL)
  s <- .scan_setup("filter", a, genotypes, phenotype, pheno_name, trait,
                   tests, FALSE, NULL, NULL, max_missing,
                   chromosomes = chromosomes)
  snps <- .unrecorded_loop(s, a, character(), progress)$snps
  out <- .snp_frame(s$d$g$snps)
  out$analysed <- snps$analysed
  out$maf <- snps$maf
  out$hwe_stat <- snps$hwe_stat
  p <- snps$p
  colnames(p) <- paste0("p_", s$tab$name)
  cbind(out, .effect_columns(.scan_effects(s)), as.data.frame(.bound_p(p)))
}

#' Null histograms of significance levels
#'
#' Runs every SNP, unfiltered, through every test for every replicate and
#' counts, per test and replicate, how many SNPs reach each p-value level.
#' The replicates are those of [vorlap_scan()]: replicate 0 is the observed
#' phenotype (treated here like any other replicate), replicates 1 to
#' `n_perm` the permutations (or the user's `replicates`). Q tests count
#' through their quantile tables for every replicate, the observed one
#' included; P tests (`exact`) through exact p-values.
#'
#' @inheritParams vorlap_scan
#' @param out_dir Optional existing folder: when given, each test also
#'   writes its per-SNP rows (one for every SNP, `n_perm + 1` doubles each)
#'   to `vorlap_hist_<test>.bin` there.
#' @param progress Show a text progress bar.
#' @param workers Where blocks are scanned, as for [vorlap_scan()] (see its
#'   Workers section): `1`, a number of local worker processes, a cluster
#'   from `parallel::makeCluster()`, or `"future"`. The result is the same
#'   whatever the number of workers.
#' @return A data frame with columns `test`, `replicate` (0 = observed),
#'   `level` and `count`, the number of SNPs whose result reaches the level
#'   (counts are cumulative over levels: a SNP reaching 1e-4 counts at every
#'   larger level too).
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' h <- null_histogram(sub("\\.bed$", "", bed), tests = "trend", n_perm = 20,
#'                     seed = 1)
#' aggregate(count ~ level, data = h[h$replicate > 0, ], FUN = mean)
#' @export
null_histogram <- function(genotypes, phenotype = NULL, tests = NULL,
                           exact = character(), n_perm = 100, seed = NULL,
                           levels = .default_levels,
                           trait = c("auto", "quantitative", "case-control"),
                           strata = NULL, replicates = NULL,
                           block_size = 1000, out_dir = NULL,
                           pheno_name = NULL, progress = interactive(),
                           workers = 1, chromosomes = "autosomes") {
  a <- .check_scan_args("histogram", n_perm, seed, levels, NULL, NULL, FALSE,
                        NULL, block_size, out_dir, progress, workers, replicates)
  s <- .scan_setup("histogram", a, genotypes, phenotype, pheno_name, trait,
                   tests, exact, strata, replicates, NULL,
                   chromosomes = chromosomes)
  tab <- s$tab
  kept <- if (is.null(a$out_dir)) character() else
    .replicate_files(a$out_dir, tab$name, prefix = "hist_")
  out <- .unrecorded_loop(s, a, kept, progress)
  n_rep <- s$job$reps$n_rep
  n_t <- nrow(tab)
  n_levels <- length(a$levels)
  o <- order(tab$position)
  counts <- array(out$level_counts, c(n_levels, n_rep, n_t))[, , o, drop = FALSE]
  data.frame(
    test = rep(tab$name[o], each = n_rep * n_levels),
    replicate = rep(rep(seq_len(n_rep) - 1L, each = n_levels), n_t),
    level = rep(a$levels, n_rep * n_t),
    count = as.vector(counts),
    stringsAsFactors = FALSE
  )
}
