# block.R: the work on one block: genotypes, native call, results.
#
# A block is scanned the same way in this session and on a worker, for all
# three scans (the kinds of a job, see setup.R): the genotype block is read
# and checked, the job's native entry point runs with its console captured,
# what the library printed and how far its files grew are checked, and the
# outputs become the block's results, which the block loop (loop.R) merges
# in block order.  A permutation scan's counts and per-replicate minima come
# from the native call itself; replicate rows are written only to files the
# user keeps.

# Bytes of one replicate row: n_rep native doubles.
.double_bytes <- 8L
.row_bytes <- function(n_rep) .double_bytes * n_rep

# The messages that the native library prints on the console (slots.cpp and
# the file writers), as it prints them: a refused call starts with `refused`;
# a per-test file that could not be opened prints `open_cont` (quantitative
# scans, followed by the path) or `open_discr` (case-control scans); a row
# that did not reach its file prints `write`.
.native_console <- list(
  refused = "vorlap: ",
  open_cont = "Open file  error",
  open_discr = "Open error",
  write = "Writing ERROR"
)

# The native entry point of a job.  A permutation scan runs the counted
# scans: exceedances and ties under the native tolerance, and each
# replicate's smallest exact p-value over the block, for every test (called
# without copies of the genotypes and replicates, chunks.R).
.native_entry <- function(kind, trait) {
  cc <- trait == "case-control"
  switch(kind,
    permutation = .counts_native(trait),
    filter = if (cc) .discr_filter_and_stats else .cont_filter_and_stats,
    histogram = if (cc) .discr_hist_count else .cont_hist_count)
}

# One block of genotype codes for the native scans: the kept individuals,
# codes checked, SNP-major, as a plain integer vector.  Missing genotypes
# stay NA: the native scans read every code other than 0, 1 and 2 as
# missing.  `data` holds the reader (`read_block`) and `keep`; a reader
# that decodes into a buffer (.decode_buffer) given as `into` may return
# the buffer's codes, overwritten by the next block read into it.
.geno_block <- function(data, j, into = NULL) {
  keep <- data$keep
  # A reader that takes the rows to read gives the kept ones alone.
  rows <- !all(keep) && .reads_rows(data$read_block)
  buffered <- !is.null(into) && .decodes_into(data$read_block)
  blk <- if (buffered) data$read_block(j, if (rows) which(keep), into) else
    if (rows) data$read_block(j, which(keep)) else data$read_block(j)
  if (buffered && inherits(blk, "vorlap_packed_block")) {
    # The .bed's own bytes, for a counted case-control call (.takes_packed).
    return(blk)
  }
  if (buffered && !is.matrix(blk) && length(blk) == sum(keep) * length(j)) {
    # The buffer's codes: the package's own reader's, of the kept individuals.
    return(blk)
  }
  if (!is.matrix(blk) || nrow(blk) != (if (rows) sum(keep) else length(keep)) ||
      ncol(blk) != length(j)) {
    .abort("`genotypes` gave a block of the wrong shape for SNPs ",
           min(j), " to ", max(j), ".")
  }
  if (!rows && !all(keep)) {
    blk <- blk[keep, , drop = FALSE]
  }
  # The package's own readers need no check (see .mark_checked).  Integers
  # within 0..2 are valid codes: min() and max() check in two passes,
  # without copies (range() would copy the block), what the element-wise
  # test would.  Anything else takes the full check, which names the bad
  # code.
  valid <- .is_checked(data$read_block) || is.integer(blk) && suppressWarnings(
    min(blk, na.rm = TRUE) >= 0L && max(blk, na.rm = TRUE) <= 2L)
  if (!valid) {
    .assert_genotype_codes(blk)
    blk <- as.integer(blk)
  }
  # Dropping the dim attribute in place spares a copy of the block.
  dim(blk) <- NULL
  blk
}

# The SNPs of a block, for messages.
.block_label <- function(j) {
  if (length(j) == 0L) "an empty block" else
    sprintf("the block of SNPs %d to %d", min(j), max(j))
}

# Stops unless every file in `paths` grew by `want` bytes from `before`:
# a failed or short write, a disk that filled up or a file changed meanwhile
# stops the scan before anything that looks like a complete result is made.
# `where` names the block (" in the block of SNPs ...", or ""); `failed`
# says that the library reported a failed write, even if the sizes add up.
.check_growth <- function(paths, before, want, where, failed = FALSE) {
  grown <- file.size(paths) - before
  # A file swapped for a link has not grown: the scans never write through one.
  grown[vapply(paths, .file_kind, character(1), follow = FALSE) == "link"] <- NA
  short <- which(is.na(grown) | grown != want)
  if (length(short) > 0L || failed) {
    k <- if (length(short) > 0L) short[1L] else 1L
    .abort("Writing replicate rows", where, " to '", paths[k], "' failed: ",
           "the file grew by ", format(grown[k], scientific = FALSE),
           " bytes where ", format(want[k], scientific = FALSE),
           " were expected (is the disk full?). The scan stopped; its ",
           "replicate files are incomplete.")
  }
  invisible(TRUE)
}

# The console output of evaluating `expr` (what native code prints), as
# lines: utils::capture.output()'s sink into a text connection, without
# loading utils, which costs a fresh session 20 ms and two processes.
.console_lines <- function(expr) {
  lines <- NULL
  con <- textConnection("lines", "w", local = TRUE)
  sink(con)
  on.exit({
    sink()
    close(con)
  })
  force(expr)
  on.exit()
  sink()
  close(con)
  lines
}

# Runs a native wrapper with its console output captured, and turns what
# the library reports into R errors naming `block` (see .block_label): a
# refused call, a per-test file that could not be opened, and rows that did
# not reach their file.  Every file the call appends to must have grown by
# one row per test writing to it and per analysed SNP (per SNP in the null
# histograms).
.run_native <- function(fun, args, block = NULL) {
  msg <- .native_console
  files <- character()
  if (!is.null(args$write_flags)) {
    files <- args$paths[args$write_flags != 0L & nzchar(args$paths)]
  }
  targets <- unique(files)
  before <- file.size(targets)
  res <- NULL
  lines <- .console_lines(res <- do.call(fun, args))
  where <- if (is.null(block)) "" else paste0(" in ", block)
  refused <- lines[startsWith(lines, msg$refused)]
  if (length(refused) > 0L) {
    .abort("The native scan refused its arguments", where, ": ",
           substring(refused[1L], nchar(msg$refused) + 1L))
  }
  console <- paste(lines, collapse = "\n")
  if (grepl(msg$open_cont, console, fixed = TRUE) ||
      grepl(msg$open_discr, console, fixed = TRUE)) {
    closed <- targets[!.appendable(targets)]
    .abort("A per-test replicate file could not be opened for appending", where,
           if (length(closed) > 0L) paste0(": '", closed[1L], "'"), ".")
  }
  failed <- grepl(msg$write, console, fixed = TRUE)
  if (length(targets) > 0L) {
    rows <- if (is.null(res$snp_status)) args$n_snp else sum(res$snp_status == 1L)
    writers <- as.vector(table(factor(files, levels = targets)))
    want <- .row_bytes(args$n_rep) * rows * writers
    .check_growth(targets, before, want, where, failed)
  } else if (failed) {
    .abort("Writing replicate rows", where, " failed (is the disk full?).")
  }
  res
}

# The arguments of the job's native call on one block (`nb` SNPs of
# genotypes `geno`) and one chunk of replicates (`pheno`, n_rep of them with
# the observed phenotype first).
.native_args <- function(job, geno, nb, paths, pheno, n_rep) {
  if (!is.null(job$covariates) && job$kind == "permutation") {
    return(.adjusted_args(job, geno, nb, paths, pheno, n_rep, job$filter))
  }
  tests <- job$tests
  n_t <- nrow(tests)
  n_q <- sum(!tests$exact)
  n_levels <- length(job$levels)
  f <- job$filter
  cc <- job$trait == "case-control"
  switch(job$kind,
    permutation = c(list(
      geno = geno, n_ind = job$data$n_ind, n_snp = nb,
      max_missing = f$max_missing, hwe_max = f$hwe_max, maf_min = f$maf_min,
      pheno = pheno, n_rep = n_rep, levels = job$levels,
      n_levels = n_levels, test_codes = tests$code,
      write_flags = as.integer(tests$write), paths = unname(paths),
      n_qtests = n_q, n_ptests = n_t - n_q,
      quantiles = job$qt$quantiles, quant_offsets = job$qt$quant_offsets,
      level_counts = integer(n_t * n_rep * n_levels),
      pvalues = double(nb * n_t), snp_status = integer(nb),
      hwe_stat = double(nb), maf = double(nb),
      exceed = integer(nb * n_t), ties = integer(nb * n_t),
      min_p = rep(1, n_t * n_rep)),
      if (cc) list(maf_controls = double(nb)),
      list(threads = if (is.null(job$threads)) 1L else job$threads)),
    filter = list(
      geno = geno, n_ind = job$data$n_ind, n_snp = nb, pheno = pheno,
      max_missing = f$max_missing, hwe_max = f$hwe_max, maf_min = f$maf_min,
      test_codes = tests$code, n_tests = n_t, pvalues = double(nb * n_t),
      snp_status = integer(nb), hwe_stat = double(nb), maf = double(nb)),
    histogram = list(
      geno = geno, n_ind = job$data$n_ind, n_snp = nb, pheno = pheno,
      n_rep = n_rep, test_levels = rep(job$levels, n_t), n_levels = n_levels,
      test_codes = tests$code, write_flags = as.integer(tests$write),
      paths = unname(paths), n_qtests = n_q, n_ptests = n_t - n_q,
      quantiles = job$qt$quantiles, quant_offsets = job$qt$quant_offsets,
      level_counts = integer(n_t * n_rep * n_levels)))
}

# Scans the SNPs `j` (genotypes `geno`, read here when NULL) as the job
# says, appending replicate rows to `paths` when the job writes them.
# Returns the block's results: `snps` (per SNP: analysed, maf, hwe_stat, p
# and, in a permutation scan, the counts exceed and ties, for a
# case-control trait maf_controls, and in an adaptive scan the replicates
# each test used, n_rep; NULL in a null histogram), its own `level_counts`,
# each replicate's smallest p-value over the block (`minp`, replicates x
# tests, permutation scans with min-P) and `n_rows`, the rows each writing
# test appended.
.scan_one_block <- function(job, j, paths, geno = NULL) {
  nb <- length(j)
  .collect_before(job$data$n_ind, nb, job$decode,
                  every = if (.keeps_chunks(job)) .collect_left_after else 0,
                  native_bytes = .decodes_into(job$data$read_block),
                  per_block = .replicate_results_bytes(job))
  if (is.null(geno)) {
    geno <- .geno_block(job$data, j, job$decode)
  }
  job$qt <- .block_quantiles(job, .block_codes(geno, nb), nb)
  # An adjusted scan (covariates.R) takes the same chunks of its residual
  # replicates through its own entry point.
  entry <- if (is.null(job$covariates)) .native_entry(job$kind, job$trait) else
    .cont_adjusted_block
  label <- .block_label(j)
  if (job$kind == "filter") {
    res <- .run_native(entry, .native_args(job, geno, nb, paths, job$reps$y, 1L), label)
    snps <- .block_snps(res, nb, nrow(job$tests))
    return(list(snps = snps, level_counts = NULL, minp = NULL, n_rows = 0L))
  }
  res <- .chunked_block(job, geno, nb, paths, entry, label)
  # A scan in this session takes the effect sizes of the block it holds
  # (.scan_effects would read it again): of a case-control block from the
  # observed tables its counted call made, else from the genotypes.
  if (!is.null(job$effects)) {
    counts <- res$geno_counts
    res$extras <- if (.counts_serve_extras(job, counts, nb)) {
      .extras_from_counts(counts, length(job$effects$y), job$filter)
    } else {
      .block_extras(.block_codes(geno, nb), nb, job$effects$y, job$trait, job$filter,
                    job$threads)
    }
  }
  res$geno_counts <- NULL
  res
}

# Whether the session's block loop hands a block's .bed bytes to its
# counted calls as they are read (.read_bed_file_into), with no block of
# integer codes: a scan whose blocks were sized for that (`packs_bed`, see
# .scan_setup: case-control on prepared status, every call taking every
# SNP, the package's .bed reader) and whose effect sizes, if it reports
# them, come from the calls' observed tables (.counts_serve_extras).
.takes_packed <- function(job) {
  y <- job$effects$y
  isTRUE(job$packs_bed) &&
    (is.null(job$effects) ||
       length(y) == job$data$n_ind && isTRUE(all(y == job$reps$y)))
}

# The min_p a case-control chunk's native call starts from (`start`, all 1,
# replicate by test): the smallest p-values of the blocks merged before it
# (`job$minp_before`, replicates 1..n_perm by test) for the chunk's
# replicates r0 .. r0 + cnt - 1, where the session's block loop gives them.
# The call then skips the conversion of statistics whose p-value cannot
# lower them, and the block's minima merge to the same values.
.minp_start <- function(job, start, r0, cnt) {
  before <- job$minp_before
  if (is.null(before) || is.null(start) || job$trait != "case-control" ||
      !is.null(job$adaptive) || r0 + cnt - 1L > nrow(before)) {
    return(start)
  }
  as.vector(rbind(1, before[r0 - 1L + seq_len(cnt), , drop = FALSE]))
}

# Whether `counts`, the observed tables by genotype code of a block's `nb`
# SNPs from its counted call, are those .block_extras would count: every
# SNP's table made, on the status whose effects the scan reports.
.counts_serve_extras <- function(job, counts, nb) {
  y <- job$effects$y
  job$trait == "case-control" && is.integer(counts) && length(counts) == 6 * nb &&
    !anyNA(counts) && length(y) == job$data$n_ind &&
    isTRUE(all(y == job$reps$y))
}

# The per-SNP results of a native call on `nb` SNPs: analysed, maf,
# hwe_stat and the p-values, NA where a SNP is not analysed.
.block_snps <- function(res, nb, n_t) {
  ok <- res$snp_status == 1L
  p <- matrix(NA_real_, nb, n_t)
  p[ok, ] <- matrix(res$pvalues, nb, n_t, byrow = TRUE)[ok, , drop = FALSE]
  list(analysed = ok, maf = res$maf, hwe_stat = res$hwe_stat, p = p)
}

# A block of a permutation scan or null histogram, chunk by chunk of
# replicates (.chunk_plan); a case-control permutation scan's chunks come
# packed (.prepared_status), kept across blocks when they fit.  Per SNP and test, the counts of every chunk
# add up; the level counts and minima of each chunk are those of its
# replicates; the observed p-values and the filter come from the first
# chunk (every chunk gives the same).  In an adaptive scan a test stops
# counting when the stopping rule says so at a check, and a SNP whose tests
# have all stopped leaves the chunks after n_perm (before, every SNP takes
# every replicate, for the level counts and min-P).
.chunked_block <- function(job, geno, nb, paths, entry, label) {
  n_t <- nrow(job$tests)
  n_l <- length(job$levels)
  n_rep <- job$reps$n_rep
  n_perm <- n_rep - 1
  hist <- job$kind == "histogram"
  ad <- job$adaptive
  plan <- .chunk_plan(job)
  counts <- array(0L, c(n_l, n_rep, n_t))
  minp <- if (job$min_p) matrix(1, n_perm, n_t)
  snps <- NULL
  geno_counts <- NULL
  n_ind <- job$data$n_ind
  prepared <- .prepares_status(job)
  pass <- seq_len(nb)
  for (k in seq_along(plan$r0)) {
    r0 <- plan$r0[k]
    cnt <- plan$count[k]
    early <- r0 <= n_perm
    if (!early && !is.null(snps)) {
      pass <- which(rowSums(live) > 0)
      if (length(pass) == 0L) break
    }
    g <- if (length(pass) == nb) geno else
      .block_codes(geno, nb)[as.vector(outer(seq_len(n_ind), (pass - 1) * n_ind, `+`))]
    if (prepared) {
      args <- .native_args(job, g, length(pass), paths, job$reps$y, cnt + 1L)
      args$min_p <- .minp_start(job, args$min_p, r0, cnt)
      res <- .run_native(.counts_prepared(.prepared_status(job, r0, cnt)), args, label)
      rm(args)
    } else {
      # (A kept chunk is shared with the job's cache: `dim<-` on it would
      # copy it, and .trait_chunk gives it without dimensions.)
      pheno <- if (job$kind == "permutation") .trait_chunk(job, r0, cnt) else {
        made <- .replicate_chunk(job$reps, r0, cnt, .job_threads(job))
        dim(made) <- NULL
        made
      }
      args <- .native_args(job, g, length(pass), paths, pheno, cnt + 1L)
      args$min_p <- .minp_start(job, args$min_p, r0, cnt)
      rm(pheno)
      res <- .run_native(entry, args, label)
      rm(args)
    }
    if (early) {
      lc <- array(res$level_counts, c(n_l, cnt + 1L, n_t))
      if (k == 1L) counts[, 1L, ] <- lc[, 1L, ]
      counts[, r0 + seq_len(cnt), ] <- lc[, -1L, , drop = FALSE]
      if (!is.null(minp)) {
        minp[r0 - 1 + seq_len(cnt), ] <- matrix(res$min_p, cnt + 1L, n_t)[-1L, , drop = FALSE]
      }
    }
    if (hist) next
    if (is.null(snps)) {
      # (Every SNP is in the first chunk's call.)
      geno_counts <- res$geno_counts
      snps <- .block_snps(res, nb, n_t)
      ok <- snps$analysed
      exceed <- matrix(0L, nb, n_t)
      ties <- matrix(0L, nb, n_t)
      live <- matrix(ok, nb, n_t)
      used <- matrix(0, nb, n_t)
      if (!is.null(res$maf_controls)) {
        snps$maf_controls <- res$maf_controls
      }
    }
    e <- matrix(res$exceed, length(pass), n_t, byrow = TRUE)
    tt <- matrix(res$ties, length(pass), n_t, byrow = TRUE)
    if (is.null(ad)) {
      exceed <- exceed + e
      ties <- ties + tt
      next
    }
    on <- live[pass, , drop = FALSE]
    exceed[pass, ][on] <- exceed[pass, ][on] + e[on]
    ties[pass, ][on] <- ties[pass, ][on] + tt[on]
    used[pass, ][on] <- used[pass, ][on] + cnt
    if (plan$check[k]) {
      at <- which(live)
      live[at[.aperm_stops(exceed[at] + ties[at], used[at], ad)]] <- FALSE
    }
  }
  if (hist) {
    return(list(snps = NULL, level_counts = as.vector(counts), minp = NULL, n_rows = nb))
  }
  exceed[!ok, ] <- NA_integer_
  ties[!ok, ] <- NA_integer_
  snps$exceed <- exceed
  snps$ties <- ties
  if (!is.null(ad)) {
    used[!ok, ] <- NA
    snps$n_rep <- used
  }
  list(snps = snps, level_counts = as.vector(counts), minp = minp, n_rows = sum(ok),
       geno_counts = geno_counts)
}

# Before a block of a large sample is read, the previous block and its
# chunks, garbage by now, are collected, so that the resident memory stays
# that of one block and one chunk: blocks of a few megabytes take a young
# generation's collection, which costs little beside reading the block;
# blocks of many megabytes (whose chunks are as large, and may have
# outlived a collection) a full one, the freed memory then given back to
# the system.  Small samples skip it.  A block loop that decodes into one
# buffer (`tally`, its .decode_buffer) allocates no block, so R's own
# collections come seldom and the garbage of its chunks piles up between
# them: a quantitative scan whose chunks are made per block collects
# before each block of a megabyte or more (1,000 individuals: 105 MB peak
# where it reached 145, and fewer pages faulted in).  A scan whose chunks
# serve every block (`every` > 0: packed case-control status, or trait
# values that all fit the job's cache) leaves only the
# blocks' results: a kilobyte a SNP, the per-replicate tallies of the
# block's calls and their merge (`per_block`, .replicate_results_bytes),
# and the .bed bytes of the block, a quarter byte per genotype, unless
# they were read natively (`native_bytes`, the package's own .bed
# reader).  It takes a young collection once `every` bytes of that were
# left since the last.  Every 16 MB: young collections cost 5-7 ms each at
# 1,000 x 28,501 (0.05 s of a one-test scan every 4 MB, 0.013 s every 16),
# for about 10 MB more peak there and 15-20 MB at 10,000 x 10,000 (none
# at 50,000 x 5,000, whose scan has five blocks); counting
# the decoded block's bytes instead collected before every block of
# 50,000 individuals, 4-15 ms each and serial, without lowering that
# scan's peak.
# What a block's calls leave per replicate and test, as made, copied and
# merged: three integer copies of its level counts and four double copies
# of its smallest p-values.
.replicate_results_bytes <- function(job) {
  n_rep <- if (is.null(job$reps$n_rep)) 0 else job$reps$n_rep
  as.double(nrow(job$tests)) * n_rep * (12 * length(job$levels) + 32)
}

# Whether the job's chunks are kept across its blocks (chunks.R,
# .status_cache).
.keeps_chunks <- function(job) !is.null(job$prepared)

.collect_block_after <- 4 * 2^20
.collect_buffered_after <- 2^20
.release_after <- 16 * 2^20
.collect_left_after <- 16 * 2^20
.collect_before <- function(n_ind, nb, tally = NULL, every = 0, native_bytes = FALSE,
                            per_block = 0) {
  if (is.environment(tally) && every > 0) {
    left <- (if (is.null(tally$left)) 0 else tally$left) + per_block +
      nb * ((if (native_bytes) 0 else ceiling(n_ind / 4)) + 1024)
    if (left >= every) {
      gc(verbose = FALSE, full = FALSE)
      left <- 0
    }
    tally$left <- left
    return(invisible(NULL))
  }
  bytes <- 4 * as.double(n_ind) * nb
  if (bytes > .release_after) {
    gc(verbose = FALSE)
    .Call(C_vorlap_release_memory)
  } else if (bytes > .collect_block_after) {
    gc(verbose = FALSE, full = FALSE)
  } else if (is.environment(tally) && bytes >= .collect_buffered_after) {
    gc(verbose = FALSE, full = FALSE)
  }
  invisible(NULL)
}
