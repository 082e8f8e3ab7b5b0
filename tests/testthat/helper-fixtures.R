# helper-fixtures.R: small seeded blocks for the scan entry points, argument
# lists with sentinel outputs, per-test files, and the statistics of the
# case-control and quantitative tests recomputed in R from their tables.

# ---- Files -----------------------------------------------------------------

# n empty per-test files (the scans only append to existing files).
scan_files <- function(n, create = TRUE) {
  paths <- vapply(seq_len(n), function(i) tempfile("vorlap-row-", fileext = ".bin"), "")
  if (create) file.create(paths)
  paths
}

# The rows a per-test file holds: one row of n_rep doubles per written SNP.
read_rows <- function(path, n_rep) {
  n <- file.size(path) / 8
  matrix(readBin(path, "double", n = n), ncol = n_rep, byrow = TRUE)
}

# Evaluates expr and returns list(value, console) with the console output.
with_console <- function(expr) {
  value <- NULL
  console <- utils::capture.output(value <- expr)
  list(value = value, console = console)
}

# ---- Error snapshots -----------------------------------------------------------

# Error texts held as snapshots show a temporary path as <tmp>/<file>/...:
# the session's temporary folder and the random part of a tempfile() name
# change from run to run.
scrub_tmp <- function(x) {
  for (tmp in unique(c(normalizePath(tempdir()), tempdir()))) {
    x <- gsub(tmp, "<tmp>", x, fixed = TRUE)
  }
  gsub("<tmp>/[^/'.]+", "<tmp>/<file>", x)
}

# Snapshot of the error of the quoted `call`, evaluated in `env`; the
# snapshot shows the call as written.
expect_error_snapshot <- function(call, env = parent.frame()) {
  eval(bquote(expect_snapshot(.(call), error = TRUE, transform = scrub_tmp)), env)
}

# ---- Argument lists ----------------------------------------------------------

# Sentinels show which outputs a call left untouched.
SENTINEL_DBL <- -7
SENTINEL_INT <- -7L

# Full argument list of a permutation scan (both kinds take the same list).
# `block` has geno (n_ind x n_snp), pheno (n_ind x n_rep); `tests` has
# codes, n_qtests, quantiles, quant_offsets.
perm_args <- function(block, tests, levels = c(0.01, 0.05), max_missing = 5L,
                      hwe_max = 1e6, maf_min = 0.01, write_flags = NULL,
                      paths = NULL) {
  n_ind <- nrow(block$geno)
  n_snp <- ncol(block$geno)
  n_rep <- ncol(block$pheno)
  n_tests <- length(tests$codes)
  if (is.null(write_flags)) write_flags <- rep(0L, n_tests)
  if (is.null(paths)) paths <- rep("", n_tests)
  list(geno = block$geno, n_ind = n_ind, n_snp = n_snp,
       max_missing = max_missing, hwe_max = hwe_max, maf_min = maf_min,
       pheno = block$pheno, n_rep = n_rep, levels = levels,
       n_levels = length(levels), test_codes = tests$codes,
       write_flags = write_flags, paths = paths, n_qtests = tests$n_qtests,
       n_ptests = n_tests - tests$n_qtests, quantiles = tests$quantiles,
       quant_offsets = tests$quant_offsets,
       level_counts = integer(n_tests * n_rep * length(levels)),
       pvalues = rep(SENTINEL_DBL, n_snp * n_tests),
       snp_status = rep(SENTINEL_INT, n_snp),
       hwe_stat = rep(SENTINEL_DBL, n_snp), maf = rep(SENTINEL_DBL, n_snp),
       exceed_counts = rep(SENTINEL_INT, n_snp * n_tests))
}

# The counted scans' list from a permutation list: `exceed` in place of
# exceed_counts, ties, min_p at 1, and for a case-control scan maf_controls.
counted_args <- function(a, kind) {
  n_t <- length(a$test_codes)
  a$exceed <- a$exceed_counts
  a$exceed_counts <- NULL
  a$ties <- rep(SENTINEL_INT, a$n_snp * n_t)
  a$min_p <- rep(1, n_t * a$n_rep)
  if (kind == "case-control") a$maf_controls <- rep(SENTINEL_DBL, a$n_snp)
  a
}

# The filter-and-statistics list for the same block and tests.
filter_args <- function(a) {
  n_tests <- length(a$test_codes)
  list(geno = a$geno, n_ind = a$n_ind, n_snp = a$n_snp,
       pheno = as.matrix(a$pheno)[, 1], max_missing = a$max_missing,
       hwe_max = a$hwe_max, maf_min = a$maf_min, test_codes = a$test_codes,
       n_tests = n_tests, pvalues = rep(SENTINEL_DBL, a$n_snp * n_tests),
       snp_status = rep(SENTINEL_INT, a$n_snp),
       hwe_stat = rep(SENTINEL_DBL, a$n_snp), maf = rep(SENTINEL_DBL, a$n_snp))
}

# The null-histogram list: one row of levels per test.
hist_args <- function(block, tests, levels = c(0.01, 0.05), write_flags = NULL,
                      paths = NULL) {
  a <- perm_args(block, tests, levels, write_flags = write_flags, paths = paths)
  n_tests <- length(tests$codes)
  list(geno = a$geno, n_ind = a$n_ind, n_snp = a$n_snp, pheno = a$pheno,
       n_rep = a$n_rep, test_levels = rep(levels, n_tests),
       n_levels = length(levels), test_codes = a$test_codes,
       write_flags = a$write_flags, paths = a$paths, n_qtests = a$n_qtests,
       n_ptests = a$n_ptests, quantiles = a$quantiles,
       quant_offsets = a$quant_offsets, level_counts = a$level_counts)
}

# Output fields of each entry point, for "nothing was touched" checks.
PERM_OUTPUTS <- c("level_counts", "pvalues", "snp_status", "hwe_stat", "maf",
                  "exceed_counts")
FILTER_OUTPUTS <- c("pvalues", "snp_status", "hwe_stat", "maf")

# ---- The traced SNP -------------------------------------------------------------

# One SNP of six individuals, three replicates, F as the Q test and Reg as
# the P test; the F table has the two rows of no missing genotype.
traced_snp <- function() {
  levels <- c(0.01, 0.05)
  block <- list(geno = matrix(c(0L, 0L, 1L, 1L, 2L, 2L), 6, 1),
                pheno = cbind(1:6, 6:1, c(1, 3, 2, 5, 4, 6)))
  tests <- list(codes = c(1L, 2L), n_qtests = 1L,
                quantiles = c(qf(1 - levels, 2, 3), qf(1 - levels, 1, 4)),
                quant_offsets = 0L)
  perm_args(block, tests, levels, max_missing = 0L, hwe_max = 100,
            maf_min = 0.05)
}

# ---- Seeded blocks ----------------------------------------------------------------

# Genotypes of n_snp SNPs (individuals x SNPs) with allele frequencies in
# [0.2, 0.5] and a few missing codes (-1 and 3).
seeded_genotypes <- function(n_ind, n_snp, seed) {
  set.seed(seed)
  freq <- runif(n_snp, 0.2, 0.5)
  g <- vapply(freq, function(p) rbinom(n_ind, 2, p), integer(n_ind))
  g[sample(length(g), n_snp)] <- sample(c(-1L, 3L), n_snp, replace = TRUE)
  matrix(as.integer(g), n_ind, n_snp)
}

# Case-control block: column 1 of pheno is the observed status, the others
# are permutations of it.
case_control_block <- function(n_ind = 160, n_snp = 6, n_rep = 6, seed = 11) {
  geno <- seeded_genotypes(n_ind, n_snp, seed)
  set.seed(seed + 1)
  status <- sample(rep(0:1, length.out = n_ind))
  pheno <- cbind(status, replicate(n_rep - 1, sample(status)))
  list(geno = geno, pheno = matrix(as.integer(pheno), n_ind, n_rep))
}

# Quantitative block: the trait carries a small effect of SNP 1.
quantitative_block <- function(n_ind = 60, n_snp = 5, n_rep = 4, seed = 5) {
  geno <- seeded_genotypes(n_ind, n_snp, seed)
  set.seed(seed + 1)
  g1 <- pmax(pmin(geno[, 1], 2L), 0L)
  y <- 0.4 * g1 + rnorm(n_ind)
  pheno <- cbind(y, replicate(n_rep - 1, sample(y)))
  list(geno = geno, pheno = unname(pheno))
}

# ---- Test lists and their quantile tables ----------------------------------

CASE_CONTROL_CODES <- 3:10

# Case-control tests with the first n_qtests as Q tests; each Q test gets
# its chi-square critical values (Gen two rows: 1 df, then 2 df).
case_control_tests <- function(codes, n_qtests, levels = c(0.01, 0.05)) {
  tables <- lapply(codes[seq_len(n_qtests)], function(code) {
    if (code == 9L) c(qchisq(1 - levels, 1), qchisq(1 - levels, 2))
    else qchisq(1 - levels, 1)
  })
  sizes <- vapply(tables, length, integer(1))
  list(codes = as.integer(codes), n_qtests = as.integer(n_qtests),
       quantiles = unlist(tables) %||% double(0),
       quant_offsets = as.integer(cumsum(c(0L, sizes))[seq_len(n_qtests)]))
}

# Quantitative tests: F and Reg tables for every missing count up to
# n_ind (F two rows per count, df1 = 2 then 1, plus the degenerate rows).
quantitative_tests <- function(codes, n_qtests, n_ind, levels = c(0.01, 0.05)) {
  f_table <- function() {
    rows <- lapply(0:n_ind, function(m) {
      n <- n_ind - m
      c(qf(1 - levels, 2, max(n - 3, 1)), qf(1 - levels, 1, max(n - 2, 1)))
    })
    c(unlist(rows), rep(Inf, 4 * length(levels)))
  }
  reg_table <- function() {
    unlist(lapply(0:n_ind, function(m) qt(1 - levels / 2, max(n_ind - m - 2, 1))))
  }
  tables <- lapply(codes[seq_len(n_qtests)],
                   function(code) if (code == 1L) f_table() else reg_table())
  sizes <- vapply(tables, length, integer(1))
  list(codes = as.integer(codes), n_qtests = as.integer(n_qtests),
       quantiles = unlist(tables) %||% double(0),
       quant_offsets = as.integer(cumsum(c(0L, sizes))[seq_len(n_qtests)]))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- Statistics recomputed in R ---------------------------------------------

# The oriented 2 x 3 table (row 1 controls, row 2 cases) of one SNP: class
# 3 is the homozygote that is rarer in the pooled sample.
oriented_table <- function(g, status) {
  ok <- g %in% 0:2
  m <- unclass(table(factor(status[ok], 0:1), factor(g[ok], 0:2)))
  m <- matrix(as.numeric(m), 2, 3)
  if (sum(m[, 3]) > sum(m[, 1])) m <- m[, 3:1]
  m
}

# Pearson chi-square of a 2 x 2 table, with Yates' correction (|O - E|
# lowered by 0.5, not below 0) when an expected count is below 5; a table
# with an empty row or column carries no information (NaN).
chisq_2x2 <- function(t) {
  if (any(rowSums(t) == 0) || any(colSums(t) == 0)) return(NaN)
  e <- outer(rowSums(t), colSums(t)) / sum(t)
  cc <- if (any(e < 5)) 0.5 else 0
  sum(pmax(abs(t - e) - cc, 0)^2 / e)
}

# Hardy-Weinberg statistic of three genotype counts.
hwe_2x2 <- function(n) {
  half <- n[2] / 2
  if (half == 0) half <- 1
  chisq_2x2(matrix(c(n[1], half, half, n[3]), 2, byrow = TRUE))
}

# Genotype chi-square of a 2 x 3 table with its degrees of freedom: R's own
# uncorrected test when every column and row is filled; otherwise 1 degree of
# freedom over the cells with an expected count, corrected by 0.5 when one
# of them lies in (0, 5).
chisq_2x3 <- function(m) {
  if (all(colSums(m) > 0) && all(rowSums(m) > 0)) {
    stat <- suppressWarnings(chisq.test(m, correct = FALSE))$statistic
    return(c(stat = unname(stat), df = 2))
  }
  e <- outer(rowSums(m), colSums(m)) / sum(m)
  if (all(is.nan(e))) return(c(stat = 0, df = 2))
  keep <- !is.nan(e) & e > 0
  cc <- if (any(keep & e < 5)) 0.5 else 0
  c(stat = sum(pmax(abs(m[keep] - e[keep]) - cc, 0)^2 / e[keep]), df = 1)
}

folded <- function(f) if (is.nan(f)) f else min(f, 1 - f)

# Statistic, degrees of freedom and p-value of every case-control code
# (3 to 10) for one oriented table; trend tests through prop.trend.test.
case_control_stats <- function(m) {
  ctrl <- m[1, ]
  cas <- m[2, ]
  n <- colSums(m)
  # Scores that are constant over the occupied classes leave 0/0.
  trend <- function(score) {
    if (length(unique(score[n > 0])) < 2) return(NaN)
    unname(suppressWarnings(prop.trend.test(cas, n, score))$statistic)
  }
  allele <- rbind(c(2 * ctrl[1] + ctrl[2], 2 * ctrl[3] + ctrl[2]),
                  c(2 * cas[1] + cas[2], 2 * cas[3] + cas[2]))
  dom <- rbind(c(ctrl[1], ctrl[2] + ctrl[3]), c(cas[1], cas[2] + cas[3]))
  rec <- rbind(c(ctrl[1] + ctrl[2], ctrl[3]), c(cas[1] + cas[2], cas[3]))
  gen <- chisq_2x3(m)
  stat <- c(trend(0:2), trend(c(0, 1, 1)), trend(c(0, 0, 1)),
            chisq_2x2(allele), chisq_2x2(dom), chisq_2x2(rec), gen[["stat"]],
            hwe_2x2(cas))
  df <- c(1, 1, 1, 1, 1, 1, gen[["df"]], 1)
  data.frame(code = 3:10, stat = stat, df = df,
             p = pchisq(stat, df, lower.tail = FALSE))
}

# Folded frequency of the class-3 allele among all genotyped individuals
# (the one the case-control scans bound and report), the controls' own, and
# the controls' HWE statistic.
controls_summary <- function(m) {
  ctrl <- m[1, ]
  all <- colSums(m)
  list(maf = folded((all[2] * 0.5 + all[3]) / sum(all)),
       maf_controls = folded((ctrl[2] * 0.5 + ctrl[3]) / sum(ctrl)),
       hwe = hwe_2x2(ctrl))
}

# F and Reg p-values of one SNP from lm(), missing codes dropped.
quantitative_p <- function(g, y) {
  ok <- g %in% 0:2
  g <- g[ok]
  y <- y[ok]
  c(F = anova(lm(y ~ factor(g)))[["Pr(>F)"]][1],
    Reg = summary(lm(y ~ g))$coefficients["g", "Pr(>|t|)"])
}

# Level value of a statistic against a row of critical values, as the
# counting rule gives it (tolerance 1e-7).
level_of <- function(stat, crit, levels) {
  hit <- which(crit <= stat + 1e-7)
  if (length(hit) == 0 || is.na(stat)) 1 else levels[min(hit)]
}

# level_counts implied by file rows: a recorded value v counts at every
# level l >= v (p-values and level values alike); NaN counts nowhere.
counts_from_rows <- function(rows, levels) {
  vapply(levels, function(l) colSums(rows <= l, na.rm = TRUE), numeric(ncol(rows)))
}

# The tests stop scans at chosen blocks (options(vorlap.block_hook)) and
# resume them: every block's state is recorded, where a scan by default
# records at most one a second.
options(vorlap.checkpoint_every = 0)
