# replicates.R: the phenotype replicates of a scan, made chunk by chunk.
#
# Replicate 0 is the observed phenotype; replicates 1 to n_perm (and up to
# max_perm in an adaptive scan) are permutations of it (within strata when
# asked) or the user's own replicates (simulated or residualised
# phenotypes).  A scan never holds them all: each block takes them in
# chunks, an n_ind x (1 + chunk) matrix whose column 1 is the observed
# phenotype and whose other columns are replicates r0 to r1, the
# replicate-major layout the native scans expect.
#
# Permutation r is made natively from the scan's seed and r alone
# (permute.cpp: a SplitMix64-mixed key of seed and r seeds a xoshiro256**
# generator, whose exactly uniform bounded draws drive a Fisher-Yates
# shuffle of each stratum).  It does not depend on the chunk, the block or
# the worker that makes it, so results do not either.  A scan without a
# seed draws one from R's random number stream, once.

# The largest seed: seeds are whole numbers below 2^53.
.max_seed <- 2^53 - 1

# A seed drawn from R's random number stream (so set.seed() makes an
# unseeded scan reproducible): 52 random bits from two uniform draws.
.draw_seed <- function() {
  u <- floor(stats::runif(2L) * 2^26)
  u[1L] * 2^26 + u[2L]
}

# The strata as the native generator takes them: the individuals (0-based)
# listed stratum by stratum, strata in the order of their sorted values,
# and the end of each stratum in that list.  NULL strata: one stratum.
.strata_layout <- function(strata) {
  if (is.null(strata)) {
    return(list(order = integer(), ends = integer()))
  }
  groups <- split(seq_along(strata), strata, drop = TRUE)
  list(order = as.integer(unlist(groups, use.names = FALSE) - 1L),
       ends = as.integer(cumsum(lengths(groups, use.names = FALSE))))
}

# Replicates r0 to r0 + count - 1 of `reps` (see .replicate_source), after
# the observed phenotype: an n_ind x (count + 1) matrix of the trait's type.
# Permutations are made on `threads` native threads (the same on any number).
.replicate_chunk <- function(reps, r0, count, threads = 1L) {
  switch(reps$source,
    permute = .Call(C_vorlap_permute_chunk, reps$y, as.double(reps$seed),
                    as.double(r0), as.integer(count), reps$layout$order,
                    reps$layout$ends, as.integer(threads)),
    matrix = {
      out <- cbind(reps$y, reps$user[, r0 - 1L + seq_len(count), drop = FALSE],
                   deparse.level = 0L)
      storage.mode(out) <- storage.mode(reps$y)
      out
    },
    fun = cbind(reps$y, .call_replicates(reps, r0 - 1 + seq_len(count)),
                deparse.level = 0L))
}

# The user's function replicates: called with the replicate numbers `r` of a
# chunk, it returns a matrix with one column per number (a vector when one
# is asked for) and one row per individual, checked as a user matrix is.
.call_replicates <- function(reps, r) {
  got <- reps$user(r)
  if (is.atomic(got) && is.null(dim(got)) && length(r) == 1L) {
    got <- matrix(got, ncol = 1L)
  }
  if (!is.matrix(got) || ncol(got) != length(r)) {
    .abort("`replicates` as a function must return a matrix with one column ",
           "per replicate number it is given (", length(r), " here).")
  }
  .check_user_replicates(got, reps$n_all, reps$keep, reps$trait)
}

# The replicates of a scan: where they come from (`source`: "permute",
# "matrix" or "fun"), the observed phenotype `y` of the kept individuals,
# the seed and strata layout of permutations, the user's matrix or
# function, and `n_rep`, the replicates with the observed one (n_perm + 1).
.replicate_source <- function(d, n_perm, seed, strata, replicates) {
  base <- list(y = d$y, n_rep = n_perm + 1, n_all = d$n_all, keep = d$keep,
               trait = d$trait)
  if (is.function(replicates)) {
    return(c(base, list(source = "fun", user = replicates)))
  }
  if (!is.null(replicates)) {
    return(c(base, list(source = "matrix", user = replicates)))
  }
  c(base, list(source = "permute", seed = seed, layout = .strata_layout(strata)))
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

# The replicate matrix of a scan, whole: `y` the observed phenotype of the
# kept individuals (0/1 integers or doubles), then n_perm permutations of it
# (replicates 1 to n_perm of `seed`, drawn from R's stream when NULL), or
# the user's replicates.  For the
# tests and for small scans; a scan takes its replicates in chunks.
.make_replicates <- function(y, n_perm, seed = NULL, strata = NULL, replicates = NULL) {
  if (!is.null(replicates)) {
    return(cbind(y, replicates, deparse.level = 0L))
  }
  if (is.null(seed)) {
    seed <- .draw_seed()
  }
  reps <- list(source = "permute", y = y, seed = seed,
               layout = .strata_layout(strata))
  .replicate_chunk(reps, 1, n_perm)
}
