# chunks.R: replicates in chunks: chunk sizes, the memory of a scan, the adaptive stopping rule.
#
# A block is scanned chunk after chunk of replicates (block.R): every chunk
# is made afresh (replicates.R), passed with the block's genotypes to the
# counted native scan, and its counts added to the block's.  What a scan
# holds is therefore one chunk of replicates (n_ind x chunk), one block of
# genotypes (n_ind x block), the per-SNP results (SNPs x tests) and the
# per-replicate tables (level counts and minima, replicates x tests), never
# the n_ind x n_perm matrix of all replicates.

# The memory one chunk may take, in bytes, unless the option
# `vorlap.chunk_memory` says otherwise; `vorlap.chunk_size` fixes the number
# of replicates per chunk outright (small chunks for the tests).  A
# genotype block may take as much (capping `block_size` for large samples).
.chunk_memory <- 64 * 2^20

.memory_budget <- function() {
  budget <- getOption("vorlap.chunk_memory", .chunk_memory)
  .assert_number(budget, "options(vorlap.chunk_memory)", 1)
  budget
}

# Bytes per SNP of a genotype block: the integer block of the kept
# individuals (read so by the .bed reader; other readers' blocks also hold
# the dropped individuals' rows until they are dropped) and, for the scans
# still called through .C (null histograms, adjusted scans), the copy that
# .C makes; the counted scans and the effect sizes read the block in place
# (counts_call.cpp, effects.cpp).
.bytes_per_snp <- function(n_ind, copies = 2) copies * 4 * n_ind

# SNPs per block: at most `block_size`, and as many as the memory share of
# a block holds for `n_ind` individuals (at least one), of `copies` 4-byte
# codes per genotype (1/16: the .bed bytes the session's case-control
# blocks are passed as, see .takes_packed): the whole budget
# where every block makes its chunks of replicates afresh (the larger the
# blocks, the fewer times the permutations are made), a quarter of it for
# the packed case-control chunks that every block shares (`shared`).
.memory_block_size <- function(block_size, n_ind, copies = 2, shared = FALSE) {
  share <- .memory_budget() / if (shared) 4 else 1
  as.integer(max(1, min(block_size, floor(share / .bytes_per_snp(n_ind, copies)))))
}

# Bytes per replicate of a chunk: the replicate column itself, the copy that
# .C makes of it and the native scratch (a mask or a copy per replicate),
# and per test its level counts (in R, in .C's copy and in the block's
# table), its minimum and the native maxima and values.  A prepared
# case-control chunk (see .prepared_status) holds a bit per individual
# instead of the columns; a chunk `in_place` (.chunk_in_place) the column
# alone.
.bytes_per_replicate <- function(n_ind, n_tests, n_levels, trait, prepared = FALSE,
                                 in_place = FALSE) {
  per_test <- n_tests * (12 * n_levels + 64)
  if (prepared) {
    return(n_ind / 8 + per_test)
  }
  elem <- if (trait == "case-control") 4 else 8
  (if (in_place) 1 else 3) * elem * n_ind + per_test
}

# Whether a scan's chunks of trait values are read in place: the counted
# quantitative scans take them through .Call, uncopied, and keep no
# per-replicate scratch of the individuals' size (fast_cont.cpp); null
# histograms and adjusted scans go through .C.
.chunk_in_place <- function(kind, trait, adjusted = FALSE) {
  kind == "permutation" && trait == "quantitative" && !adjusted
}

# The replicates of the scan's last chunk: max_perm in an adaptive scan,
# else n_perm.
.max_replicate <- function(job) {
  if (is.null(job$adaptive)) job$reps$n_rep - 1 else job$adaptive$max_perm
}

# Replicates per native call: as many as the memory budget holds, at most
# `n_max` (all of them), and few enough that the chunk (n_ind x (chunk + 1))
# and its level counts stay within the native index range.  Files of kept
# replicate rows hold whole rows, so a scan that keeps them takes all its
# replicates in one chunk.
.chunk_size <- function(n_ind, n_tests, n_levels, trait, n_max, keep_rows,
                        prepared = FALSE, in_place = FALSE) {
  # A prepared chunk passes the observed status alone.
  fit <- min(if (prepared) .native_max else .native_max %/% max(n_ind, 1),
             .native_max %/% max(n_tests * n_levels, 1)) - 1
  if (keep_rows) {
    if (n_max > fit) {
      .abort("`keep_files` writes each SNP's ", format(n_max + 1, scientific = FALSE),
             " replicate values in one native call, more than it can take for ",
             n_ind, " individuals (at most ", fit, " replicates); keep no files, ",
             "or use fewer permutations.")
    }
    return(as.integer(max(n_max, 1)))
  }
  fixed <- getOption("vorlap.chunk_size")
  size <- if (!is.null(fixed)) {
    .assert_count(fixed, "options(vorlap.chunk_size)", 1)
  } else {
    floor(.memory_budget() /
            .bytes_per_replicate(n_ind, n_tests, n_levels, trait, prepared, in_place))
  }
  as.integer(max(1, min(size, n_max, fit)))
}

# ---- Memory -----------------------------------------------------------------

# What a scan holds, in bytes, by part (see the file header): the chunk of
# replicates, the genotype block (the reader's block, the kept rows and
# .C's copy) on every worker, the per-SNP results and the per-replicate
# level counts and minima (in the merged state and a block's own).
.memory_estimate <- function(n_ind, n_snp, n_perm, n_tests, n_levels, trait,
                             block_size, chunk, workers = 1, min_p = TRUE,
                             prepared = trait == "case-control", in_place = FALSE,
                             packed = FALSE) {
  workers <- if (is.na(workers)) 1 else workers
  block <- min(block_size, n_snp)
  parts <- c(
    # A prepared chunk, with the replicates made in pieces for it, or the
    # kept chunks of a scan that holds them all.
    chunk = if (prepared) {
      min(.memory_budget(), (n_perm + 1) * .bytes_per_replicate(
        n_ind, n_tests, n_levels, trait, TRUE)) + .piece_size(n_ind, chunk) * 4 * n_ind
    } else {
      chunk * .bytes_per_replicate(n_ind, n_tests, n_levels, trait, FALSE, in_place)
    },
    genotypes = .bytes_per_snp(n_ind, if (packed) 1 / 16 else if (prepared) 1 else 2) * block,
    snps = n_snp * (8 * 4 + 8 * 5 * n_tests),
    replicates = 2 * (n_perm + 1) * n_tests * (4 * n_levels + if (min_p) 8 else 0))
  per_worker <- parts[["chunk"]] + parts[["genotypes"]] + parts[["replicates"]] / 2
  structure(list(
    n_ind = n_ind, n_snp = n_snp, n_perm = n_perm, chunk = chunk,
    block_size = block, workers = workers, parts = parts,
    total = sum(parts) + (workers - 1) * per_worker),
    class = "vorlap_memory")
}

#' Memory a permutation scan needs
#'
#' Estimates the memory that [vorlap_scan()] holds for a data set of a given
#' size, without reading or scanning anything. A scan takes its replicates
#' in chunks, so its memory is of order `n_ind x chunk + n_snp x tests +
#' n_perm x tests x levels`, whatever `n_perm` is: one chunk of replicates,
#' one block of genotypes, the per-SNP results and the per-replicate level
#' counts and minima. The chunk holds as many replicates as fit in 64 MB
#' (option `vorlap.chunk_memory`, in bytes) unless the option
#' `vorlap.chunk_size` fixes it; a genotype block holds at most
#' `block_size` SNPs (by default as many as [vorlap_scan()] takes) and no
#' more than fit in the same memory.
#'
#' @param n_ind,n_snp Individuals and SNPs of the scan.
#' @param n_perm Permutations (the largest replicate number: `max_perm` of an
#'   adaptive scan).
#' @param n_tests,n_levels Tests and p-value levels.
#' @param trait `"case-control"` or `"quantitative"`.
#' @param block_size SNPs per block, or `NULL` for the scan's default.
#' @param workers Worker processes (each holds a chunk and a block).
#' @return An object of class `vorlap_memory`: `total` bytes, the `parts`
#'   (`chunk`, `genotypes`, `snps`, `replicates`) and the `chunk` size;
#'   printed in MB.
#' @examples
#' vorlap_memory(n_ind = 250000, n_snp = 500000, n_perm = 10000)
#' @export
vorlap_memory <- function(n_ind, n_snp, n_perm, n_tests = 1L,
                          n_levels = length(.default_levels),
                          trait = c("case-control", "quantitative"),
                          block_size = NULL, workers = 1) {
  trait <- match.arg(trait)
  for (arg in c("n_ind", "n_snp", "n_perm", "n_tests", "n_levels", "block_size", "workers")) {
    x <- get(arg)
    if (arg == "block_size" && is.null(x)) next
    if (!.is_number(x) || !is.finite(x) || x != floor(x) || x < 1) {
      .abort("`", arg, "` must be a whole number >= 1.")
    }
  }
  cc <- trait == "case-control"
  # In the session a case-control scan of a .bed takes its blocks as bytes.
  packed <- cc && workers == 1
  if (is.null(block_size)) block_size <- .auto_block_size(n_ind, n_perm + 1)
  block <- .memory_block_size(.fit_block_size(block_size, n_ind, n_tests), n_ind,
                              copies = if (packed) 1 / 16 else if (cc) 1 else 2, shared = cc)
  in_place <- .chunk_in_place("permutation", trait)
  chunk <- .chunk_size(n_ind, n_tests, n_levels, trait, n_perm, FALSE,
                       prepared = trait == "case-control", in_place = in_place)
  .memory_estimate(n_ind, n_snp, n_perm, n_tests, n_levels, trait, block, chunk,
                   workers, in_place = in_place, packed = packed)
}

.format_mb <- function(bytes) {
  sprintf("%s MB", format(round(bytes / 2^20), big.mark = ",", trim = TRUE))
}

#' @export
print.vorlap_memory <- function(x, ...) {
  cat(sprintf("Memory of a scan of %s individuals x %s SNPs, %s permutations: about %s\n",
              .fmt_int(x$n_ind), .fmt_int(x$n_snp), .fmt_int(x$n_perm),
              .format_mb(x$total)))
  cat(sprintf("  chunks of %s replicates %s, genotype blocks of %s SNPs %s,\n",
              .fmt_int(x$chunk), .format_mb(x$parts[["chunk"]]),
              .fmt_int(x$block_size), .format_mb(x$parts[["genotypes"]])))
  cat(sprintf("  per-SNP results %s, per-replicate tables %s%s\n",
              .format_mb(x$parts[["snps"]]), .format_mb(x$parts[["replicates"]]),
              if (x$workers > 1) sprintf(", on %d workers", x$workers) else ""))
  invisible(x)
}

# ---- Adaptive permutation ------------------------------------------------------

#' Stopping rule of adaptive permutation
#'
#' The parameters of an adaptive scan (`vorlap_scan(adaptive = TRUE)`): a
#' SNP's test stops once a `1 - beta / (2 T)` confidence interval for its
#' empirical p-value (`T` the number of SNPs scanned) no longer contains
#' `alpha`, so it is clearly above (or below) the level of interest. The
#' interval is the normal one, `p +/- z sqrt(p (1 - p) / N)` around the
#' empirical p-value `p = (R + 1) / (N + 1)` of the `N` replicates so far,
#' `R` of which reach the observed statistic.
#' The rule is checked after `min_perm` replicates and then every
#' `floor(slope * N) + interval` replicates; a test that never stops runs
#' `max_perm` replicates.
#'
#' @param min_perm Replicates before the first check.
#' @param alpha,beta The level of interest and the error allowed, spread
#'   over the SNPs.
#' @param interval,slope The spacing of the checks.
#' @return A list of the parameters.
#' @export
vorlap_aperm <- function(min_perm = 5, alpha = 0, beta = 1e-4, interval = 5,
                         slope = 0.1) {
  .assert_count(min_perm, "min_perm", 1)
  .assert_number(alpha, "alpha", 0, 1)
  .assert_number(beta, "beta", .Machine$double.xmin, 1, "a probability in (0, 1]")
  .assert_count(interval, "interval", 1)
  .assert_number(slope, "slope", 0, 1e6, "a number >= 0")
  list(min_perm = as.double(min_perm), alpha = alpha, beta = beta,
       interval = as.double(interval), slope = slope)
}

# The adaptive settings a scan checks with its other arguments: `on`,
# `max_perm` and the stopping rule.
.check_adaptive <- function(adaptive, max_perm, aperm, n_perm) {
  .assert_flag(adaptive, "adaptive")
  if (!adaptive) {
    return(list(on = FALSE))
  }
  if (!.is_number(max_perm) || !is.finite(max_perm) || max_perm != floor(max_perm) ||
      max_perm < 1 || max_perm >= 2^31) {
    .abort("`max_perm` must be a whole number in [1, 2^31).")
  }
  if (!is.null(n_perm) && max_perm < n_perm) {
    .abort("`max_perm` (", max_perm, ") must be at least `n_perm` (", n_perm, ").")
  }
  if (!is.list(aperm) || !all(c("min_perm", "alpha", "beta", "interval", "slope") %in%
                                names(aperm))) {
    .abort("`aperm` must be a stopping rule from vorlap_aperm().")
  }
  aperm <- do.call(vorlap_aperm, aperm[c("min_perm", "alpha", "beta", "interval", "slope")])
  c(list(on = TRUE, max_perm = as.double(max_perm)), aperm)
}

# The stopping rule of a scan of `n_snp` SNPs: its parameters, the normal
# quantile of the interval and the replicate numbers of the checks.
.adaptive_job <- function(ad, n_perm, n_snp) {
  checks <- numeric()
  at <- ad$min_perm
  while (at < ad$max_perm) {
    checks <- c(checks, at)
    at <- at + floor(ad$slope * at) + ad$interval
  }
  list(max_perm = ad$max_perm, alpha = ad$alpha, min_perm = ad$min_perm,
       z = stats::qnorm(ad$beta / (2 * max(n_snp, 1)), lower.tail = FALSE),
       checks = checks, n_perm = n_perm)
}

# TRUE where a test with `reach` of its `n` replicates at or above the
# observed statistic stops: the normal interval around its empirical
# p-value, (reach + 1) / (n + 1), excludes alpha.  (Around reach / n, a
# test with no exceedance yet would have an empty interval at 0 and stop at
# once whenever alpha > 0.)
.aperm_stops <- function(reach, n, ad) {
  p <- (reach + 1) / (n + 1)
  half <- ad$z * sqrt(p * (1 - p) / n)
  p - half > ad$alpha | p + half < ad$alpha
}

# The chunks of a block: replicate numbers `r0` and `count`, and whether the
# stopping rule is checked after the chunk.  Chunks end at the chunk size,
# at n_perm (the replicates every SNP takes) and at every check, so the
# checks, and with them every result, do not depend on the chunk size.
.chunk_plan <- function(job) {
  n_perm <- job$reps$n_rep - 1
  ad <- job$adaptive
  n_max <- .max_replicate(job)
  cuts <- sort(unique(c(n_perm, n_max, if (!is.null(ad)) ad$checks)))
  cuts <- cuts[cuts >= 1 & cuts <= n_max]
  size <- job$chunk
  starts <- c(1, cuts[-length(cuts)] + 1)
  parts <- lapply(seq_along(cuts), function(k) {
    r0 <- seq(starts[k], cuts[k], by = size)
    list(r0 = r0, count = pmin(size, cuts[k] - r0 + 1),
         check = c(rep(FALSE, length(r0) - 1L), !is.null(ad) && cuts[k] %in% ad$checks))
  })
  list(r0 = unlist(lapply(parts, `[[`, "r0")),
       count = as.integer(unlist(lapply(parts, `[[`, "count"))),
       check = unlist(lapply(parts, `[[`, "check")))
}

# ---- The native call of a chunk ------------------------------------------------

# The counted scan of a `trait` as .run_native calls it (block.R): the
# arguments of the .C wrappers (native.R), checked and coerced the same
# way, passed through .Call so that neither the genotype block nor the chunk
# of replicates is copied (counts_call.cpp).  The chunk's values are not
# checked again: they are the checked phenotype's permutations or the
# user's replicates, checked when read (.check_user_replicates), and a
# pass over every chunk of every block cost as much as making it.
# Returns the outputs by name.
.counts_native <- function(trait) {
  force(trait)
  function(...) {
    args <- .native_args_typed("counts_made", trait, list(...))
    .Call(C_vorlap_counts_call, trait == "case-control", unname(args), NULL, NULL)
  }
}

# ---- Prepared case-control chunks ----------------------------------------------

# A case-control permutation scan packs each chunk of its replicates once
# into bits (prepared_status.cpp), one bit per individual and replicate,
# and passes the observed status and the packed chunk to every block's
# native call; the integer replicates are made in pieces for it and
# dropped.  The packed chunks of a scan are kept for all its blocks while
# they fit in the memory budget (in plan order: the first chunks serve
# every SNP of every block, the last ones of an adaptive scan only the SNPs
# still running); chunks beyond it are packed again by each block.

# Whether a job's blocks take prepared chunks.
.prepares_status <- function(job) .packs_status(job$kind, job$trait, job$covariates)

# The same from a scan's kind, trait and covariate adjustment (NULL: none),
# before its job is made.
.packs_status <- function(kind, trait, adjusted) {
  kind == "permutation" && trait == "case-control" && is.null(adjusted)
}

# Replicates per piece of a prepared chunk of user replicates (a matrix or
# a function; permutations are packed as they are made, a word of a chunk,
# 64 replicates, at a time):
# the integer columns of a piece
# take an eighth of the budget, in multiples of 64 replicates when there
# are that many.
.piece_size <- function(n_ind, chunk) {
  piece <- floor(.memory_budget() / 8 / (4 * max(n_ind, 1)))
  if (piece >= 64) piece <- piece %/% 64 * 64
  as.integer(max(1, min(piece, chunk)))
}

# The memory of a packed chunk of `count` replicates (and the observed
# status) with at most `max_cases` cases each: a row of words per
# individual, whole chunks of 256 replicates, or a row of words per
# replicate when the cases pass the 16-bit counts of the first layout.
.status_bytes <- function(n_ind, count, max_cases = n_ind) {
  n_rep <- count + 1
  if (min(max_cases, n_ind) <= 65535) 32 * n_ind * ceiling(n_rep / 256) else
    8 * n_rep * ceiling(n_ind / 64)
}

# The largest number of cases of a replicate of `reps`: the observed cases
# for permutations (which keep them), the number of individuals (not known
# in advance) for user replicates.
.max_cases <- function(reps) {
  if (reps$source == "permute") as.integer(sum(reps$y)) else length(reps$y)
}

# The cache of a scan's packed chunks, an environment keyed by the chunk's
# first replicate, with the memory left in it (`.room`); NULL when the job
# takes no prepared chunks.  A quantitative permutation scan (without
# covariates) keeps its chunks of trait values the same way when all of
# them fit in half the budget (small samples: 1,000 permutations of 1,000
# individuals take 8 MB), and else makes them in every block.
.status_cache <- function(job) {
  if (.prepares_status(job)) {
    room <- .memory_budget()
  } else if (job$kind == "permutation" && is.null(job$covariates) &&
             8 * job$data$n_ind * (.max_replicate(job) + 1) <= .memory_budget() / 2) {
    room <- .memory_budget() / 2
  } else {
    return(NULL)
  }
  cache <- new.env(parent = emptyenv())
  cache$.room <- room
  cache
}

# The memory a chunk of `count` replicates takes in the job's cache: packed
# case-control status, or trait values.
.chunk_bytes <- function(job, count) {
  if (.prepares_status(job)) {
    .status_bytes(job$data$n_ind, count, .max_cases(job$reps))
  } else {
    8 * job$data$n_ind * (count + 1)
  }
}

# The chunk starting at replicate r0 from `cache` (NULL: none) when it is
# there and `live` says it is still usable, else made by `make()` and kept
# when the cache has room for its `bytes`.
.cached_chunk <- function(cache, r0, bytes, make, live = function(x) TRUE) {
  key <- format(r0, scientific = FALSE)
  if (!is.null(cache) && exists(key, envir = cache, inherits = FALSE)) {
    kept <- get(key, envir = cache)
    if (live(kept)) {
      return(kept)
    }
    rm(list = key, envir = cache)
    cache$.room <- cache$.room + bytes
  }
  made <- make()
  if (!is.null(cache) && cache$.room >= bytes) {
    assign(key, made, envir = cache)
    cache$.room <- cache$.room - bytes
  }
  made
}

# The native threads of a job's blocks, which also make its permutations.
.job_threads <- function(job) {
  if (is.null(job$threads)) 1L else as.integer(job$threads)
}

# Replicates r0 .. r0 + count - 1 of a quantitative job after the observed
# values, as the native scans take them (a plain vector), through the
# job's cache.
.trait_chunk <- function(job, r0, count) {
  .cached_chunk(job$prepared, r0, .chunk_bytes(job, count), function() {
    pheno <- .replicate_chunk(job$reps, r0, count, .job_threads(job))
    dim(pheno) <- NULL
    pheno
  })
}

# Frees the packed chunks of a cache now, rather than when R collects them
# (a chunk of trait values is simply dropped).
.free_status_cache <- function(cache) {
  if (is.null(cache)) {
    return(invisible(NULL))
  }
  for (key in ls(cache)) .Call(C_vorlap_status_free, get(key, envir = cache))
  rm(list = ls(cache), envir = cache)
  invisible(NULL)
}

# Replicates r0 .. r0 + count - 1 of the job, packed, through the job's
# cache; a kept chunk must still be alive (a cache that came to a worker by
# serialization holds pointers without memory).
.prepared_status <- function(job, r0, count) {
  .cached_chunk(job$prepared, r0, .chunk_bytes(job, count),
                function() .pack_chunk(job, r0, count),
                live = function(status) {
                  identical(.Call(C_vorlap_status_filled, status), as.integer(count + 1))
                })
}

# Replicates r0 .. r0 + count - 1 of the job packed anew: permutations as
# they are made, user replicates from pieces of integer replicates.
.pack_chunk <- function(job, r0, count) {
  reps <- job$reps
  status <- .Call(C_vorlap_status_new, as.integer(job$data$n_ind), as.integer(count + 1),
                  .max_cases(reps))
  if (reps$source == "permute") {
    # Permutations are packed as they are made (permute.cpp).
    .Call(C_vorlap_status_permute, status, reps$y, as.double(reps$seed), as.double(r0),
          as.integer(count), reps$layout$order, reps$layout$ends, .job_threads(job))
  } else {
    piece <- .piece_size(job$data$n_ind, count)
    for (at in seq(r0, r0 + count - 1, by = piece)) {
      k <- min(piece, r0 + count - at)
      .Call(C_vorlap_status_add, status, .replicate_chunk(reps, at, k),
            if (at == r0) 0L else 1L)
    }
  }
  status
}

# Makes the chunks that the job's cache keeps before its blocks are handed
# to forked workers, which then share them.
.prepare_cached <- function(job) {
  cache <- job$prepared
  if (is.null(cache)) {
    return(invisible(NULL))
  }
  plan <- .chunk_plan(job)
  chunk <- if (.prepares_status(job)) .prepared_status else .trait_chunk
  for (k in seq_along(plan$r0)) {
    if (cache$.room < .chunk_bytes(job, plan$count[k])) break
    chunk(job, plan$r0[k], plan$count[k])
  }
  invisible(NULL)
}

# The counted case-control scan of a block on a prepared chunk: the
# arguments of .counts_native() with the observed status as `pheno`, the
# genotypes as codes or as a packed block of .bed bytes (checked natively;
# the codes' checks then see a stand-in of their length, a compact
# sequence that is never made).
.counts_prepared <- function(status) {
  force(status)
  function(...) {
    a <- list(...)
    bed <- NULL
    if (inherits(a$geno, "vorlap_packed_block")) {
      bed <- unclass(a$geno)[c("bytes", "n_file", "rows")]
      a$geno <- seq_len(a$n_ind * a$n_snp)
    }
    args <- .native_args_typed("counts_prepared", "case-control", a)
    if (!is.null(bed)) args$geno <- integer(0)
    .Call(C_vorlap_counts_call, TRUE, unname(args), status, bed)
  }
}
