# Prints the README's agreement table: vorlap's statistics against PLINK 1.9,
# snpStats and R on the two data sets snpStats ships, and on X, Y, XY and MT
# of testdata with its sexes (tests/testthat/helper-peers-sex.R), from the
# comparisons that tests/testthat/test-91-agreement.R asserts.
#
#   make agreement            (installs the package first)
#   R_LIBS=build/Rlib Rscript tools/agreement.R
#
# Run from the repository root; needs plink1.9 and snpStats.
helpers <- file.path("tests", "testthat", c("helper-peers.R", "helper-peers-compare.R",
                                             "helper-peers-sex.R"))
if (!all(file.exists(helpers))) {
  stop("run tools/agreement.R from the repository root")
}
for (helper in helpers) source(helper)
why <- peers_missing()
if (!is.null(why)) {
  stop(why)
}
suppressPackageStartupMessages(library(vorlap))

per_set <- lapply(peer_datasets, function(name) {
  c(peer_case_control(name), peer_quantitative(name), peer_effects(name),
    peer_adjusted(name))
})
names(per_set) <- peer_datasets

fmt <- function(x) formatC(x, digits = 2, format = "g")

# SNPs compared per data set; "+k bounded": SNPs whose vorlap p-value is 0,
# where the peer's statistic is checked against the bound that gives.
snp_counts <- function(cmps) {
  paste(vapply(cmps, function(c) {
    k <- nrow(attr(c, "beyond"))
    paste0(format(nrow(c), big.mark = ","),
           if (k > 0L) paste0(" (+", k, " bounded)"))
  }, ""), collapse = " / ")
}

# One row from the comparisons `cmps` (one per data set, or one of the
# sexed set) and the text of their SNP counts.
row_from <- function(cmps, counts) {
  rel <- unlist(lapply(cmps, function(c) abs(c$ours - c$peer) / pmax(abs(c$peer), 1e-12)))
  # Position of the worst SNP inside its allowed interval: 1 at its edge.
  used <- unlist(lapply(cmps, function(c) {
    mid <- (c$lo + c$hi) / 2
    half <- (c$hi - c$lo) / 2
    ifelse(half > 0, abs(c$ours - mid) / half, 0)
  }))
  c1 <- cmps[[1]]
  c(attr(c1, "statistic"), attr(c1, "peer"), counts,
    if (attr(c1, "relative")) fmt(max(rel)) else "(bounds)",
    formatC(max(used), digits = 3, format = "f"), attr(c1, "relation"))
}

row_of <- function(key) {
  cmps <- lapply(per_set, `[[`, key)
  row_from(cmps, snp_counts(cmps))
}

# SNPs compared on each of X, Y, XY and MT; `chr` the chromosome of each.
chr_counts <- function(chr) {
  chr <- vorlap_chr_name(chr)
  paste(vapply(peer_sex_chromosomes, function(k) {
    paste(k, format(sum(chr == k), big.mark = ","))
  }, ""), collapse = " / ")
}

# PLINK's reports name X, Y, XY and MT 23 to 26.
vorlap_chr_name <- function(chr) {
  chr <- as.character(chr)
  codes <- c("23" = "X", "24" = "Y", "25" = "XY", "26" = "MT")
  ifelse(chr %in% names(codes), codes[chr], chr)
}

keys <- c("allelic", "trend_plink", "trend_snpstats", "gen_plink", "gen_snpstats",
          "trend_dominant", "chi1_dominant", "trend_recessive", "chi1_recessive",
          "reg_t", "reg_p", "reg_lm", "reg_lm_p", "anova", "maf_cc", "maf",
          "hwe_controls", "hwe_het", "hwe_cases", "hwe_all",
          "or", "or_l95", "or_u95", "freq_cases", "freq_controls", "geno_counts",
          "n_cc", "qt_beta", "qt_se", "qt_t", "qt_n", "lm_beta", "lm_se", "lm_t",
          "cov_beta", "cov_se", "cov_t", "cov_p", "cov_n", "cov_lm_beta",
          "cov_lm_se", "cov_lm_t")
rows <- do.call(rbind, lapply(keys, row_of))

emp <- do.call(rbind, lapply(peer_datasets, peer_emp1))
for (t in c("trend", "allelic")) {
  e <- emp[emp$test == t, ]
  n <- vapply(peer_datasets, function(d) sum(e$dataset == d), integer(1))
  peer <- paste0(if (t == "trend") "PLINK --model trend" else "PLINK --assoc", " mperm")
  for (k in c("emp1", "emp2")) {
    ours <- if (k == "emp1") e$mid else e$adj
    theirs <- if (k == "emp1") e$plink else e$plink_adj
    diff <- abs(ours - theirs)
    rows <- rbind(rows, c(
      paste0(toupper(k), ", ", t, ", ", peer_n_perm, " permutations"),
      peer, paste(n, collapse = " / "),
      paste0(fmt(max(diff) / (peer_n_perm + 1)), " (absolute)"),
      formatC(max(diff / peer_emp1_bound(ours, theirs)), digits = 3, format = "f"),
      paste("the 20 strongest SNPs by vorlap's trend p-value;",
            if (k == "emp1") {
              "PLINK counts a tie as half an exceedance, as vorlap's emp_mid does (emp counts it whole);"
            } else {
              "vorlap's padj (min-P over the same SNPs, all of one degree of freedom, so max(T));"
            },
            "bound: 99.9% normal interval on the difference of the two counts")))
  }
}

adj <- do.call(rbind, lapply(peer_datasets, peer_adjusted_emp1))
n <- vapply(peer_datasets, function(d) sum(adj$dataset == d), integer(1))
diff <- abs(adj$mid - adj$plink)
rows <- rbind(rows, c(
  paste0("EMP1, adjusted regression, ", peer_n_perm, " permutations"),
  "PLINK --linear --covar mperm", paste(n, collapse = " / "),
  paste0(fmt(max(diff) / (peer_n_perm + 1)), " (absolute)"),
  formatC(max(diff / peer_emp1_bound(adj$mid, adj$plink)), digits = 3, format = "f"),
  paste("the 20 strongest SNPs by vorlap's adjusted p-value; vorlap's emp_mid;",
        "vorlap permutes residuals (Freedman-Lane), PLINK the trait;",
        "bound: 99.9% normal interval on the difference of the two counts")))

# X, Y, XY and MT of testdata with its sexes.
sex <- peer_sex()
for (key in c("allelic", "allelic_p", "or", "or_l95", "or_u95", "freq_cases",
              "freq_controls", "maf", "qt_beta", "qt_se", "qt_t", "qt_p", "qt_n")) {
  rows <- rbind(rows, row_from(list(sex[[key]]), chr_counts(attr(sex[[key]], "chr"))))
}

sex_emp <- peer_sex_emp1()
for (k in list(c("allelic", "emp1", "PLINK --assoc mperm"),
               c("allelic", "emp2", "PLINK --assoc mperm"),
               c("regression", "emp1", "PLINK --assoc qt mperm"))) {
  e <- sex_emp[sex_emp$test == k[1], ]
  ours <- if (k[2] == "emp1") e$mid else e$adj
  theirs <- if (k[2] == "emp1") e$plink else e$plink_adj
  diff <- abs(ours - theirs)
  rows <- rbind(rows, c(
    paste0(toupper(k[2]), ", ", k[1], " (X, Y, XY, MT), ", peer_n_perm, " permutations"),
    k[3], chr_counts(e$chr),
    paste0(fmt(max(diff) / (peer_n_perm + 1)), " (absolute)"),
    formatC(max(diff / peer_emp1_bound(ours, theirs)), digits = 3, format = "f"),
    paste(if (k[1] == "allelic") {
      "the 5 SNPs of each chromosome with the largest allelic chi-square among those whose smallest expected allele count is at least 10;"
    } else {
      "the 5 SNPs of each chromosome with the smallest regression p-value;"
    }, if (k[2] == "emp1") {
      "vorlap's emp_mid; both permute over all subjects and test Y in the males;"
    } else {
      "vorlap's padj (min-P over the same 20 SNPs, all of one degree of freedom, so max(T));"
    }, "bound: 99.9% normal interval on the difference of the two counts")))
}

def <- peer_sex_default()
rows <- rbind(rows, c(
  "SNPs scanned by default", "PLINK --autosome --write-snplist; --freq CHR",
  paste0(format(length(def$scanned), big.mark = ","), " scanned; left out ",
         paste(def$left_out$chr, format(def$left_out$n, big.mark = ","), collapse = " / ")),
  "(bounds)",
  formatC(as.numeric(!setequal(def$scanned, def$plink_autosomes) ||
                       !identical(def$left_out$n, unname(def$plink_left_out))),
          digits = 3, format = "f"),
  paste0("the same SNPs: the autosomes scanned, X, Y, XY and MT left out, by ",
         "chromosome as PLINK reads them from the .bim; vorlap says \"",
         trimws(def$message), "\"")))

het <- peer_sex_het()
rows <- rbind(rows, c(
  "heterozygous haploid calls set missing", "PLINK .hh file",
  paste0("X and Y ", format(het$plink_hh, big.mark = ","), " calls / MT ",
         format(het$direct_mt, big.mark = ","), " calls"),
  "(bounds)",
  formatC(as.numeric(het$vorlap != het$direct || het$plink_hh != het$direct_xy),
          digits = 3, format = "f"),
  paste0("equal: vorlap sets ", format(het$vorlap, big.mark = ","), " calls missing, ",
         "those of males on X and Y that PLINK lists in its .hh file and those of MT, ",
         "which PLINK's --assoc sets missing without listing them (as F_A and F_U show); ",
         "both ignore the ", format(het$vorlap_ignored, big.mark = ","),
         " calls of females on Y")))

cat("| Statistic | Peer | SNPs compared (for.exercise / testdata; X / Y / XY / MT) |",
    "Largest relative difference | Largest difference / allowed | Relation |\n")
cat("|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(rows))) {
  cat("|", paste(gsub("|", "\\|", rows[i, ], fixed = TRUE), collapse = " | "), "|\n")
}
