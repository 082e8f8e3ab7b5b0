# results.R: the result of a scan (class "vorlap_scan"), its print, summary and table.
#
# Turns the native outputs into per-SNP p-values (observed, empirical,
# mid-p empirical, min-P adjusted), the per-level table (observed
# counts, null means, false discovery and family-wise error rates) and the
# genome-wide thresholds, and gives print, summary and as.data.frame.

# SNP annotation with the columns every result carries.
.snp_frame <- function(snps) {
  snps <- as.data.frame(snps, stringsAsFactors = FALSE)
  for (col in c("snp", "chr", "pos", "a1", "a2")) {
    if (is.null(snps[[col]])) {
      snps[[col]] <- NA
    }
  }
  rownames(snps) <- NULL
  snps[, c("snp", "chr", "pos", "a1", "a2"), drop = FALSE]
}

# Observed p-values are formed as 1 minus a lower-tail probability, which
# cannot resolve anything below 2^-53 (about 1.1e-16): such a p-value comes
# back from the native scans as exactly 0.  It is reported as 2^-53, an
# upper bound, and printed as "<1.1e-16".
.p_resolution <- 2^-53
.bound_p <- function(p) {
  p[!is.na(p) & p < .p_resolution] <- .p_resolution
  p
}

# The largest p-value that still ties with p.  Tables that tie mathematically
# (mirror images under the permutation) give p-values that differ in their
# last bits, and p-values formed as 1 minus a lower-tail probability carry an
# absolute rounding error near 1e-16; a relative 1e-9 plus 1e-15 absorbs
# both and is far below any real difference between two tables.
.tie_bound <- function(p) p * (1 + 1e-9) + 1e-15

# Single-step min-P adjustment: (number of replicates whose smallest p-value
# is at most p, + 1) / (n_perm + 1).
.min_p_adjust <- function(p, minp) {
  count <- findInterval(.tie_bound(p), sort(minp))
  (count + 1) / (length(minp) + 1)
}

# ---- Counted replicates -------------------------------------------------------
# The counted scans give, per SNP and test, the replicates whose statistic
# exceeds the observed one (`exceed`) and those that tie with it (`ties`),
# ties judged by the native tolerance, and per test and replicate the
# smallest exact p-value of the scan's SNPs (`min_p`).

# Valid Monte-Carlo p-value: a tie counts as reaching the observed statistic.
.emp_from_counts <- function(exceed, ties, n_perm) {
  (exceed + ties + 1) / (n_perm + 1)
}

# Mid-p convention (ties count half), the convention of PLINK's EMP1.
.emp_mid_from_counts <- function(exceed, ties, n_perm) {
  (exceed + ties / 2 + 1) / (n_perm + 1)
}

# The genome-wide threshold at level alpha: the largest p whose padj
# (.min_p_adjust against the same minp) is at most alpha, so that
# "p <= threshold" and "padj <= alpha" agree for every p.  -Inf when no
# p-value can reach alpha (alpha below 1 / (n_perm + 1), or a replicate
# minimum so small that even p = 0 ties with it); 1 when every p does.
.padj_threshold <- function(minp, alpha) {
  m <- sort(minp[!is.na(minp)])
  n_perm <- length(m)
  # Largest count of replicate minima at or below the tie bound of p that
  # keeps padj at most alpha, by the arithmetic of .min_p_adjust.
  c_all <- 0:n_perm
  ok <- (c_all + 1) / (n_perm + 1) <= alpha
  if (!any(ok)) {
    return(-Inf)
  }
  k <- max(c_all[ok])
  if (k >= n_perm) {
    return(1)
  }
  # p qualifies exactly when .tie_bound(p) < m[k + 1]; .tie_bound is
  # monotone, so bisect down to adjacent doubles.
  s <- m[k + 1L]
  qualifies <- function(p) .tie_bound(p) < s
  if (!qualifies(0)) {
    return(-Inf)
  }
  lo <- 0
  hi <- max(s, 2 * .Machine$double.eps)
  while (qualifies(hi)) hi <- 2 * hi
  repeat {
    mid <- lo + (hi - lo) / 2
    if (mid <= lo || mid >= hi) break
    if (qualifies(mid)) lo <- mid else hi <- mid
  }
  lo
}

# Per test and level: observed count (replicate 0), mean count over the
# null replicates, FDR estimate and family-wise error rate.
.level_table <- function(counts, tests, levels) {
  n_l <- length(levels)
  n_t <- length(tests)
  n_null <- dim(counts)[2L] - 1L
  # Level within test, as the table lists them; one data frame for all
  # tests (one per test and their rbind took 10 ms of every scan).
  obs <- as.vector(counts[, 1L, , drop = FALSE])
  per_test <- function(f) {
    if (n_null == 0L) {
      return(rep(NA_real_, n_l * n_t))
    }
    as.vector(vapply(seq_len(n_t), function(t) f(matrix(counts[, -1L, t], n_l)),
                     numeric(n_l)))
  }
  null_mean <- per_test(rowMeans)
  fwer <- per_test(function(null) rowMeans(null > 0))
  fdr <- pmin(1, null_mean / obs)
  fdr[obs == 0] <- NA_real_
  data.frame(test = rep(as.character(tests), each = n_l), level = rep(levels, n_t),
             observed = obs, null_mean = null_mean, fdr = fdr, fwer = fwer,
             row.names = NULL, stringsAsFactors = FALSE)
}

# The genome-wide thresholds of every test at the family-wise levels
# `probs`: the largest p-value whose padj is at most the level
# (.padj_threshold), -Inf when none; NA without permutations.
.threshold_table <- function(minp, tests, probs) {
  rows <- lapply(seq_along(tests), function(t) {
    thr <- if (nrow(minp) > 0L) {
      vapply(probs, function(q) .padj_threshold(minp[, t], q), numeric(1))
    } else {
      NA_real_
    }
    data.frame(test = tests[t], quantile = probs, threshold = thr,
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# Assembles the result object from the accumulated native outputs.
.new_scan <- function(call, data, tests, levels, n_perm, seed, strata,
                      user_replicates, filter, p, exceed, ties,
                      analysed, maf, maf_controls, hwe_stat, level_counts,
                      minp, files, threshold_quantiles, n_rep = NULL,
                      adaptive = NULL, replicate_seed = NULL, memory = NULL) {
  # The replicates each test used: n_perm, or per SNP in an adaptive scan.
  used <- if (is.null(n_rep)) {
    matrix(ifelse(analysed, n_perm, NA_real_), length(analysed), ncol(p))
  } else n_rep
  n_rep <- n_perm + 1L
  # Back from the native order (Q tests first) to the user's order.
  o <- order(tests$position)
  tests <- tests[o, , drop = FALSE]
  p <- p[, o, drop = FALSE]
  exceed <- exceed[, o, drop = FALSE]
  ties <- ties[, o, drop = FALSE]
  used <- used[, o, drop = FALSE]
  if (!is.null(minp)) {
    minp <- minp[, o, drop = FALSE]
  }
  if (!is.null(files)) {
    files <- files[o]
  }
  level_counts <- array(level_counts, c(length(levels), n_rep, length(o)))[, , o, drop = FALSE]
  names_t <- tests$name
  snps <- .snp_frame(data$g$snps)
  snps$analysed <- analysed
  snps$maf <- maf
  if (!is.null(maf_controls)) {
    snps$maf_controls <- maf_controls
  }
  snps$hwe_stat <- hwe_stat
  dn <- list(as.character(snps$snp), names_t)
  dimnames(p) <- dimnames(exceed) <- dimnames(ties) <- dimnames(used) <- dn
  # A SNP whose observed statistic is undefined has no empirical p-value.
  emp <- .emp_from_counts(exceed, ties, used)
  emp_mid <- .emp_mid_from_counts(exceed, ties, used)
  emp[is.na(p)] <- NA_real_
  emp_mid[is.na(p)] <- NA_real_
  padj <- matrix(NA_real_, nrow(p), ncol(p), dimnames = dn)
  thresholds <- NULL
  if (!is.null(minp)) {
    colnames(minp) <- names_t
    # The replicate minima are exact p-values for every test, so the
    # observed p-value is compared at full resolution.
    for (t in seq_along(names_t)) {
      padj[, t] <- .min_p_adjust(p[, t], minp[, t])
    }
    thresholds <- .threshold_table(minp, names_t, threshold_quantiles)
  }
  # Only now, after the comparisons with the replicates, which use the
  # native values.
  p <- .bound_p(p)
  counts <- array(level_counts, c(length(levels), n_rep, length(names_t)),
                  dimnames = list(level = format(levels),
                                  replicate = seq_len(n_rep) - 1L,
                                  test = names_t))
  structure(list(
    call = call,
    trait = data$trait,
    tests = `rownames<-`(tests[, c("name", "native", "code", "exact", "label")], NULL),
    n_ind = data$n_ind,
    n_dropped = data$n_dropped,
    n_cases = if (data$trait == "case-control") sum(data$y == 1L) else NA_integer_,
    n_perm = n_perm,
    seed = seed,
    strata = strata,
    user_replicates = user_replicates,
    levels = levels,
    filter = filter,
    snps = snps,
    p = p, emp = emp, emp_mid = emp_mid, padj = padj, exceed = exceed,
    ties = ties, n_rep = used,
    adaptive = adaptive,
    # padj, the level counts and the thresholds come from replicates 1 to
    # n_perm (all of an adaptive scan's SNPs take those).
    padj_replicates = n_perm,
    replicate_seed = replicate_seed,
    memory = memory,
    # Deprecated: the tie-inclusive value is now `emp` itself.
    emp_ties = emp,
    level_counts = counts,
    level_table = .level_table(counts, names_t, levels),
    min_p = minp,
    thresholds = thresholds,
    files = files
  ), class = "vorlap_scan")
}

.pick_test <- function(x, test) {
  if (is.null(test)) {
    return(x$tests$name[1L])
  }
  idx <- .resolve_tests(test, x$trait, "test")
  if (nrow(idx) != 1L || !idx$name %in% x$tests$name) {
    .abort("`test` must be one of the tests of this scan: ",
           paste0('"', x$tests$name, '"', collapse = ", "), ".")
  }
  idx$name
}

#' Per-SNP results of a scan as a data frame
#'
#' @param x A `vorlap_scan` result.
#' @param row.names,optional Ignored.
#' @param format `"wide"`: one row per SNP, with columns `p_<test>`,
#'   `emp_<test>`, `emp_mid_<test>` and `padj_<test>` per test (no `padj`
#'   columns without min-P); `"long"`: one row per SNP and test, with
#'   columns `test`, `p`, `emp`, `emp_mid`, `padj`, `exceed` and `ties`.
#'   Both start with the SNP columns of `x$snps`.
#' @param ... Ignored.
#' @return A data frame; SNPs not analysed have `NA` p-values.
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' res <- vorlap_scan(sub("\\.bed$", "", bed), n_perm = 49, seed = 2)
#' head(as.data.frame(res, format = "long"))
#' @export
as.data.frame.vorlap_scan <- function(x, row.names = NULL, optional = FALSE,
                                      ..., format = c("wide", "long")) {
  format <- match.arg(format)
  snps <- .snps_with_effects(x)
  tests <- x$tests$name
  if (format == "wide") {
    cols <- lapply(seq_along(tests), function(t) {
      out <- list(x$p[, t], x$emp[, t], x$emp_mid[, t])
      nm <- c("p", "emp", "emp_mid")
      if (!is.null(x$min_p)) {
        out <- c(out, list(x$padj[, t]))
        nm <- c(nm, "padj")
      }
      if (!is.null(x$adaptive)) {
        out <- c(out, list(x$n_rep[, t]))
        nm <- c(nm, "n_rep")
      }
      .set_names(out, paste0(nm, "_", tests[t]))
    })
    # Joined as columns: cbind() would take the SNP names of the p-value
    # matrices for row names and check them for duplicates.
    out <- list2DF(c(as.list(snps), lapply(do.call(c, cols), unname)), nrow = nrow(snps))
  } else {
    n <- nrow(snps)
    out <- snps[rep(seq_len(n), length(tests)), , drop = FALSE]
    out$test <- rep(tests, each = n)
    out$p <- as.vector(x$p)
    out$emp <- as.vector(x$emp)
    out$emp_mid <- as.vector(x$emp_mid)
    out$padj <- as.vector(x$padj)
    out$exceed <- as.vector(x$exceed)
    out$ties <- as.vector(x$ties)
    if (!is.null(x$adaptive)) {
      out$n_rep <- as.vector(x$n_rep)
    }
  }
  rownames(out) <- NULL
  out
}

# Observed p-values: below double resolution they are bounded (.bound_p)
# and print as "<1.1e-16".
.fmt_p <- function(p) {
  ifelse(is.na(p), "NA",
         ifelse(p == -Inf, "none",
                ifelse(p <= .p_resolution, "<1.1e-16",
                       trimws(formatC(p, digits = 3, format = "g")))))
}

# Counts, means and rates: a zero is a zero.
.fmt_num <- function(x) {
  ifelse(is.na(x), "NA", ifelse(x == 0, "0", trimws(formatC(x, digits = 3, format = "g"))))
}

# Empirical and adjusted p-values cannot go below 1 / (n_perm + 1): a value
# at that floor says only that the p-value is at most it ("< 0.001").
.fmt_emp <- function(x, n_perm) {
  floor <- 1 / (n_perm + 1)
  ifelse(is.na(x), "NA",
         ifelse(x <= floor * (1 + 1e-9),
                paste0("< ", formatC(floor, digits = 3, format = "g")),
                trimws(formatC(x, digits = 3, format = "g"))))
}

.fmt_int <- function(n) format(n, big.mark = ",", trim = TRUE, scientific = FALSE)

.header_lines <- function(x) {
  n_an <- sum(x$snps$analysed)
  n_snp <- nrow(x$snps)
  who <- if (x$trait == "case-control") {
    sprintf("%s individuals (%s cases, %s controls)", .fmt_int(x$n_ind),
            .fmt_int(x$n_cases), .fmt_int(x$n_ind - x$n_cases))
  } else {
    sprintf("%s individuals", .fmt_int(x$n_ind))
  }
  if (x$n_dropped > 0L) {
    who <- paste0(who, sprintf("; %s dropped for a missing phenotype",
                               .fmt_int(x$n_dropped)))
  }
  hwe <- if (x$filter$hwe_stat_max >= .unreachable) "none" else
    sprintf("statistic < %.4g", x$filter$hwe_stat_max)
  reps <- if (x$user_replicates) {
    sprintf("%s user replicates", .fmt_int(x$n_perm))
  } else {
    sprintf("%s permutations%s%s", .fmt_int(x$n_perm),
            if (x$strata) " within strata" else "",
            if (is.null(x$seed)) "" else sprintf(" (seed %d)", x$seed))
  }
  if (!is.null(x$adaptive)) {
    reps <- sprintf(paste0("%s; adaptive up to %s (%s replicates spent, median %s ",
                           "per test); padj from the first %s only"),
                    reps, .fmt_int(x$adaptive$max_perm),
                    .fmt_int(sum(x$n_rep, na.rm = TRUE)),
                    .fmt_int(stats::median(x$n_rep, na.rm = TRUE)),
                    .fmt_int(x$padj_replicates))
  }
  tests <- paste0(x$tests$name, ifelse(x$tests$exact, " (exact)", ""),
                  collapse = ", ")
  if (length(x$covariates)) {
    tests <- paste0(tests, " adjusted for ", paste(x$covariates, collapse = ", "),
                    " (residuals permuted)")
  }
  c(sprintf("vorlap scan of a %s trait: %s", x$trait, who),
    sprintf("SNPs: %s analysed of %s (filter: at most %d missing, HWE %s, MAF > %g)",
            .fmt_int(n_an), .fmt_int(n_snp), x$filter$max_missing, hwe,
            x$filter$maf),
    .not_analysed_line(x$snps$filter),
    sprintf("Replicates: %s", reps),
    sprintf("Tests: %s", tests),
    .left_out_line(x$left_out),
    .selection_line(x$selection))
}

# Top SNPs of one test, by observed p-value, as a formatted data frame.
.top_snps <- function(x, test, n) {
  t <- match(test, x$tests$name)
  ok <- which(!is.na(x$p[, t]))
  ok <- ok[order(x$p[ok, t], x$emp[ok, t])][seq_len(min(n, length(ok)))]
  out <- x$snps[ok, c("snp", "chr", "pos", "maf"), drop = FALSE]
  out$maf <- round(out$maf, 4)
  out$p <- x$p[ok, t]
  out$emp <- x$emp[ok, t]
  out$emp_mid <- x$emp_mid[ok, t]
  if (!is.null(x$min_p)) {
    out$padj <- x$padj[ok, t]
  }
  if (!is.null(x$adaptive)) {
    out$n_rep <- x$n_rep[ok, t]
  }
  rownames(out) <- NULL
  out
}

.print_pframe <- function(df, n_perm = NULL) {
  for (col in intersect(c("p", "threshold"), names(df))) {
    df[[col]] <- .fmt_p(df[[col]])
  }
  for (col in intersect(c("emp", "emp_mid", "padj"), names(df))) {
    # An adaptive scan's empirical p-values have each their own floor.
    n <- if (col != "padj" && !is.null(df$n_rep)) df$n_rep else n_perm
    df[[col]] <- if (is.null(n_perm)) .fmt_num(df[[col]]) else
      .fmt_emp(df[[col]], n)
  }
  if (!is.null(df$n_rep)) {
    df$n_rep <- .fmt_int(df$n_rep)
  }
  for (col in intersect(c("null_mean", "fdr", "fwer"), names(df))) {
    df[[col]] <- .fmt_num(df[[col]])
  }
  print(df, row.names = FALSE, right = TRUE)
}

#' @export
print.vorlap_scan <- function(x, n = 5, test = NULL, ...) {
  test <- .pick_test(x, test)
  cat(.header_lines(x), sep = "\n")
  if (!is.null(x$thresholds)) {
    thr <- x$thresholds[x$thresholds$quantile == x$thresholds$quantile[1L], ]
    cat(sprintf("Genome-wide %g%% permutation thresholds: %s\n",
                100 * thr$quantile[1L],
                paste0(thr$test, " ", .fmt_p(thr$threshold), collapse = ", ")))
  }
  top <- .top_snps(x, test, n)
  if (nrow(top) > 0L) {
    cat(sprintf("\nTop SNPs by %s:\n", test))
    .print_pframe(top, x$n_perm)
  }
  invisible(x)
}

#' Summarise a scan
#'
#' @param object A `vorlap_scan` result.
#' @param n Number of top SNPs to list.
#' @param test The test that orders the top SNPs; the first test by
#'   default.
#' @param ... Ignored.
#' @return An object of class `summary.vorlap_scan`: a list with `header`
#'   (lines of text), `top` (the `n` SNPs with the smallest observed
#'   p-values of `test`), `level_table` and `thresholds` (see
#'   [vorlap_scan()]).
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' res <- vorlap_scan(sub("\\.bed$", "", bed), n_perm = 49, seed = 3)
#' summary(res, n = 3)
#' @export
summary.vorlap_scan <- function(object, n = 10, test = NULL, ...) {
  .assert_count(n, "n")
  test <- .pick_test(object, test)
  structure(list(
    header = .header_lines(object),
    n_perm = object$n_perm,
    test = test,
    top = .top_snps(object, test, n),
    level_table = object$level_table,
    thresholds = object$thresholds
  ), class = "summary.vorlap_scan")
}

#' @export
print.summary.vorlap_scan <- function(x, ...) {
  cat(x$header, sep = "\n")
  if (nrow(x$top) > 0L) {
    cat(sprintf("\nTop SNPs by %s:\n", x$test))
    .print_pframe(x$top, x$n_perm)
  }
  cat("\nSignificant SNPs per level (observed, mean under the null, FDR, FWER):\n")
  .print_pframe(x$level_table)
  if (!is.null(x$thresholds)) {
    cat("\nGenome-wide permutation thresholds (largest p with padj at most the level):\n")
    .print_pframe(x$thresholds)
  }
  invisible(x)
}
