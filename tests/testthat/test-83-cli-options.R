# The command line's options under PLINK's names: each gives the scan of
# the R argument it stands for.

example_prefix <- function() {
  sub("\\.bed$", "", system.file("extdata", "example.bed", package = "vorlap"))
}
geno <- vorlap_genotypes(example_prefix())
quiet_scan <- function(...) suppressMessages(vorlap_scan(geno, ...))

cli_dir <- function() {
  dir <- tempfile("cli-opt")
  dir.create(dir)
  dir
}

cli_table <- function(out) {
  utils::read.delim(paste0(out, ".vorlap.tsv"), stringsAsFactors = FALSE)
}

test_that("--within, --chr, --pheno-name and --replicates give the scans of their R arguments", {
  dir <- cli_dir()
  prefix <- example_prefix()
  fam <- utils::read.table(paste0(prefix, ".fam"), stringsAsFactors = FALSE)
  # A cluster file in another order than the .fam, with a header line.
  strata <- rep(c("a", "b", "c"), length.out = nrow(fam))
  within <- file.path(dir, "clusters.txt")
  order <- rev(seq_len(nrow(fam)))
  writeLines(c("FID IID cluster", paste(fam$V1, fam$V2, strata)[order]), within)
  out <- file.path(dir, "within")
  vorlap_cli(c("scan", "--bfile", prefix, "--tests", "trend", "--perm", "30", "--seed", "3",
               "--within", within, "--chr", "1,3-5", "--out", out, "--quiet"))
  ref <- quiet_scan(tests = "trend", n_perm = 30, seed = 3, strata = strata,
                    chromosomes = c(1, 3))
  tsv <- cli_table(out)
  expect_identical(tsv$snp, ref$snps$snp)
  expect_true(setequal(tsv$chr, c(1, 3)))
  # (Six significant digits by default.)
  expect_equal(tsv$emp_trend, unname(ref$emp[, "trend"]), tolerance = 1e-6)
  expect_equal(tsv$padj_trend, unname(ref$padj[, "trend"]), tolerance = 1e-6)

  # --pheno-name by number picks the column its name picks.
  pheno <- utils::read.table(system.file("extdata", "example.pheno", package = "vorlap"),
                             header = TRUE)
  two <- file.path(dir, "two.pheno")
  utils::write.table(data.frame(pheno[1:2], other = rev(pheno$trait), trait = pheno$trait),
                     two, quote = FALSE, row.names = FALSE)
  run_pheno <- function(name, out) {
    vorlap_cli(c("scan", "--bfile", prefix, "--pheno", two, "--pheno-name", name,
                 "--tests", "regression", "--perm", "5", "--seed", "1", "--chr", "3",
                 "--out", file.path(dir, out), "--quiet"))
    cli_table(file.path(dir, out))$p_regression
  }
  expect_identical(run_pheno("2", "by-number"), run_pheno("trait", "by-name"))
  expect_false(identical(run_pheno("1", "first"), run_pheno("trait", "by-name")))

  # --replicates: FID IID and one column per replicate, any line order.
  # (Individuals of a missing phenotype get NA: they are not scanned.)
  set.seed(9)
  status <- ifelse(fam$V6 %in% 1:2, fam$V6 - 1, NA)
  kept <- !is.na(status)
  reps <- matrix(NA_real_, nrow(fam), 12)
  reps[kept, ] <- vapply(1:12, function(i) sample(status[kept]), numeric(sum(kept)))
  rfile <- file.path(dir, "reps.txt")
  writeLines(paste(fam$V1, fam$V2, apply(reps, 1, paste, collapse = " "))[order], rfile)
  out <- file.path(dir, "reps")
  vorlap_cli(c("scan", "--bfile", prefix, "--tests", "allelic", "--replicates", rfile,
               "--chr", "2", "--full-precision", "--out", out, "--quiet"))
  ref <- quiet_scan(tests = "allelic", replicates = reps, chromosomes = 2)
  expect_identical(cli_table(out)$emp_allelic, unname(ref$emp[, "allelic"]))

  # --threads: the table of one thread.
  run_threads <- function(n, name) {
    vorlap_cli(c("scan", "--bfile", prefix, "--tests", "trend,genotypic", "--perm", "20",
                 "--seed", "2", "--threads", n, "--full-precision",
                 "--out", file.path(dir, name), "--quiet"))
    cli_table(file.path(dir, name))
  }
  expect_identical(run_threads("3", "three"), run_threads("1", "one"))
})

test_that("the command line refuses repeated, contradictory and incomplete options", {
  dir <- cli_dir()
  prefix <- example_prefix()
  fam <- utils::read.table(paste0(prefix, ".fam"), stringsAsFactors = FALSE)
  short <- file.path(dir, "short.txt")
  writeLines(paste(fam$V1, fam$V2, 1)[-3], short)
  scan <- function(...) c("scan", "--bfile", prefix, ...)
  expect_error_snapshot(quote(vorlap_cli(scan("--perm", "3", "--perm=4"))))
  expect_error_snapshot(quote(vorlap_cli(scan("--mperm", "3", "--perm", "4"))))
  expect_error_snapshot(quote(vorlap_cli(scan("--quiet", "--quiet"))))
  expect_error_snapshot(quote(vorlap_cli(scan("--within", short))))
  expect_error_snapshot(quote(vorlap_cli(scan("--chr", "4-2"))))
  expect_error_snapshot(quote(vorlap_cli(c("filter", "--bfile", prefix, "--within", short))))
})

test_that("a scan writes PREFIX.log, and an interrupt says how to resume", {
  dir <- cli_dir()
  out <- file.path(dir, "run")
  cli_args <- function(perm) {
    c("scan", "--bfile", example_prefix(), "--tests", "trend", "--perm", perm,
      "--seed", "4", "--block-size", "500", "--out", out, "--quiet")
  }
  args <- cli_args("9")
  vorlap_cli(args)
  log <- readLines(paste0(out, ".log"))
  expect_match(log[1L], paste0("^vorlap ", utils::packageVersion("vorlap"), " on R version"))
  expect_identical(log[2L], paste("Command: vorlap", paste(args, collapse = " ")))
  # The example's 14 filtered SNPs, by reason (as vorlap_filter() finds them).
  f <- suppressMessages(vorlap_filter(geno, tests = "trend"))
  expect_identical(sum(!f$analysed), 14L)
  expect_true("Not analysed: missing 5, monomorphic 2, hwe 7" %in% log)
  tsv <- cli_table(out)
  expect_identical(names(tsv)[match("analysed", names(tsv)) + 1L], "filter")
  expect_identical(tsv$filter == "pass", tsv$analysed)
  expect_identical(as.vector(table(tsv$filter[!tsv$analysed])[c("missing", "monomorphic", "hwe")]),
                   c(5L, 2L, 7L))
  expect_true(any(grepl("^Finished: .*\\(.* secs?\\)$", log)))
  # A run refused for bad input keeps the log of the run before it.
  expect_error(vorlap_cli(c("scan", "--bfile", file.path(dir, "none"), "--out", out)),
               "does not exist")
  expect_identical(readLines(paste0(out, ".log")), log)

  # Interrupted after the second block: the checkpoint is there, the console
  # says so (also under --quiet) and the log ends with the interrupt.
  old <- options(vorlap.block_hook = function(b, stage) {
    if (b == 2L && stage == "recorded") {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = "", call = NULL)))
    }
  })
  on.exit(options(old))
  said <- character()
  got <- withCallingHandlers(
    tryCatch(vorlap_cli(cli_args("11")), interrupt = function(c) "interrupted"),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(got, "interrupted")
  expect_match(said, "run the same command with --resume", fixed = TRUE, all = FALSE)
  expect_match(utils::tail(readLines(paste0(out, ".log")), 1L), "^Interrupted: ")
  options(old)
  vorlap_cli(c(cli_args("11"), "--resume", "--full-precision"))
  expect_identical(cli_table(out)$emp_trend,
               unname(quiet_scan(tests = "trend", n_perm = 11, seed = 4)$emp[, "trend"]))
})

test_that("--plots draws every test and --minp writes the minima behind padj", {
  dir <- cli_dir()
  out <- file.path(dir, "run")
  # (Silent: with 15 replicates no p-value reaches 5%, so no threshold line.)
  expect_silent(vorlap_cli(c("scan", "--bfile", example_prefix(), "--tests", "trend,allelic,dominant",
               "--perm", "15", "--seed", "2", "--plots", "--minp", "--full-precision",
               "--out", out, "--quiet")))
  pngs <- paste0(out, ".", rep(c("trend", "allelic", "dominant"), each = 2), ".",
                 c("manhattan", "qq"), ".png")
  expect_true(all(file.size(pngs) > 1000))
  # The three tests' plots differ: each draws its own p-values.
  expect_length(unique(tools::md5sum(pngs[c(1, 3, 5)])), 3L)
  ref <- quiet_scan(tests = c("trend", "allelic", "dominant"), n_perm = 15, seed = 2)
  minp <- utils::read.delim(paste0(out, ".minp.tsv"))
  expect_identical(names(minp), c("replicate", "min_p_trend", "min_p_allelic", "min_p_dominant"))
  expect_identical(minp$replicate, 1:15)
  expect_identical(unname(as.matrix(minp[-1])), unname(ref$min_p))
})

test_that("tables carry 6 significant digits, or every bit, and bounds as bounds", {
  df <- data.frame(snp = c("a", "b", "c"), pos = c(14639936, 1, 2),
                   p_trend = c(2^-53, 0.123456789, NA), emp_trend = c(1 / 3, 1, 0.1),
                   threshold = c(-Inf, 1e-300, 0.5), analysed = c(TRUE, FALSE, NA),
                   filter = c("pass", "hwe", "maf"))
  written <- function(digits) {
    path <- tempfile(fileext = ".tsv")
    vorlap:::.cli_write(df, path, digits)
    strsplit(readLines(path), "\t", fixed = TRUE)
  }
  short <- written(6L)
  expect_identical(short[[1L]], names(df))
  expect_identical(short[[2L]], c("a", "14639936", "<1.1e-16", "0.333333", "-Inf", "TRUE", "pass"))
  expect_identical(short[[3L]], c("b", "1", "0.123457", "1", "1e-300", "FALSE", "hwe"))
  expect_identical(short[[4L]], c("c", "2", "NA", "0.1", "0.5", "NA", "maf"))
  full <- written(NULL)
  expect_identical(full[[3L]][3L], "0.123456789")
  expect_identical(as.numeric(vapply(full[-1L], `[`, "", 4L)), df$emp_trend)
  expect_identical(full[[4L]][4L], "0.1")
  # Without a bound in it, a p-value column is written as rounded numbers.
  expect_true(is.double(vorlap:::.cli_format(df[2:3, ], 6L)$p_trend))
})

test_that("tables are written in pieces, every value as as.character() writes it", {
  set.seed(5)
  num <- c(0, -0, 1, 1e5, -123456, 1e15, 2^53, 1e22, 99999.5, 1e-5, 1e-4, 0.1 + 0.2,
           NA, NaN, Inf, -Inf, 5e-324, .Machine$double.xmax,
           signif(10^runif(400, -300, 300), sample(1:15, 400, TRUE)),
           round(runif(100, 0, 1e15)))
  n <- length(num)
  df <- data.frame(num = num, int = c(NA, seq_len(n - 1L) - 50L),
                   lgl = rep(c(TRUE, FALSE, NA), length.out = n),
                   chr = rep(c("rs1", "", NA, "a b"), length.out = n))
  as_text <- function(x) ifelse(is.na(x), "NA", as.character(x))
  want <- c(paste(names(df), collapse = "\t"),
            do.call(paste, c(lapply(df, as_text), sep = "\t")))
  text_lines <- function(bytes) strsplit(rawToChar(bytes), "\n")[[1L]]
  expect_identical(text_lines(vorlap:::.tsv_text(unname(as.list(df)), rep(15L, 4L),
                                                 names(df), 0, n)), want)
  expect_identical(text_lines(vorlap:::.tsv_text(unname(as.list(df)), rep(15L, 4L),
                                                 NULL, 3, 5)), want[5:6])

  # The command line's tables, in pieces of 7 rows or in one, and empty.
  dir <- tempfile("tables")
  dir.create(dir)
  path <- function(name) file.path(dir, name)
  vorlap:::.cli_write(df, path("pieces.tsv"), 6L, rows = 7L)
  vorlap:::.cli_write(df, path("one.tsv"), 6L)
  vorlap:::.cli_write(df[0, ], path("empty.tsv"), 6L)
  expect_identical(tools::md5sum(path("pieces.tsv"))[[1L]], tools::md5sum(path("one.tsv"))[[1L]])
  expect_identical(readLines(path("empty.tsv")), want[1L])
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("pieces.tsv", "one.tsv", "empty.tsv"))
  # The writer's own signif() gives the text of R's, and leaves a column of
  # whole numbers, infinities among them, as it is.
  odd <- c(num, 0.1234565, 1234565, 9999995, 0.99999995, 123456.5, -2.5e-7,
           10^(-20:20) * (1 - 2^-52), 10^(-20:20) * (1 + 2^-52), 5e-321)
  expect_identical(vorlap:::.tsv_text(list(odd), -6L, NULL, 0, length(odd)),
                   vorlap:::.tsv_text(list(signif(odd, 6)), 6L, NULL, 0, length(odd)))
  expect_identical(vorlap:::.tsv_text(list(odd), -3L, NULL, 0, length(odd)),
                   vorlap:::.tsv_text(list(signif(odd, 3)), 3L, NULL, 0, length(odd)))
  whole <- c(1e15, 123456789, -Inf, NA, NaN, 2^60)
  expect_identical(vorlap:::.tsv_text(list(whole), -6L, NULL, 0, 6),
                   vorlap:::.tsv_text(list(whole), 15L, NULL, 0, 6))
  # Threads format runs of rows and leave the text as one thread makes it:
  # a table large enough for several runs, whole and in a range of rows
  # that starts and ends inside runs, every kind of column and rounding.
  big <- rep(seq_len(n), 200L)
  cols <- c(unname(as.list(df[big, ])), list(rep(odd, length.out = length(big))),
            list(rep(num, length.out = length(big))))
  digits <- c(15L, 15L, 15L, 15L, -6L, 0L)
  for (rows in list(c(0, length(big)), c(1234, 77777))) {
    one <- vorlap:::.tsv_text(cols, digits, c(names(df), "odd", "full"), rows[1L], rows[2L])
    for (threads in c(2L, 3L, 8L)) {
      expect_identical(vorlap:::.tsv_text(cols, digits, c(names(df), "odd", "full"),
                                          rows[1L], rows[2L], threads), one)
    }
  }
  vorlap:::.cli_write(df[big, ], path("threads.tsv"), 6L, threads = 4L)
  vorlap:::.cli_write(df[big, ], path("thread.tsv"), 6L)
  expect_identical(tools::md5sum(path("threads.tsv"))[[1L]],
                   tools::md5sum(path("thread.tsv"))[[1L]])
  expect_error(vorlap:::.tsv_text(cols, digits, NULL, 0, 1, 0L), "`threads`")
  unlink(path(c("threads.tsv", "thread.tsv")))
  # Six digits are six digits also where signif() leaves a tiny or huge
  # number a bit off its rounded decimal.
  first_field <- function(file) sub("\t.*", "", readLines(path(file))[-1L])
  as_number <- function(text) ifelse(text == "NA", NA, suppressWarnings(as.numeric(text)))
  normal <- !is.na(num) & abs(num) >= .Machine$double.xmin
  six <- first_field("one.tsv")
  expect_identical(six[normal], as_text(as.numeric(sprintf("%.6g", signif(num[normal], 6)))))
  # Without digits each number has the fewest digits that read back as it:
  # as.character()'s text where its 15 digits do (normal numbers), the same
  # layout with 16 or 17 digits, or fewer for subnormal numbers, otherwise.
  vorlap:::.cli_write(df, path("full.tsv"), NULL)
  full <- first_field("full.tsv")
  fin <- is.finite(num) & num != 0
  expect_identical(as_number(full[fin]), num[fin])
  fewest <- vapply(num[fin], function(x) {
    for (d in 1:17) if (as.numeric(sprintf("%.*e", d - 1L, x)) == x) return(d)
    NA_integer_
  }, 0L)
  mantissa <- gsub(".", "", sub("e.*", "", sub("^-", "", full[fin])), fixed = TRUE)
  expect_identical(nchar(sub("0+$", "", sub("^0+", "", mantissa))), fewest)
  as15 <- normal & as.numeric(as.character(num)) == num
  as15[is.na(as15)] <- FALSE
  expect_identical(full[as15], as.character(num[as15]))

  # The bytes of the tables as they were written before, by data.table's
  # fwrite, where fwrite wrote the rounded numbers as rounded: it wrote
  # subnormal numbers as the smallest normal one, whole numbers from 10^15
  # on with 15 digits, not exactly, and some of the numbers signif() left
  # a bit off with 15 digits.
  skip_if_not_installed("data.table")
  same <- is.na(num) | num == 0 | abs(num) >= .Machine$double.xmin & abs(num) < 1e15
  vorlap:::.cli_write(df[same, ], path("ours.tsv"), 6L, rows = 50L)
  data.table::fwrite(transform(df[same, ], num = signif(num, 6)), path("fwrite.tsv"),
                     sep = "\t", quote = FALSE, na = "NA", logical01 = FALSE)
  ours <- readLines(path("ours.tsv"))
  theirs <- readLines(path("fwrite.tsv"))
  rounded <- c(TRUE, nchar(gsub("^-|e.*|\\.|^0\\.0*", "", first_field("fwrite.tsv"))) <= 6L)
  expect_identical(ours[rounded], theirs[rounded])
  expect_equal(as_number(first_field("ours.tsv")), as_number(first_field("fwrite.tsv")),
               tolerance = 1e-14)
})

test_that("--plink-tables writes each test under PLINK's column names", {
  dir <- cli_dir()
  out <- file.path(dir, "run")
  vorlap_cli(c("scan", "--bfile", example_prefix(), "--tests", "trend,allelic", "--perm", "19",
               "--seed", "5", "--plink-tables", "--full-precision", "--out", out, "--quiet"))
  ref <- quiet_scan(tests = c("trend", "allelic"), n_perm = 19, seed = 5)
  an <- ref$snps$analysed
  for (test in c("trend", "allelic")) {
    a <- utils::read.table(paste0(out, ".", test, ".assoc"), header = TRUE,
                           stringsAsFactors = FALSE)
    expect_identical(names(a), c("CHR", "SNP", "BP", "A1", "A2", "F_A", "F_U", "OR",
                                 "P", "EMP1", "EMP2", "EMP"))
    expect_identical(a$SNP, ref$snps$snp[an])
    expect_identical(a$P, unname(ref$p[an, test]))
    expect_identical(a$EMP1, unname(ref$emp_mid[an, test]))
    expect_identical(a$EMP2, unname(ref$padj[an, test]))
    expect_identical(a$EMP, unname(ref$emp[an, test]))
  }
  # A quantitative trait: NMISS BETA SE T in place of the frequencies.
  vorlap_cli(c("scan", "--bfile", example_prefix(), "--pheno",
               system.file("extdata", "example.pheno", package = "vorlap"), "--tests", "regression",
               "--perm", "5", "--seed", "1", "--chr", "3", "--plink-tables", "--out", out, "--quiet"))
  a <- utils::read.table(paste0(out, ".regression.assoc"), header = TRUE, nrows = 3)
  expect_identical(names(a)[6:9], c("NMISS", "BETA", "SE", "T"))
})

test_that("--assoc mperm=N runs PLINK's test with N permutations", {
  dir <- cli_dir()
  out <- file.path(dir, "assoc")
  vorlap_cli(c("scan", "--bfile", example_prefix(), "--assoc", "mperm=9", "--seed", "3",
               "--full-precision", "--out", out, "--quiet"))
  ref <- quiet_scan(tests = "allelic", n_perm = 9, seed = 3)
  expect_identical(cli_table(out)$padj_allelic, unname(ref$padj[, "allelic"]))
  # A quantitative trait gets the regression; --tests still chooses.
  pheno <- system.file("extdata", "example.pheno", package = "vorlap")
  vorlap_cli(c("scan", "--bfile", example_prefix(), "--pheno", pheno, "--chr", "3",
               "--assoc=mperm=4", "--seed", "1", "--out", out, "--quiet"))
  expect_true("p_regression" %in% names(cli_table(out)))
  vorlap_cli(c("scan", "--bfile", example_prefix(), "--assoc", "--tests", "trend",
               "--perm", "4", "--seed", "1", "--chr", "3", "--out", out, "--quiet"))
  expect_identical(grep("^p_", names(cli_table(out)), value = TRUE), "p_trend")
  scan <- function(...) vorlap_cli(c("scan", "--bfile", example_prefix(), ..., "--quiet",
                                     "--out", out))
  expect_error(scan("--assoc", "mperm=5", "--perm", "5"), "Give the number of permutations once")
  expect_error(scan("--assoc", "perm"), "takes the modifier mperm=N only, not 'perm'")
  expect_error(scan("--assoc", "--assoc"), "given twice")
})

test_that("--hwe-stat-max and --threshold-quantiles give their R arguments", {
  dir <- cli_dir()
  out <- file.path(dir, "stat")
  vorlap_cli(c("scan", "--bfile", example_prefix(), "--tests", "trend", "--perm", "19",
               "--seed", "2", "--hwe-stat-max", "10", "--threshold-quantiles", "0.05,0.5",
               "--full-precision", "--out", out, "--quiet"))
  ref <- quiet_scan(tests = "trend", n_perm = 19, seed = 2, hwe_stat_max = 10,
                    threshold_quantiles = c(0.05, 0.5))
  expect_identical(cli_table(out)$filter, ref$snps$filter)
  expect_true("hwe" %in% ref$snps$filter)
  thr <- utils::read.delim(paste0(out, ".thresholds.tsv"))
  expect_identical(thr$threshold, ref$thresholds$threshold)
  expect_error(vorlap_cli(c("scan", "--bfile", example_prefix(), "--hwe", "1e-6",
                            "--hwe-stat-max", "10", "--out", out)),
               "Give only one of --hwe and --hwe-stat-max")
  # (Options are looked up by their whole names: --pheno-name is not --pheno.)
  expect_error(vorlap_cli(c("scan", "--bfile", example_prefix(), "--pheno-name", "1",
                            "--out", out)), "give --pheno too")
})

test_that("PLINK's --extract range, --mpheno and --allow-no-sex are taken", {
  dir <- cli_dir()
  out <- file.path(dir, "range")
  ranges <- file.path(dir, "ranges.txt")
  # Ends included; "chr3" is chromosome 3; a label after END is ignored.
  writeLines(c("1 0 3000000 first", "chr3 5000000 9000000"), ranges)
  snps <- geno$snps
  inside <- (snps$chr == "1" & snps$pos <= 3e6) | (snps$chr == "3" & snps$pos >= 5e6 & snps$pos <= 9e6)
  pheno <- system.file("extdata", "example.pheno", package = "vorlap")
  vorlap_cli(c("filter", "--bfile", example_prefix(), "--extract", "range", ranges,
               "--pheno", pheno, "--mpheno", "1", "--allow-no-sex", "--out", out, "--quiet"))
  f <- utils::read.delim(paste0(out, ".filter.tsv"))
  expect_identical(f$snp, snps$snp[inside])
  expect_true("p_regression" %in% names(f))
  vorlap_cli(c("filter", "--bfile", example_prefix(), "--exclude", "range", ranges,
               "--out", out, "--quiet"))
  expect_identical(utils::read.delim(paste0(out, ".filter.tsv"))$snp, snps$snp[!inside])
  writeLines("1 5", ranges)
  expect_error(vorlap_cli(c("filter", "--bfile", example_prefix(), "--extract", "range",
                            ranges)), "every line must give CHR, START and END")
})
