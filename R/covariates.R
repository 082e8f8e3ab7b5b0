# covariates.R: covariates of a scan: the adjusted regression test, and strata for case-control.
#
# A quantitative trait y is adjusted for covariates Z (intercept included)
# by permuting residuals (Freedman and Lane): y is fitted on Z once, giving
# fitted values yhat and residuals e, and replicate r tests g in the fit of
# yhat + P_r e on Z and g, P_r the replicate's permutation (the same ones an
# unadjusted scan draws, from the same seed).  Only the permuted residuals
# enter the statistic (adjusted.h), so the replicates handed to the native
# scan are those of e, and Z enters through an orthonormal basis of its
# columns.  Replicate 0 is the observed trait: its t is that of
# lm(y ~ Z + g) on the SNP's genotyped individuals.
#
# A case-control status has no residuals to permute; categorical covariates
# (sex, batch, site) become permutation strata instead, and continuous ones
# are refused (see the README for what to do).

# Largest number of distinct whole-number values a numeric covariate of a
# case-control scan may have to be taken as categorical.
.max_covariate_levels <- 10L

# The covariates as a data frame with one row per individual of the
# genotypes (`g`, before any individual is dropped): a matrix or data frame
# with one row per individual (or per kept individual, `keep`), or the path
# of a PLINK covariate file, of which `covar_name` picks columns.
.covariate_frame <- function(covariates, covar_name, g, keep) {
  if (is.character(covariates) && length(covariates) == 1L) {
    return(.read_covar_file(covariates, g$samples, covar_name))
  }
  if (!is.null(covar_name)) {
    .abort("`covar_name` picks columns of a covariate file; `covariates` is ",
           "not a file path.")
  }
  if (is.atomic(covariates) && is.null(dim(covariates))) {
    covariates <- data.frame(covariate = covariates)
  }
  if (!is.matrix(covariates) && !is.data.frame(covariates)) {
    .abort("`covariates` must be a numeric matrix, a data frame or the path ",
           "of a covariate file, not ", paste(class(covariates), collapse = "/"), ".")
  }
  df <- as.data.frame(covariates, stringsAsFactors = FALSE)
  if (ncol(df) == 0L) {
    .abort("`covariates` must have at least one column.")
  }
  if (is.null(colnames(covariates))) {
    names(df) <- paste0("covariate", seq_len(ncol(df)))
  }
  if (nrow(df) == sum(keep) && nrow(df) != length(keep)) {
    full <- df[rep(NA_integer_, length(keep)), , drop = FALSE]
    full[keep, ] <- df
    df <- full
  } else if (nrow(df) != length(keep)) {
    .abort("`covariates` must have one row per individual (", length(keep),
           " individuals, or the ", sum(keep), " with a phenotype), not ",
           nrow(df), ".")
  }
  ok <- vapply(df, function(x) is.numeric(x) || is.logical(x) ||
                 is.factor(x) || is.character(x), logical(1))
  if (!all(ok)) {
    .abort("`covariates` column '", names(df)[!ok][1L], "' must be numeric, ",
           "logical, character or a factor.")
  }
  rownames(df) <- NULL
  df
}

# A PLINK covariate file: FID, IID and covariate columns, whitespace-
# delimited, an optional header line starting with FID; -9 and NA are
# missing.  `covar_name` picks columns by name or by number (1 is the first
# covariate), as a vector or in PLINK's syntax ("PC1-PC3,age", "1-3").
# Rows are aligned with `samples`; individuals absent from the file get NA.
.read_covar_file <- function(path, samples, covar_name) {
  .assert_regular_file(path, "`covariates` file")
  lines <- readLines(path, warn = FALSE)
  lines <- lines[grepl("\\S", lines)]
  if (length(lines) == 0L) {
    .abort("`covariates` file '", path, "' is empty.")
  }
  fields <- strsplit(trimws(lines), "[[:space:]]+")
  has_header <- toupper(fields[[1L]][1L]) %in% c("FID", "#FID")
  rows <- if (has_header) fields[-1L] else fields
  n_col <- if (has_header) length(fields[[1L]]) else length(rows[[1L]])
  header <- if (has_header) fields[[1L]][-(1:2)] else paste0("COV", seq_len(n_col - 2L))
  if (n_col < 3L) {
    .abort("`covariates` file '", path, "' must have columns FID, IID and at ",
           "least one covariate.")
  }
  bad <- which(lengths(rows) != n_col)
  if (length(bad)) {
    .abort("`covariates` file '", path, "': every line must have ", n_col,
           " columns; line ", bad[1L] + has_header, " has ", lengths(rows)[bad[1L]], ".")
  }
  table <- matrix(unlist(rows, use.names = FALSE), ncol = n_col, byrow = TRUE)
  key <- paste(table[, 1L], table[, 2L], sep = "\r")
  if (anyDuplicated(key)) {
    d <- anyDuplicated(key)
    .abort("`covariates` file '", path, "' lists individual FID '", table[d, 1L],
           "' IID '", table[d, 2L], "' twice.")
  }
  at <- match(paste(samples$fid, samples$iid, sep = "\r"), key)
  if (all(is.na(at))) {
    .abort("`covariates` file '", path, "' shares no FID and IID with the genotypes.")
  }
  cols <- .covar_columns(covar_name, header, path)
  df <- as.data.frame(lapply(cols, function(k) {
    raw <- table[at, k + 2L]
    raw[raw %in% c("NA", "na", "NaN", "nan", "-9")] <- NA
    num <- suppressWarnings(as.numeric(raw))
    if (all(is.na(num) == is.na(raw))) num else raw
  }), stringsAsFactors = FALSE)
  names(df) <- header[cols]
  df
}

# The covariate columns (numbers from 1 after FID and IID) that `covar_name`
# names: NULL for all; names, numbers, or PLINK's comma-separated list of
# names, numbers and ranges of either.
.covar_columns <- function(covar_name, header, path) {
  if (is.null(covar_name)) {
    return(seq_along(header))
  }
  items <- trimws(unlist(strsplit(as.character(covar_name), ",", fixed = TRUE)))
  items <- items[nzchar(items)]
  one <- function(x) {
    if (x %in% header) return(match(x, header))
    if (grepl("^[0-9]+$", x)) {
      k <- as.integer(x)
      if (k >= 1L && k <= length(header)) return(k)
    }
    NA_integer_
  }
  out <- integer()
  for (item in items) {
    k <- one(item)
    if (is.na(k) && grepl("-", item, fixed = TRUE)) {
      ends <- strsplit(item, "-", fixed = TRUE)[[1L]]
      if (length(ends) == 2L) {
        a <- one(ends[1L])
        b <- one(ends[2L])
        if (!is.na(a) && !is.na(b) && a <= b) {
          out <- c(out, a:b)
          next
        }
      }
    }
    if (is.na(k)) {
      .abort("`covar_name` '", item, "' is not a covariate of '", path,
             "' (by name or number); it has ", paste(header, collapse = ", "), ".")
    }
    out <- c(out, k)
  }
  unique(out)
}

# The design columns of the covariates (without the intercept): numeric
# columns as they are, logical ones as 0/1, factors and text as indicators
# of every level but the first.
.covariate_design <- function(df) {
  parts <- lapply(names(df), function(nm) {
    x <- df[[nm]]
    if (is.logical(x)) x <- as.numeric(x)
    if (is.numeric(x)) {
      if (any(is.infinite(x))) {
        .abort("`covariates` column '", nm, "' must hold finite values or NA.")
      }
      return(.set_names(list(x), nm))
    }
    f <- droplevels(as.factor(x))
    lv <- levels(f)
    .set_names(lapply(lv[-1L], function(l) as.numeric(f == l)),
                    paste0(nm, lv[-1L]))
  })
  cols <- unlist(parts, recursive = FALSE)
  if (length(cols) == 0L) {
    return(matrix(0, nrow(df), 0L))
  }
  do.call(cbind, cols)
}

# Whether a covariate of a case-control scan is categorical: a factor, text,
# logical, or whole numbers of at most .max_covariate_levels values.
.is_categorical <- function(x) {
  if (is.factor(x) || is.character(x) || is.logical(x)) return(TRUE)
  v <- unique(x[!is.na(x)])
  all(v == round(v)) && length(v) <= .max_covariate_levels
}

# The covariates of a scan from its data `d` (.scan_data): the individuals
# with a missing covariate are dropped from `d` (with a message).  Returns
# list(d, names, basis, n_cov) for a quantitative trait (basis: orthonormal
# columns spanning the intercept and the design, for the kept individuals;
# the residuals of the trait on them in d$resid) and list(d, names, strata)
# for a case-control trait (strata: the covariates' level combinations, one
# per individual of the genotypes).  NULL without covariates.
.scan_covariates <- function(covariates, covar_name, d, kind) {
  if (is.null(covariates)) {
    if (!is.null(covar_name)) {
      .abort("`covar_name` was given without `covariates`.")
    }
    return(NULL)
  }
  if (kind != "permutation") {
    .abort("`covariates` are taken by vorlap_scan() only.")
  }
  df <- .covariate_frame(covariates, covar_name, d$g, d$keep)
  miss <- d$keep & !stats::complete.cases(df)
  if (any(miss)) {
    n_drop <- sum(miss)
    message(sprintf("Dropped %d individual%s with a missing covariate.",
                    n_drop, if (n_drop == 1L) "" else "s"))
    d$y <- d$y[!miss[d$keep]]
    d$keep <- d$keep & !miss
    d$n_ind <- sum(d$keep)
    if (d$n_ind < 2L || length(unique(d$y)) < 2L) {
      .abort("Too few individuals with a phenotype and every covariate are ",
             "left (", d$n_ind, ").")
    }
  }
  kept <- df[d$keep, , drop = FALSE]
  if (d$trait == "case-control") {
    cat_cols <- vapply(kept, .is_categorical, logical(1))
    if (!all(cat_cols)) {
      .abort("Continuous covariates (", paste(names(kept)[!cat_cols], collapse = ", "),
             ") cannot adjust a case-control scan, whose permutations keep ",
             "the status as it is; categorical ones (factors, text, or whole ",
             "numbers with at most ", .max_covariate_levels, " values) become ",
             "permutation strata. See the README section 'Covariates of a ",
             "case-control trait' for what to do instead.")
    }
    strata <- rep(NA_character_, length(d$keep))
    strata[d$keep] <- do.call(paste, c(lapply(kept, as.character), sep = "\r"))
    message("Case-control covariates become permutation strata: ",
            paste(names(kept), collapse = ", "), " (",
            length(unique(strata[d$keep])), " strata).")
    return(list(d = d, names = names(kept), strata = strata))
  }
  x <- .covariate_design(kept)
  z <- cbind(`(Intercept)` = 1, x)
  fit <- qr(z, tol = 1e-7)
  if (fit$rank < ncol(z)) {
    aliased <- colnames(z)[fit$pivot[seq.int(fit$rank + 1L, ncol(z))]]
    .abort("`covariates` are collinear (with the intercept or with one ",
           "another) on the ", d$n_ind, " individuals scanned: ",
           paste(aliased, collapse = ", "),
           if (length(aliased) == 1L) " is" else " are",
           " a linear combination of the others (a constant column, or one ",
           "level too many); leave ", if (length(aliased) == 1L) "it" else "them",
           " out.")
  }
  if (d$n_ind - ncol(z) - 1L < 1L) {
    .abort("`covariates` leave no residual degree of freedom: ", ncol(z),
           " columns with the intercept for ", d$n_ind, " individuals.")
  }
  list(d = d, names = colnames(x), basis = qr.Q(fit), n_cov = ncol(z),
       resid = as.vector(qr.resid(fit, d$y)))
}

# The data whose phenotype the replicates are made of: the residuals of the
# trait on its covariates (permuting them, with the same permutations as an
# unadjusted scan, is the residual permutation).
.replicated_data <- function(d, cv) {
  if (!is.null(cv$basis)) d$y <- cv$resid
  d
}

# Strata from a case-control scan's covariates, combined with the user's
# (both of one value per individual of the genotypes).
.covariate_strata <- function(cv, strata) {
  if (is.null(cv$strata)) return(strata)
  if (is.null(strata)) return(cv$strata)
  paste(as.character(strata), cv$strata, sep = "\n")
}

# Adjusted scans run the regression test alone.
.adjusted_tests <- function(tests, cv) {
  if (is.null(cv$basis) || !is.null(tests)) return(tests)
  "regression"
}

# The job of an adjusted scan: the covariate basis, and the quantile table
# of |t| with df = N - n_cov - 1 (row m: m missing genotypes).
.adjusted_job <- function(job, cv, replicates) {
  if (is.null(cv)) return(job)
  if (!is.null(replicates)) {
    .abort("Give `covariates` or `replicates`, not both: user replicates replace ",
           "the permutations that the covariates adjust.")
  }
  if (is.null(cv$basis)) return(job)
  tab <- job$tests
  if (nrow(tab) != 1L || tab$native != "Reg") {
    .abort("With `covariates` the quantitative scan runs the regression test ",
           "only; ", paste(setdiff(tab$name, "regression"), collapse = ", "),
           " cannot be adjusted.")
  }
  m <- job$filter$max_missing
  shifted <- job$data$n_ind - cv$n_cov + 1L
  job$covariates <- list(
    basis = as.double(cv$basis), n_cov = cv$n_cov,
    quantiles = .quantile_tables("Reg", job$levels, shifted, m)$quantiles)
  job
}

#' Covariate-adjusted regression scan of one block of SNPs
#'
#' The arguments of `cont_adjusted_block` (adjusted.h) by name; `pheno` the
#' residual replicates, `basis` the covariates' orthonormal basis.
#' @return The list of all arguments after the call.
#' @noRd
.cont_adjusted_block <- function(geno, n_ind, n_snp, max_missing, hwe_max,
                                 maf_min, pheno, n_rep, basis, n_cov, levels,
                                 n_levels, exact, write_flags, paths,
                                 quantiles, level_counts, pvalues, snp_status,
                                 hwe_stat, maf, exceed, ties, min_p, beta, se,
                                 tstat, n_geno) {
  n <- as.double(n_ind)
  stopifnot(length(geno) == n * n_snp, length(pheno) == n * n_rep,
            length(basis) == n * n_cov, length(levels) == n_levels,
            length(level_counts) == n_rep * n_levels, length(min_p) == n_rep,
            # (An analysed SNP has a residual degree of freedom, so at most
            # n_ind - n_cov - 2 missing genotypes.)
            length(quantiles) >= (min(max_missing, max(n_ind - n_cov - 2, 0)) + 1) * n_levels,
            length(paths) == 1L, length(write_flags) == 1L,
            all(lengths(list(pvalues, snp_status, hwe_stat, maf, exceed, ties,
                             beta, se, tstat, n_geno)) == n_snp))
  .C(C_cont_adjusted_block, geno = as.integer(geno), n_ind = as.integer(n_ind),
     n_snp = as.integer(n_snp), max_missing = as.integer(max_missing),
     hwe_max = as.double(hwe_max), maf_min = as.double(maf_min),
     pheno = as.double(pheno), n_rep = as.integer(n_rep),
     basis = as.double(basis), n_cov = as.integer(n_cov),
     levels = as.double(levels), n_levels = as.integer(n_levels),
     exact = as.integer(exact), write_flags = as.integer(write_flags),
     paths = as.character(paths), quantiles = as.double(quantiles),
     level_counts = as.integer(level_counts), pvalues = as.double(pvalues),
     snp_status = as.integer(snp_status), hwe_stat = as.double(hwe_stat),
     maf = as.double(maf), exceed = as.integer(exceed), ties = as.integer(ties),
     min_p = as.double(min_p), beta = as.double(beta), se = as.double(se),
     tstat = as.double(tstat), n_geno = as.integer(n_geno), NAOK = TRUE)
}

# The native arguments of an adjusted block: `reps` the residual
# replicates (n_rep of them), `f` the filter.
.adjusted_args <- function(job, geno, nb, paths, pheno, n_rep, f) {
  cv <- job$covariates
  n_levels <- length(job$levels)
  list(geno = geno, n_ind = job$data$n_ind, n_snp = nb,
       max_missing = f$max_missing, hwe_max = f$hwe_max, maf_min = f$maf_min,
       pheno = pheno, n_rep = n_rep, basis = cv$basis, n_cov = cv$n_cov,
       levels = job$levels, n_levels = n_levels,
       exact = as.integer(job$tests$exact[1L]),
       write_flags = as.integer(job$tests$write[1L] && n_rep == job$reps$n_rep),
       paths = unname(paths[1L]), quantiles = cv$quantiles,
       level_counts = integer(n_rep * n_levels), pvalues = double(nb),
       snp_status = integer(nb), hwe_stat = double(nb), maf = double(nb),
       exceed = integer(nb), ties = integer(nb), min_p = rep(1, n_rep),
       beta = double(nb), se = double(nb), tstat = double(nb),
       n_geno = integer(nb))
}

# The effect sizes of an adjusted scan (`s` from .scan_setup): slope,
# standard error and signed t of g in lm(y ~ covariates + g) on each SNP's
# genotyped individuals, for every SNP whatever the filter, from the
# observed residuals alone.
.adjusted_effects <- function(s) {
  d <- s$d
  job <- s$job
  data <- list(read_block = d$g$read_block, keep = d$keep)
  resid <- job$reps$y
  parts <- lapply(.blocks(d$g$n_snp, s$block_size), function(j) {
    nb <- length(j)
    res <- .cont_adjusted_block_run(job, .geno_block(data, j), nb, resid, job$filter)
    data.frame(n = res$n_geno, beta = res$beta, se = res$se, t = res$tstat)
  })
  out <- if (length(parts)) do.call(rbind, parts) else
    data.frame(n = integer(), beta = double(), se = double(), t = double())
  a1 <- d$g$snps$a1
  if (is.null(a1)) a1 <- rep(NA_character_, d$g$n_snp)
  out <- cbind(data.frame(a1 = as.character(a1), stringsAsFactors = FALSE), out)
  rownames(out) <- NULL
  out
}

.cont_adjusted_block_run <- function(job, geno, nb, resid, f) {
  args <- .adjusted_args(job, geno, nb, "", resid, 1L, f)
  args$write_flags <- 0L
  do.call(.cont_adjusted_block, args)
}
