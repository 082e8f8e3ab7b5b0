# validate.R: the argument checks of the public functions and of the native calls.
#
# Small assertions for the public functions.  Each raises an R error that
# names the argument and says what was expected, so that every check can run
# before any native code or any file is touched.

.abort <- function(...) {
  stop(paste0(...), call. = FALSE)
}

# `x` named `nm`, as stats::setNames names it.
.set_names <- function(x, nm) {
  names(x) <- nm
  x
}

.is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x)
}

.assert_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    .abort("`", arg, "` must be `TRUE` or `FALSE`.")
  }
  invisible(x)
}

.assert_count <- function(x, arg, min = 0) {
  if (!.is_number(x) || !is.finite(x) || x != floor(x) || x < min) {
    .abort("`", arg, "` must be a whole number >= ", min, ".")
  }
  if (x > .Machine$integer.max) {
    .abort("`", arg, "` must be at most ", .Machine$integer.max, ".")
  }
  invisible(as.integer(x))
}

.assert_number <- function(x, arg, lower = -Inf, upper = Inf,
                           what = NULL) {
  if (!.is_number(x) || x < lower || x > upper) {
    if (is.null(what)) {
      what <- sprintf("a number in [%s, %s]", format(lower), format(upper))
    }
    .abort("`", arg, "` must be ", what, ".")
  }
  invisible(as.double(x))
}

.assert_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x)) {
    .abort("`", arg, "` must be a single non-empty string.")
  }
  invisible(x)
}

# p-value levels: ascending (strictly, so every level has its own count),
# each in (0, 1].
.assert_levels <- function(levels, arg = "levels") {
  if (!is.numeric(levels) || length(levels) == 0L || anyNA(levels) ||
      any(levels <= 0 | levels > 1) || is.unsorted(levels, strictly = TRUE)) {
    .abort("`", arg, "` must be ascending values in (0, 1].")
  }
  invisible(as.double(levels))
}

.assert_probs <- function(x, arg) {
  if (!is.numeric(x) || length(x) == 0L || anyNA(x) || any(x <= 0 | x >= 1)) {
    .abort("`", arg, "` must be values in (0, 1).")
  }
  invisible(as.double(x))
}

.assert_length <- function(x, n, arg, what = "individuals") {
  if (length(x) != n) {
    .abort("`", arg, "` must have one value per ", sub("s$", "", what),
           " (", n, " ", what, "), not ", length(x), ".")
  }
  invisible(x)
}

# A folder that exists and that this process may write into.
.assert_writable_dir <- function(path, arg = "out_dir") {
  .assert_string(path, arg)
  if (file.exists(path) && !dir.exists(path)) {
    .abort("`", arg, "` must be a folder; '", path, "' is a file.")
  }
  if (!dir.exists(path)) {
    .abort("`", arg, "` must be an existing folder; '", path,
           "' does not exist.")
  }
  if (file.access(path, 2L) != 0L) {
    .abort("`", arg, "` must be a writable folder; '", path,
           "' cannot be written.")
  }
  invisible(normalizePath(path))
}

# Genotype codes of a block: 0, 1, 2 or NA only.
.assert_genotype_codes <- function(geno, arg = "genotypes") {
  bad <- !is.na(geno) & geno != 0 & geno != 1 & geno != 2
  if (any(bad)) {
    .abort("`", arg, "` must hold genotype codes 0, 1, 2 or NA; found ",
           format(geno[bad][1L]), ".")
  }
  invisible(geno)
}

# ---- Arguments of the native scans -------------------------------------------
#
# The .C wrappers of native.R check what an entry point cannot see from its
# pointers: that every array is as long as the counts say, that the quantile
# tables hold every row the block's SNPs can select, that phenotypes are of
# their kind, and that no array passes the 2^31 - 1 elements a native scan
# can index.  A negative count or a test code of the other kind is left to
# the entry point, which refuses it with its own message and touches nothing;
# lengths that depend on such a count are then not checked.

.native_max <- .Machine$integer.max

# A count of a native call: one whole number in the int range (it may be
# negative: the entry point refuses that itself).
.native_count <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) ||
      abs(x) > .native_max) {
    .abort("`", arg, "` must be one whole number (an int32 count).")
  }
  as.integer(x)
}

.native_scalar <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x)) {
    .abort("`", arg, "` must be one number, not NA.")
  }
  invisible(x)
}

# Refuses an array whose element count, the product of `dims`, passes what
# the native offsets (and .C) can hold.
.native_size <- function(dims, arg, hint) {
  n <- prod(as.double(dims))
  if (n > .native_max) {
    .abort("`", arg, "` would have ", paste(names(dims), collapse = " x "),
           " = ", paste(format(dims, scientific = FALSE, trim = TRUE), collapse = " x "),
           " = ", format(n, big.mark = ",", scientific = FALSE), " elements, more than a native ",
           "scan can index (2^31 - 1); ", hint, ".")
  }
  n
}

.native_length <- function(x, n, arg, what) {
  if (length(x) != n) {
    .abort("`", arg, "` must have ", format(n, scientific = FALSE), " elements (",
           what, "), not ", length(x), ".")
  }
  invisible(x)
}

.native_no_na <- function(x, arg) {
  if (anyNA(x)) {
    .abort("`", arg, "` must not hold NA.")
  }
  invisible(x)
}

# Phenotype replicates: finite trait values, or status codes 0 and 1.  Two
# passes over the replicates (min, max), no copy: range() would copy them.
.native_pheno <- function(pheno, case_control, arg = "pheno") {
  if (length(pheno) == 0L) {
    return(invisible(pheno))
  }
  r <- suppressWarnings(c(min(pheno), max(pheno)))
  if (case_control) {
    if (anyNA(r) || r[1L] < 0 || r[2L] > 1 ||
        (is.double(pheno) && any(pheno != 0 & pheno != 1))) {
      bad <- pheno[is.na(pheno) | (pheno != 0 & pheno != 1)][1L]
      .abort("`", arg, "` must hold status codes 0 (control) and 1 (case) ",
             "only; found ", format(bad), ".")
    }
  } else if (!all(is.finite(r))) {
    .abort("`", arg, "` must hold finite trait values; found ",
           format(pheno[!is.finite(pheno)][1L]), ".")
  }
  invisible(pheno)
}

# Rows of a Q test's quantile table that SNPs with at most `most_missing`
# missing genotypes select (see .quantile_row).
.native_table_rows <- function(code, n_ind, most_missing) {
  if (most_missing < 0) {
    return(0)
  }
  .quantile_n_rows(.test_native(code), n_ind, most_missing)
}

# Rows that the block's SNPs select in a quantitative Q test's table (see
# .quantile_row).  A SNP without genotypes reads no row; in a filtered scan
# neither does one with more than `most_missing` missing or a single class.
# 0 when no SNP reads the table.
.native_rows_selected <- function(code, geno, n_ind, n_snp, most_missing,
                                  filtered) {
  if (n_ind == 0 || n_snp == 0) {
    return(0)
  }
  class_n <- function(k) colSums(matrix(geno == k, n_ind, n_snp), na.rm = TRUE)
  n <- cbind(class_n(0), class_n(1), class_n(2))
  m <- n_ind - rowSums(n)
  classes <- rowSums(n > 0)
  reads <- classes >= if (filtered) 2 else 1
  if (filtered) reads <- reads & m <= most_missing
  if (!any(reads)) {
    return(0)
  }
  row <- .quantile_row(.test_native(code), m, classes, n_ind)
  max(row[reads]) + 1
}

# Every Q test's table, from its offset, holds all the rows the block's SNPs
# can select.  Tables that cover the missingness bound (the filter's, or
# n_ind without a filter) pass at once; a shorter quantitative table is held
# against the rows the block's SNPs actually select.
.native_tables <- function(a, kind, most_missing, filtered) {
  for (i in seq_len(a$n_qtests)) {
    code <- a$test_codes[i]
    if (!code %in% .test_codes(kind) || a$n_levels == 0) next
    off <- a$quant_offsets[i]
    have <- if (off < 0) -1 else length(a$quantiles) - off
    rows <- .native_table_rows(code, a$n_ind, most_missing)
    if (have < rows * a$n_levels && code %in% .test_codes("quantitative")) {
      rows <- .native_rows_selected(code, a$geno, a$n_ind, a$n_snp,
                                    most_missing, filtered)
    }
    need <- rows * a$n_levels
    if (need > 0 && have < need) {
      .abort("`quantiles` is too short for Q test ", i, " (", .test_native(code),
             "): the block's SNPs select ", rows, " rows of its table (",
             need, " values of ", a$n_levels, " levels from offset ", off,
             "), but ", if (off < 0) "the offset is negative" else
               paste("only", max(have, 0), "values are there"),
             if (filtered) paste0(" (SNPs with up to ", min(most_missing, a$n_ind),
                                  " missing genotypes pass the filter)"),
             ".")
    }
  }
}

# All checks of one native call.  `scan` is "permutation", "counts",
# "counts_made" (a chunk of replicates the scan made from checked values,
# whose values are not checked again), "filter" or "histogram", `kind`
# "quantitative" or "case-control"; `a` the
# wrapper's arguments by name.  Returns nothing; stops with an error naming
# the argument.  The checks run in one order: counts, then sizes before any
# array is looked at, then the inputs' lengths and values, then the outputs'.
.check_native_args <- function(scan, kind, a) {
  # The counted scans take the permutation scans' inputs, with their own
  # outputs checked at the end.
  counted <- scan %in% c("counts", "counts_prepared", "counts_made")
  made <- scan == "counts_made"
  # A prepared case-control chunk passes the observed status alone.
  pheno_reps <- if (scan == "counts_prepared") 1L else NULL
  if (counted) {
    scan <- "permutation"
    a$exceed_counts <- a$exceed
  }
  counts <- switch(scan,
    permutation = c("n_ind", "n_snp", "max_missing", "n_rep", "n_levels",
                    "n_qtests", "n_ptests"),
    filter = c("n_ind", "n_snp", "max_missing", "n_tests"),
    histogram = c("n_ind", "n_snp", "n_rep", "n_levels", "n_qtests", "n_ptests"))
  for (k in counts) a[[k]] <- .native_count(a[[k]], k)
  for (k in intersect(c("hwe_max", "maf_min"), names(a))) .native_scalar(a[[k]], k)
  reps <- if (scan == "filter") 1L else a$n_rep
  # Which counts are usable: a check that needs an unusable count is left to
  # the entry point, which refuses the call with its own message.
  f <- list(
    scan = scan, kind = kind, counted = counted, made = made, reps = reps,
    pheno_reps = if (is.null(pheno_reps)) reps else pheno_reps,
    n_t = if (scan == "filter") a$n_tests else a$n_qtests + a$n_ptests,
    size_ok = a$n_ind >= 0 && a$n_snp >= 0,
    tests_ok = if (scan == "filter") a$n_tests >= 0 else a$n_qtests >= 0 && a$n_ptests >= 0,
    # A permutation scan needs replicate 0; without it the entry point refuses.
    reps_ok = reps >= if (scan == "permutation") 1L else 0L,
    levels_ok = scan == "filter" || a$n_levels >= 0)
  .check_native_sizes(a, f)
  .check_native_inputs(a, f)
  .check_native_outputs(a, f)
  invisible(NULL)
}

# Sizes first: a block too large is refused before its arrays are looked at.
.check_native_sizes <- function(a, f) {
  if (f$size_ok) {
    .native_size(c(n_ind = a$n_ind, n_snp = a$n_snp), "geno",
                 "scan fewer SNPs per block")
  }
  if (a$n_ind >= 0 && f$reps_ok) {
    .native_size(c(n_ind = a$n_ind, n_rep = f$pheno_reps), "pheno",
                 "use fewer replicates per scan")
  }
  if (f$tests_ok && f$reps_ok && f$levels_ok && f$scan != "filter") {
    .native_size(c(n_tests = f$n_t, n_rep = a$n_rep, n_levels = a$n_levels),
                 "level_counts", "use fewer replicates, levels or tests per scan")
  }
  if (f$tests_ok && a$n_snp >= 0 && f$scan != "histogram") {
    .native_size(c(n_snp = a$n_snp, n_tests = f$n_t), "pvalues",
                 "scan fewer SNPs per block")
  }
}

# The inputs' lengths and values: genotypes, replicates, test codes, the
# per-test files, the levels, the level counts added to, the quantile tables.
.check_native_inputs <- function(a, f) {
  scan <- f$scan
  n_t <- f$n_t
  if (f$size_ok) {
    .native_length(a$geno, a$n_ind * a$n_snp, "geno", "n_ind x n_snp")
  }
  if (a$n_ind >= 0 && f$reps_ok) {
    if (scan == "filter") {
      if (length(a$pheno) < a$n_ind) {
        .native_length(a$pheno, a$n_ind, "pheno", "one per individual")
      }
    } else {
      .native_length(a$pheno, a$n_ind * f$pheno_reps, "pheno",
                     if (f$pheno_reps == 1L) "one per individual" else "n_ind x n_rep")
    }
    if (!f$made) .native_pheno(a$pheno, f$kind == "case-control")
  }
  if (f$tests_ok) {
    .native_length(a$test_codes, n_t, "test_codes", "one per test")
    .native_no_na(a$test_codes, "test_codes")
  }
  if (scan == "filter" || !f$tests_ok) {
    return(invisible(NULL))
  }
  .native_length(a$write_flags, n_t, "write_flags", "one per test")
  .native_no_na(a$write_flags, "write_flags")
  .native_length(a$paths, n_t, "paths", "one per test")
  .native_no_na(a$paths, "paths")
  .native_length(a$quant_offsets, a$n_qtests, "quant_offsets", "one per Q test")
  .native_no_na(a$quant_offsets, "quant_offsets")
  .native_no_na(a$quantiles, "quantiles")
  if (!f$levels_ok) {
    return(invisible(NULL))
  }
  if (scan == "permutation") {
    .native_length(a$levels, a$n_levels, "levels", "n_levels")
    .native_no_na(a$levels, "levels")
  } else {
    .native_length(a$test_levels, n_t * a$n_levels, "test_levels",
                   "n_tests x n_levels")
    .native_no_na(a$test_levels, "test_levels")
  }
  if (f$reps_ok) {
    .native_length(a$level_counts, n_t * a$n_rep * a$n_levels, "level_counts",
                   "n_tests x n_rep x n_levels")
    .native_no_na(a$level_counts, "level_counts")
  }
  if (a$n_ind >= 0) {
    hist <- scan == "histogram"
    .native_tables(a, f$kind, if (hist) a$n_ind else a$max_missing, !hist)
  }
}

# The outputs' lengths: per SNP and test, per SNP, and the counted scans' own.
.check_native_outputs <- function(a, f) {
  n_t <- f$n_t
  if (f$scan != "histogram" && a$n_snp >= 0) {
    if (f$tests_ok) {
      .native_length(a$pvalues, a$n_snp * n_t, "pvalues", "n_snp x n_tests")
      if (f$scan == "permutation") {
        .native_length(a$exceed_counts, a$n_snp * n_t,
                       if (f$counted) "exceed" else "exceed_counts",
                       "n_snp x n_tests")
      }
    }
    for (k in c("snp_status", "hwe_stat", "maf")) {
      .native_length(a[[k]], a$n_snp, k, "one per SNP")
    }
  }
  if (f$counted && a$n_snp >= 0 && f$tests_ok) {
    .native_length(a$ties, a$n_snp * n_t, "ties", "n_snp x n_tests")
    if (f$reps_ok) {
      .native_length(a$min_p, n_t * a$n_rep, "min_p", "n_tests x n_rep")
    }
    if (f$kind == "case-control") {
      .native_length(a$maf_controls, a$n_snp, "maf_controls", "one per SNP")
    }
  }
}

# ---- Sizes of a public scan ----------------------------------------------------

# The level counts (tests x n_rep x levels) of a scan are one R integer
# array, kept whole; refused before any file is written when they pass the
# int range.  The replicates themselves go to the native calls in chunks
# (.chunk_size), so their number is not limited by it.
.check_scan_size <- function(n_rep, n_tests, n_levels) {
  .native_size(c(n_tests = n_tests, n_rep = n_rep, n_levels = n_levels), "n_perm",
               "use fewer permutations, levels or tests per scan")
  invisible(NULL)
}

# SNPs per native call: at most `block_size`, and few enough that a block's
# genotypes (n_ind x SNPs) and p-values (SNPs x tests) stay within the native
# index range, however many individuals there are.
.fit_block_size <- function(block_size, n_ind, n_tests) {
  as.integer(min(block_size, .native_max %/% max(n_ind, 1),
                 .native_max %/% max(n_tests, 1)))
}
