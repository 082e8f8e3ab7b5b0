# Replicates made from the seed and the replicate number, taken in chunks;
# adaptive permutation.

perm_source <- function(y, seed, strata = NULL) {
  list(source = "permute", y = y, seed = seed,
       layout = vorlap:::.strata_layout(strata))
}
chunk_of <- function(reps, r0, count) vorlap:::.replicate_chunk(reps, r0, count)

test_that("replicate r is a permutation made from the seed and r alone", {
  y <- c(rep(0L, 7), rep(1L, 5))
  reps <- perm_source(y, 42)
  whole <- chunk_of(reps, 1, 12)
  expect_identical(dim(whole), c(12L, 13L))
  expect_identical(typeof(whole), "integer")
  expect_identical(whole[, 1L], y)
  for (r in 2:13) expect_identical(sort(whole[, r]), sort(y))
  # Any chunk gives the same replicates: 5 to 7 made on their own.
  expect_identical(chunk_of(reps, 5, 3)[, -1L], whole[, 6:8])
  expect_identical(chunk_of(reps, 12, 1)[, 2L], whole[, 13L])
  # Other seeds, other permutations; replicates differ from one another.
  expect_false(identical(chunk_of(perm_source(y, 43), 1, 12), whole))
  expect_gt(ncol(unique(whole[, -1L], MARGIN = 2L)), 8L)
  # The stream is fixed: a change to it changes every seeded result.
  q <- chunk_of(perm_source(as.double(1:8), 1), 1, 2)
  expect_identical(typeof(q), "double")
  expect_snapshot(print(q))
  # An unseeded scan takes its seed from R's stream.
  set.seed(9); a <- vorlap:::.draw_seed()
  set.seed(9); b <- vorlap:::.draw_seed()
  expect_identical(a, b)
  expect_true(a >= 0 && a < 2^52 && a == floor(a))
})

test_that("permutations are uniform and stay within their strata", {
  # All 3! orders of three individuals equally often (Lemire's bounded
  # draws and Fisher-Yates carry no bias).
  m <- chunk_of(perm_source(c(1, 2, 3), 7), 1, 6000)[, -1L]
  orders <- table(apply(m, 2L, paste, collapse = ""))
  expect_length(orders, 6L)
  expect_gt(stats::chisq.test(as.vector(orders))$p.value, 1e-4)
  # Strata: each individual keeps its stratum's values; a stratum of one
  # never moves.
  strata <- c("b", "a", "b", "a", "c", "b", "a", "b")
  y <- as.double(1:8)
  s <- chunk_of(perm_source(y, 3, strata), 1, 200)
  for (g in unique(strata)) {
    rows <- which(strata == g)
    for (r in 2:201) expect_setequal(s[rows, r], y[rows])
  }
  expect_true(all(s[5L, ] == 5))
  expect_gt(length(unique(s[1L, ])), 1L)
  # The native generator checks its arguments itself.
  bad <- perm_source(y, 3, strata)
  bad$layout$order <- rev(bad$layout$order)[-1L]
  expect_error(chunk_of(bad, 1, 2), "every individual once")
  expect_error(chunk_of(perm_source(y, -1), 1, 2), "whole numbers")
})

chunk_fixture <- function(trait) {
  g <- seeded_genotypes(150, 23, 4)
  g[g < 0L | g > 2L] <- NA
  set.seed(8)
  y <- if (trait == "cc") rbinom(150, 1, 0.4) else rnorm(150)
  list(g = g, y = y, strata = sample(c("x", "y", "z"), 150, replace = TRUE),
       tests = if (trait == "cc") c("trend", "allelic", "genotypic") else c("regression", "anova"))
}
scan_fields <- c("p", "emp", "emp_mid", "padj", "exceed", "ties", "n_rep", "level_counts",
                 "min_p", "thresholds")

test_that("results are the same for any chunk size, block size and worker count", {
  for (trait in c("cc", "qt")) {
    f <- chunk_fixture(trait)
    run <- function(chunk, block, workers = 1, strata = f$strata, ...) {
      old <- options(vorlap.chunk_size = chunk)
      on.exit(options(old), add = TRUE)
      vorlap_scan(f$g, f$y, tests = f$tests, exact = f$tests[1L], n_perm = 60,
                  seed = 11, strata = strata, block_size = block,
                  workers = workers, progress = FALSE, ...)[scan_fields]
    }
    ref <- run(NULL, 1000)
    expect_identical(run(1, 5), ref, label = paste(trait, "chunks of 1"))
    expect_identical(run(7, 1000), ref, label = paste(trait, "chunks of 7"))
    if (.Platform$OS.type == "unix") {
      expect_identical(run(13, 4, workers = 2), ref, label = paste(trait, "2 workers"))
    }
    # A replicate matrix, read chunk by chunk, and a function giving the
    # same replicates give the same scan as the permutations themselves.
    reps <- chunk_of(perm_source(as.double(f$y), 11, f$strata), 1, 60)[, -1L]
    if (trait == "cc") storage.mode(reps) <- "integer"
    by_matrix <- run(9, 1000, replicates = reps, strata = NULL)
    by_fun <- run(4, 6, replicates = function(r) reps[, r, drop = FALSE], strata = NULL)
    expect_identical(by_matrix[c("p", "exceed", "ties", "level_counts", "min_p")],
                     ref[c("p", "exceed", "ties", "level_counts", "min_p")])
    expect_identical(by_fun, by_matrix)
  }
  # The null histograms too.
  f <- chunk_fixture("cc")
  h <- function(chunk) {
    old <- options(vorlap.chunk_size = chunk)
    on.exit(options(old), add = TRUE)
    null_histogram(f$g, f$y, tests = "trend", n_perm = 30, seed = 2, progress = FALSE)
  }
  expect_identical(h(4), h(NULL))
})

test_that("packed case-control chunks give the same scan kept, packed again or shared", {
  f <- chunk_fixture("cc")
  run <- function(memory = NULL, workers = 1) {
    old <- options(vorlap.chunk_memory = memory)
    on.exit(options(old), add = TRUE)
    vorlap_scan(f$g, f$y, tests = f$tests, exact = f$tests[1L], n_perm = 300,
                seed = 4, strata = f$strata, block_size = 5, workers = workers,
                progress = FALSE)[scan_fields]
  }
  ref <- run()
  # A budget too small to keep any chunk: every block packs its chunks
  # again, from pieces of one replicate.
  expect_identical(run(memory = 3000), ref)
  if (.Platform$OS.type == "unix") {
    expect_identical(run(workers = 2), ref)
  }
  # A cache that came through serialization (a socket worker's copy of the
  # job) holds dead pointers: the chunk is packed again.
  job <- list(kind = "permutation", trait = "case-control", data = list(n_ind = 150L),
              prepared = new.env(), reps = perm_source(as.integer(f$y), 4))
  job$prepared$.room <- 2^20
  packed <- vorlap:::.prepared_status(job, 1, 40)
  expect_identical(.Call(vorlap:::C_vorlap_status_filled, packed), 41L)
  expect_identical(vorlap:::.prepared_status(job, 1, 40), packed)
  copy <- job
  copy$prepared <- unserialize(serialize(job$prepared, NULL))
  expect_true(is.na(.Call(vorlap:::C_vorlap_status_filled, get("1", copy$prepared))))
  again <- vorlap:::.prepared_status(copy, 1, 40)
  expect_identical(.Call(vorlap:::C_vorlap_status_filled, again), 41L)
  vorlap:::.free_status_cache(job$prepared)
  expect_true(is.na(.Call(vorlap:::C_vorlap_status_filled, packed)))
  expect_error(.Call(vorlap:::C_vorlap_status_add, again, 2L, 1L), "whole replicates")
  expect_error(.Call(vorlap:::C_vorlap_status_add, again, integer(150), 0L), "at most")
})

test_that("a kept chunk of trait values serves every block without a copy", {
  skip_if_not(capabilities("profmem"))
  f <- chunk_fixture("qt")
  ns <- asNamespace("vorlap")
  # Every chunk the blocks take is marked; a copy of one is reported.
  suppressMessages(trace(".trait_chunk", exit = quote(tracemem(returnValue())),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace(".trait_chunk", where = ns)))
  copies <- capture.output(
    res <- vorlap_scan(f$g, f$y, tests = f$tests, n_perm = 40, seed = 3, block_size = 5,
                       progress = FALSE))
  expect_length(grep("^tracemem\\[", copies, value = TRUE), 0L)
  expect_equal(nrow(res$snps), 23L)
})

test_that("permutations and the scans on them are the same on any number of threads", {
  # Threads make the replicates of a chunk eight at a time: 70 replicates
  # from replicate 3 end in a partial unit.
  set.seed(5)
  strata <- sample(c("a", "b"), 40, replace = TRUE)
  for (y in list(rnorm(40), rbinom(40, 1, 0.4))) {
    for (st in list(NULL, strata)) {
      reps <- perm_source(y, 21, st)
      one <- vorlap:::.replicate_chunk(reps, 3, 70)
      for (threads in c(2L, 3L, 8L)) {
        expect_identical(vorlap:::.replicate_chunk(reps, 3, 70, threads), one)
      }
    }
  }
  expect_error(vorlap:::.replicate_chunk(reps, 3, 70, 0L), "`threads`")
  # Packed status of several chunks of 256 replicates, which threads pack
  # side by side a word of a chunk (64 replicates) at a time, and
  # quantitative blocks whose threads share the
  # replicates of one group of SNPs.
  for (trait in c("cc", "qt")) {
    f <- chunk_fixture(trait)
    f$g[, 2L] <- 0L  # monomorphic: filtered out
    run <- function(threads) {
      vorlap_scan(f$g, f$y, tests = f$tests, n_perm = 800, seed = 6, strata = f$strata,
                  threads = threads, progress = FALSE)[scan_fields]
    }
    one <- run(1)
    expect_true(is.na(one$exceed[2L, 1L]))
    for (threads in c(2, 3, 8)) expect_identical(run(threads), one, label = paste(trait, threads))
  }
})

test_that("a replicate function is checked chunk by chunk", {
  f <- chunk_fixture("cc")
  scan <- function(fun) {
    vorlap_scan(f$g, f$y, tests = "trend", n_perm = 5, replicates = fun,
                progress = FALSE)
  }
  expect_error(scan(function(r) matrix(0L, 150, 1)), "one column per replicate number")
  expect_error(scan(function(r) matrix(2L, 150, length(r))), "0 \\(control\\)")
})

test_that("kept files take all replicates in one chunk whatever the chunk size", {
  f <- chunk_fixture("cc")
  kept <- function(chunk) {
    old <- options(vorlap.chunk_size = chunk)
    on.exit(options(old), add = TRUE)
    dir <- tempfile("chunks-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    res <- vorlap_scan(f$g, f$y, tests = "trend", n_perm = 20, seed = 3,
                       keep_files = TRUE, out_dir = dir, progress = FALSE)
    list(exceed = res$exceed, bytes = readBin(res$files[[1L]], "raw", 1e6))
  }
  expect_identical(kept(3), kept(NULL))
})

test_that("memory is estimated and no scan is refused for its replicate count", {
  m <- vorlap_memory(n_ind = 250000, n_snp = 500000, n_perm = 10000)
  expect_s3_class(m, "vorlap_memory")
  expect_lt(m$total, 2^30)
  expect_lt(250000 * (m$chunk + 1), 2^31)
  expect_output(print(m), "250,000 individuals x 500,000 SNPs, 10,000 permutations")
  # The whole 250,000 x 10,001 replicate matrix would pass 2^31 elements;
  # only the level counts are bounded now.
  expect_silent(vorlap:::.check_scan_size(10001, 2, 9))
  # A smaller budget gives smaller chunks: of a bit per individual for
  # case-control status, of the values themselves for a quantitative trait.
  old <- options(vorlap.chunk_memory = 2^20)
  small <- vorlap_memory(250000, 1000, 10000)
  small_qt <- vorlap_memory(250000, 1000, 10000, trait = "quantitative")
  options(old)
  expect_lte(small$chunk * 250000 / 8, 2^20)
  expect_gt(small$chunk, 1)
  expect_lt(small_qt$chunk, 2)
  # Large blocks give their freed memory back to the system after each chunk.
  expect_type(.Call(vorlap:::C_vorlap_release_memory), "logical")
})

test_that("an adaptive scan stops early and counts like a full scan", {
  f <- chunk_fixture("cc")
  # One SNP strongly associated, so that it never stops.
  f$g[, 1L] <- ifelse(f$y == 1, 2L, sample(0:1, 150, replace = TRUE))
  run <- function(chunk, workers = 1, n_perm = 20) {
    old <- options(vorlap.chunk_size = chunk)
    on.exit(options(old), add = TRUE)
    vorlap_scan(f$g, f$y, tests = c("trend", "allelic"), n_perm = n_perm, seed = 5,
                adaptive = TRUE, max_perm = 400, block_size = 6, workers = workers,
                progress = FALSE)
  }
  a <- run(NULL)
  ok <- a$snps$analysed
  expect_identical(a[scan_fields], run(3)[scan_fields])
  if (.Platform$OS.type == "unix") {
    expect_identical(a[scan_fields], run(11, workers = 2)[scan_fields])
  }
  expect_true(all(a$n_rep[ok, ] >= 5 & a$n_rep[ok, ] <= 400))
  expect_true(all(a$n_rep[1L, ] == 400))
  expect_lt(sum(a$n_rep[ok, ]), 0.5 * 400 * sum(ok) * 2)
  expect_equal(a$emp, (a$exceed + a$ties + 1) / (a$n_rep + 1))
  # The counts of a stopped test are those of a full scan over its first
  # n_rep replicates (the same stream).
  for (n in unique(a$n_rep[ok, 1L])[1:3]) {
    full <- vorlap_scan(f$g, f$y, tests = c("trend", "allelic"), n_perm = n, seed = 5,
                        progress = FALSE)
    at <- which(ok & a$n_rep[, 1L] == n)
    expect_identical(a$exceed[at, 1L], full$exceed[at, 1L])
    expect_identical(a$ties[at, 1L], full$ties[at, 1L])
  }
  # padj, the level counts and the minima are the first n_perm replicates'.
  full <- vorlap_scan(f$g, f$y, tests = c("trend", "allelic"), n_perm = 20, seed = 5,
                      progress = FALSE)
  expect_identical(a[c("padj", "level_counts", "min_p")], full[c("padj", "level_counts", "min_p")])
  expect_identical(a$padj_replicates, 20L)
  expect_output(print(a), "adaptive up to 400 .*padj from the first 20 only")
  expect_true("n_rep" %in% names(as.data.frame(a, format = "long")))
})

test_that("adaptive settings are checked before anything runs", {
  f <- chunk_fixture("cc")
  scan <- function(...) vorlap_scan(f$g, f$y, tests = "trend", n_perm = 10, seed = 1,
                                    progress = FALSE, ...)
  expect_error(scan(adaptive = "yes"), "`adaptive`")
  expect_error(scan(adaptive = TRUE, max_perm = 5), "at least `n_perm`")
  expect_error(scan(adaptive = TRUE, max_perm = 1.5), "`max_perm`")
  expect_error(scan(adaptive = TRUE, aperm = list(alpha = 2)), "vorlap_aperm")
  expect_error(vorlap_aperm(beta = 0), "`beta`")
  expect_error(scan(adaptive = TRUE, keep_files = TRUE), "cannot keep them")
})

test_that("the command line takes the adaptive options in PLINK's order", {
  parse <- function(...) vorlap:::.cli_adaptive(list(...))
  expect_identical(parse(), list())
  a <- parse(aperm = "10,5000,0.01")
  expect_true(a$adaptive)
  expect_identical(a$max_perm, 5000)
  expect_identical(a$aperm[c("min_perm", "alpha", "beta")],
                   list(min_perm = 10, alpha = 0.01, beta = 1e-4))
  expect_identical(parse(adaptive = TRUE, `max-perm` = "2e5")$max_perm, 2e5)
  expect_error(parse(aperm = "1,2,3,4,5,6,7"), "up to six")
  expect_error(parse(aperm = "5,100", `max-perm` = "10"), "not both")
})

test_that("an interrupted adaptive scan resumes to the same result", {
  f <- chunk_fixture("qt")
  dir <- tempfile("chunks-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  scan <- function(...) {
    vorlap_scan(f$g, f$y, tests = "regression", n_perm = 10, seed = 3, adaptive = TRUE,
                max_perm = 300, block_size = 7, progress = FALSE, ...)
  }
  ref <- scan()
  old <- options(vorlap.block_hook = function(b, what) {
    if (what == "recorded" && b == 2L) stop("interrupted")
  })
  expect_error(scan(out_dir = dir), "interrupted")
  options(old)
  resumed <- scan(out_dir = dir, resume = TRUE)
  expect_identical(resumed[scan_fields], ref[scan_fields])
})
