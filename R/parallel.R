# parallel.R: the block loop of vorlap_scan(), run in this session or on
# workers.  Blocks of SNPs are independent: level counts add, exceedance
# counts and p-values belong to their SNP, replicate-file rows follow SNP
# order.  So a worker scans a block into its own counts and its own files,
# and this session merges the blocks strictly in block order, which gives
# the bytes of a one-worker scan whatever the number of workers.  Workers are
# processes of R's parallel package (forked on Unix, or a socket cluster) or
# futures on whatever plan the user has set with future::plan().

# How blocks are run: list(kind, n, cluster).  `kind` is "sequential",
# "fork" (parallel::mclapply), "cluster" (parallel::parLapplyLB on a socket
# cluster, the caller's or one started here) or "future".
.check_workers <- function(workers) {
  if (inherits(workers, "cluster")) {
    return(list(kind = "cluster", n = length(workers), cluster = workers,
                own = FALSE))
  }
  if (identical(workers, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE)) {
      .abort("`workers = \"future\"` needs the future.apply package.")
    }
    n <- future::nbrOfWorkers()
    return(list(kind = "future", n = if (is.finite(n)) as.integer(n) else NA_integer_))
  }
  if (!.is_number(workers) || !is.finite(workers) || workers != floor(workers) ||
      workers < 1) {
    .abort("`workers` must be a whole number >= 1, \"future\" (the plan set ",
           "with future::plan()) or a cluster from parallel::makeCluster().")
  }
  n <- as.integer(workers)
  kind <- if (n == 1L) "sequential" else if (.Platform$OS.type == "windows") "cluster" else "fork"
  list(kind = kind, n = n, cluster = NULL, own = kind == "cluster")
}

# What a worker needs to scan any block: the genotype reader (or nothing,
# when the blocks travel with the tasks), the replicates (or how to make
# them), the filter, the tests and their tables.
.scan_context <- function(d, tab, pheno, recipe, levels, qt, max_missing,
                          hwe_max, maf_min, min_p, keep_files) {
  n_rep <- length(pheno) %/% d$n_ind
  list(trait = d$trait, read_block = d$g$read_block, keep = d$keep,
       file_backed = identical(d$g$source, "plink"),
       n_ind = d$n_ind, n_rep = n_rep, pheno = pheno, recipe = recipe,
       max_missing = max_missing, hwe_max = hwe_max, maf_min = maf_min,
       levels = levels, codes = tab$code, names = tab$name, exact = tab$exact,
       n_q = sum(!tab$exact), qt = qt, min_p = min_p, keep_files = keep_files)
}

# Scans the SNPs `j` with the replicates `pheno`, appending each analysed
# SNP's replicate row to `paths` (whose rows for this block start at byte
# `offsets`).  Returns the block's per-SNP results, its own level counts,
# each replicate's smallest p-value over the block and the rows written.
.scan_block <- function(ctx, j, pheno, paths, offsets, geno = NULL) {
  nb <- length(j)
  n_t <- length(ctx$codes)
  n_rep <- ctx$n_rep
  if (is.null(geno)) {
    geno <- .geno_block(list(read_block = ctx$read_block), j, ctx$keep)
  }
  native <- if (ctx$trait == "case-control") .discr_main_block else .cont_main_block
  # A Q test's replicate values are levels, so each replicate's smallest one
  # over the block follows from the block's level counts: its rows are
  # written only when the files are kept.
  write <- ctx$min_p & (ctx$exact | ctx$keep_files)
  res <- .run_native(native, list(
    geno = geno, n_ind = ctx$n_ind, n_snp = nb,
    max_missing = ctx$max_missing, hwe_max = ctx$hwe_max, maf_min = ctx$maf_min,
    pheno = pheno, n_rep = n_rep, levels = ctx$levels,
    n_levels = length(ctx$levels), test_codes = ctx$codes,
    write_flags = as.integer(write), paths = unname(paths),
    n_qtests = ctx$n_q, n_ptests = n_t - ctx$n_q,
    quantiles = ctx$qt$quantiles, quant_offsets = ctx$qt$quant_offsets,
    level_counts = integer(n_t * n_rep * length(ctx$levels)),
    pvalues = double(nb * n_t), snp_status = integer(nb),
    hwe_stat = double(nb), maf = double(nb), exceed_counts = integer(nb * n_t)),
    .block_label(j))
  ok <- res$snp_status == 1L
  p <- matrix(NA_real_, nb, n_t)
  exceed <- matrix(NA_integer_, nb, n_t)
  emp_ties <- matrix(NA_real_, nb, n_t)
  p[ok, ] <- matrix(res$pvalues, nb, n_t, byrow = TRUE)[ok, , drop = FALSE]
  exceed[ok, ] <- matrix(res$exceed_counts, nb, n_t, byrow = TRUE)[ok, , drop = FALSE]
  n_ok <- sum(ok)
  minp <- if (ctx$min_p) matrix(1, n_rep - 1L, n_t) else NULL
  if (ctx$min_p && n_rep > 1L && !all(write)) {
    minp[, !write] <- .level_minp(res$level_counts, ctx$levels, n_rep, n_t)[, !write]
  }
  if (ctx$min_p && n_ok > 0L) {
    for (t in which(write)) {
      s <- .block_replicates(paths[t], offsets[t], n_ok, n_rep, ctx$exact[t])
      if (n_rep == 1L) next
      minp[, t] <- pmin(minp[, t], s$min)
      if (ctx$exact[t]) {
        emp_ties[ok, t] <- s$emp_ties
      }
    }
  }
  list(analysed = ok, maf = res$maf, hwe_stat = res$hwe_stat, p = p,
       exceed = exceed, emp_ties = emp_ties, level_counts = res$level_counts,
       minp = minp, n_rows = n_ok)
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

# ---- Workers ----------------------------------------------------------------

# A worker keeps the replicates it made from a seed for its next blocks.
.worker_cache <- new.env(parent = emptyenv())

# The replicates on a worker: shipped with the context, or made from the
# seed exactly as this session made them (checked on a sample of entries).
.worker_replicates <- function(ctx) {
  if (!is.null(ctx$pheno)) {
    return(ctx$pheno)
  }
  r <- ctx$recipe
  if (!identical(.worker_cache$recipe, r[c("y", "n_perm", "seed", "strata")])) {
    .worker_cache$recipe <- NULL
    .worker_cache$pheno <- NULL
    pheno <- .make_replicates(r$y, r$n_perm, r$seed, r$strata)
    dim(pheno) <- NULL
    if (!identical(pheno[r$probe_at], r$probe)) {
      stop("this worker makes other permutations from the seed than the ",
           "session that started the scan (another R version?)", call. = FALSE)
    }
    .worker_cache$pheno <- pheno
    .worker_cache$recipe <- r[c("y", "n_perm", "seed", "strata")]
  }
  .worker_cache$pheno
}

# Runs one block on a worker: its replicate rows go to the block's own files
# in the work folder, its results to block_<b>.rds, renamed into place when
# complete.  Errors come back as values naming the block and the host.
.run_block_task <- function(ctx, work, task) {
  tryCatch({
    .exit_if_orphaned(ctx$session_pid)
    if (!dir.exists(work)) {
      stop("cannot see the work folder '", work, "'; give `out_dir` on a ",
           "file system that every worker shares", call. = FALSE)
    }
    pheno <- .worker_replicates(ctx)
    paths <- if (ctx$min_p) .ck_block_rows(work, task$b, ctx$names) else rep("", length(ctx$codes))
    if (ctx$min_p && !all(.create_fresh(paths))) {
      stop("cannot create files in the work folder '", work, "'", call. = FALSE)
    }
    res <- .scan_block(ctx, task$j, pheno, paths, numeric(length(paths)), task$geno)
    if (ctx$min_p && !ctx$keep_files) {
      unlink(paths)
    }
    .write_block_record(work, task, res, paths)
    list(b = task$b)
  }, error = function(e) {
    list(b = task$b, error = conditionMessage(e),
         host = unname(Sys.info()[["nodename"]]))
  })
}

# A forked worker whose scan was killed stops: nobody will merge its blocks,
# and once done it would wait forever for the scan to collect it.
.exit_if_orphaned <- function(session_pid) {
  if (!is.null(session_pid) && !.process_alive(session_pid)) {
    tools::pskill(Sys.getpid(), tools::SIGKILL)
  }
}

# The function that workers map over their tasks.
.block_worker <- function(ctx, work) {
  force(ctx)
  force(work)
  function(task) .run_block_task(ctx, work, task)
}

# Runs the tasks of one round on the backend and stops with the first
# failure.  Blocks of in-memory genotypes travel with their tasks to
# processes that do not share this session's memory.
.run_round <- function(backend, ctx, work, tasks, d) {
  if (backend$kind %in% c("cluster", "future") && !ctx$file_backed) {
    tasks <- lapply(tasks, function(task) {
      task$geno <- .geno_block(d$g, task$j, d$keep)
      task
    })
  }
  if (backend$kind != "fork" && !ctx$file_backed) {
    ctx$read_block <- NULL
  }
  if (backend$kind == "fork") {
    ctx$session_pid <- Sys.getpid()
  }
  fun <- .block_worker(ctx, work)
  out <- switch(backend$kind,
    fork = .fork_round(tasks, fun, backend$n, ctx$session_pid),
    cluster = parallel::parLapplyLB(backend$cluster, tasks, fun),
    future = future.apply::future_lapply(
      tasks, fun, future.seed = NULL, future.packages = "vorlap",
      future.scheduling = 1)
  )
  for (k in seq_along(tasks)) {
    r <- out[[k]]
    b <- tasks[[k]]$b
    if (is.list(r) && !is.null(r$error)) {
      .abort("Block ", b, " failed on worker '", r$host, "': ", r$error)
    }
    if (!file.exists(.ck_block(work, b))) {
      .abort("A worker stopped before it completed block ", b, " (out of memory?).")
    }
  }
  invisible(out)
}

# A round on forked processes: one fork per worker, not per block, since a
# forked child's first garbage collection copies the pages of this
# session's heap.  Results come back in task order (NULL for a child that
# died).
.fork_round <- function(tasks, fun, n, session_pid) {
  shares <- split(seq_along(tasks), rep_len(seq_len(n), length(tasks)))
  run_share <- function(k) {
    res <- lapply(tasks[k], fun)
    .exit_if_orphaned(session_pid)
    res
  }
  got <- suppressWarnings(parallel::mclapply(
    shares, run_share, mc.cores = n, mc.preschedule = TRUE, mc.set.seed = FALSE))
  out <- vector("list", length(tasks))
  for (i in seq_along(shares)) {
    if (is.list(got[[i]])) out[shares[[i]]] <- got[[i]]
  }
  out
}

# Starts the socket cluster of `workers = n` where forking is not available.
.start_backend <- function(backend) {
  if (isTRUE(backend$own)) {
    backend$cluster <- parallel::makePSOCKcluster(backend$n)
    parallel::clusterCall(backend$cluster, .libPaths, .libPaths())
  }
  backend
}

.stop_backend <- function(backend) {
  if (isTRUE(backend$own) && !is.null(backend$cluster)) {
    parallel::stopCluster(backend$cluster)
  }
}

# ---- The block loop ---------------------------------------------------------

# Block numbers after `done`, up to `n`.
.after <- function(done, n) seq_len(n)[seq_len(n) > done]

# The outputs of a scan while its blocks are merged: the counts so far, and
# the per-SNP results block by block (`head` for the blocks a resumed scan
# read back), joined at the end: assigning into whole-genome matrices would
# copy them at every block.
.new_accumulator <- function(n_counts, n_perm, n_t, n_blocks) {
  acc <- new.env(parent = emptyenv())
  acc$level_counts <- integer(n_counts)
  acc$minp <- matrix(1, n_perm, n_t)
  acc$head <- NULL
  acc$parts <- vector("list", n_blocks)
  acc
}

.snp_fields <- c("analysed", "maf", "hwe_stat", "p", "exceed", "emp_ties")

.scan_outputs <- function(acc) {
  pieces <- c(list(acc$head), acc$parts)
  pieces <- pieces[!vapply(pieces, is.null, logical(1))]
  out <- lapply(stats::setNames(.snp_fields, .snp_fields), function(f) {
    v <- lapply(pieces, `[[`, f)
    if (is.matrix(v[[1L]])) do.call(rbind, v) else unlist(v, use.names = FALSE)
  })
  c(out, list(level_counts = acc$level_counts, minp = acc$minp))
}

# Runs every block of the scan and merges them in block order into `acc`
# (see .new_accumulator).  `kept` are the kept replicate
# files by test, `scratch` the files of this session's own blocks when the
# rows are not kept; `ck` the checkpoint (folder and fingerprint) or NULL;
# `work` the folder of the workers' block files.
.scan_blocks <- function(ctx, d, pheno, blocks, backend, acc, kept, scratch,
                         work, ck, state, progress) {
  n_blocks <- length(blocks)
  n_rep <- ctx$n_rep
  done <- 0L
  lengths <- c(snps = 0, stats::setNames(numeric(length(kept)), names(kept)))
  pending <- integer()
  if (!is.null(state)) {
    pending <- .checkpoint_restore(ck$dir, state, acc, blocks, kept, length(ctx$codes))
    done <- state$done
    lengths <- state$lengths
  } else if (!is.null(ck)) {
    .create_fresh(.ck_snps(ck$dir))
    .checkpoint_record(ck$dir, ck$fingerprint, n_blocks, 0L, acc, lengths)
  }
  hook <- getOption("vorlap.block_hook")
  bar <- NULL
  if (progress && n_blocks > 1L) {
    bar <- utils::txtProgressBar(min = 0, max = n_blocks, initial = done, style = 3)
    on.exit(close(bar), add = TRUE)
  }

  # Adds block b to the outputs and records it.
  merge <- function(b, res) {
    j <- blocks[[b]]
    acc$level_counts <- acc$level_counts + res$level_counts
    if (ctx$min_p) {
      acc$minp <- pmin(acc$minp, res$minp)
    }
    acc$parts[[b]] <- res[.snp_fields]
    lengths[names(kept)] <<- lengths[names(kept)] + 8 * n_rep * res$n_rows
    short <- names(kept)[file.size(kept) != lengths[names(kept)]]
    if (length(short) > 0L) {
      .abort("The replicate file '", kept[[short[1L]]], "' holds ",
             file.size(kept[[short[1L]]]), " bytes after block ", b, " where ",
             lengths[[short[1L]]], " were expected (is the disk full?).")
    }
    if (!is.null(ck)) {
      snps <- .ck_snps(ck$dir)
      .append_snp_records(snps, res)
      lengths[["snps"]] <<- lengths[["snps"]] + 8 * length(j) * (3 + 3 * length(ctx$codes))
      .checkpoint_record(ck$dir, ck$fingerprint, n_blocks, b, acc, lengths)
    }
    done <<- b
    if (is.function(hook)) hook(b, "recorded")
    if (!is.null(bar)) utils::setTxtProgressBar(bar, b)
  }

  # Merges block b from the files a worker left.
  merge_file <- function(b) {
    res <- .read_block_record(work, b, blocks[[b]], ctx, names(kept))
    rows <- .ck_block_rows(work, b, names(kept))
    for (t in names(kept)) {
      if (!.append_rows(kept[[t]], rows[[t]])) {
        .abort("Could not append the rows of block ", b, " to '", kept[[t]], "'.")
      }
    }
    merge(b, res)
    unlink(c(.ck_block(work, b), rows))
  }

  if (backend$kind == "sequential") {
    paths <- if (length(kept)) kept else if (ctx$min_p) scratch else rep("", length(ctx$codes))
    for (b in .after(done, n_blocks)) {
      if (b %in% pending) {
        merge_file(b)
        next
      }
      offsets <- if (length(kept)) lengths[names(kept)] else numeric(length(paths))
      res <- .scan_block(ctx, blocks[[b]], pheno, paths, offsets)
      if (is.function(hook)) hook(b, "scanned")
      if (!length(kept) && ctx$min_p) {
        .create_fresh(scratch)
      }
      merge(b, res)
    }
    return(invisible(acc))
  }

  merge_ready <- function() {
    while (done < n_blocks && file.exists(.ck_block(work, done + 1L))) {
      merge_file(done + 1L)
    }
  }
  merge_ready()
  todo <- setdiff(.after(done, n_blocks), pending)
  backend <- .start_backend(backend)
  on.exit(.stop_backend(backend), add = TRUE)
  # Rounds of several blocks per worker keep every worker busy while this
  # session merges and records after each round; fewer when the round's
  # genotypes travel with its tasks and are held here until it ends.
  per_worker <- if (backend$kind != "fork" && !ctx$file_backed) 2L else 8L
  width <- if (is.na(backend$n)) length(todo) else per_worker * backend$n
  while (length(todo) > 0L) {
    round <- todo[seq_len(min(width, length(todo)))]
    todo <- todo[-seq_along(round)]
    tasks <- lapply(round, function(b) list(b = b, j = blocks[[b]]))
    .run_round(backend, ctx, work, tasks, d)
    merge_ready()
  }
  if (done < n_blocks) {
    .abort("Block ", done + 1L, " was not completed.")
  }
  invisible(acc)
}
