# scan.R: the public scans.  vorlap_scan() runs a whole permutation scan of
# a data set block by block; vorlap_filter() runs the quality filter and the
# observed tests alone; null_histogram() counts, per replicate, how many
# unfiltered SNPs reach each p-value level.  R prepares every input here
# (genotype blocks, phenotype replicates, levels, quantile tables) and reads
# the outputs back; the native scans do the per-SNP work.

.default_levels <- c(1e-8, 5e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 0.01, 0.05)

.as_genotypes <- function(genotypes) {
  if (inherits(genotypes, "vorlap_genotypes")) genotypes else vorlap_genotypes(genotypes)
}

# The observed phenotype of the genotyped individuals, coded for its trait:
# 0/1 integers (control/case) or doubles.  Returns the trait too.
.code_phenotype <- function(y, trait) {
  if (is.logical(y)) {
    y <- as.integer(y)
  } else if (!is.numeric(y)) {
    .abort("`phenotype` must be numeric, logical or a two-level factor.")
  }
  y[is.nan(y)] <- NA
  values <- sort(unique(y[!is.na(y)]))
  if (trait == "auto") {
    trait <- if (length(values) == 2L) "case-control" else "quantitative"
  }
  if (trait == "case-control") {
    if (length(values) != 2L) {
      .abort("A case-control `phenotype` must have two values (controls ",
             "and cases); it has ", length(values), ".")
    }
    if (all(values == c(1, 2))) {
      y <- y - 1
    } else if (!all(values == c(0, 1))) {
      .abort("A case-control `phenotype` must be coded 0/1 or 1/2 ",
             "(control/case), logical or a two-level factor; found ",
             paste(format(values), collapse = " and "), ".")
    }
    y <- as.integer(y)
  } else {
    if (any(is.infinite(y))) {
      .abort("A quantitative `phenotype` must hold finite values or NA.")
    }
    y <- as.double(y)
  }
  list(y = y, trait = trait)
}

# Genotypes, phenotype and trait of a scan, with the individuals that have
# a phenotype.
.scan_data <- function(genotypes, phenotype, pheno_name, trait) {
  trait <- .match_trait(trait)
  g <- .as_genotypes(genotypes)
  if (is.factor(phenotype)) {
    # A two-level factor is a status: first level control, second case.
    if (nlevels(droplevels(phenotype)) != 2L) {
      .abort("`phenotype` as a factor must have two levels (control, case); ",
             "it has ", nlevels(droplevels(phenotype)), ".")
    }
    phenotype <- as.integer(droplevels(phenotype)) - 1L
  }
  if ((is.numeric(phenotype) || is.logical(phenotype)) && !is.null(phenotype)) {
    .assert_length(phenotype, g$n_ind, "phenotype")
  }
  y_all <- vorlap_phenotype(g, phenotype, pheno_name)
  .assert_length(y_all, g$n_ind, "phenotype")
  coded <- .code_phenotype(y_all, trait)
  keep <- !is.na(coded$y)
  n_drop <- sum(!keep)
  if (n_drop > 0L) {
    message(sprintf("Dropped %d individual%s with a missing phenotype.",
                    n_drop, if (n_drop == 1L) "" else "s"))
  }
  if (sum(keep) < 2L) {
    .abort("At least two individuals with a phenotype are needed; there ",
           if (sum(keep) == 1L) "is " else "are ", sum(keep), ".")
  }
  y <- coded$y[keep]
  if (length(unique(y)) < 2L) {
    .abort("`phenotype` is constant; there is nothing to test.")
  }
  list(g = g, y = y, keep = keep, trait = coded$trait, n_all = g$n_ind,
       n_ind = sum(keep), n_dropped = n_drop)
}

# The largest number of missing genotypes a SNP may have: a whole count, or
# a fraction of the individuals (the largest missing share).
.missing_bound <- function(max_missing, n_ind) {
  if (!.is_number(max_missing) || max_missing < 0 ||
      (max_missing >= 1 && is.finite(max_missing) &&
       max_missing != floor(max_missing))) {
    .abort("`max_missing` must be a whole count >= 1 or a fraction in [0, 1).")
  }
  # A fraction is turned into a count with floor(); the small margin keeps
  # products such as 0.29 * 100 = 28.999... from losing a whole individual.
  m <- if (max_missing < 1) floor(max_missing * n_ind + 1e-9) else max_missing
  as.integer(min(m, n_ind))
}

# The Hardy-Weinberg bound on the statistic: from a p-value (`hwe`, 0 or
# NULL: no bound) or given as the statistic itself.
.hwe_bound <- function(hwe, hwe_stat_max, both_given) {
  if (both_given) {
    .abort("Give only one of `hwe` and `hwe_stat_max`.")
  }
  if (!is.null(hwe_stat_max)) {
    .assert_number(hwe_stat_max, "hwe_stat_max", .Machine$double.xmin, Inf,
                   "a statistic bound > 0 (Inf for no bound)")
    return(min(hwe_stat_max, .unreachable))
  }
  if (is.null(hwe) || identical(as.double(hwe), 0)) {
    return(.unreachable)
  }
  .assert_number(hwe, "hwe", 0, 1, "a p-value in [0, 1] (0 or NULL for no bound)")
  min(stats::qchisq(1 - hwe, 1), .unreachable)
}

.check_maf <- function(maf) {
  .assert_number(maf, "maf", 0, 0.5, "a frequency in [0, 0.5]")
}

# The tests of a scan in native order: the Q tests, then the P tests named
# in `exact` (TRUE: all, FALSE: none).  Tests named in `exact` only are
# added.  `position` is each test's place in the user's order, in which
# results are reported.
.scan_tests <- function(tests, exact, trait) {
  if (is.null(tests)) {
    tests <- .default_tests[[trait]]
  }
  if (length(tests) == 0L) {
    .abort("`tests` must name at least one test.")
  }
  tab <- .resolve_tests(tests, trait, "tests")
  if (isTRUE(exact)) {
    exact_tab <- tab
  } else if (isFALSE(exact) || length(exact) == 0L) {
    exact_tab <- tab[0L, , drop = FALSE]
  } else {
    exact_tab <- .resolve_tests(exact, trait, "exact")
  }
  tab <- rbind(tab, exact_tab[!exact_tab$code %in% tab$code, , drop = FALSE])
  tab$exact <- tab$code %in% exact_tab$code
  tab$position <- seq_len(nrow(tab))
  tab <- tab[order(tab$exact), , drop = FALSE]
  rownames(tab) <- NULL
  tab
}

# Blocks of SNP indices.
.blocks <- function(n_snp, block_size) {
  if (n_snp == 0L) {
    return(list())
  }
  split(seq_len(n_snp), ceiling(seq_len(n_snp) / block_size))
}

# One block of genotype codes for the native scans: the kept individuals,
# codes checked, SNP-major, as a plain integer vector.  Missing genotypes
# stay NA: the native scans read every code other than 0, 1 and 2 as
# missing.
.geno_block <- function(g, j, keep) {
  blk <- g$read_block(j)
  if (!is.matrix(blk) || nrow(blk) != length(keep) || ncol(blk) != length(j)) {
    .abort("`genotypes` gave a block of the wrong shape for SNPs ",
           min(j), " to ", max(j), ".")
  }
  if (!all(keep)) {
    blk <- blk[keep, , drop = FALSE]
  }
  # The package's own readers need no check (see .mark_checked).  Integers
  # within 0..2 are valid codes: min() and max() check in two passes,
  # without copies (range() would copy the block), what the element-wise
  # test would.  Anything else takes the full check, which names the bad
  # code.
  valid <- .is_checked(g$read_block) || is.integer(blk) && suppressWarnings(
    min(blk, na.rm = TRUE) >= 0L && max(blk, na.rm = TRUE) <= 2L)
  if (!valid) {
    .assert_genotype_codes(blk)
    blk <- as.integer(blk)
  }
  # Dropping the dim attribute in place spares a copy of the block.
  dim(blk) <- NULL
  blk
}

# The SNPs of a block, for messages.
.block_label <- function(j) {
  if (length(j) == 0L) "an empty block" else
    sprintf("the block of SNPs %d to %d", min(j), max(j))
}

# Runs a native wrapper with its console output captured, and turns what
# the library reports into R errors naming `block` (see .block_label): a
# refused call, a per-test file that could not be opened, and rows that did
# not reach their file.  Every file the call appends to must have grown by
# one row of n_rep doubles per test writing to it and per analysed SNP (per
# SNP in the null histograms); a failed or short write, a disk that filled
# up or a file changed meanwhile stops the scan here, before anything that
# looks like a complete result is made.
.run_native <- function(fun, args, block = NULL) {
  files <- character()
  if (!is.null(args$write_flags)) {
    files <- args$paths[args$write_flags != 0L & nzchar(args$paths)]
  }
  targets <- unique(files)
  before <- file.size(targets)
  res <- NULL
  lines <- utils::capture.output(res <- do.call(fun, args))
  where <- if (is.null(block)) "" else paste0(" in ", block)
  refused <- grep("^vorlap: ", lines, value = TRUE)
  if (length(refused) > 0L) {
    .abort("The native scan refused its arguments", where, ": ",
           sub("^vorlap: ", "", refused[1L]))
  }
  console <- paste(lines, collapse = "\n")
  if (grepl("Open file  error|Open error", console)) {
    closed <- targets[!.appendable(targets)]
    .abort("A per-test replicate file could not be opened for appending", where,
           if (length(closed) > 0L) paste0(": '", closed[1L], "'"), ".")
  }
  failed <- grepl("Writing ERROR", console, fixed = TRUE)
  if (length(targets) > 0L) {
    rows <- if (is.null(res$snp_status)) args$n_snp else sum(res$snp_status == 1L)
    writers <- as.vector(table(factor(files, levels = targets)))
    want <- 8 * args$n_rep * rows * writers
    grown <- file.size(targets) - before
    short <- which(is.na(grown) | grown != want)
    if (length(short) > 0L || failed) {
      k <- if (length(short) > 0L) short[1L] else 1L
      .abort("Writing replicate rows", where, " to '", targets[k], "' failed: ",
             "the file grew by ", format(grown[k], scientific = FALSE),
             " bytes where ", format(want[k], scientific = FALSE),
             " were expected (is the disk full?). The scan stopped; its ",
             "replicate files are incomplete.")
    }
  } else if (failed) {
    .abort("Writing replicate rows", where, " failed (is the disk full?).")
  }
  res
}

# Per-test replicate files, created empty (the native scans only append).
# Kept files get names with an id of their scan (see .kept_files); scratch
# files get fresh names, so that they never touch a file already in the
# folder.
.replicate_files <- function(dir, tests, keep = TRUE) {
  paths <- if (keep) {
    return(.kept_files(dir, tests, NULL, TRUE))
  } else {
    vapply(tests, function(t) tempfile(paste0("vorlap_", t, "_"), dir, ".bin"),
           character(1))
  }
  .create_fresh(paths, what = "replicate file")
  stats::setNames(paths, tests)
}

# Reads `n_rows` rows of `n_rep` doubles from `path`, starting at byte
# `offset`, as an n_rep x n_rows matrix (the vector read, given its
# dimensions in place).
.read_rows <- function(path, offset, n_rows, n_rep) {
  n <- n_rows * n_rep
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, offset)
  v <- readBin(con, "double", n = n, size = 8L, endian = .Platform$endian)
  if (length(v) != n) {
    .abort("The replicate file '", path, "' holds fewer rows than expected.")
  }
  dim(v) <- c(n_rep, n_rows)
  v
}

# What a block's `n_rows` file rows of `n_rep` doubles (from byte `offset`
# of `path`; row 1 the observed p-values) add to the scan: each replicate's
# smallest p-value over the block's SNPs (an undefined value counts as 1)
# and, for P tests, the tie-inclusive empirical p-value of each SNP.  NULL
# without permutations.  The rows are read here, and worked on in place,
# without copies: they are 8 * n_rep bytes per SNP.
.block_replicates <- function(path, offset, n_rows, n_rep, exact) {
  rows <- .read_rows(path, offset, n_rows, n_rep)
  if (n_rep == 1L) {
    return(NULL)
  }
  emp_ties <- NULL
  if (exact) {
    obs <- rows[1L, ]
    # Counted over the whole column, the observed p-value ties with itself:
    # that is the + 1 of (ties + 1) / n_rep.
    emp_ties <- colSums(rows <= rep(.tie_bound(obs), each = n_rep), na.rm = TRUE) / n_rep
    emp_ties[is.na(obs)] <- NA_real_
  }
  # The observed row is part of the minima below and dropped from them.
  if (anyNA(rows)) {
    rows[is.na(rows)] <- 1
  }
  list(min = .row_min(rows)[-1L], emp_ties = emp_ties)
}

# Smallest entry of every row of a matrix without missing values.
.row_min <- function(m) {
  if (ncol(m) == 1L) {
    return(m[, 1L])
  }
  m[cbind(seq_len(nrow(m)), max.col(-m, ties.method = "first"))]
}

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
#' frequency strictly above `maf` (for a case-control trait, in the
#' controls). The Hardy-Weinberg statistic is the 1-df chi-square of the
#' allele-pair table, continuity-corrected when an expected count is below
#' 5; `hwe = 1e-6` rejects SNPs whose statistic is at least
#' `qchisq(1 - 1e-6, 1)`.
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
#' values for Q tests). With `keep_files` they go to `vorlap_<id>_<test>.bin`
#' in `out_dir`, with an id of the scan's own (the same when a checkpointed
#' scan is resumed), so that scans sharing a folder never share a file;
#' their paths are in `$files`,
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
                        resume = FALSE, checkpoint = NULL) {
  call <- match.call()
  # Arguments that need no data first.
  if (is.null(replicates)) {
    n_perm <- .assert_count(n_perm, "n_perm")
  }
  if (!is.null(seed)) {
    seed <- .assert_count(seed, "seed")
  }
  levels <- .assert_levels(levels)
  hwe_max <- .hwe_bound(hwe, hwe_stat_max, !missing(hwe) && !is.null(hwe_stat_max))
  maf_min <- .check_maf(maf)
  block_size <- .assert_count(block_size, "block_size", 1)
  .assert_flag(keep_files, "keep_files")
  .assert_flag(min_p, "min_p")
  .assert_flag(progress, "progress")
  threshold_quantiles <- .assert_probs(threshold_quantiles, "threshold_quantiles")
  if (!is.null(out_dir)) {
    out_dir <- .assert_writable_dir(out_dir)
  }
  backend <- .check_workers(workers)
  ck_dir <- .checkpoint_dir(checkpoint, out_dir, resume,
                            !is.null(seed) || !is.null(replicates))

  d <- .scan_data(genotypes, phenotype, pheno_name, trait)
  tab <- .scan_tests(tests, exact, d$trait)
  if (!is.null(strata) && !is.null(replicates)) {
    .abort("Give `strata` or `replicates`, not both: strata apply to permutations.")
  }
  strata <- .check_strata(strata, d$n_all)
  if (!is.null(replicates)) {
    replicates <- .check_user_replicates(replicates, d$n_all, d$keep, d$trait)
    n_perm <- ncol(replicates)
  }
  max_missing <- .missing_bound(max_missing, d$n_ind)
  if (!is.null(strata)) {
    strata <- strata[d$keep]
  }
  .check_scan_size(d$n_ind, n_perm + 1, nrow(tab), length(levels))
  block_size <- .fit_block_size(block_size, d$n_ind, nrow(tab))

  # Everything is checked: from here on files are written.
  pheno <- .make_replicates(d$y, n_perm, seed, strata, replicates)
  # Without its dim attribute the matrix reaches .C without another copy.
  dim(pheno) <- NULL
  n_rep <- n_perm + 1L
  n_ind <- d$n_ind
  n_snp <- d$g$n_snp
  n_t <- nrow(tab)
  n_q <- sum(!tab$exact)
  n_levels <- length(levels)
  qt <- .quantile_tables(tab$native[!tab$exact], levels, n_ind, max_missing)

  names_t <- tab$name
  recipe <- NULL
  if (!is.null(seed) && is.null(replicates)) {
    # Workers that do not share this session's memory make the permutations
    # again from the seed, checked against these entries.
    probe_at <- unique(round(seq(1, length(pheno), length.out = 257L)))
    recipe <- list(y = d$y, n_perm = n_perm, seed = seed, strata = strata,
                   probe_at = probe_at, probe = pheno[probe_at])
  }
  ctx <- .scan_context(d, tab, pheno, recipe, levels, qt, max_missing,
                       hwe_max, maf_min, min_p, keep_files)
  if (backend$kind %in% c("cluster", "future") && !is.null(recipe)) {
    ctx$pheno <- NULL
  }
  ck <- NULL
  state <- NULL
  if (!is.null(ck_dir)) {
    fp <- .scan_fingerprint(d, tab, seed, levels,
                            list(max_missing, hwe_max, maf_min), n_perm,
                            strata, replicates, block_size, min_p, keep_files)
    state <- .checkpoint_open(ck_dir, fp, resume,
                              if (is.null(checkpoint)) "out_dir" else "checkpoint")
    on.exit(.lock_release(ck_dir), add = TRUE)
    ck <- list(dir = ck_dir, fingerprint = fp)
    work <- ck_dir
  } else {
    work <- .work_dir(if (is.null(out_dir)) tempdir() else out_dir)
    on.exit(.remove_work_dir(work), add = TRUE)
  }
  kept <- character()
  scratch <- character()
  if (min_p && keep_files) {
    dir <- out_dir
    if (is.null(dir)) {
      dir <- tempfile("vorlap-")
      dir.create(dir)
    }
    kept <- .kept_files(dir, names_t, ck, is.null(state))
  } else if (min_p) {
    scratch <- stats::setNames(file.path(work, paste0("scratch_", names_t, ".bin")), names_t)
    .create_fresh(scratch)
  }

  blocks <- .blocks(n_snp, block_size)
  acc <- .new_accumulator(n_t * n_rep * n_levels, n_perm, n_t, length(blocks))
  .scan_blocks(ctx, d, pheno, blocks, backend, acc, kept, scratch, work, ck,
               state, progress)
  out <- .scan_outputs(acc)
  if (!is.null(ck_dir)) {
    .checkpoint_remove(ck_dir)
  }
  .new_scan(
    call = call, data = d, tests = tab, levels = levels, n_perm = n_perm,
    seed = seed, strata = !is.null(strata), user_replicates = !is.null(replicates),
    filter = list(max_missing = max_missing, hwe_stat_max = hwe_max, maf = maf_min),
    p = out$p, exceed = out$exceed, emp_ties = out$emp_ties,
    analysed = out$analysed, maf = out$maf, hwe_stat = out$hwe_stat,
    level_counts = out$level_counts,
    minp = if (min_p) out$minp else NULL,
    files = if (min_p && keep_files) kept else NULL,
    threshold_quantiles = threshold_quantiles
  )
}

#' Quality filter and observed p-values
#'
#' Runs the quality filter of [vorlap_scan()] over every SNP and, for the
#' SNPs that pass, the observed p-values of the tests, without replicates.
#'
#' @inheritParams vorlap_scan
#' @param tests Names (or codes) of the tests; `NULL` for all tests of the
#'   trait.
#' @return A data frame, one row per SNP: `snp`, `chr`, `pos`, `a1`, `a2`,
#'   `analysed` (passed the filter and the frequency bound), `maf`,
#'   `hwe_stat`, and a column `p_<test>` per test (`NA` when not analysed).
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' f <- vorlap_filter(sub("\\.bed$", "", bed), maf = 0.05)
#' table(f$analysed)
#' @export
vorlap_filter <- function(genotypes, phenotype = NULL, tests = NULL,
                          trait = c("auto", "quantitative", "case-control"),
                          max_missing = 0.05, hwe = 1e-6, hwe_stat_max = NULL,
                          maf = 0.01, block_size = 1000, pheno_name = NULL) {
  hwe_max <- .hwe_bound(hwe, hwe_stat_max, !missing(hwe) && !is.null(hwe_stat_max))
  maf_min <- .check_maf(maf)
  block_size <- .assert_count(block_size, "block_size", 1)
  d <- .scan_data(genotypes, phenotype, pheno_name, trait)
  if (is.null(tests)) {
    tests <- .tests$name[.tests$trait == d$trait]
  }
  tab <- .scan_tests(tests, FALSE, d$trait)
  max_missing <- .missing_bound(max_missing, d$n_ind)
  block_size <- .fit_block_size(block_size, d$n_ind, nrow(tab))
  n_snp <- d$g$n_snp
  n_t <- nrow(tab)
  native <- if (d$trait == "case-control") .discr_filter_and_stats else .cont_filter_and_stats
  p <- matrix(NA_real_, n_snp, n_t, dimnames = list(NULL, paste0("p_", tab$name)))
  out <- .snp_frame(d$g$snps)
  out$analysed <- FALSE
  out$maf <- NA_real_
  out$hwe_stat <- NA_real_
  for (j in .blocks(n_snp, block_size)) {
    nb <- length(j)
    res <- .run_native(native, list(
      geno = .geno_block(d$g, j, d$keep), n_ind = d$n_ind, n_snp = nb,
      pheno = d$y, max_missing = max_missing, hwe_max = hwe_max,
      maf_min = maf_min, test_codes = tab$code, n_tests = n_t,
      pvalues = double(nb * n_t), snp_status = integer(nb),
      hwe_stat = double(nb), maf = double(nb)), .block_label(j))
    ok <- res$snp_status == 1L
    out$analysed[j] <- ok
    out$maf[j] <- res$maf
    out$hwe_stat[j] <- res$hwe_stat
    p[j[ok], ] <- matrix(res$pvalues, nb, n_t, byrow = TRUE)[ok, , drop = FALSE]
  }
  cbind(out, as.data.frame(.bound_p(p)))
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
#' @return A data frame with columns `test`, `replicate` (0 = observed),
#'   `level` and `count`, the number of SNPs whose result reaches the level
#'   (counts are cumulative over levels: a SNP reaching 1e-4 counts at every
#'   larger level too). With `out_dir`, its attribute `files` holds the
#'   paths of the per-test files, named by test.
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
                           pheno_name = NULL) {
  if (is.null(replicates)) {
    n_perm <- .assert_count(n_perm, "n_perm")
  }
  if (!is.null(seed)) {
    seed <- .assert_count(seed, "seed")
  }
  levels <- .assert_levels(levels)
  block_size <- .assert_count(block_size, "block_size", 1)
  if (!is.null(out_dir)) {
    out_dir <- .assert_writable_dir(out_dir)
  }
  d <- .scan_data(genotypes, phenotype, pheno_name, trait)
  tab <- .scan_tests(tests, exact, d$trait)
  if (!is.null(strata) && !is.null(replicates)) {
    .abort("Give `strata` or `replicates`, not both: strata apply to permutations.")
  }
  strata <- .check_strata(strata, d$n_all)
  if (!is.null(replicates)) {
    replicates <- .check_user_replicates(replicates, d$n_all, d$keep, d$trait)
    n_perm <- ncol(replicates)
  }
  if (!is.null(strata)) {
    strata <- strata[d$keep]
  }
  .check_scan_size(d$n_ind, n_perm + 1, nrow(tab), length(levels))
  block_size <- .fit_block_size(block_size, d$n_ind, nrow(tab))
  pheno <- .make_replicates(d$y, n_perm, seed, strata, replicates)
  dim(pheno) <- NULL
  n_rep <- n_perm + 1L
  n_t <- nrow(tab)
  n_q <- sum(!tab$exact)
  n_levels <- length(levels)
  # Unfiltered SNPs can have any missing count, so the tables cover every
  # row up to n_ind missing genotypes.
  qt <- .quantile_tables(tab$native[!tab$exact], levels, d$n_ind, d$n_ind)
  write <- !is.null(out_dir)
  paths <- if (write) {
    .replicate_files(out_dir, paste0("hist_", tab$name))
  } else {
    rep("", n_t)
  }
  native <- if (d$trait == "case-control") .discr_hist_count else .cont_hist_count
  level_counts <- integer(n_t * n_rep * n_levels)
  for (j in .blocks(d$g$n_snp, block_size)) {
    res <- .run_native(native, list(
      geno = .geno_block(d$g, j, d$keep), n_ind = d$n_ind, n_snp = length(j),
      pheno = pheno, n_rep = n_rep, test_levels = rep(levels, n_t),
      n_levels = n_levels, test_codes = tab$code,
      write_flags = rep(as.integer(write), n_t), paths = unname(paths),
      n_qtests = n_q, n_ptests = n_t - n_q, quantiles = qt$quantiles,
      quant_offsets = qt$quant_offsets, level_counts = level_counts),
      .block_label(j))
    level_counts <- res$level_counts
  }
  o <- order(tab$position)
  counts <- array(level_counts, c(n_levels, n_rep, n_t))[, , o, drop = FALSE]
  .with_files(paths, write, data.frame(
    test = rep(tab$name[o], each = n_rep * n_levels),
    replicate = rep(rep(seq_len(n_rep) - 1L, each = n_levels), n_t),
    level = rep(levels, n_rep * n_t),
    count = as.vector(counts),
    stringsAsFactors = FALSE
  ))
}
