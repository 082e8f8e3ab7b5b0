# loop.R: the one block loop of the three scans, merging blocks in block order.
#
# Blocks of SNPs are independent: level counts add, exceedance counts and
# p-values belong to their SNP, replicate-file rows follow SNP order.  So a
# block is scanned (block.R) into its own counts and files, in this session
# or on a worker (parallel.R), and merged here strictly in block order, which
# gives the bytes of a one-worker scan whatever the number of workers.  A
# permutation scan with a checkpoint records its state after every merged
# block (checkpoint.R).  The merged state is a plain list (.new_accumulator)
# handed from merge to merge.

# Block numbers after `done`, up to `n`.
.after <- function(done, n) seq_len(n)[seq_len(n) > done]

# The outputs of a scan while its blocks are merged: the counts so far, the
# per-replicate minima, the per-SNP results block by block (`head` for the
# blocks a resumed scan read back), joined at the end (assigning into
# whole-genome matrices would copy them at every block), the last merged
# block and the length of every file appended to (`snps`: the checkpoint's
# per-SNP records; then the kept files by test).
.new_accumulator <- function(job, kept, n_blocks) {
  n_t <- nrow(job$tests)
  n_rep <- job$reps$n_rep
  list(
    level_counts = if (job$kind != "filter") integer(n_t * n_rep * length(job$levels)),
    minp = if (job$min_p) matrix(1, n_rep - 1L, n_t),
    head = NULL,
    parts = vector("list", n_blocks),
    extras = vector("list", n_blocks),
    done = 0L,
    lengths = c(snps = 0, .set_names(numeric(length(kept)), names(kept)))
  )
}

# The per-SNP results of all blocks, joined (NULL in a null histogram), with
# the level counts and per-replicate minima.
.loop_outputs <- function(acc) {
  pieces <- c(list(acc$head), acc$parts)
  pieces <- pieces[!vapply(pieces, is.null, logical(1))]
  snps <- NULL
  if (length(pieces) > 0L) {
    fields <- names(pieces[[1L]])
    snps <- lapply(.set_names(fields, fields), function(f) {
      v <- lapply(pieces, `[[`, f)
      if (is.matrix(v[[1L]])) do.call(rbind, v) else unlist(v, use.names = FALSE)
    })
  }
  list(snps = snps, level_counts = acc$level_counts, minp = acc$minp,
       extras = acc$extras)
}

# Adds the results `res` of block b to the merged state and returns it: the
# kept files must have grown by the block's rows, and a checkpointed scan
# records the block.  `step` holds what every merge needs (.block_loop).
.merge_block <- function(acc, b, res, step) {
  j <- step$blocks[[b]]
  if (!is.null(res$level_counts)) {
    acc$level_counts <- acc$level_counts + res$level_counts
  }
  if (!is.null(acc$minp)) {
    acc$minp <- pmin(acc$minp, res$minp)
  }
  if (!is.null(res$snps)) {
    acc$parts[[b]] <- res$snps
  }
  if (!is.null(res$extras)) {
    acc$extras[[b]] <- res$extras
  }
  kept <- step$kept
  if (length(kept) > 0L) {
    before <- acc$lengths[names(kept)]
    want <- .row_bytes(step$n_rep) * res$n_rows
    .check_growth(kept, before, rep(want, length(kept)), paste0(" in ", .block_label(j)))
    acc$lengths[names(kept)] <- before + want
  }
  ck <- step$ck
  if (!is.null(ck)) {
    .append_snp_records(.ck_snps(ck$dir), res$snps)
    size <- .double_bytes * length(j) *
      .snp_record_width(step$n_t, step$controls, step$adaptive)
    acc$lengths[["snps"]] <- acc$lengths[["snps"]] + size
    acc$ck_sizes <- c(acc$ck_sizes, size)
    if (.checkpoint_due(acc, b, length(step$blocks), !isFALSE(ck$record_last))) {
      started <- .now()
      acc <- .checkpoint_record(ck$dir, ck$fingerprint, length(step$blocks), b, acc,
                                acc$lengths)
      acc$ck_next <- .now() + max(.checkpoint_every(), 20 * (.now() - started))
    } else {
      .lock_renew(ck$dir)
    }
  }
  acc$done <- b
  if (is.function(step$hook)) step$hook(b, "recorded")
  if (!is.null(step$bar)) .progress_set(step$bar, b)
  acc
}

# Merges block b from the files a worker left: its results, and its rows
# appended to the kept files.
.merge_block_files <- function(acc, b, step) {
  res <- .read_block_record(step$work, b, step$blocks[[b]], step$job, names(step$kept))
  rows <- .ck_block_rows(step$work, b, names(step$kept))
  for (t in names(step$kept)) {
    if (!.append_rows(step$kept[[t]], rows[[t]])) {
      .abort("Could not append the rows of block ", b, " to '", step$kept[[t]], "'.")
    }
  }
  acc <- .merge_block(acc, b, res, step)
  .remove_own(step$work, c(.ck_block(step$work, b), rows))
  # A record of many replicates leaves copies of its per-replicate tables
  # behind (read, checked, added); collected now, they do not pile up
  # into the session's peak memory over the blocks.
  if (step$n_rep > .collect_after) {
    rm(res)
    gc(verbose = FALSE)
  }
  acc
}

# Replicates above which merging a worker's block collects garbage.
.collect_after <- 5e4

# Runs every block of the job and merges them in block order; returns
# .loop_outputs().  `files` holds the kept files by test (`kept`, which
# receive every block's rows in SNP order) and the folder of the workers'
# block files (`work`); `ck` is the checkpoint (folder and fingerprint) or
# NULL, `state` the state a resumed scan restores.
.block_loop <- function(job, blocks, backend, files, progress, ck = NULL,
                        state = NULL) {
  n_blocks <- length(blocks)
  n_t <- nrow(job$tests)
  kept <- files$kept
  # The packed case-control chunks that the blocks share (chunks.R), freed
  # when the loop ends.
  job$prepared <- .status_cache(job)
  on.exit(.free_status_cache(job$prepared), add = TRUE)
  acc <- .new_accumulator(job, kept, n_blocks)
  pending <- integer()
  if (!is.null(state)) {
    restored <- .checkpoint_restore(ck$dir, state, blocks, kept, n_t, acc,
                                    job$reps$n_rep, job$trait == "case-control",
                                    !is.null(job$adaptive))
    pending <- restored$pending
    acc <- restored$acc
  } else if (!is.null(ck)) {
    .create_fresh(.ck_snps(ck$dir))
    acc <- .checkpoint_record(ck$dir, ck$fingerprint, n_blocks, 0L, acc, acc$lengths)
    acc$ck_next <- .now() + .checkpoint_every()
  }
  step <- list(blocks = blocks, kept = kept, work = files$work, ck = ck, job = job,
               n_rep = job$reps$n_rep, n_t = n_t,
               controls = job$trait == "case-control",
               adaptive = !is.null(job$adaptive),
               hook = getOption("vorlap.block_hook"), bar = NULL)
  if (progress && n_blocks > 1L) {
    step$bar <- .progress_open(n_blocks, acc$done, environment(), .progress_name(job))
  }
  acc <- if (backend$kind == "sequential") {
    .sequential_blocks(acc, job, files, pending, step)
  } else {
    .parallel_blocks(acc, job, backend, pending, step)
  }
  .loop_outputs(acc)
}

# The blocks after the merged ones, scanned in this session.
.sequential_blocks <- function(acc, job, files, pending, step) {
  kept <- files$kept
  paths <- if (length(kept)) kept else rep("", step$n_t)
  # One block at a time, none kept once scanned: a .bed is decoded into the
  # same buffer for all of them, on the scan's threads.
  job$decode <- .decode_buffer(job$threads)
  job$decode$packed <- .takes_packed(job)
  for (b in .after(acc$done, length(step$blocks))) {
    if (b %in% pending) {
      acc <- .merge_block_files(acc, b, step)
      next
    }
    # The smallest p-values so far bound the block's (.minp_start).
    job$minp_before <- acc$minp
    res <- .scan_one_block(job, step$blocks[[b]], paths)
    if (is.function(step$hook)) step$hook(b, "scanned")
    acc <- .merge_block(acc, b, res, step)
  }
  acc
}

# The blocks after the merged ones, in rounds on the workers, each round
# merged as soon as its blocks are complete in order.
.parallel_blocks <- function(acc, job, backend, pending, step) {
  n_blocks <- length(step$blocks)
  merge_ready <- function(acc) {
    while (acc$done < n_blocks && file.exists(.ck_block(step$work, acc$done + 1L))) {
      acc <- .merge_block_files(acc, acc$done + 1L, step)
    }
    acc
  }
  acc <- merge_ready(acc)
  todo <- setdiff(.after(acc$done, n_blocks), pending)
  backend <- .start_backend(backend)
  on.exit(.stop_backend(backend), add = TRUE)
  # Forked workers share the chunks packed here; other workers pack their own.
  if (backend$kind == "fork") .prepare_cached(job)
  # Rounds of several blocks per worker keep every worker busy while this
  # session merges and records after each round; fewer when the round's
  # genotypes travel with its tasks and are held here until it ends.
  per_worker <- if (backend$kind != "fork" && !job$data$file_backed) 2L else 8L
  width <- if (is.na(backend$n)) length(todo) else per_worker * backend$n
  while (length(todo) > 0L) {
    round <- todo[seq_len(min(width, length(todo)))]
    todo <- todo[-seq_along(round)]
    tasks <- lapply(round, function(b) list(b = b, j = step$blocks[[b]]))
    .run_round(backend, job, step$work, tasks)
    acc <- merge_ready(acc)
  }
  if (acc$done < n_blocks) {
    .abort("Block ", acc$done + 1L, " was not completed.")
  }
  acc
}
