# block.R: the work on one block: genotypes, native call, rows read back, results.
#
# A block is scanned the same way in this session and on a worker, for all
# three scans (the kinds of a job, see setup.R): the genotype block is read
# and checked, the job's native entry point runs with its console captured,
# what the library printed and how far its files grew are checked, and the
# outputs are read back into the block's results, which the block loop
# (loop.R) merges in block order.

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

# The native entry point of a job.
.native_entry <- function(kind, trait) {
  cc <- trait == "case-control"
  switch(kind,
    permutation = if (cc) .discr_main_block else .cont_main_block,
    filter = if (cc) .discr_filter_and_stats else .cont_filter_and_stats,
    histogram = if (cc) .discr_hist_count else .cont_hist_count)
}

# One block of genotype codes for the native scans: the kept individuals,
# codes checked, SNP-major, as a plain integer vector.  Missing genotypes
# stay NA: the native scans read every code other than 0, 1 and 2 as
# missing.  `data` holds the reader (`read_block`) and `keep`.
.geno_block <- function(data, j) {
  keep <- data$keep
  blk <- data$read_block(j)
  if (!is.matrix(blk) || nrow(blk) != length(keep) || ncol(blk) != length(j)) {
    .abort("`genotypes` gave a block of the wrong shape for SNPs ",
           min(j), " to ", max(j), ".")
  }
  if (!all(keep)) {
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
  lines <- utils::capture.output(res <- do.call(fun, args))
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

# The arguments of the job's native call on one block.
.native_args <- function(job, geno, nb, paths) {
  tests <- job$tests
  n_t <- nrow(tests)
  n_q <- sum(!tests$exact)
  n_rep <- job$reps$n_rep
  n_levels <- length(job$levels)
  f <- job$filter
  switch(job$kind,
    permutation = list(
      geno = geno, n_ind = job$data$n_ind, n_snp = nb,
      max_missing = f$max_missing, hwe_max = f$hwe_max, maf_min = f$maf_min,
      pheno = job$reps$pheno, n_rep = n_rep, levels = job$levels,
      n_levels = n_levels, test_codes = tests$code,
      write_flags = as.integer(tests$write), paths = unname(paths),
      n_qtests = n_q, n_ptests = n_t - n_q,
      quantiles = job$qt$quantiles, quant_offsets = job$qt$quant_offsets,
      level_counts = integer(n_t * n_rep * n_levels),
      pvalues = double(nb * n_t), snp_status = integer(nb),
      hwe_stat = double(nb), maf = double(nb),
      exceed_counts = integer(nb * n_t)),
    filter = list(
      geno = geno, n_ind = job$data$n_ind, n_snp = nb, pheno = job$reps$pheno,
      max_missing = f$max_missing, hwe_max = f$hwe_max, maf_min = f$maf_min,
      test_codes = tests$code, n_tests = n_t, pvalues = double(nb * n_t),
      snp_status = integer(nb), hwe_stat = double(nb), maf = double(nb)),
    histogram = list(
      geno = geno, n_ind = job$data$n_ind, n_snp = nb, pheno = job$reps$pheno,
      n_rep = n_rep, test_levels = rep(job$levels, n_t), n_levels = n_levels,
      test_codes = tests$code, write_flags = as.integer(tests$write),
      paths = unname(paths), n_qtests = n_q, n_ptests = n_t - n_q,
      quantiles = job$qt$quantiles, quant_offsets = job$qt$quant_offsets,
      level_counts = integer(n_t * n_rep * n_levels)))
}

# Scans the SNPs `j` (genotypes `geno`, read here when NULL) as the job
# says, appending replicate rows to `paths` (whose rows for this block start
# at byte `offsets`).  Returns the block's results: `snps` (per SNP:
# analysed, maf, hwe_stat, p and, in a permutation scan, exceed and
# emp_ties; NULL in a null histogram), its own `level_counts`, each
# replicate's smallest p-value over the block (`minp`, permutation scans
# with min-P) and `n_rows`, the rows each writing test appended.
.scan_one_block <- function(job, j, paths, offsets, geno = NULL) {
  nb <- length(j)
  if (is.null(geno)) {
    geno <- .geno_block(job$data, j)
  }
  res <- .run_native(.native_entry(job$kind, job$trait),
                     .native_args(job, geno, nb, paths), .block_label(j))
  if (job$kind == "histogram") {
    return(list(snps = NULL, level_counts = res$level_counts, minp = NULL,
                n_rows = nb))
  }
  n_t <- nrow(job$tests)
  ok <- res$snp_status == 1L
  by_snp <- function(v, na) {
    out <- matrix(na, nb, n_t)
    out[ok, ] <- matrix(v, nb, n_t, byrow = TRUE)[ok, , drop = FALSE]
    out
  }
  snps <- list(analysed = ok, maf = res$maf, hwe_stat = res$hwe_stat,
               p = by_snp(res$pvalues, NA_real_))
  if (job$kind == "filter") {
    return(list(snps = snps, level_counts = NULL, minp = NULL, n_rows = 0L))
  }
  snps$exceed <- by_snp(res$exceed_counts, NA_integer_)
  reps <- .block_replicate_rows(job, res$level_counts, ok, paths, offsets)
  snps$emp_ties <- reps$emp_ties
  list(snps = snps, level_counts = res$level_counts, minp = reps$minp,
       n_rows = sum(ok))
}

# What the replicate rows of a permutation scan's block add: per test, each
# replicate's smallest value over the block's analysed SNPs `ok` (from the
# rows of the writing tests, from the level counts of the others) and, for
# P tests, the tie-inclusive empirical p-values.
.block_replicate_rows <- function(job, level_counts, ok, paths, offsets) {
  tests <- job$tests
  n_t <- nrow(tests)
  n_rep <- job$reps$n_rep
  n_ok <- sum(ok)
  emp_ties <- matrix(NA_real_, length(ok), n_t)
  if (!job$min_p) {
    return(list(minp = NULL, emp_ties = emp_ties))
  }
  write <- tests$write
  minp <- matrix(1, n_rep - 1L, n_t)
  if (n_rep > 1L && !all(write)) {
    minp[, !write] <- .level_minp(level_counts, job$levels, n_rep, n_t)[, !write]
  }
  if (n_ok > 0L) {
    for (t in which(write)) {
      s <- .block_replicates(paths[t], offsets[t], n_ok, n_rep, tests$exact[t])
      if (n_rep == 1L) next
      minp[, t] <- pmin(minp[, t], s$min)
      if (tests$exact[t]) {
        emp_ties[ok, t] <- s$emp_ties
      }
    }
  }
  list(minp = minp, emp_ties = emp_ties)
}

# Each replicate's smallest Q-test value over a block, from the block's level
# counts (levels x replicates x tests): the lowest level whose count is not
# zero, or 1 when there is none.  This is the smallest level value of the
# tests' replicate rows.  A SNP counts at every level from its own up, so
# the levels that are reached are the last ones.
.level_minp <- function(level_counts, levels, n_rep, n_t) {
  n_levels <- length(levels)
  out <- matrix(1, n_rep - 1L, n_t)
  if (n_levels == 0L) {
    return(out)
  }
  counts <- array(level_counts, c(n_levels, n_rep, n_t))
  for (t in seq_len(n_t)) {
    n_reached <- colSums(counts[, -1L, t, drop = FALSE] > 0L)
    hit <- n_reached > 0L
    out[hit, t] <- levels[n_levels - n_reached[hit] + 1L]
  }
  out
}

# Reads `n_rows` rows of `n_rep` doubles from `path`, starting at byte
# `offset`, as an n_rep x n_rows matrix (the vector read, given its
# dimensions in place).
.read_rows <- function(path, offset, n_rows, n_rep) {
  n <- n_rows * n_rep
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, offset)
  v <- readBin(con, "double", n = n, size = .double_bytes,
               endian = .Platform$endian)
  if (length(v) != n) {
    .abort("The replicate file '", path, "' holds fewer rows than expected.")
  }
  dim(v) <- c(n_rep, n_rows)
  v
}

# What a block's `n_rows` file rows of `n_rep` doubles (from byte `offset`
# of `path`; row 1 the observed p-values) add to the scan: each replicate's
# smallest p-value over the block's SNPs (an undefined value counts as 1)
# and, for P tests, the tie-inclusive empirical p-value of each SNP.  NULL
# without permutations.  The rows are read here, and worked on in place,
# without copies: they are .row_bytes(n_rep) per SNP.
.block_replicates <- function(path, offset, n_rows, n_rep, exact) {
  rows <- .read_rows(path, offset, n_rows, n_rep)
  if (n_rep == 1L) {
    return(NULL)
  }
  emp_ties <- NULL
  if (exact) {
    obs <- rows[1L, ]
    # Counted over the whole column, the observed p-value ties with itself:
    # that is the + 1 of (ties + 1) / n_rep.
    emp_ties <- colSums(rows <= rep(.tie_bound(obs), each = n_rep), na.rm = TRUE) / n_rep
    emp_ties[is.na(obs)] <- NA_real_
  }
  # The observed row is part of the minima below and dropped from them.
  if (anyNA(rows)) {
    rows[is.na(rows)] <- 1
  }
  list(min = .row_min(rows)[-1L], emp_ties = emp_ties)
}

# Smallest entry of every row of a matrix without missing values.
.row_min <- function(m) {
  if (ncol(m) == 1L) {
    return(m[, 1L])
  }
  m[cbind(seq_len(nrow(m)), max.col(-m, ties.method = "first"))]
}
