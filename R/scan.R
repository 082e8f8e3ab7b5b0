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
#' control/case coding, logical, a two-level factor, or the text `"case"` and
#' `"control"`) make a case-control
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
#' counted against precomputed critical values, which is fast) or as a P
#' test (the tests named in `exact`: every replicate gets its exact
#' p-value). Both kinds give the same observed p-values, the same
#' exceedance and tie counts and the same per-replicate smallest p-values,
#' so `emp`, `emp_mid`, `padj` and the thresholds do not depend on the kind;
#' the kind matters only for the per-test replicate files (level values or
#' exact p-values) and for speed.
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
#' For every SNP and test the scan counts the replicates whose statistic
#' exceeds the observed one (`exceed`) and those that tie with it (`ties`).
#' A replicate ties when its statistic lies within a relative 1e-9 (plus an
#' absolute 1e-12) of the observed one: tables that tie mathematically
#' (mirror images under the permutation) give statistics that differ in
#' their last bits, and they always count as ties. Ties are frequent for
#' case-control tables of rare variants.
#'
#' `emp` is the empirical p-value `(exceed + ties + 1) / (n_perm + 1)`: a
#' tie counts as reaching the observed statistic, which makes `emp` a valid
#' p-value (at most alpha for at most a share alpha of null SNPs). `emp_mid`
#' counts ties half, `(exceed + ties / 2 + 1) / (n_perm + 1)`, the
#' convention of PLINK's EMP1; it is not a valid p-value where ties are
#' common. Earlier versions reported the strict count as `emp` and the
#' tie-inclusive value of P tests as `emp_ties`; `emp_ties` is kept as a
#' deprecated alias of `emp`.
#'
#' `padj` is the single-step min-P family-wise adjusted p-value (PLINK's
#' EMP2): `(count + 1) / (n_perm + 1)`, where `count` is the number of
#' replicates whose smallest p-value over all analysed SNPs is at most the
#' SNP's observed p-value (up to a relative 1e-9 plus 1e-15, the tie bound
#' of p-values). The per-replicate smallest p-values are exact for every
#' test, Q tests included, so `padj` has full resolution and is the same
#' for a test run as a Q or a P test. No empirical or adjusted p-value is
#' ever 0. An observed p-value is 1 minus a lower-tail probability, which
#' cannot resolve p-values below 2^-53 (about 1.1e-16): those are reported
#' in `p` as `2^-53`, an upper bound, and printed as `<1.1e-16`.
#'
#' The genome-wide permutation threshold of a test at family-wise level
#' alpha (each of `threshold_quantiles`, 5% by default) is the largest
#' p-value whose `padj` would be at most alpha, so that `p <= threshold`
#' exactly when `padj <= alpha`; it is `-Inf` (printed `none`) when no
#' p-value can reach alpha, as when alpha is below `1 / (n_perm + 1)`.
#'
#' @section Replicate files:
#' With `keep_files`, each test writes one row of `n_perm + 1` native
#' doubles per analysed SNP to `vorlap_<id>_<test>.bin` in `out_dir` (a
#' temporary folder without `out_dir`), with an id of the scan's own (the
#' same when a checkpointed scan is resumed), so that scans sharing a folder
#' never share a file. Rows are in SNP order: element 1 is the observed
#' p-value, elements 2 to `n_perm + 1` the replicate values (exact p-values
#' for P tests, level values for Q tests: the smallest level the replicate
#' reaches, or 1). Their paths are in `$files`, and rows belong to the SNPs
#' with `analysed` `TRUE`. Without `keep_files` no replicate rows are
#' written at all: the counts and the per-replicate minima come from the
#' scan itself.
#'
#' @section Covariates:
#' With `covariates` a quantitative trait is tested by the regression t of
#' the genotype in the least-squares fit of the trait on the covariates (and
#' an intercept) and the genotype, over each SNP's genotyped individuals:
#' the observed t is that of `lm(y ~ covariates + g)` on them. Replicates
#' permute residuals (Freedman and Lane): the trait is fitted on the
#' covariates once, and replicate r is the fitted trait plus the residuals
#' under the replicate's permutation (the permutations of an unadjusted scan
#' with the same seed, within `strata` where given), tested like the observed
#' trait. `emp`, `padj`, the ties and the level counts keep their meaning;
#' the t statistic has `N - k - 1` degrees of freedom (N genotyped
#' individuals, k covariate columns with the intercept). Only the
#' `"regression"` test is run, and `effects` gives the adjusted slope, its
#' standard error and signed t. Permuting residuals is valid for
#' covariates that correlate with the genotypes, such as principal
#' components, where permuting the trait is not.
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
#' number of workers and the block size. Every worker makes the permutations
#' it needs from the seed (see the Replicates section); user replicates are
#' sent to them. A PLINK fileset is read by the workers themselves; blocks of
#' in-memory genotypes are sent with the tasks.
#'
#' @section Replicates:
#' Replicates are taken in chunks, a few thousand at a time (as many as fit
#' in 64 MB, the option `vorlap.chunk_memory`; the option
#' `vorlap.chunk_size` fixes the number; genotype blocks are cut to the same
#' memory), and the scan passes over each
#' block's genotypes once per chunk, adding up the counts. So memory stays of
#' order `n_ind x chunk + SNPs x tests` (plus the per-replicate level counts
#' and minima, `n_perm x tests`) whatever `n_perm` is; [vorlap_memory()]
#' estimates it before a scan. A case-control chunk is packed as it is made,
#' one bit per individual and replicate, and kept for all blocks while the
#' packed chunks fit in the same budget, so its permutations are made once
#' per scan. Permutation r is made from the seed and r
#' alone (a 64-bit key mixed from both seeds a xoshiro256** generator, whose
#' exactly uniform draws drive a Fisher-Yates shuffle within each stratum),
#' so every result is the same for any chunk size, block size and number of
#' workers. A scan without a seed draws one from the session's random number
#' stream, once: `set.seed()` makes it reproducible.
#'
#' @section Adaptive permutation:
#' With `adaptive = TRUE` a test of a SNP stops once its empirical p-value is
#' clearly away from the level of interest (the rule of [vorlap_aperm()]:
#' a confidence interval for it excludes `alpha`); the others go on up to
#' `max_perm` replicates. The rule is checked at fixed replicate numbers, so
#' results do not depend on chunks either. The column `n_rep` gives the
#' replicates each test used and `emp` is `(exceed + ties + 1) / (n_rep + 1)`
#' at the stopping time. A test that never stops has the exact
#' Monte-Carlo p-value of `max_perm` replicates; a stopped one the same
#' estimator at a random stopping time, which is not exactly valid but close
#' (stopping happens only far above `alpha`, where the estimate is
#' conservative on average; `bench/calibration.R` checks it on null data).
#' The family-wise `padj`, the level counts and the thresholds need every
#' SNP on every replicate: every SNP takes the first `n_perm` replicates
#' and they are computed from those only (the result's `padj_replicates`
#' says so), so keep `n_perm` modest in an adaptive scan.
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
#'   but not in `tests` are added, with a message.
#' @param n_perm Number of permutations (replicates besides the observed
#'   phenotype), a whole number >= 1 (for observed p-values alone, use
#'   [vorlap_filter()]). Ignored when `replicates` is a matrix. In an
#'   adaptive scan, the replicates every SNP takes (see `max_perm`).
#' @param seed Seed of the permutations: a whole number, or `NULL` to draw
#'   from the session's random number stream. With a seed the caller's
#'   random number state is left as it was.
#' @param levels Ascending p-value levels in (0, 1] at which significant
#'   SNPs are counted (and to which the Q tests' kept replicate rows are
#'   quantised).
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
#'   phenotypes; 0/1 for a case-control trait), read chunk by chunk; or a
#'   function of a vector of replicate numbers `r` that returns those
#'   replicates as such a matrix with `length(r)` columns (then `n_perm` says
#'   how many there are). Replaces the permutations.
#' @param block_size Number of SNPs per native call, or `NULL` (the
#'   default) for 1,000, more for small samples with few replicates (up to
#'   16 MB of genotype codes), so that each call's fixed costs stay small;
#'   never more than the memory share of a block allows. Results do not
#'   depend on it, but for the last digits of a quantitative scan's
#'   per-replicate minima (`min_p`) and the thresholds drawn from them (at
#'   most 1.6e-12 relative on the for.exercise data): a block sums the
#'   replicates of a SNP in linkage disequilibrium with an earlier SNP of
#'   the same block from that SNP's sums.
#' @param out_dir Existing folder for the per-test replicate files and the
#'   checkpoint; `NULL` for none (kept files then go to a temporary folder).
#' @param keep_files Write the per-test replicate files (see the Replicate
#'   files section): they hold `n_perm + 1` doubles per analysed SNP and
#'   test, gigabytes for large scans, so only on request.
#' @param min_p Report the min-P adjusted p-values, the per-replicate
#'   minima and the thresholds (they cost no files or passes: `FALSE` only
#'   leaves them out).
#' @param threshold_quantiles Family-wise levels at which genome-wide
#'   thresholds are reported (see the Empirical and adjusted p-values
#'   section).
#' @param pheno_name Column of a phenotype file, passed to
#'   [vorlap_phenotype()].
#' @param progress Show a progress bar with an estimate of the time left
#'   (on a terminal; a line now and then when output goes to a file), once
#'   a scan has run for two seconds. The default is the option
#'   `vorlap.progress`, `TRUE` unless set.
#' @param workers Where blocks are scanned: `1` (this session), a whole
#'   number of local worker processes, a cluster from
#'   `parallel::makeCluster()`, or `"future"` for the plan set with
#'   `future::plan()` (needs the future.apply package). See the Workers
#'   section.
#' @param threads Native threads that share the SNPs of each block, in this
#'   session and on each worker: a whole number >= 1. The result is the same
#'   to the last bit whatever the number. Scans with `keep_files` or with
#'   tests in `exact` (whose exact p-values come from R's distribution
#'   functions, which only R's own thread may call) use one thread.
#' @param resume Continue an interrupted scan from its checkpoint; without a
#'   checkpoint the scan starts from the beginning, with a message.
#' @param chromosomes The chromosomes scanned: `"autosomes"` (the
#'   default) takes every SNP except those of X, Y, XY (pseudo-autosomal) and
#'   MT, which are left out with a message and listed in the result's
#'   `left_out`; or chromosome names or numbers (`c(1, 2)`, `"chr10"`,
#'   `c("autosomes", "X")`), combined with `"autosomes"` or not. Names are
#'   read as PLINK reads them ("X", "chrX" and "23" are one chromosome; Y =
#'   24, XY = 25, MT = 26); SNPs of other names (unknown, "0", contigs) count
#'   as autosomes. Named, XY is scanned as an autosome and X, Y and MT with
#'   haploid calls, as PLINK's `--assoc` does: on X males (sex 1 in the
#'   `.fam`) carry one allele and females (2) two, and individuals of
#'   unknown sex are left out of the X SNPs; Y is scanned in the males; on MT
#'   everyone carries one allele. A heterozygous haploid call is set missing.
#'   For a case-control trait only the allelic test runs there, with each
#'   individual's alleles counted (the other tests have no meaning for a
#'   hemizygous call and are `NA`); a quantitative trait gets both tests with
#'   a haploid call coded 0 or 2 (a male's one copy counted like a female's
#'   two, PLINK's `--assoc` coding; PLINK's `--linear` codes it 0/1 and adds
#'   sex as a covariate). The Hardy-Weinberg bound applies to the diploid
#'   calls (the female controls on X; none on Y and MT) and `maf` counts
#'   each allele once. These SNPs take the same replicates as the others and
#'   join the same `padj` family and level counts; they follow the other
#'   SNPs in the result and in kept replicate files (rows only for the
#'   tests that run there). [null_histogram()] refuses them.
#' @param keep,remove Individuals to scan (`keep`) or to leave out
#'   (`remove`), as PLINK's `--keep` and `--remove` take them: a data frame
#'   or matrix with columns `FID` and `IID` (by name, else the first two
#'   columns; a named `IID` column alone for samples without a FID), or the
#'   path of a file with one individual a line, `FID IID` separated by white
#'   space (further columns ignored, an optional header line `FID IID` or
#'   `#FID IID`). An individual is scanned when it is in `keep` (if given)
#'   and not in `remove`. Listed individuals absent from the genotypes are
#'   counted in a message; a selection of no individual is refused. VCF
#'   samples are matched by IID alone.
#' @param extract,exclude SNPs to scan (`extract`) or to leave out
#'   (`exclude`), as PLINK's `--extract` and `--exclude` take them: a
#'   character vector of SNP ids, or the path of a file of ids separated by
#'   white space (usually one a line). A single string is read as a file
#'   when a file of that name exists. Listed ids absent from the genotypes
#'   are counted in a message; a selection of no SNP is refused. The result
#'   records how many individuals and SNPs the selection left out
#'   (`selection`).
#' @param covariates Covariates: a numeric matrix or a data frame with one
#'   row per individual (all individuals of the genotypes, or those with a
#'   phenotype), whose factor, text and logical columns become indicators,
#'   or the path of a PLINK covariate file (FID, IID, then covariates; -9
#'   and NA missing). Individuals with a missing covariate are dropped, with
#'   a message; collinear covariates are refused by name. A quantitative
#'   trait is then tested by the covariate-adjusted regression (see the
#'   Covariates section); for a case-control trait categorical covariates
#'   become permutation strata (combined with `strata`) and continuous ones
#'   are refused.
#' @param covar_name Columns of a covariate file: names or numbers (1 is the
#'   first covariate), as a vector or as PLINK writes them (`"PC1-PC5,age"`,
#'   `"1-3"`); `NULL` for all.
#' @param adaptive Stop each SNP's test early once its empirical p-value is
#'   clearly above the level of interest (see the Adaptive permutation
#'   section).
#' @param max_perm Most replicates an adaptive test runs (at least
#'   `n_perm`).
#' @param aperm The stopping rule, from [vorlap_aperm()].
#' @param checkpoint Folder of the checkpoint: `NULL` for
#'   `vorlap_checkpoint` in `out_dir` (no checkpoint without `out_dir`),
#'   `FALSE` for none, or a path whose parent folder exists. Only scans with a
#'   `seed` or user `replicates` are checkpointed. The state is recorded as
#'   blocks complete, at most once a second (the option
#'   `vorlap.checkpoint_every`, in seconds; 0 records every block) and never
#'   taking more than a twentieth of the scan; a resumed scan repeats the
#'   blocks after the last record.
#' @return An object of class `vorlap_scan`, a list with
#'   \describe{
#'     \item{`snps`}{data frame, one row per SNP: `snp`, `chr`, `pos`, `a1`,
#'       `a2`, `analysed`, `filter` (`"pass"`, or the first check of the
#'       quality filter the SNP failed, in the order they are made:
#'       `"missing"`, `"monomorphic"` (one genotype class), `"hwe"`,
#'       `"maf"`), `maf` (minor allele frequency of all genotyped
#'       individuals), `maf_controls` (of the controls; case-control traits
#'       only), `hwe_stat`.}
#'     \item{`p`, `emp`, `emp_mid`, `padj`}{SNPs x tests matrices:
#'       observed p-values, empirical p-values (ties count), mid-p empirical
#'       p-values (ties count half) and min-P adjusted p-values; `NA` for
#'       SNPs not analysed.}
#'     \item{`exceed`, `ties`}{SNPs x tests integer matrices: replicates
#'       whose statistic exceeds, and that tie with, the observed one.}
#'     \item{`n_rep`}{SNPs x tests: the replicates behind `emp` (`n_perm`,
#'       or where an adaptive test stopped).}
#'     \item{`adaptive`, `padj_replicates`}{the stopping rule of an adaptive
#'       scan (`NULL` otherwise), and the replicates `padj`, the level counts
#'       and the thresholds come from (`n_perm`).}
#'     \item{`replicate_seed`, `memory`}{the seed the permutations were made
#'       from (drawn from R's stream without `seed`), and the memory estimate
#'       of [vorlap_memory()].}
#'     \item{`emp_ties`}{deprecated alias of `emp`.}
#'     \item{`level_table`}{data frame per test and level: `observed`
#'       (significant SNPs), `null_mean` (mean over the replicates), `fdr`
#'       (`null_mean / observed`, capped at 1) and `fwer` (share of
#'       replicates with at least one significant SNP).}
#'     \item{`level_counts`}{integer array levels x replicates x tests, the
#'       raw counts (replicate 1 is the observed phenotype).}
#'     \item{`min_p`}{n_perm x tests matrix of per-replicate smallest
#'       exact p-values over the analysed SNPs.}
#'     \item{`thresholds`}{data frame of genome-wide thresholds per test and
#'       family-wise level (`quantile`, one of `threshold_quantiles`).}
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
#'       (least-squares slope per copy of `a1`, adjusted for the covariates
#'       where given), `se` and the signed `t`.
#'       They are given for every SNP, analysed or not, and are columns of
#'       [as.data.frame()] and of the TSV.}
#'     \item{`covariates`}{the design columns the trait was adjusted
#'       for, or `NULL`.}
#'     \item{`left_out`}{data frame of the SNPs not scanned by chromosome:
#'       `chr`, `n`, `why` (see `chromosomes`).}
#'     \item{`selection`}{list: `individuals` and `snps`, how many the
#'       selection (`keep`, `remove`, `extract`, `exclude`) left out.}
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
                        block_size = NULL, out_dir = NULL,
                        keep_files = FALSE, min_p = TRUE,
                        threshold_quantiles = 0.05, pheno_name = NULL,
                        progress = getOption("vorlap.progress", TRUE),
                        workers = 1, threads = 1, resume = FALSE,
                        checkpoint = NULL, chromosomes = "autosomes", keep = NULL,
                        remove = NULL, extract = NULL, exclude = NULL,
                        covariates = NULL, covar_name = NULL, adaptive = FALSE,
                        max_perm = 1e6, aperm = vorlap_aperm()) {
  call <- match.call()
  threads <- .assert_count(threads, "threads", 1)
  # Arguments that need no data first.
  a <- .check_scan_args("permutation", n_perm, seed, levels, hwe, hwe_stat_max,
                        !missing(hwe) && !is.null(hwe_stat_max), maf,
                        block_size, out_dir, progress, workers, replicates)
  a$adaptive <- .check_adaptive(adaptive, max_perm, aperm,
                                if (is.matrix(replicates)) NULL else a$n_perm)
  .assert_flag(keep_files, "keep_files")
  .assert_flag(min_p, "min_p")
  threshold_quantiles <- .assert_probs(threshold_quantiles, "threshold_quantiles")
  select <- .check_selection(keep, remove, extract, exclude)
  out_dir <- a$out_dir
  ck_dir <- .checkpoint_dir(checkpoint, out_dir, resume,
                            !is.null(a$seed) || !is.null(replicates))
  s <- .scan_setup("permutation", a, genotypes, phenotype, pheno_name, trait,
                   tests, exact, strata, replicates, max_missing, min_p,
                   keep_files, chromosomes, select, covariates, covar_name)
  s$job$threads <- threads

  # Everything is checked: from here on files are written.
  names_t <- s$tab$name
  ck <- NULL
  state <- NULL
  if (!is.null(ck_dir)) {
    fp <- .scan_fingerprint(s$d, s$tab, a$seed, a$levels,
                            list(s$max_missing, a$hwe_max, a$maf_min), s$n_perm,
                            s$strata, list(s$replicates, s$job$adaptive), s$block_size,
                            min_p, keep_files)
    if (!is.null(s$covariates)) fp$replicates <- .digest(list(fp$replicates, s$job$covariates))
    state <- .checkpoint_open(ck_dir, fp, resume,
                              if (is.null(checkpoint)) "out_dir" else "checkpoint")
    on.exit(.lock_release(ck_dir), add = TRUE)
    # (After the last block only the haploid chromosomes' scan may follow.)
    ck <- list(dir = ck_dir, fingerprint = fp, record_last = length(s$d$haploid) > 0L)
    work <- ck_dir
  } else if (a$backend$kind != "sequential") {
    work <- .work_folder(out_dir)
    on.exit(.remove_work_dir(work), add = TRUE)
  } else {
    work <- NULL
  }
  files <- list(kept = character(), work = work)
  if (s$job$keep_rows) {
    dir <- out_dir
    if (is.null(dir)) {
      dir <- tempfile("vorlap-")
      dir.create(dir)
    }
    files$kept <- .replicate_files(dir, names_t, create = is.null(state), ck = ck)
  }

  job <- s$job
  # Blocks scanned in this session give their effect sizes and filter
  # reasons as they are scanned (workers' blocks in a pass of their own).
  if (a$backend$kind == "sequential" && is.null(job$covariates)) {
    job$effects <- list(y = s$d$y)
  }
  out <- .block_loop(job, .blocks(s$d$g$n_snp, s$block_size), a$backend,
                     files, progress, ck, state)
  # X, Y and MT on request: the same replicates, joined to the same results.
  out <- .join_haploid(out, .scan_haploid(s, files$kept))
  if (!is.null(ck_dir)) {
    .checkpoint_remove(ck_dir)
  }
  snps <- out$snps
  res <- .with_effects(s, done = out$extras, backend = a$backend, .new_scan(
    call = call, data = .scanned_data(s$d), tests = s$tab, levels = a$levels, n_perm = s$n_perm,
    seed = a$seed, strata = !is.null(s$strata),
    user_replicates = !is.null(s$replicates),
    filter = list(max_missing = s$max_missing, hwe_stat_max = a$hwe_max,
                  maf = a$maf_min),
    p = snps$p, exceed = snps$exceed, ties = snps$ties, n_rep = snps$n_rep,
    adaptive = s$job$adaptive, replicate_seed = s$job$reps$seed,
    memory = s$job$memory,
    analysed = snps$analysed, maf = snps$maf,
    maf_controls = snps$maf_controls, hwe_stat = snps$hwe_stat,
    level_counts = out$level_counts,
    minp = if (min_p) out$minp else NULL,
    files = if (keep_files) files$kept else NULL,
    threshold_quantiles = threshold_quantiles
  ))
  res$covariates <- s$covariates$names
  .with_selection(s, res)
}

# The block loop of a filter or a null histogram: no checkpoint; a work
# folder only for workers.
.unrecorded_loop <- function(s, a, kept, progress) {
  work <- NULL
  if (a$backend$kind != "sequential") {
    work <- .work_folder(a$out_dir)
    on.exit(.remove_work_dir(work), add = TRUE)
  }
  .block_loop(s$job, .blocks(s$d$g$n_snp, s$block_size), a$backend,
              list(kept = kept, work = work), progress)
}

#' Quality filter and observed p-values
#'
#' Runs the quality filter of [vorlap_scan()] over every SNP and, for the
#' SNPs that pass, the observed p-values of the tests, without replicates.
#'
#' @inheritParams vorlap_scan
#' @param tests Names (or codes) of the tests; `NULL` for all tests of the
#'   trait.
#' @param block_size Number of SNPs per native call. Results do not depend
#'   on it.
#' @param progress Show a progress bar, as for [vorlap_scan()].
#' @param workers Where blocks are scanned, as for [vorlap_scan()] (see its
#'   Workers section): `1`, a number of local worker processes, a cluster
#'   from `parallel::makeCluster()`, or `"future"`. The result is the same
#'   whatever the number of workers.
#' @return A data frame, one row per SNP: `snp`, `chr`, `pos`, `a1`, `a2`,
#'   `analysed` (passed the filter and the frequency bound), `filter`
#'   (`"pass"` or why not, as in [vorlap_scan()]'s `snps`), `maf`,
#'   `hwe_stat`, the effect columns of [vorlap_scan()]'s `effects` (`n`,
#'   then odds ratios, frequencies and genotype counts, or `beta`, `se`,
#'   `t`), and a column `p_<test>` per test (`NA` when not analysed). Its
#'   attribute `selection` counts the individuals and SNPs that `keep`,
#'   `remove`, `extract` and `exclude` left out.
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' f <- vorlap_filter(sub("\\.bed$", "", bed), maf = 0.05)
#' table(f$analysed)
#' @export
vorlap_filter <- function(genotypes, phenotype = NULL, tests = NULL,
                          trait = c("auto", "quantitative", "case-control"),
                          max_missing = 0.05, hwe = 1e-6, hwe_stat_max = NULL,
                          maf = 0.01, block_size = 1000, pheno_name = NULL,
                          progress = getOption("vorlap.progress", TRUE),
                          workers = 1, chromosomes = "autosomes", keep = NULL,
                          remove = NULL, extract = NULL, exclude = NULL) {
  a <- .check_scan_args("filter", NULL, NULL, NULL, hwe, hwe_stat_max,
                        !missing(hwe) && !is.null(hwe_stat_max), maf,
                        block_size, NULL, progress, workers, NULL)
  select <- .check_selection(keep, remove, extract, exclude)
  s <- .scan_setup("filter", a, genotypes, phenotype, pheno_name, trait,
                   tests, FALSE, NULL, NULL, max_missing,
                   chromosomes = chromosomes, select = select)
  snps <- .join_haploid(.unrecorded_loop(s, a, character(), progress),
                        .scan_haploid(s))$snps
  out <- .snp_frame(.scanned_data(s$d)$g$snps)
  out$analysed <- snps$analysed
  out$maf <- snps$maf
  out$hwe_stat <- snps$hwe_stat
  p <- snps$p
  colnames(p) <- paste0("p_", s$tab$name)
  effects <- .all_effects(s)
  .with_selection(s, cbind(.with_filter_column(out, effects), .effect_columns(effects),
                          as.data.frame(.bound_p(p))))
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
#'   to `vorlap_<id>_hist_<test>.bin` there, with an id of the call's own.
#' @param progress Show a progress bar, as for [vorlap_scan()].
#' @param workers Where blocks are scanned, as for [vorlap_scan()] (see its
#'   Workers section): `1`, a number of local worker processes, a cluster
#'   from `parallel::makeCluster()`, or `"future"`. The result is the same
#'   whatever the number of workers.
#' @return A data frame with columns `test`, `replicate` (0 = observed),
#'   `level` and `count`, the number of SNPs whose result reaches the level
#'   (counts are cumulative over levels: a SNP reaching 1e-4 counts at every
#'   larger level too). With `out_dir`, its attribute `files` holds the
#'   paths of the per-test files, named by test. Its attribute `selection`
#'   counts the individuals and SNPs that `keep`, `remove`, `extract` and
#'   `exclude` left out.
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
                           block_size = NULL, out_dir = NULL,
                           pheno_name = NULL,
                           progress = getOption("vorlap.progress", TRUE),
                           workers = 1, chromosomes = "autosomes", keep = NULL,
                           remove = NULL, extract = NULL, exclude = NULL) {
  a <- .check_scan_args("histogram", n_perm, seed, levels, NULL, NULL, FALSE,
                        NULL, block_size, out_dir, progress, workers, replicates)
  select <- .check_selection(keep, remove, extract, exclude)
  s <- .scan_setup("histogram", a, genotypes, phenotype, pheno_name, trait,
                   tests, exact, strata, replicates, NULL,
                   chromosomes = chromosomes, select = select)
  if (length(s$d$haploid) > 0L) {
    .abort("null_histogram() scans autosomes and XY only: chromosomes ",
           paste(names(s$d$haploid), collapse = ", "), " have haploid calls; ",
           "leave them out of `chromosomes`.")
  }
  tab <- s$tab
  kept <- if (is.null(a$out_dir)) character() else
    .replicate_files(a$out_dir, tab$name, prefix = "hist_")
  out <- .unrecorded_loop(s, a, kept, progress)
  n_rep <- s$job$reps$n_rep
  n_t <- nrow(tab)
  n_levels <- length(a$levels)
  o <- order(tab$position)
  counts <- array(out$level_counts, c(n_levels, n_rep, n_t))[, , o, drop = FALSE]
  .with_selection(s, .with_files(kept, length(kept) > 0L, data.frame(
    test = rep(tab$name[o], each = n_rep * n_levels),
    replicate = rep(rep(seq_len(n_rep) - 1L, each = n_levels), n_t),
    level = rep(a$levels, n_rep * n_t),
    count = as.vector(counts),
    stringsAsFactors = FALSE
  )))
}
