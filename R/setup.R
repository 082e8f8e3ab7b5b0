# setup.R: the set-up all three scans share: arguments, data, tests, replicates, job.
#
# Every check runs here before any file is written; what comes out is the
# job of the scan (one record: what a block needs, in this session or on a
# worker, see .scan_job) and the data and tests that its results are
# reported with.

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
.scan_data <- function(genotypes, phenotype, pheno_name, trait, select = NULL) {
  trait <- .match_trait(trait)
  g <- .as_genotypes(genotypes)
  if (is.factor(phenotype)) {
    # A two-level factor is a status: first level control, second case.
    if (nlevels(droplevels(phenotype)) != 2L) {
      .abort("`phenotype` as a factor must have two levels (control, case); ",
             "it has ", nlevels(droplevels(phenotype)), ".")
    }
    phenotype <- as.integer(droplevels(phenotype)) - 1L
  } else if (is.character(phenotype) && length(phenotype) > 1L) {
    # A status as text: "control" and "case" (any case), NA or "" missing.
    # (A single string is the path of a phenotype file.)
    status <- tolower(trimws(phenotype))
    bad <- which(!is.na(status) & !status %in% c("case", "control", ""))
    if (length(bad)) {
      .abort("`phenotype` as text must hold \"case\" and \"control\" (or NA); ",
             "found '", phenotype[bad[1L]], "'.")
    }
    phenotype <- ifelse(status %in% "case", 1L, ifelse(status %in% "control", 0L, NA_integer_))
  }
  # (A named vector for a VCF's samples is matched by name instead.)
  if ((is.numeric(phenotype) || is.logical(phenotype)) && !is.null(phenotype) &&
      !(identical(g$source, "vcf") && !is.null(names(phenotype)))) {
    .assert_length(phenotype, g$n_ind, "phenotype")
  }
  y_all <- vorlap_phenotype(g, phenotype, pheno_name)
  .assert_length(y_all, g$n_ind, "phenotype")
  # Individuals left out by `keep` and `remove` (select.R) are not scanned.
  chosen <- .selected_individuals(g, select)
  y_all[!chosen] <- NA
  coded <- .code_phenotype(y_all, trait)
  keep <- !is.na(coded$y)
  n_drop <- sum(!keep & chosen)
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
       n_ind = sum(keep), n_dropped = n_drop,
       selection = list(individuals = sum(!chosen)))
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
  min(.qchisq(1 - hwe, 1), .unreachable)
}

.check_maf <- function(maf) {
  .assert_number(maf, "maf", 0, 0.5, "a frequency in [0, 0.5]")
}

# The tests of a scan in native order: the Q tests, then the P tests named
# in `exact` (TRUE: all, FALSE: none).  Tests named in `exact` only are
# added, with a message.  `position` is each test's place in the user's order, in which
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
  extra <- exact_tab[!exact_tab$code %in% tab$code, , drop = FALSE]
  if (nrow(extra) > 0L) {
    message("Added to `tests` the test", if (nrow(extra) > 1L) "s" else "",
            " named in `exact` only: ", paste(extra$name, collapse = ", "), ".")
  }
  tab <- rbind(tab, extra)
  tab$exact <- tab$code %in% exact_tab$code
  tab$position <- seq_len(nrow(tab))
  tab <- tab[order(tab$exact), , drop = FALSE]
  rownames(tab) <- NULL
  tab
}

# SNPs per block of a scan that is not given `block_size`: 1,000, or more
# when each SNP takes little work (few individuals and replicates).  Every
# block has fixed costs in R beside its native calls (their arguments and
# checks, the effect sizes, the merge), 2 to 4 ms, a tenth of a block of
# 1,000 SNPs of 1,000 individuals and 1,000 permutations.  Blocks grow in
# steps of 1,000 SNPs towards `.block_work` genotypes x replicates, as far
# as `.block_codes_cap` bytes of genotype codes (`copies` of 4 bytes per
# genotype, see .bytes_per_snp; those of the blocks off the packed path, so
# that workers ask for the same size).  The size asked for depends on the
# data, the replicates and the kind of scan alone, not on workers or
# threads, so it does not keep a checkpoint from resuming on another number
# of workers.  The memory share caps it further (.memory_block_size).
.default_block_size <- 1000L
.block_work <- 8e9
.block_codes_cap <- 16 * 2^20

.auto_block_size <- function(n_ind, n_rep, copies = 1) {
  n_ind <- max(as.double(n_ind), 1)
  by_work <- floor(.block_work / (n_ind * max(n_rep, 1)) / 1000) * 1000
  by_codes <- floor(.block_codes_cap / .bytes_per_snp(n_ind, copies) / 1000) * 1000
  as.integer(max(.default_block_size, min(by_work, by_codes)))
}

# Blocks of SNP indices: runs of `block_size` consecutive SNPs, the last
# one shorter.  Each is a compact integer range (made without a factor of
# every SNP, as split() would make).
.blocks <- function(n_snp, block_size) {
  n_snp <- as.integer(n_snp)
  if (n_snp == 0L) {
    return(list())
  }
  first <- seq.int(1, n_snp, by = block_size)
  lapply(first, function(a) seq.int(as.integer(a), as.integer(min(a + block_size - 1, n_snp))))
}

# Checks the arguments of a scan that need no data, in the order the public
# functions list them, so the first bad one is named.  `kind` is
# "permutation", "filter" or "histogram"; a NULL argument is one the scan
# does not take.  Returns them checked (`hwe_max`, `maf_min`: the filter's
# bounds; `backend`: how blocks run, see .check_workers).
.check_scan_args <- function(kind, n_perm, seed, levels, hwe, hwe_stat_max,
                             hwe_both, maf, block_size, out_dir, progress,
                             workers, replicates) {
  out <- list(n_perm = NULL, seed = NULL, levels = NULL, hwe_max = NULL,
              maf_min = NULL, out_dir = NULL)
  if (kind != "filter") {
    # A function of replicate numbers makes as many replicates as n_perm says.
    counted <- is.null(replicates) || is.function(replicates)
    if (kind == "permutation" && counted && identical(as.double(n_perm), 0)) {
      # With no replicate there is no empirical or adjusted p-value to give.
      .abort("`n_perm` must be a whole number >= 1; vorlap_filter() gives the ",
             "observed p-values alone.")
    }
    out$n_perm <- if (counted) .assert_count(n_perm, "n_perm") else n_perm
    if (!is.null(seed)) {
      out$seed <- .assert_count(seed, "seed")
    }
    out$levels <- .assert_levels(levels)
  }
  if (kind != "histogram") {
    out$hwe_max <- .hwe_bound(hwe, hwe_stat_max, hwe_both)
    out$maf_min <- .check_maf(maf)
  }
  # NULL: the scan sizes its blocks (.auto_block_size).
  out$block_size <- if (is.null(block_size)) NULL else
    .assert_count(block_size, "block_size", 1)
  .assert_flag(progress, "progress")
  if (!is.null(out_dir)) {
    out$out_dir <- .assert_writable_dir(out_dir)
  }
  out$backend <- .check_workers(workers)
  out
}

# The data, tests, replicates and job of a scan of `kind` (see
# .check_scan_args; `a` are the arguments it returned).  Returns the data
# `d` (.scan_data), the tests `tab` (.scan_tests), the settings that
# results report (`n_perm`, `strata`, `replicates`, `max_missing`,
# `block_size`) and the `job`.
.scan_setup <- function(kind, a, genotypes, phenotype, pheno_name, trait,
                        tests, exact, strata, replicates, max_missing,
                        min_p = FALSE, keep_files = FALSE,
                        chromosomes = "autosomes", select = NULL,
                        covariates = NULL, covar_name = NULL) {
  d <- .select_chromosomes(.scan_data(genotypes, phenotype, pheno_name, trait, select),
                           chromosomes)
  d <- .select_snps(d, select)
  # Covariates (covariates.R) may drop individuals, and set the tests.
  cv <- .scan_covariates(covariates, covar_name, d, kind)
  if (!is.null(cv) && length(d$haploid) > 0L) {
    # The X, Y and MT pass takes its own individuals (by sex) and tests
    # unadjusted genotype codes.
    .abort("`covariates` apply to autosomes and XY only: chromosomes ",
           paste(names(d$haploid), collapse = ", "), " have haploid calls; ",
           "leave them out of `chromosomes`, or scan them without covariates.")
  }
  if (!is.null(cv)) d <- cv$d
  tests <- .adjusted_tests(tests, cv)
  if (kind == "filter" && is.null(tests)) {
    tests <- .tests$name[.tests$trait == d$trait]
  }
  tab <- .scan_tests(tests, exact, d$trait)
  n_perm <- a$n_perm
  if (kind != "filter") {
    if (!is.null(strata) && !is.null(replicates)) {
      .abort("Give `strata` or `replicates`, not both: strata apply to permutations.")
    }
    strata <- .covariate_strata(cv, .check_strata(strata, d$n_all))
    if (!is.null(replicates) && !is.function(replicates)) {
      replicates <- .check_user_replicates(replicates, d$n_all, d$keep, d$trait)
      n_perm <- ncol(replicates)
    }
  }
  missing_arg <- max_missing
  if (kind != "histogram") {
    max_missing <- .missing_bound(max_missing, d$n_ind)
  }
  if (!is.null(strata)) {
    strata <- strata[d$keep]
  }
  if (kind != "filter") {
    .check_scan_size(n_perm + 1, nrow(tab), length(a$levels))
  }
  # NULL: the default size, sized from the work for the scans with replicates.
  block_size <- a$block_size
  if (kind == "filter") {
    block_size <- .fit_block_size(if (is.null(block_size)) .default_block_size else block_size,
                                  d$n_ind, nrow(tab))
  } else {
    # The counted scans read their block in place: one copy, or two where
    # the reader cannot leave the dropped individuals out.
    in_place <- all(d$keep) || .reads_rows(d$g$read_block)
    shared <- .packs_status(kind, d$trait, cv$basis)
    # The session's blocks of a .bed go to case-control counted calls as
    # their bytes (.takes_packed): a quarter byte per genotype, a sixteenth
    # of the codes.  Null histograms and adjusted scans are never packed.
    packed <- shared && identical(a$backend$kind, "sequential") &&
      .decodes_into(d$g$read_block) && !isTRUE(a$adaptive$on)
    # The 4-byte codes a block holds when it is not passed as its bytes,
    # which decide the default size whatever the backend.
    held <- if (kind == "histogram" || !is.null(cv$basis)) 3 else if (in_place) 1 else 2
    if (is.null(block_size)) {
      n_rep <- 1 + if (isTRUE(a$adaptive$on)) a$adaptive$max_perm else n_perm
      block_size <- .auto_block_size(d$n_ind, n_rep, held)
    }
    block_size <- .memory_block_size(.fit_block_size(block_size, d$n_ind, nrow(tab)), d$n_ind,
                                     copies = if (packed) 1 / 16 else held, shared = shared)
  }
  job <- .adjusted_job(.scan_job(kind, .replicated_data(d, cv), tab, a, n_perm,
                                 strata, replicates, max_missing, min_p,
                                 keep_files), cv, replicates)
  if (kind != "filter") {
    if (!is.null(a$adaptive) && isTRUE(a$adaptive$on)) {
      if (job$keep_rows) {
        .abort("`keep_files` keeps every replicate of every SNP; an `adaptive` ",
               "scan stops SNPs early and cannot keep them.")
      }
      if (is.matrix(replicates) && ncol(replicates) < a$adaptive$max_perm) {
        .abort("An `adaptive` scan of user `replicates` needs `max_perm` (",
               a$adaptive$max_perm, ") of them; the matrix has ", ncol(replicates), ".")
      }
      if (length(d$haploid) > 0L) {
        .abort("An `adaptive` scan takes autosomes and XY only: chromosomes ",
               paste(names(d$haploid), collapse = ", "), " have haploid calls; ",
               "leave them out of `chromosomes`, or scan them without `adaptive`.")
      }
      job$adaptive <- .adaptive_job(a$adaptive, n_perm, d$g$n_snp)
    }
    job$packs_bed <- packed
    in_place <- .chunk_in_place(kind, d$trait, !is.null(cv$basis))
    job$chunk <- .chunk_size(d$n_ind, nrow(tab), length(a$levels), d$trait,
                             .max_replicate(job), job$keep_rows, .prepares_status(job),
                             in_place)
    job$memory <- .memory_estimate(d$n_ind, d$g$n_snp, n_perm, nrow(tab),
                                   length(a$levels), d$trait, block_size,
                                   job$chunk, a$backend$n, min_p, .prepares_status(job),
                                   in_place, packed)
  }
  list(d = d, tab = tab, job = job, n_perm = n_perm, strata = strata,
       replicates = replicates, max_missing = max_missing,
       missing_arg = missing_arg, block_size = block_size, covariates = cv)
}

# The job of a scan: everything that scanning any of its blocks needs, here
# or on a worker (block.R):
#   kind, trait   which native entry point runs
#   data          the genotype reader, the kept individuals and their count,
#                 and whether the reader is a file every worker can open
#   reps          the replicates (.replicate_source: the observed phenotype
#                 `y`, how replicates are made, `n_rep` = n_perm + 1)
#   chunk         replicates per native call (.chunk_size); set by .scan_setup
#   adaptive      the stopping rule of an adaptive scan (.adaptive_job), or NULL
#   filter        the quality filter (NULL in the unfiltered histograms)
#   tests         the tests in native order, with `write`: whether the
#                 test appends its replicate rows
#   levels, qt    the p-value levels and the Q tests' quantile tables
#   min_p         whether per-replicate minima are collected (the native
#                 scans always give them; without min-P they are dropped)
#   keep_rows     whether replicate rows are written (merged into the
#                 kept files in block order)
.scan_job <- function(kind, d, tab, a, n_perm, strata, replicates,
                      max_missing, min_p, keep_files) {
  n_t <- nrow(tab)
  if (kind == "filter") {
    reps <- list(y = d$y, n_rep = 1L)
  } else {
    seed <- if (is.null(a$seed)) .draw_seed() else a$seed
    reps <- .replicate_source(d, n_perm, seed, strata, replicates)
  }
  # The counted scans give every test's exceedances, ties and per-replicate
  # minima themselves: in a permutation scan replicate rows are written only
  # when the files are kept.
  tab$write <- switch(kind,
    permutation = rep(keep_files, n_t),
    filter = rep(FALSE, n_t),
    histogram = rep(!is.null(a$out_dir), n_t))
  filter <- NULL
  qt <- NULL
  if (kind != "histogram") {
    filter <- list(max_missing = max_missing, hwe_max = a$hwe_max,
                   maf_min = a$maf_min)
  }
  if (kind != "filter") {
    # Unfiltered SNPs can have any missing count, so the histograms' tables
    # cover every row up to n_ind missing genotypes.
    most_missing <- if (kind == "histogram") d$n_ind else max_missing
    qt <- .quantile_tables(tab$native[!tab$exact], a$levels, d$n_ind, most_missing,
                           on_demand = TRUE)
  }
  list(
    kind = kind, trait = d$trait,
    data = list(read_block = d$g$read_block, keep = d$keep, n_ind = d$n_ind,
                file_backed = d$g$source %in% c("plink", "vcf")),
    reps = reps, chunk = NULL, adaptive = NULL,
    filter = filter, tests = tab, levels = a$levels, qt = qt,
    min_p = kind == "permutation" && min_p,
    keep_rows = switch(kind, permutation = keep_files, filter = FALSE,
                       histogram = !is.null(a$out_dir))
  )
}

# A temporary folder of the scan's own for the block files of workers, in
# `out_dir` or tempdir(); removed by the caller with .remove_work_dir().
.work_folder <- function(out_dir) {
  .work_dir(if (is.null(out_dir)) tempdir() else out_dir)
}

# Kept per-test replicate files `vorlap_<id>_<prefix><test>.bin` in `dir`,
# named by test, with an id of the scan's own (see .kept_files; `ck` the
# checkpoint of a resumable scan, or NULL), created empty unless `create` is
# FALSE (a resumed scan cuts them back to their recorded lengths instead).
# The native scans only append.
.replicate_files <- function(dir, tests, prefix = "", create = TRUE, ck = NULL) {
  .kept_files(dir, tests, ck, create, prefix)
}
