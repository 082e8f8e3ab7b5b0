# replicates.R: the phenotype replicates of a scan: permutations or the user's own.
#
# An n_ind x n_rep matrix made once per scan.  Column 1 is the observed phenotype; columns 2 to n_rep
# are permutations of it (within strata when asked) or the user's own
# replicates (simulated or residualised phenotypes).  The native scans read
# the matrix column by column, which is the replicate-major layout they
# expect.

# Runs `expr` with the RNG seeded from `seed` and gives the caller's RNG
# state back afterwards.  The generator kinds are fixed so that a seed gives
# the same permutations whatever RNGkind() the session uses.
.with_seed <- function(seed, expr) {
  if (is.null(seed)) {
    return(expr)
  }
  genv <- globalenv()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had_seed) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit(
    if (had_seed) {
      assign(".Random.seed", old, envir = genv)
    } else if (exists(".Random.seed", envir = genv, inherits = FALSE)) {
      rm(".Random.seed", envir = genv)
    },
    add = TRUE
  )
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  expr
}

# Index matrix n x n_perm: column r is a permutation of 1..n that moves
# individuals only within their stratum.
.permutation_index <- function(n, n_perm, strata = NULL) {
  if (is.null(strata)) {
    return(vapply(seq_len(n_perm), function(r) sample.int(n), integer(n)))
  }
  groups <- split(seq_len(n), strata, drop = TRUE)
  idx <- matrix(seq_len(n), n, n_perm)
  for (r in seq_len(n_perm)) {
    for (g in groups) {
      if (length(g) > 1L) {
        idx[g, r] <- g[sample.int(length(g))]
      }
    }
  }
  idx
}

.check_strata <- function(strata, n_all) {
  if (is.null(strata)) {
    return(NULL)
  }
  if (!is.atomic(strata) || is.null(strata) || length(dim(strata)) > 1L) {
    .abort("`strata` must be a vector or factor with one value per individual.")
  }
  .assert_length(strata, n_all, "strata")
  if (anyNA(strata)) {
    .abort("`strata` must not contain missing values.")
  }
  strata
}

# User replicates: rows aligned with all genotyped individuals (rows of the
# dropped ones are removed) or with the kept ones only.
.check_user_replicates <- function(replicates, n_all, keep, trait) {
  if (!is.matrix(replicates) && !is.data.frame(replicates)) {
    .abort("`replicates` must be a matrix with one row per individual and ",
           "one column per replicate.")
  }
  replicates <- as.matrix(replicates)
  if (nrow(replicates) == n_all) {
    replicates <- replicates[keep, , drop = FALSE]
  } else if (nrow(replicates) != sum(keep)) {
    .abort("`replicates` must have one row per individual (", n_all,
           " individuals), not ", nrow(replicates), ".")
  }
  if (ncol(replicates) < 1L) {
    .abort("`replicates` must have at least one column.")
  }
  if (trait == "case-control") {
    if (is.logical(replicates)) {
      storage.mode(replicates) <- "integer"
    }
    if (!is.numeric(replicates) || anyNA(replicates) ||
        any(replicates != 0 & replicates != 1)) {
      .abort("`replicates` of a case-control trait must hold 0 (control) ",
             "and 1 (case) only.")
    }
    storage.mode(replicates) <- "integer"
  } else {
    if (!is.numeric(replicates) || any(!is.finite(replicates))) {
      .abort("`replicates` of a quantitative trait must be finite numbers.")
    }
    storage.mode(replicates) <- "double"
  }
  unname(replicates)
}

# The replicate matrix of a scan: `y` the observed phenotype of the kept
# individuals (0/1 integers or doubles), then n_perm permutations of it, or
# the user's replicates.
.make_replicates <- function(y, n_perm, seed = NULL, strata = NULL,
                             replicates = NULL) {
  n <- length(y)
  if (!is.null(replicates)) {
    return(cbind(y, replicates, deparse.level = 0L))
  }
  idx <- .with_seed(seed, .permutation_index(n, n_perm, strata))
  out <- matrix(y[c(seq_len(n), idx)], n, n_perm + 1L)
  storage.mode(out) <- storage.mode(y)
  out
}
