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

# The genome-wide line of a test: the permutation threshold at family-wise
# level `threshold` (the largest p whose padj is at most it), else the
# Bonferroni bound.
.threshold_line <- function(x, test, threshold, n_tested) {
  if (is.null(threshold)) {
    return(NULL)
  }
  if (!is.null(x$min_p) && nrow(x$min_p) > 0L) {
    v <- .padj_threshold(x$min_p[, test], threshold)
    if (!is.finite(v)) {
      # Too few replicates for any p-value to reach the level: no line.
      return(NULL)
    }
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
#' largest p-value whose min-P adjusted `padj` is at most `threshold`, see
#' [vorlap_scan()]) when the scan computed min-P values, else the Bonferroni
#' bound. Base graphics only, so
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
#' @param lines Fixed p-value lines besides the threshold, named by their
#'   legend text; `c(suggestive = 1e-5, "genome-wide" = 5e-8)` draws the
#'   conventional pair. `NULL` for none.
#' @param highlight SNP ids drawn in `highlight_col` (Manhattan plot).
#' @param label SNPs labelled with their id: SNP ids, or a number n for the
#'   n SNPs with the smallest p-values.
#' @param highlight_col Colour of the highlighted SNPs.
#' @param ... Passed to [graphics::plot()].
#' @details A Manhattan plot of a single chromosome has position ticks (in
#'   Mb); without a map (chromosome and position `NA`) the SNPs are drawn
#'   by their index.
#' @return `x`, invisibly.
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' res <- vorlap_scan(sub("\\.bed$", "", bed), n_perm = 49, seed = 1)
#' f <- tempfile(fileext = ".png")
#' grDevices::png(f, width = 900, height = 450)
#' plot(res)
#' grDevices::dev.off()
#' plot(res, type = "qq")
#' plot(res, lines = c(suggestive = 1e-5, "genome-wide" = 5e-8), label = 3)
#' @export
plot.vorlap_scan <- function(x, type = c("manhattan", "qq"), test = NULL,
                             threshold = 0.05,
                             col = c("#1f4e79", "#6fa8dc"), main = NULL,
                             lines = NULL, highlight = NULL, label = NULL,
                             highlight_col = "#e67e22", ...) {
  type <- match.arg(type)
  test <- .pick_test(x, test)
  if (!is.null(threshold)) {
    .assert_probs(threshold, "threshold")
  }
  if (!is.null(lines)) {
    if (!is.numeric(lines) || anyNA(lines) || any(lines <= 0 | lines > 1)) {
      .abort("`lines` must be p-values in (0, 1], named by their legend text.")
    }
    if (is.null(names(lines))) names(lines) <- format(lines)
  }
  if (!is.null(highlight) && !is.character(highlight)) {
    .abort("`highlight` must be SNP ids.")
  }
  if (!is.null(label) && !is.character(label) && !.is_number(label)) {
    .abort("`label` must be SNP ids or a number of top SNPs.")
  }
  p <- x$p[, test]
  ok <- !is.na(p)
  if (!any(ok)) {
    .abort("No SNP was analysed for `test` \"", test, "\"; nothing to plot.")
  }
  thr <- .threshold_line(x, test, threshold, sum(ok))
  thr <- c(if (!is.null(thr)) list(thr),
           lapply(seq_along(lines), function(i) {
             list(p = lines[[i]], label = sprintf("%s (%s)", names(lines)[i],
                                                  .fmt_p(lines[[i]])))
           }))
  snps <- x$snps[ok, , drop = FALSE]
  if (is.numeric(label)) {
    label <- snps$snp[order(p[ok])][seq_len(min(label, sum(ok)))]
  }
  marks <- list(highlight = snps$snp %in% highlight, label = snps$snp %in% label,
                col = highlight_col)
  title <- x$tests$label[match(test, x$tests$name)]
  if (type == "manhattan") {
    .manhattan(snps, p[ok], thr, col,
               if (is.null(main)) paste("Manhattan plot:", title) else main, marks, ...)
  } else {
    .qq(snps$snp, p[ok], thr, if (is.null(main)) paste("QQ plot:", title) else main,
        marks, ...)
  }
  invisible(x)
}

# `marks`: which SNPs are highlighted and labelled, and the highlight colour.
.manhattan <- function(snps, p, thr, col, main, marks, ...) {
  # "23" and "X", "chr1" and "1" are one chromosome.
  chr <- .chr_label(snps$chr)
  chr[is.na(chr)] <- "?"
  pos <- as.numeric(snps$pos)
  no_map <- anyNA(pos)
  if (no_map) {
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
  ymax <- max(c(y, -log10(vapply(thr, `[[`, 0, "p"))), na.rm = TRUE)
  one_chr <- length(chrs) == 1L
  xlab <- if (no_map) "SNP (no map)" else if (one_chr) {
    sprintf("Position on chromosome %s (Mb)", chrs)
  } else "Chromosome"
  pt_col <- ifelse(marks$highlight, marks$col, col[(k - 1L) %% length(col) + 1L])
  graphics::plot(xs, y, col = pt_col,
                 pch = ifelse(p <= .p_resolution, 17, 20),
                 cex = ifelse(p <= .p_resolution, 1, ifelse(marks$highlight, 0.9, 0.6)),
                 xaxt = "n", xlab = xlab,
                 ylab = expression(-log[10](italic(p))), main = main,
                 ylim = c(0, 1.05 * ymax), xaxs = "i",
                 xlim = range(xs) + c(-1, 1) * gap, ...)
  if (one_chr && !no_map) {
    # Position ticks: one chromosome needs no chromosome labels.
    at <- pretty(pos)
    graphics::axis(1, at = at + offset, labels = format(at / 1e6, trim = TRUE),
                   cex.axis = 0.8)
  } else if (no_map) {
    graphics::axis(1, cex.axis = 0.8)
  } else {
    mid <- start + offset + width / 2
    graphics::axis(1, at = mid, labels = chrs, tick = FALSE, cex.axis = 0.8,
                   gap.axis = 0.25)
  }
  .draw_labels(xs, y, snps$snp, marks$label)
  .draw_threshold(thr)
}

.draw_labels <- function(xs, y, ids, which) {
  if (any(which)) {
    graphics::text(xs[which], y[which], ids[which], pos = 3, cex = 0.7, xpd = NA)
  }
}

.qq <- function(ids, p, thr, main, marks, ...) {
  n <- length(p)
  o <- order(p)
  obs <- .neg_log10(p[o], .p_cap)
  expd <- -log10(stats::ppoints(n))
  lambda <- stats::median(stats::qchisq(1 - p, 1), na.rm = TRUE) /
    stats::qchisq(0.5, 1)
  top <- max(c(obs, expd, -log10(vapply(thr, `[[`, 0, "p"))), na.rm = TRUE)
  graphics::plot(expd, obs, pch = ifelse(p[o] <= .p_resolution, 17, 20),
                 cex = ifelse(p[o] <= .p_resolution, 1, 0.6),
                 col = ifelse(marks$highlight[o], marks$col, "#1f4e79"), xlab = expression(Expected ~ -log[10](italic(p))),
                 ylab = expression(Observed ~ -log[10](italic(p))), main = main,
                 xlim = c(0, max(expd)), ylim = c(0, 1.05 * top), ...)
  graphics::abline(0, 1, col = "grey40")
  graphics::mtext(sprintf("%s SNPs, genomic inflation lambda = %.3f",
                          .fmt_int(n), lambda), side = 3, line = 0.2,
                  cex = 0.8)
  .draw_labels(expd, obs, ids[o], marks$label[o])
  .draw_threshold(thr)
}

# The threshold and fixed lines: a list of lines, each a p-value and its
# legend text.
.draw_threshold <- function(thr) {
  if (length(thr) == 0L) {
    return(invisible())
  }
  p <- vapply(thr, `[[`, 0, "p")
  cols <- c("#c0392b", "#7f8c8d", "#27ae60", "#8e44ad")[(seq_along(p) - 1L) %% 4L + 1L]
  ltys <- c(2, 3, 4, 5)[(seq_along(p) - 1L) %% 4L + 1L]
  # A permutation threshold that no p-value can reach (-Inf), or only p = 0,
  # has no line to draw, but keeps its legend entry.
  drawn <- is.finite(p) & p > 0
  graphics::abline(h = -log10(p[drawn]), col = cols[drawn], lty = ltys[drawn])
  graphics::legend("topleft", legend = vapply(thr, `[[`, "", "label"), col = cols,
                   lty = ltys, bty = "n", cex = 0.8)
}
