# codes.R: the one table of the tests: short and native names, codes, trait kinds.
#
# Every test has a short name for users, the native name of the library and
# its test code (1 to 10), and belongs to one trait kind.  The short name is
# the one results are reported under.

.tests <- data.frame(
  code = 1:10,
  name = c("anova", "regression", "trend", "trend_dom", "trend_rec",
           "allelic", "dominant", "recessive", "genotypic", "hwe_cases"),
  native = c("F", "Reg", "Armitage_Add", "Armitage_Dom", "Armitage_Rec",
             "Chi1_Add", "Chi1_Dom", "Chi1_Rec", "Gen", "HWE_cases"),
  trait = rep(c("quantitative", "case-control"), c(2L, 8L)),
  label = c("ANOVA F (2 df)", "regression t", "trend (additive)",
            "trend (dominant)", "trend (recessive)", "allelic chi-square",
            "dominant chi-square", "recessive chi-square",
            "genotypic chi-square (2 df)", "Hardy-Weinberg in cases"),
  stringsAsFactors = FALSE
)

# The test codes of a trait kind, and the native name of a code: the only
# place besides the table above that names them.
.test_codes <- function(trait) .tests$code[.tests$trait == trait]
.test_native <- function(code) .tests$native[match(code, .tests$code)]

.default_tests <- list(
  quantitative = c("regression", "anova"),
  "case-control" = c("trend", "allelic")
)

#' Tests known to vorlap
#'
#' The association tests that [vorlap_scan()] runs, with the short names
#' used in results, the native names that are accepted too, their codes and
#' the trait kind each belongs to.
#'
#' @param trait `NULL` for all tests, or `"quantitative"` or
#'   `"case-control"`.
#' @return A data frame with columns `code`, `name`, `native`, `trait` and
#'   `label`.
#' @examples
#' vorlap_tests("case-control")
#' @export
vorlap_tests <- function(trait = NULL) {
  if (is.null(trait)) {
    return(.tests)
  }
  trait <- .match_trait(trait, allow_auto = FALSE)
  out <- .tests[.tests$trait == trait, , drop = FALSE]
  rownames(out) <- NULL
  out
}

.match_trait <- function(trait, allow_auto = TRUE) {
  choices <- c(if (allow_auto) "auto", "quantitative", "case-control")
  if (!is.character(trait) || length(trait) < 1L || is.na(trait[1L]) ||
      !tolower(trait[1L]) %in% choices) {
    .abort("`trait` must be one of ",
           paste0('"', choices, '"', collapse = ", "), ".")
  }
  tolower(trait[1L])
}

# Test names (short or native, any case) or codes to rows of the table, for
# one trait kind.  Duplicates are dropped, order is kept.
.resolve_tests <- function(tests, trait, arg = "tests") {
  known <- .tests[.tests$trait == trait, , drop = FALSE]
  if (is.numeric(tests)) {
    idx <- match(tests, known$code)
    bad <- tests[is.na(idx)]
  } else if (is.character(tests)) {
    key <- tolower(tests)
    idx <- match(key, tolower(known$name))
    idx[is.na(idx)] <- match(key[is.na(idx)], tolower(known$native))
    bad <- tests[is.na(idx)]
  } else {
    .abort("`", arg, "` must be test names (character) or codes.")
  }
  if (length(bad) > 0L) {
    other <- .tests[.tests$trait != trait, , drop = FALSE]
    wrong_kind <- tolower(bad) %in% tolower(c(other$name, other$native)) |
      bad %in% as.character(other$code)
    why <- if (all(wrong_kind)) {
      paste0(" (", paste0('"', bad, '"', collapse = ", "), " is for a ",
             other$trait[1L], " trait)")
    } else {
      ""
    }
    .abort("`", arg, "` has unknown ", trait, " tests: ",
           paste0('"', bad, '"', collapse = ", "), why,
           ". Known: ", paste0('"', known$name, '"', collapse = ", "),
           " (or ", paste(known$native, collapse = ", "), ").")
  }
  idx <- unique(idx)
  out <- known[idx, , drop = FALSE]
  rownames(out) <- NULL
  out
}
