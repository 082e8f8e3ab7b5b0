# vorlap's statistics against PLINK 1.9, snpStats and R on the genotypes
# snpStats ships (for.exercise: 1,000 subjects x 28,501 SNPs; testdata: 400
# x 9,445 autosomal SNPs; and testdata with its sexes, its X chromosome and
# three autosomes relabelled Y, XY and MT, helper-peers-sex.R), where the
# definitions coincide or through the stated relation.  The peers run once per data set and option set
# (helper-peers.R caches them in the session's temporary folder).

skip_without_peers <- function() {
  why <- peers_missing()
  if (!is.null(why)) skip(paste("agreement with the peers:", why))
}

# Every SNP of a comparison within its bounds, and enough SNPs compared:
# vorlap may only lack a value that the peer has for SNPs with a single
# genotype class, which its polymorphism filter rejects.  Where vorlap's
# p-value is 0 the statistic is only bounded below (helper-peers.R).
expect_agreement <- function(cmp, min_snps = 1000L) {
  label <- paste0(attr(cmp, "statistic"), " vs ", attr(cmp, "peer"), " (",
                  attr(cmp, "dataset"), ")")
  expect_gte(nrow(cmp), min_snps, label = paste(label, "SNPs compared"))
  out <- cmp[!(cmp$ours >= cmp$lo & cmp$ours <= cmp$hi), , drop = FALSE]
  expect(nrow(out) == 0L, sprintf(
    "%s: %d of %d SNPs outside the bounds, e.g. %s: vorlap %.10g, peer %.10g, allowed [%.10g, %.10g]",
    label, nrow(out), nrow(cmp), out$snp[1], out$ours[1], out$peer[1],
    out$lo[1], out$hi[1]))
  # A p-value of 0 from vorlap: the peer's statistic must be as large.
  beyond <- attr(cmp, "beyond")
  low <- beyond[beyond$peer < beyond$floor, , drop = FALSE]
  expect(nrow(low) == 0L, sprintf(
    "%s: vorlap's p-value is 0 for %s, but the peer's statistic is %.6g",
    label, low$snp[1], low$peer[1]))
  unmatched <- attr(cmp, "unmatched")
  if (length(unmatched)) {
    # The call classes as the test counts them where the comparison says.
    classes <- attr(cmp, "classes")
    if (is.null(classes)) {
      g <- peer_data(attr(cmp, "dataset"))$geno[, unmatched, drop = FALSE]
      classes <- apply(g, 2L, function(x) length(unique(x[!is.na(x)])))
    }
    expect(all(classes <= 1L), sprintf(
      "%s: vorlap gives no value for %s, which has %d genotype classes",
      label, unmatched[classes > 1L][1], classes[classes > 1L][1]))
  }
  invisible(cmp)
}

test_that("case-control tests agree with PLINK --assoc and --model", {
  skip_without_peers()
  for (name in peer_datasets) {
    cc <- peer_case_control(name)
    for (k in c("allelic", "trend_plink", "gen_plink", "trend_dominant",
                "chi1_dominant", "trend_recessive", "chi1_recessive")) {
      expect_agreement(cc[[k]])
    }
  }
})

test_that("trend and genotype tests are snpStats' up to the factor (N - 1) / N", {
  skip_without_peers()
  for (name in peer_datasets) {
    cc <- peer_case_control(name)
    expect_agreement(cc$trend_snpstats)
    expect_agreement(cc$gen_snpstats)
  }
})

test_that("the regression agrees with PLINK --assoc qt and lm(), the ANOVA F with anova()", {
  skip_without_peers()
  for (name in peer_datasets) {
    qt <- peer_quantitative(name)
    expect_agreement(qt$reg_t)
    expect_agreement(qt$reg_p)
    for (k in c("reg_lm", "reg_lm_p", "anova")) {
      expect_agreement(qt[[k]], min_snps = 5L)
    }
  }
})

test_that("frequencies and Hardy-Weinberg statistics agree with PLINK --freq and --hardy", {
  skip_without_peers()
  for (name in peer_datasets) {
    cc <- peer_case_control(name)
    qt <- peer_quantitative(name)
    for (cmp in list(cc$maf_cc, qt$maf, cc$hwe_controls, cc$hwe_het,
                     cc$hwe_cases, qt$hwe_all)) {
      expect_agreement(cmp)
    }
  }
})

test_that("emp_mid and padj agree with PLINK's EMP1 and EMP2 within Monte-Carlo error", {
  skip_without_peers()
  for (name in peer_datasets) {
    e <- peer_emp1(name)
    expect_equal(nrow(e), 2L * peer_n_strongest)
    # The public scan reading the PLINK fileset sees the genotypes the
    # filter scan saw in the matrix.
    expect_equal(e$p_scan, e$p_filter, tolerance = 1e-12)
    expect_true(all(e$strict <= e$mid & e$mid <= e$ties))
    # PLINK counts a tie as half an exceedance, as emp_mid does.
    bound <- peer_emp1_bound(e$mid, e$plink)
    worst <- which.max(abs(e$mid - e$plink) - bound)
    expect(all(abs(e$mid - e$plink) <= bound), sprintf(
      "%s %s %s: vorlap %.1f, PLINK %.1f exceedances of %d, bound %.2f",
      name, e$test[worst], e$snp[worst], e$mid[worst], e$plink[worst],
      peer_n_perm, bound[worst]))
    for (t in unique(e$test)) {
      s <- e[e$test == t, ]
      expect_lte(abs(sum(s$mid) - sum(s$plink)),
                 peer_emp1_bound(sum(s$mid), sum(s$plink), nrow(s) * peer_n_perm))
    }
    # max(T) over SNPs of one degree of freedom is min-P over them.
    bound <- peer_emp1_bound(e$adj, e$plink_adj)
    worst <- which.max(abs(e$adj - e$plink_adj) - bound)
    expect(all(abs(e$adj - e$plink_adj) <= bound), sprintf(
      "%s %s %s: vorlap padj count %d, PLINK EMP2 count %.1f of %d, bound %.2f",
      name, e$test[worst], e$snp[worst], e$adj[worst], e$plink_adj[worst],
      peer_n_perm, bound[worst]))
  }
})

test_that("odds ratios, frequencies, slopes and their errors agree with PLINK --assoc and lm()", {
  skip_without_peers()
  for (name in peer_datasets) {
    e <- peer_effects(name)
    for (k in c("or", "or_l95", "or_u95", "freq_cases", "freq_controls",
                "geno_counts", "n_cc", "qt_beta", "qt_se", "qt_t", "qt_n")) {
      expect_agreement(e[[k]])
    }
    for (k in c("lm_beta", "lm_se", "lm_t")) {
      expect_agreement(e[[k]], min_snps = 5L)
    }
  }
})

test_that("the covariate-adjusted regression agrees with PLINK --linear --covar and lm()", {
  skip_without_peers()
  for (name in peer_datasets) {
    a <- peer_adjusted(name)
    for (k in c("cov_beta", "cov_se", "cov_t", "cov_p", "cov_n")) {
      expect_agreement(a[[k]])
    }
    for (k in c("cov_lm_beta", "cov_lm_se", "cov_lm_t")) {
      expect_agreement(a[[k]], min_snps = 5L)
    }
    e <- peer_adjusted_emp1(name)
    expect_equal(nrow(e), peer_n_strongest)
    bound <- peer_emp1_bound(e$mid, e$plink)
    worst <- which.max(abs(e$mid - e$plink) - bound)
    expect(all(abs(e$mid - e$plink) <= bound), sprintf(
      "%s %s: vorlap %.1f, PLINK %.1f exceedances of %d, bound %.2f",
      name, e$snp[worst], e$mid[worst], e$plink[worst], peer_n_perm, bound[worst]))
  }
})

# The chromosomes X, Y, XY and MT, each with enough SNPs compared.
expect_sex_agreement <- function(cmp, min_snps = 300L, min_per_chr = 20L) {
  expect_agreement(cmp, min_snps)
  n <- table(factor(attr(cmp, "chr"), peer_sex_chromosomes))
  expect(all(n >= min_per_chr), sprintf(
    "%s: SNPs compared by chromosome %s", attr(cmp, "statistic"),
    paste(names(n), n, collapse = ", ")))
}

test_that("X, Y, XY and MT agree with PLINK --assoc, --assoc qt and --freq", {
  skip_without_peers()
  s <- peer_sex()
  for (k in c("allelic", "allelic_p", "or", "or_l95", "or_u95", "freq_cases",
              "freq_controls", "qt_beta", "qt_se", "qt_t", "qt_p", "qt_n")) {
    expect_sex_agreement(s[[k]])
  }
  # Only the MT SNPs without a heterozygous call are compared.
  expect_sex_agreement(s$maf, min_per_chr = 10L)
})

test_that("the default scan leaves X, Y, XY and MT out, as PLINK's --autosome, and says how many", {
  skip_without_peers()
  d <- peer_sex_default()
  expect_setequal(d$scanned, d$plink_autosomes)
  expect_identical(d$left_out$chr, names(d$plink_left_out))
  expect_identical(d$left_out$n, unname(d$plink_left_out))
  expect_true(all(d$left_out$why == "not an autosome"))
  n <- d$plink_left_out
  expect_identical(d$message, sprintf(
    "Left out %d SNPs of chromosomes %s: only autosomes are scanned; name them in `chromosomes` to scan them.\n",
    sum(n), paste0(names(n), " (", formatC(n, big.mark = ",", format = "d"), ")",
                   collapse = ", ")))
})

test_that("heterozygous haploid calls are set missing and females' Y calls ignored, as PLINK does", {
  skip_without_peers()
  h <- peer_sex_het()
  expect_gt(h$direct_xy, 0L)
  expect_gt(h$direct_mt, 0L)
  expect_identical(h$vorlap, h$direct)
  expect_identical(h$direct, h$direct_xy + h$direct_mt)
  # PLINK's .hh file lists the heterozygous calls of males on X and Y.
  expect_identical(h$plink_hh, h$direct_xy)
  expect_gt(h$direct_ignored, 0L)
  expect_identical(h$vorlap_ignored, h$direct_ignored)
})

test_that("emp_mid and padj on X, Y, XY and MT agree with PLINK's EMP1 and EMP2", {
  skip_without_peers()
  e <- peer_sex_emp1()
  expect_equal(nrow(e), 2L * 4L * 5L)
  for (t in unique(e$test)) {
    s <- e[e$test == t, ]
    bound <- peer_emp1_bound(s$mid, s$plink)
    worst <- which.max(abs(s$mid - s$plink) - bound)
    expect(all(abs(s$mid - s$plink) <= bound), sprintf(
      "%s %s: vorlap %.1f, PLINK %.1f exceedances of %d, bound %.2f",
      t, s$snp[worst], s$mid[worst], s$plink[worst], peer_n_perm, bound[worst]))
    expect_lte(abs(sum(s$mid) - sum(s$plink)),
               peer_emp1_bound(sum(s$mid), sum(s$plink), nrow(s) * peer_n_perm))
  }
  # max(T) over the allelic tests' SNPs (all of one degree of freedom) is
  # min-P over them.
  s <- e[e$test == "allelic", ]
  bound <- peer_emp1_bound(s$adj, s$plink_adj)
  worst <- which.max(abs(s$adj - s$plink_adj) - bound)
  expect(all(abs(s$adj - s$plink_adj) <= bound), sprintf(
    "%s: vorlap padj count %d, PLINK EMP2 count %.1f of %d, bound %.2f",
    s$snp[worst], s$adj[worst], s$plink_adj[worst], peer_n_perm, bound[worst]))
})
