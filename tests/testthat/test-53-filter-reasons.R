# Filter reasons: why the native quality filter left each SNP out, the first
# check failed in the order the filter makes them (missing genotypes, one
# genotype class, Hardy-Weinberg, frequency), and agreement with the scans.

filter_reasons <- getFromNamespace(".filter_reasons", "vorlap")
block_extras <- getFromNamespace(".block_extras", "vorlap")

example_prefix <- function() {
  sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
}

test_that("each SNP gets the first check it fails, for both traits", {
  # 10 controls then 10 cases; at most 2 missing, a Hardy-Weinberg
  # statistic below 2.5, a minor allele frequency above 0.1.
  f <- list(max_missing = 2L, hwe_max = 2.5, maf_min = 0.1)
  cases <- list(
    pass        = rep(c(0L, 1L, 1L, 2L, 0L), 4),
    # Three missing and one class: missing is checked first.
    missing     = c(NA, NA, NA, rep(0L, 17)),
    # Everybody heterozygous: both alleles, one genotype class.
    monomorphic = rep(1L, 20),
    # No heterozygote, in controls and cases alike.
    hwe         = rep(rep(c(0L, 2L), each = 5), 2),
    # One heterozygote: frequency 1 / 40.
    maf         = c(1L, rep(0L, 19)),
    # Exactly two missing pass the count bound.
    two_missing = c(NA, NA, rep(c(0L, 1L, 2L), 6))
  )
  geno <- unlist(cases, use.names = FALSE)
  want <- c("pass", "missing", "monomorphic", "hwe", "maf", "pass")
  y_cc <- rep(0:1, each = 10)
  y_qt <- seq(0.5, 10, by = 0.5)
  for (y in list(y_cc, y_qt)) {
    expect_identical(filter_reasons(geno, y, f), want)
    trait <- if (is.integer(y)) "case-control" else "quantitative"
    expect_identical(block_extras(geno, 6L, y, trait, f)$reasons, want)
    # A SNP failing the equilibrium and the frequency bound is an hwe SNP:
    # the frequency is checked last.
    expect_identical(filter_reasons(cases$hwe, y, modifyList(f, list(maf_min = 0.5))), "hwe")
  }
  # The frequency bound is strict; no bound lets the rare SNP through.
  expect_identical(filter_reasons(cases$maf, y_cc, modifyList(f, list(maf_min = 1 / 40))), "maf")
  expect_identical(filter_reasons(cases$maf, y_cc, modifyList(f, list(maf_min = 0))), "pass")
  expect_identical(filter_reasons(integer(), y_cc, f), character())
})

test_that("the reasons agree with what the scans analysed, on random data and the example", {
  set.seed(53)
  n <- 120
  n_snp <- 300
  freq <- sample(c(0, 0.002, 0.01, 0.03, 0.2, 0.45), n_snp, replace = TRUE)
  m <- vapply(freq, function(p) rbinom(n, 2, p), integer(n))
  # Missing genotypes around the bound, and SNPs out of equilibrium.
  m[cbind(sample(n, 2000, replace = TRUE), sample(n_snp, 2000, replace = TRUE))] <- NA
  skew <- sample(n_snp, 40)
  m[, skew] <- 2L * rbinom(n * 40, 1, 0.5)
  y_cc <- rbinom(n, 1, 0.4)
  y_qt <- rnorm(n)
  for (y in list(y_cc, y_qt)) {
    res <- suppressMessages(vorlap_scan(m, y, n_perm = 5, seed = 1, max_missing = 8,
                                        maf = 0.02, hwe = 1e-4, progress = FALSE))
    expect_identical(res$snps$filter == "pass", res$snps$analysed)
    expect_setequal(unique(res$snps$filter), c("pass", "missing", "monomorphic", "hwe", "maf"))
    f <- suppressMessages(vorlap_filter(m, y, max_missing = 8, maf = 0.02, hwe = 1e-4,
                                        progress = FALSE))
    expect_identical(f$filter, res$snps$filter)
    # Without a Hardy-Weinberg or frequency bound, those reasons are gone
    # and the scans analyse exactly the SNPs that pass.
    g <- suppressMessages(vorlap_filter(m, y, max_missing = 8, maf = 0, hwe = 0,
                                        progress = FALSE))
    expect_identical(g$filter == "pass", g$analysed)
    expect_false(any(g$filter %in% c("hwe", "maf")))
    expect_identical(g$filter[f$filter %in% c("missing", "monomorphic")],
                     f$filter[f$filter %in% c("missing", "monomorphic")])
  }
  ex <- suppressMessages(vorlap_filter(example_prefix(), tests = "trend", maf = 0.05,
                                       progress = FALSE))
  expect_identical(ex$filter == "pass", ex$analysed)
  expect_true(all(c("missing", "monomorphic", "hwe", "maf") %in% ex$filter))
})

test_that("one pass on threads gives the effects and reasons of the SNP-by-SNP path", {
  # The effect counts and sums of effects.cpp and the reasons of the scans'
  # summaries, one native call each, SNP after SNP, are the reference.
  effect_sums <- getFromNamespace("C_vorlap_effect_sums", "vorlap")
  cc_effects <- getFromNamespace(".cc_effects", "vorlap")
  qt_effects <- getFromNamespace(".qt_effects", "vorlap")
  set.seed(531)
  # Large enough for the block to be split among four threads.
  n <- 1500
  n_snp <- 900
  freq <- sample(c(0, 0.001, 0.01, 0.05, 0.3, 0.5), n_snp, replace = TRUE)
  m <- vapply(freq, function(p) rbinom(n, 2, p), integer(n))
  m[, sample(n_snp, 30)] <- 1L
  m[, sample(n_snp, 60)] <- 2L * rbinom(n * 60, 1, 0.5)
  # Missing genotypes, a few SNPs around the bound and some far above it.
  m[cbind(sample(n, 30000, replace = TRUE), sample(n_snp, 30000, replace = TRUE))] <- NA
  m[seq_len(n / 2), sample(n_snp, 20)] <- NA
  geno <- as.vector(m)
  f <- list(max_missing = 25L, hwe_max = qchisq(1 - 1e-6, 1), maf_min = 0.01)
  y_cc <- as.integer(rbinom(n, 1, 0.3))
  y_qt <- rnorm(n, 10, 3)
  y_qt[sample(n, 5)] <- c(NaN, Inf, -Inf, 1e300, 0)
  for (y in list(y_cc, y_qt)) {
    cc <- is.integer(y)
    trait <- if (cc) "case-control" else "quantitative"
    old_reasons <- filter_reasons(geno, y, f)
    expect_true(all(c("pass", "missing", "monomorphic", "hwe", "maf") %in% old_reasons))
    pheno <- if (cc) y else y - mean(y)
    sums <- matrix(.Call(effect_sums, geno, n, n_snp, pheno), 6L)
    old_effects <- if (cc) cc_effects(sums) else qt_effects(sums)
    for (threads in c(1L, 4L)) {
      x <- block_extras(geno, n_snp, y, trait, f, threads)
      expect_identical(x$reasons, old_reasons)
      expect_identical(x$effects, old_effects)
    }
    expect_null(block_extras(geno, n_snp, y, trait, NULL, 3L)$reasons)
  }
})

# Genotypes of `n` individuals at `n_snp` SNPs of mixed frequencies, some
# monomorphic, with 3,000 missing calls.
mixed_genotypes <- function(n, n_snp) {
  freq <- sample(c(0, 0.005, 0.03, 0.2, 0.45), n_snp, replace = TRUE)
  m <- vapply(freq, function(p) rbinom(n, 2, p), integer(n))
  m[cbind(sample(n, 3000, replace = TRUE), sample(n_snp, 3000, replace = TRUE))] <- NA
  m
}

# Counts the calls of the package's function `name` (in `$n`) until the
# calling test ends.
count_calls <- function(name, env = parent.frame()) {
  hits <- new.env()
  hits$n <- 0L
  count <- function() hits$n <- hits$n + 1L
  suppressMessages(trace(name, bquote(.(count)()), where = asNamespace("vorlap"),
                         print = FALSE))
  do.call(on.exit, list(bquote(suppressMessages(untrace(.(name), where = asNamespace("vorlap")))),
                        add = TRUE), envir = env)
  hits
}

test_that("a case-control scan's effects and reasons from its counted tables are the genotype pass's", {
  # In the session a scan takes them from the observed tables its counted
  # call made; forked workers count them from the genotypes.  Missing
  # genotypes, one-class SNPs, SNPs out of equilibrium, dropped individuals.
  skip_on_os("windows")
  set.seed(532)
  n <- 400
  n_snp <- 250
  m <- mixed_genotypes(n, n_snp)
  m[, sample(n_snp, 20)] <- 2L * rbinom(n * 20, 1, 0.5)
  y <- rbinom(n, 1, 0.4)
  y[c(5, 77)] <- NA
  hits <- count_calls(".extras_from_counts")
  run <- function(...) suppressMessages(vorlap_scan(
    m, y, tests = c("trend", "genotypic"), n_perm = 20, seed = 1, max_missing = 8,
    maf = 0.02, hwe = 1e-4, block_size = 100, progress = FALSE, ...))
  session <- run()
  expect_identical(hits$n, 3L)
  forked <- run(workers = 2)
  expect_identical(hits$n, 3L)
  expect_setequal(unique(session$snps$filter), c("pass", "missing", "monomorphic", "hwe", "maf"))
  expect_identical(session$snps, forked$snps)
  expect_identical(session$effects, forked$effects)
})

test_that("a .bed block goes to the counted calls as its bytes, with the results of its codes", {
  # In the session the counted calls decode each SNP of the .bed bytes as
  # they scan it (straight into their classes when every individual of the
  # file is taken); forked workers read the blocks as integer codes.
  # Missing genotypes, one-class SNPs, individuals dropped for a missing
  # phenotype or none.
  skip_on_os("windows")
  set.seed(533)
  n <- 401
  m <- mixed_genotypes(n, 250)
  y <- rbinom(n, 1, 0.4)
  dir <- tempfile("packed")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  fileset <- function(name, y) {
    prefix <- file.path(dir, name)
    write_test_bed(m, prefix, fam = data.frame(
      fid = paste0("f", seq_len(n)), iid = paste0("i", seq_len(n)), father = 0L,
      mother = 0L, sex = 1L, pheno = ifelse(is.na(y), -9L, y + 1L)))
    prefix
  }
  every <- fileset("every", y)
  y[c(5, 77, 401)] <- NA
  dropped <- fileset("dropped", y)
  hits <- count_calls(".read_bed_file_into")
  run <- function(prefix, ...) suppressMessages(vorlap_scan(
    prefix, tests = c("trend", "genotypic", "hwe_cases"), n_perm = 300, seed = 1,
    max_missing = 8, maf = 0.02, hwe = 1e-4, block_size = 100, min_p = TRUE,
    progress = FALSE, ...))
  for (prefix in c(every, dropped)) {
    for (threads in c(1L, 3L)) {
      hits$n <- 0L
      session <- run(prefix, threads = threads)
      expect_identical(hits$n, 3L)
      forked <- run(prefix, workers = 2)
      for (k in c("snps", "effects", "p", "emp", "emp_mid", "padj", "level_counts", "min_p")) {
        expect_identical(session[[k]], forked[[k]], label = paste(basename(prefix), k))
      }
    }
  }
})
