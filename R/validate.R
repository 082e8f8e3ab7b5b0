# validate.R: small assertions for the public functions.  Each raises an R
# error that names the argument and says what was expected, so that every
# check can run before any native code or any file is touched.

.abort <- function(...) {
  stop(paste0(...), call. = FALSE)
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
