# plots.R: Manhattan and QQ plots of a scan, in base graphics.
#
# Base graphics work on any device, headless ones (png(), pdf()) included.

# Chromosome order: numbered chromosomes by number, then X, Y, XY, MT, then
# anything else alphabetically.
.chr_order <- function(chr) {
  u <- unique(as.character(chr))
  num <- suppressWarnings(as.numeric(u))
  special <- match(toupper(u), c("X", "Y", "XY", "MT", "M"))
  u[order(is.na(num), num, is.na(special), special, u)]
}

# -log10 p with p-values of 0 (below double precision) shown at the cap.
.neg_log10 <- function(p, cap) {
  y <- -log10(p)
  y[is.infinite(y)] <- cap
  y
}

.p_cap <- -log10(1.1e-16)

# The genome-wide line of a test: the permutation threshold at quantile
# `threshold`, else the Bonferroni bound.
.threshold_line <- function(x, test, threshold, n_tested) {
  if (is.null(threshold)) {
    return(NULL)
  }
  if (!is.null(x$min_p) && nrow(x$min_p) > 0L) {
    v <- stats::quantile(x$min_p[, test], threshold, type = 1, names = FALSE)
    return(list(p = v, label = sprintf("%g%% permutation threshold (%s)",
                                       100 * threshold, .fmt_p(v))))
  }
  v <- threshold / max(n_tested, 1L)
  list(p = v, label = sprintf("Bonferroni %g (%s)", threshold, .fmt_p(v)))
}

#' Manhattan and QQ plots of a scan
#'
#' Draws the observed p-values of one test along the genome (Manhattan plot)
#' or against their expected uniform quantiles (QQ plot), with the
#' genome-wide threshold as a dashed line: the permutation threshold (the
#' `threshold` quantile of the per-replicate smallest p-value) when the scan
#' computed min-P values, else the Bonferroni bound. Base graphics only, so
#' it works headless: open a device with [grDevices::png()], call `plot()`,
#' then [grDevices::dev.off()]. Observed p-values below the resolution
#' of double precision (reported as 2^-53) are drawn as triangles.
#'
#' @param x A `vorlap_scan` result.
#' @param type `"manhattan"` or `"qq"`.
#' @param test The test to plot; the first test of the scan by default.
#' @param threshold Family-wise level of the threshold line; `NULL` for
#'   none.
#' @param col Colours alternating between chromosomes (Manhattan plot).
#' @param main Title; a default names the test.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' res <- vorlap_scan(sub("\\.bed$", "", bed), n_perm = 49, seed = 1)
#' f <- tempfile(fileext = ".png")
#' grDevices::png(f, width = 900, height = 450)
#' plot(res)
#' grDevices::dev.off()
#' plot(res, type = "qq")
#' @export
plot.vorlap_scan <- function(x, type = c("manhattan", "qq"), test = NULL,
                             threshold = 0.05,
                             col = c("#1f4e79", "#6fa8dc"), main = NULL,
                             ...) {
  type <- match.arg(type)
  test <- .pick_test(x, test)
  if (!is.null(threshold)) {
    .assert_probs(threshold, "threshold")
  }
  label <- x$tests$label[match(test, x$tests$name)]
  p <- x$p[, test]
  ok <- !is.na(p)
  if (!any(ok)) {
    .abort("No SNP was analysed for `test` \"", test, "\"; nothing to plot.")
  }
  thr <- .threshold_line(x, test, threshold, sum(ok))
  if (type == "manhattan") {
    .manhattan(x$snps[ok, , drop = FALSE], p[ok], thr, col,
               if (is.null(main)) paste("Manhattan plot:", label) else main, ...)
  } else {
    .qq(p[ok], thr, if (is.null(main)) paste("QQ plot:", label) else main, ...)
  }
  invisible(x)
}

.manhattan <- function(snps, p, thr, col, main, ...) {
  # "23" and "X", "chr1" and "1" are one chromosome.
  chr <- .chr_label(snps$chr)
  chr[is.na(chr)] <- "?"
  pos <- as.numeric(snps$pos)
  if (anyNA(pos)) {
    pos <- seq_along(p)
  }
  chrs <- .chr_order(chr)
  k <- match(chr, chrs)
  span <- vapply(seq_along(chrs), function(i) max(pos[k == i]), numeric(1))
  start <- vapply(seq_along(chrs), function(i) min(pos[k == i]), numeric(1))
  width <- span - start
  gap <- 0.02 * max(sum(width), 1)
  offset <- cumsum(c(0, width[-length(width)] + gap)) - start
  xs <- pos + offset[k]
  y <- .neg_log10(p, .p_cap)
  ymax <- max(c(y, if (!is.null(thr)) -log10(thr$p)), na.rm = TRUE)
  graphics::plot(xs, y, col = col[(k - 1L) %% length(col) + 1L],
                 pch = ifelse(p <= .p_resolution, 17, 20), cex = ifelse(p <= .p_resolution, 1, 0.6),
                 xaxt = "n", xlab = "Chromosome",
                 ylab = expression(-log[10](italic(p))), main = main,
                 ylim = c(0, 1.05 * ymax), xaxs = "i",
                 xlim = range(xs) + c(-1, 1) * gap, ...)
  mid <- start + offset + width / 2
  graphics::axis(1, at = mid, labels = chrs, tick = FALSE, cex.axis = 0.8,
                 gap.axis = 0.25)
  .draw_threshold(thr)
}

.qq <- function(p, thr, main, ...) {
  n <- length(p)
  obs <- .neg_log10(sort(p), .p_cap)
  expd <- -log10(stats::ppoints(n))
  lambda <- stats::median(stats::qchisq(1 - p, 1), na.rm = TRUE) /
    stats::qchisq(0.5, 1)
  top <- max(c(obs, expd, if (!is.null(thr)) -log10(thr$p)), na.rm = TRUE)
  graphics::plot(expd, obs, pch = ifelse(sort(p) <= .p_resolution, 17, 20),
                 cex = ifelse(sort(p) <= .p_resolution, 1, 0.6),
                 col = "#1f4e79", xlab = expression(Expected ~ -log[10](italic(p))),
                 ylab = expression(Observed ~ -log[10](italic(p))), main = main,
                 xlim = c(0, max(expd)), ylim = c(0, 1.05 * top), ...)
  graphics::abline(0, 1, col = "grey40")
  graphics::mtext(sprintf("%s SNPs, genomic inflation lambda = %.3f",
                          .fmt_int(n), lambda), side = 3, line = 0.2,
                  cex = 0.8)
  .draw_threshold(thr)
}

.draw_threshold <- function(thr) {
  if (is.null(thr)) {
    return(invisible())
  }
  graphics::abline(h = -log10(thr$p), col = "#c0392b", lty = 2)
  graphics::legend("topleft", legend = thr$label, col = "#c0392b", lty = 2,
                   bty = "n", cex = 0.8)
}
