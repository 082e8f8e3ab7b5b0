# cli.R: the command-line front end (inst/bin/vorlap) for batch and cluster use.
#
# The script only hands its arguments to vorlap_cli(), so everything here
# can be tested from R.

.cli_usage <- "Usage: vorlap <command> [options]

Commands:
  scan     permutation scan: writes PREFIX.vorlap.tsv (per SNP: filter, the
           reason it was not analysed or pass; per test: p,
           emp (ties count), emp_mid (ties count half, PLINK's EMP1) and
           padj (min-P, PLINK's EMP2)), PREFIX.levels.tsv (per test and
           level), PREFIX.thresholds.tsv (per test: the largest p whose
           padj is at most 0.05; -Inf when none can be) and PREFIX.log (the
           command, the versions, the SNPs the filter left out by reason,
           the timing); shows its progress unless --quiet, and on an
           interrupt says whether the scan can be resumed
  filter   quality filter and observed p-values only: writes PREFIX.filter.tsv

Tables are tab-separated, numbers with 6 significant digits; an observed p
below double resolution is a bound, written <1.1e-16.

Options:
  --bfile PREFIX       PLINK binary fileset PREFIX.bed/.bim/.fam
  --vcf FILE           or a VCF file (.vcf, bgzipped .vcf.gz): GT hard calls,
                       coded as copies of the ALT allele
  --bcf FILE           or a BCF file (one of --bfile, --vcf, --bcf is required)
  --region REGION      VCF/BCF: only CHR:START-END (through the .tbi/.csi index)
  --chr LIST           only these chromosomes, e.g. 1-4,22 (also --chromosomes;
                       one chromosome of a VCF/BCF is read through its index)
  --keep FILE          only the individuals listed, lines FID IID (PLINK's
                       --keep file; further columns ignored)
  --remove FILE        leave out the individuals listed, lines FID IID
  --extract FILE       only the SNPs listed, ids separated by white space
                       (PLINK's --extract file, usually one id a line);
                       --extract range FILE: lines CHR START END instead
  --exclude FILE       leave out the SNPs listed (also --exclude range FILE)
  --snps-only          VCF/BCF: drop indels and symbolic alleles
  --split-multiallelic VCF/BCF: one SNP per ALT of a multi-allelic record
                       (default: such records are skipped)
  --pheno FILE         phenotype file (FID IID value...), default: the .fam column
                       (matched by IID alone to VCF/BCF samples)
  --pheno-name NAME    column of --pheno to use, by name or number (1 is the
                       first trait; also --mpheno N)
  --trait KIND         auto (default), quantitative or case-control
  --tests LIST         comma-separated tests, e.g. trend,allelic
                       (case-control: trend trend_dom trend_rec allelic dominant
                       recessive genotypic hwe_cases; quantitative: regression anova)
  --exact LIST         tests whose replicates get exact p-values (or 'all'):
                       same results, exact values in the kept replicate files
  --perm N             number of permutations (default 1000; also --mperm)
  --assoc [mperm=N]    PLINK's form: the allelic test (case-control) or the
                       regression (quantitative) unless --tests, with N
                       permutations
  --within FILE        permute within clusters: PLINK's cluster file, lines
                       FID IID cluster for every individual
  --replicates FILE    the user's own replicates instead of permutations:
                       lines FID IID value... for every individual, one
                       column per replicate (NA where not scanned)
  --covar FILE         covariates: PLINK's covariate file, lines FID IID
                       value...; a quantitative trait is tested adjusted for
                       them (residual permutation), a case-control trait is
                       permuted within their categories
  --covar-name LIST    covariates of --covar to use, by name or number, with
                       ranges: PC1-PC5,age (default: all)
  --covar-number LIST  the same by number only: 1-3,5
  --seed N             random seed of the permutations
  --adaptive           adaptive permutation: each SNP's test stops once its
                       empirical p-value is clearly above the level of
                       interest; --perm replicates for every SNP (padj), up
                       to --max-perm (default 1000000) for those that go on
  --aperm LIST         adaptive permutation with its stopping rule, in PLINK's
                       order, comma-separated: min perms, max perms, alpha,
                       beta, init interval, slope (any leading part; the
                       rest default to 5,1000000,0,1e-4,5,0.1)
  --max-perm N         most replicates of an adaptive test
  --levels LIST        comma-separated ascending p-value levels in (0, 1]
  --threshold-quantiles LIST
                       family-wise levels of the genome-wide thresholds
                       (default 0.05)
  --maf X              minor allele frequency bound, strictly exceeded (default 0.01)
  --geno X             largest missing genotype fraction, or a count >= 1 (default 0.05)
  --hwe P              Hardy-Weinberg p-value bound, 0 for none (default 1e-6)
  --hwe-stat-max X     or the bound given as the statistic (instead of --hwe)
  --block-size N       SNPs per native call (default 1000, more for small
                       samples with few permutations)
  --workers N          scan blocks on N worker processes (default 1), or
                       'future' for the future plan named in R_FUTURE_PLAN
  --threads N          native threads per process for a block's SNPs and
                       for writing the tables (default 1; the same
                       results whatever N)
  --resume             continue an interrupted scan from PREFIX.checkpoint
                       (scans with --seed record one as blocks complete)
  --out PREFIX         output prefix (default: vorlap)
  --keep-files         keep the per-test replicate files, as PREFIX.<test>.bin
  --plots              also write PREFIX.<test>.manhattan.png and
                       PREFIX.<test>.qq.png for every test
  --plink-tables       also write PREFIX.<test>.assoc per test with PLINK's
                       columns: CHR SNP BP A1 A2, F_A F_U OR (case-control)
                       or NMISS BETA SE T (quantitative), P, EMP1 (our
                       emp_mid, PLINK's EMP1 convention), EMP2 (padj) and
                       EMP (our emp, ties counted whole); analysed SNPs only
  --minp               also write PREFIX.minp.tsv: per replicate, its smallest
                       p-value over the analysed SNPs, one column per test
  --full-precision     write numbers of the tables so that they read back as
                       the same doubles (default: 6 significant digits)
  --top N              top SNPs to print (default 10)
  --quiet              print nothing but errors
  --allow-no-sex       taken and ignored, for PLINK jobs: the autosomes scanned
                       need no sex
  --help               show this help

An option may be given once.
"

.cli_flags <- c("keep-files", "plots", "minp", "full-precision", "plink-tables", "quiet", "help", "resume", "snps-only",
                "split-multiallelic", "allow-no-sex", "adaptive")
.cli_options <- c("bfile", "vcf", "bcf", "region", "chr", "pheno", "pheno-name",
                  "trait", "tests", "exact", "perm", "seed", "levels", "maf", "geno", "hwe", "block-size",
                  "out", "top", "workers", "threads", "within", "replicates", "keep", "remove",
                  "extract", "exclude", "hwe-stat-max", "threshold-quantiles", "covar",
                  "covar-name", "covar-number", "aperm", "max-perm")
# Other names of options: PLINK's, and the R argument's.
.cli_synonyms <- c(chromosomes = "chr", mperm = "perm", mpheno = "pheno-name")

# "--key value" and "--key=value" pairs and bare flags into a named list.
.cli_parse <- function(args) {
  opts <- list()
  given_as <- character()
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    if (!startsWith(a, "--")) {
      .abort("Unexpected argument '", a, "'; see vorlap --help.")
    }
    key <- sub("^--", "", a)
    value <- NULL
    if (grepl("=", key, fixed = TRUE)) {
      value <- sub("^[^=]*=", "", key)
      key <- sub("=.*$", "", key)
    }
    given <- key
    if (key %in% names(.cli_synonyms)) {
      key <- .cli_synonyms[[key]]
    }
    if (key %in% names(given_as)) {
      .abort("Option --", given, " is given twice",
             if (given != given_as[[key]]) paste0(" (also as --", given_as[[key]], ")"),
             "; give it once.")
    }
    if (!key %in% c(.cli_flags, .cli_options, "assoc")) {
      .abort("Unknown option --", given, "; see vorlap --help.")
    }
    given_as[[key]] <- given
    if (key == "assoc") {
      # PLINK's --assoc and its modifiers (mperm=N), the words after it.
      mods <- if (is.null(value)) character() else value
      while (i < length(args) && !startsWith(args[i + 1L], "--")) {
        i <- i + 1L
        mods <- c(mods, args[i])
      }
      opts[["assoc"]] <- mods
      i <- i + 1L
      next
    }
    if (key %in% .cli_flags) {
      if (!is.null(value)) {
        .abort("Option --", given, " takes no value.")
      }
      opts[[key]] <- TRUE
    } else if (key %in% .cli_options) {
      if (is.null(value)) {
        if (i == length(args) || startsWith(args[i + 1L], "--")) {
          .abort("Option --", given, " needs a value.")
        }
        i <- i + 1L
        value <- args[i]
      }
      if (key %in% c("extract", "exclude") && value == "range") {
        # PLINK's --extract range FILE: lines CHR START END of positions.
        if (i == length(args) || startsWith(args[i + 1L], "--")) {
          .abort("Option --", given, " range needs a file.")
        }
        i <- i + 1L
        value <- c("range", args[i])
      }
      opts[[key]] <- value
    }
    i <- i + 1L
  }
  opts
}

.cli_number <- function(opts, key, default) {
  v <- opts[[key]]
  if (is.null(v)) {
    return(default)
  }
  x <- suppressWarnings(as.numeric(v))
  if (is.na(x)) {
    .abort("Option --", key, " must be a number, not '", v, "'.")
  }
  x
}

# A comma-separated list of numbers, or `default`.
.cli_numbers <- function(opts, key, default) {
  v <- .cli_list(opts, key)
  if (is.null(v)) {
    return(default)
  }
  x <- suppressWarnings(as.numeric(v))
  if (anyNA(x)) {
    .abort("Option --", key, " must be comma-separated numbers, not '", opts[[key]], "'.")
  }
  x
}

.cli_list <- function(opts, key) {
  v <- opts[[key]]
  if (is.null(v)) NULL else strsplit(v, ",", fixed = TRUE)[[1L]]
}

# --chr: comma-separated chromosomes and ranges of numbered ones, as PLINK
# takes them ("1-4,22", "X"); NULL when not given.
.cli_chromosomes <- function(opts) {
  parts <- .cli_list(opts, "chr")
  if (is.null(parts)) {
    return(NULL)
  }
  parts <- trimws(parts)
  if (any(!nzchar(parts))) {
    .abort("Option --chr must be comma-separated chromosomes, not '", opts[["chr"]], "'.")
  }
  unlist(lapply(parts, function(p) {
    ends <- regmatches(p, regexec("^([0-9]+)-([0-9]+)$", p))[[1L]]
    if (length(ends) == 0L) {
      return(p)
    }
    from <- as.integer(ends[2L])
    to <- as.integer(ends[3L])
    if (from > to) {
      .abort("Option --chr: the range '", p, "' runs backwards.")
    }
    as.character(seq(from, to))
  }))
}

# A whitespace-separated file of the genotypes' individuals, FID IID and
# `n_values` or more value columns (PLINK's cluster file, "FID IID cluster",
# for --within), one line each, an optional header line starting with FID;
# the value columns as a character matrix in the genotypes' order.  A VCF's
# samples (no FID) are matched by IID alone.  Every individual must be listed:
# one left out would otherwise be scanned with a stratum or replicates made up.
.cli_id_table <- function(path, samples, opt, n_values = 1L) {
  .assert_regular_file(path, paste0("--", opt, " file"))
  lines <- readLines(path, warn = FALSE)
  lines <- lines[grepl("\\S", lines)]
  fields <- strsplit(trimws(lines), "[[:space:]]+")
  if (length(fields) && toupper(fields[[1L]][1L]) %in% c("FID", "#FID")) {
    fields <- fields[-1L]
  }
  if (length(fields) == 0L) {
    .abort("--", opt, " file '", path, "' is empty.")
  }
  widths <- lengths(fields)
  bad <- which(widths != widths[1L] | widths < 2L + n_values)
  if (length(bad)) {
    .abort("--", opt, " file '", path, "': every line must have FID, IID and ",
           if (n_values == 1L) "one value" else "the same number of values",
           "; line ", bad[1L], " has ", widths[bad[1L]], " columns.")
  }
  table <- matrix(unlist(fields, use.names = FALSE), ncol = widths[1L], byrow = TRUE)
  by_iid <- all(is.na(samples$fid))
  key <- if (by_iid) table[, 2L] else paste(table[, 1L], table[, 2L], sep = "\r")
  dup <- which(duplicated(key))
  if (length(dup)) {
    .abort("--", opt, " file '", path, "' lists individual FID '", table[dup[1L], 1L],
           "' IID '", table[dup[1L], 2L], "' twice.")
  }
  at <- match(if (by_iid) samples$iid else paste(samples$fid, samples$iid, sep = "\r"), key)
  if (anyNA(at)) {
    miss <- which(is.na(at))
    .abort("--", opt, " file '", path, "' does not list ", length(miss), " of the ",
           nrow(samples), " individuals (the first: ",
           if (!by_iid) paste0("FID '", samples$fid[miss[1L]], "' "),
           "IID '", samples$iid[miss[1L]], "'); give a line for every one.")
  }
  table[at, -(1:2), drop = FALSE]
}

# --within and --replicates: the strata and the user's replicates of the
# scan, matched to the genotypes' individuals.
.cli_strata <- function(opts, genotypes) {
  if (is.null(opts[["within"]])) {
    return(NULL)
  }
  values <- .cli_id_table(opts[["within"]], genotypes$samples, "within")
  if (ncol(values) != 1L) {
    .abort("--within file '", opts[["within"]], "' must have three columns: FID, IID and cluster.")
  }
  values[, 1L]
}

.cli_replicates <- function(opts, genotypes) {
  if (is.null(opts[["replicates"]])) {
    return(NULL)
  }
  values <- .cli_id_table(opts[["replicates"]], genotypes$samples, "replicates")
  x <- suppressWarnings(matrix(as.numeric(values), nrow(values)))
  bad <- which(is.na(x) & values != "NA")
  if (length(bad)) {
    .abort("--replicates file '", opts[["replicates"]], "' must hold numbers after FID and ",
           "IID; found '", values[bad[1L]], "'.")
  }
  x
}

# --assoc, as PLINK users give it: the number of permutations of its
# modifier mperm=N (the one it takes), or of --perm.
.cli_assoc_perm <- function(opts) {
  perm <- opts[["perm"]]
  for (m in opts[["assoc"]]) {
    if (grepl("^mperm=", m)) {
      if (!is.null(perm)) {
        .abort("Give the number of permutations once: --assoc mperm=N or --perm N.")
      }
      perm <- sub("^mperm=", "", m)
    } else {
      .abort("Option --assoc takes the modifier mperm=N only, not '", m,
             "'; see vorlap --help.")
    }
  }
  perm
}

# The test of PLINK's --assoc for the trait of the scan: allelic for a
# case-control status, regression for a quantitative trait.
.cli_assoc_tests <- function(common) {
  y <- vorlap_phenotype(common$genotypes, common$phenotype, common$pheno_name)
  trait <- .code_phenotype(y, .match_trait(common$trait))$trait
  if (trait == "case-control") "allelic" else "regression"
}

# --keep, --remove, --extract and --exclude: the files, each checked to be
# one (a missing --extract file would otherwise read as a SNP id); a range
# file of --extract/--exclude range becomes the ids of the SNPs in its ranges.
.cli_selection <- function(opts, genotypes) {
  keys <- c("keep", "remove", "extract", "exclude")
  lapply(.set_names(keys, keys), function(k) {
    v <- opts[[k]]
    if (is.null(v)) {
      return(NULL)
    }
    path <- v[length(v)]
    .assert_regular_file(path, paste0("--", k, if (length(v) == 2L) " range", " file"))
    if (length(v) == 2L) .cli_range_snps(path, k, .as_genotypes(genotypes)$snps) else path
  })
}

# The ids of the SNPs of `snps` inside the ranges of a PLINK range file:
# lines CHR START END (a label after them ignored), ends included,
# chromosomes read as PLINK reads them ("chr1" is 1, 23 is X).
.cli_range_snps <- function(path, opt, snps) {
  fields <- .selection_fields(path, opt)
  bad <- which(lengths(fields) < 3L)
  if (length(bad)) {
    .abort("--", opt, " range file '", path, "': every line must give CHR, START and ",
           "END; line '", paste(fields[[bad[1L]]], collapse = " "), "' does not.")
  }
  chr <- .chr_label(vapply(fields, `[`, "", 1L))
  from <- suppressWarnings(as.numeric(vapply(fields, `[`, "", 2L)))
  to <- suppressWarnings(as.numeric(vapply(fields, `[`, "", 3L)))
  if (anyNA(from) || anyNA(to)) {
    .abort("--", opt, " range file '", path, "': START and END must be positions.")
  }
  snp_chr <- .chr_label(snps$chr)
  inside <- rep(FALSE, nrow(snps))
  for (r in seq_along(chr)) {
    inside <- inside | (snp_chr == chr[r] & snps$pos >= from[r] & snps$pos <= to[r])
  }
  as.character(snps$snp[which(inside)])
}

# A test's table under PLINK's column names, for the tools that read
# PLINK's association files: the analysed SNPs, CHR SNP BP A1 A2, the
# effect (case-control: F_A F_U OR of A1; quantitative: NMISS BETA SE T),
# P, EMP1 (the mid-p emp_mid, counting ties half as PLINK's EMP1 does),
# EMP2 (padj, PLINK's min-P EMP2) and EMP (emp, ties counted whole: a
# valid p-value).
.cli_plink_table <- function(res, test) {
  df <- as.data.frame(res)
  df <- df[df$analysed, , drop = FALSE]
  effect <- if (res$trait == "case-control") {
    data.frame(F_A = df$freq_cases, F_U = df$freq_controls, OR = df$or)
  } else {
    data.frame(NMISS = df$n, BETA = df$beta, SE = df$se, T = df$t)
  }
  data.frame(CHR = df$chr, SNP = df$snp, BP = df$pos, A1 = df$a1, A2 = df$a2,
             effect, P = df[[paste0("p_", test)]],
             EMP1 = df[[paste0("emp_mid_", test)]], EMP2 = df[[paste0("padj_", test)]],
             EMP = df[[paste0("emp_", test)]], check.names = FALSE)
}

# The scan's table: as.data.frame(), whose `filter` after `analysed` says
# why the native filter left a SNP out.
.cli_scan_table <- function(res) as.data.frame(res)

# The per-replicate minima behind padj: one row per replicate, one column
# per test.
.cli_minp_table <- function(res) {
  m <- res$min_p
  df <- data.frame(replicate = seq_len(nrow(m)))
  for (t in colnames(m)) {
    df[[paste0("min_p_", t)]] <- unname(m[, t])
  }
  df
}

# A Manhattan and a QQ plot of every test, PREFIX.<test>.<type>.png.
.cli_plots <- function(res, out) {
  paths <- character()
  for (test in res$tests$name) {
    for (type in c("manhattan", "qq")) {
      png_path <- paste0(out, ".", test, ".", type, ".png")
      drawn <- tempfile(fileext = ".png")
      grDevices::png(drawn, width = if (type == "qq") 700 else 1200,
                     height = 700, res = 110)
      tryCatch(plot(res, type = type, test = test), finally = grDevices::dev.off())
      .move_into_place(drawn, png_path)
      paths <- c(paths, png_path)
    }
  }
  paths
}

# The columns of a table as they are written: fractional numbers rounded to
# `digits` significant digits (the writer gives the shortest text of the
# rounded double), or (digits NULL) as the shortest text that reads back as
# the same double; whole-number columns (positions, counts) as they are.
# Observed p-values at or below double resolution are bounds, not values:
# written "<1.1e-16", as printed, which makes their column text.
.cli_format <- function(df, digits) {
  for (k in names(df)) {
    x <- df[[k]]
    if (!is.double(x)) {
      next
    }
    bound <- if (startsWith(k, "p_") || k == "P") which(x <= .p_resolution)
    if (!is.null(digits) && length(bound) == 0L) {
      # Rounded by signif() as the table is written, where the writer also
      # leaves a column of whole numbers as it is (.tsv_text).
      df[[k]] <- structure(x, vorlap_digits = -as.integer(digits))
      next
    }
    # (NA and NaN compare as NA, which all() and which() pass over.)
    if (all(x == round(x), na.rm = TRUE)) {
      next
    }
    if (!is.null(digits)) {
      x <- signif(x, digits)
    }
    if (length(bound) == 0L) {
      # Without digits the writer gives each number the fewest digits that
      # read back as it.
      df[[k]] <- structure(x, vorlap_digits = 0L)
      next
    }
    text <- if (is.null(digits)) {
      # The fewest of 15, 16 and 17 digits that read back.
      t <- sprintf("%.15g", x)
      redo <- which(is.finite(x))
      for (d in 16:17) {
        redo <- redo[as.numeric(t[redo]) != x[redo]]
        t[redo] <- sprintf("%.*g", d, x[redo])
      }
      t
    } else {
      sprintf("%.*g", as.integer(digits), x)
    }
    text[is.na(x)] <- "NA"
    text[bound] <- "<1.1e-16"
    df[[k]] <- text
  }
  df
}

.cli_digits <- function(opts) if (isTRUE(opts[["full-precision"]])) NULL else 6L

# A tab-separated table, written as every output file is (.replace_file),
# its text made natively in pieces of `rows` rows (.tsv_append, the text of
# .tsv_text), each on up to `threads` threads.
.cli_write <- function(df, path, digits = 6L, rows = 50000L, threads = 1L) {
  df <- .cli_format(df, digits)
  n <- nrow(df)
  starts <- seq(0, max(n - 1, 0), by = rows)
  cols <- lapply(unname(as.list(df)), function(x) {
    if (is.factor(x)) x <- as.character(x)
    if (is.character(x)) enc2native(x) else x
  })
  col_digits <- vapply(cols, function(x) {
    d <- attr(x, "vorlap_digits")
    if (is.null(d)) 15L else as.integer(d)
  }, 0L)
  header <- enc2native(names(df))
  # Each piece's text goes from native memory to the file, never through a
  # vector of R's (whose allocation would make R collect its heap).
  pieces <- lapply(seq_along(starts), function(i) {
    function(tmp, sync, what) {
      .tsv_append(tmp, cols, col_digits, if (i == 1L) header, starts[i],
                  min(n, starts[i] + rows), sync, what, threads)
    }
  })
  .replace_file(path, pieces, what = "output file")
  path
}

# The text of rows from + 1 to `to` of the table whose columns are `cols`
# (a list of double, integer, logical and character vectors, strings in the
# native encoding), after the line `header` unless it is NULL: fields
# separated by tabs, lines ended by newlines, numbers as as.character()
# writes them (up to 15 significant digits; fixed notation unless
# scientific is shorter) after rounding each double column to its
# `digits` (1 to 15 per column; 15 leaves it as it is; 0 gives each number
# the fewest digits that read back as it, up to 17; -1 to -14 write
# signif(x, -digits) with -digits digits, or a column of whole numbers as
# it is), NA and NaN as "NA".  A raw vector.  The rows are formatted on up
# to `threads` native threads, which do not change the text.
.tsv_text <- function(cols, digits, header, from, to, threads = 1L) {
  .Call(C_vorlap_tsv_text, cols, as.integer(digits), header, as.double(from), as.double(to),
        as.integer(threads))
}

# The same rows appended to the file `path` (see .append_bytes).
.tsv_append <- function(path, cols, digits, header, from, to, sync = FALSE, what = "file",
                        threads = 1L) {
  msg <- .Call(C_vorlap_tsv_append, path, cols, as.integer(digits), header, as.double(from),
               as.double(to), sync, as.integer(threads))
  if (nzchar(msg)) {
    .file_error(path, msg, what)
  }
  invisible(path)
}

#' Command-line front end
#'
#' The logic of the `vorlap` command-line program installed with the
#' package (`system.file("bin", "vorlap", package = "vorlap")`), for batch
#' and cluster use, e.g.
#' `vorlap scan --bfile data --tests trend,allelic --perm 1000 --seed 1 --out res`.
#' `vorlap scan` writes tab-separated `PREFIX.vorlap.tsv` (one row per SNP,
#' the columns of [as.data.frame.vorlap_scan()]: `p_<test>`, `emp_<test>`,
#' `emp_mid_<test>` and `padj_<test>`, see [vorlap_scan()], and after
#' `analysed` a column `filter`: `pass`, or why the SNP was left out,
#' `missing`, `monomorphic`, `maf` or `hwe`),
#' `PREFIX.levels.tsv` (the level table), `PREFIX.thresholds.tsv` (the
#' largest p-value whose `padj` is at most 0.05, per test: `-Inf` when no
#' p-value can reach it) and `PREFIX.log` (the command, the package and R
#' versions, the SNPs the quality filter left out counted by reason:
#' `missing`, `monomorphic`, `maf`, `hwe`, and the timing). The scan shows
#' its progress unless `--quiet`; interrupted, it says whether its
#' checkpoint lets `--resume` continue it. With `--minp` it also writes
#' `PREFIX.minp.tsv` (per replicate its smallest p-value over the analysed
#' SNPs, `min_p_<test>`: the null distribution behind `padj`), with
#' `--plots` a Manhattan and a QQ plot of every test,
#' `PREFIX.<test>.manhattan.png` and `PREFIX.<test>.qq.png`.
#' With `--plink-tables` it also writes `PREFIX.<test>.assoc` per test,
#' the analysed SNPs under PLINK's column names: `CHR SNP BP A1 A2`,
#' `F_A F_U OR` (case-control) or `NMISS BETA SE T` (quantitative), `P`,
#' `EMP1` (our `emp_mid`, ties counted half as in PLINK's EMP1), `EMP2`
#' (`padj`) and `EMP` (`emp`, ties counted whole: a valid p-value).
#' Numbers are written with 6 significant digits, with `--full-precision`
#' as the shortest text that reads back as the same double; an observed
#' p-value below double resolution (reported as 2^-53 in R) is a bound and
#' written `<1.1e-16`, as R prints it. `vorlap filter` writes
#' `PREFIX.filter.tsv` ([vorlap_filter()]). Run `vorlap --help` for the
#' options.
#'
#' @param args Character vector of command-line arguments, the command
#'   first.
#' @return The exit status (0), invisibly. Bad arguments raise an R error,
#'   which the script turns into a message and exit status 1.
#' @examples
#' vorlap_cli("--help")
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' out <- file.path(tempdir(), "example")
#' vorlap_cli(c("scan", "--bfile", sub("\\.bed$", "", bed), "--perm", "49",
#'              "--seed", "1", "--out", out, "--quiet"))
#' head(read.delim(paste0(out, ".vorlap.tsv")))
#' @export
vorlap_cli <- function(args = commandArgs(trailingOnly = TRUE)) {
  args <- as.character(args)
  if (length(args) == 0L || args[1L] %in% c("--help", "-h", "help")) {
    cat(.cli_usage)
    return(invisible(0L))
  }
  command <- args[1L]
  if (!command %in% c("scan", "filter")) {
    .abort("Unknown command '", command, "'; the commands are scan and filter.")
  }
  opts <- .cli_parse(args[-1L])
  if (isTRUE(opts[["help"]])) {
    cat(.cli_usage)
    return(invisible(0L))
  }
  genotypes <- if (isTRUE(opts[["quiet"]])) suppressMessages(.cli_genotypes(opts)) else
    .cli_genotypes(opts)
  scan_only <- intersect(c("within", "replicates", "covar", "covar-name",
                           "covar-number"), names(opts))
  if (command == "filter" && length(scan_only)) {
    .abort("Option --", scan_only[1L], " applies to the scan command only.")
  }
  if (length(scan_only) && is.character(genotypes)) {
    # The individuals' IDs, to match the file's lines to.
    genotypes <- vorlap_genotypes(genotypes)
  }
  out <- if (is.null(opts[["out"]])) "vorlap" else opts[["out"]]
  out_dir <- .assert_writable_dir(dirname(out), "--out")
  quiet <- isTRUE(opts[["quiet"]])
  if (!is.null(opts[["pheno-name"]]) && is.null(opts[["pheno"]])) {
    .abort("Option --pheno-name names a column of --pheno; give --pheno too.")
  }
  hwe <- .cli_number(opts, "hwe", 1e-6)
  if (!is.null(opts[["hwe-stat-max"]]) && !is.null(opts[["hwe"]])) {
    .abort("Give only one of --hwe and --hwe-stat-max.")
  }
  common <- list(
    genotypes = genotypes,
    phenotype = opts[["pheno"]],
    pheno_name = opts[["pheno-name"]],
    tests = .cli_list(opts, "tests"),
    trait = if (is.null(opts[["trait"]])) "auto" else opts[["trait"]],
    max_missing = .cli_number(opts, "geno", 0.05),
    hwe = hwe,
    maf = .cli_number(opts, "maf", 0.01),
    block_size = .cli_number(opts, "block-size", NULL),
    chromosomes = if (is.null(opts[["chr"]])) "autosomes" else .cli_chromosomes(opts)
  )
  if (!is.null(opts[["hwe-stat-max"]])) {
    common$hwe <- NULL
    common$hwe_stat_max <- .cli_number(opts, "hwe-stat-max", NULL)
  }
  if (any(lengths(opts[c("extract", "exclude")]) == 2L)) {
    common$genotypes <- .as_genotypes(common$genotypes)
  }
  common[c("keep", "remove", "extract", "exclude")] <- .cli_selection(opts, common$genotypes)
  if (!is.null(opts[["assoc"]])) {
    opts[["perm"]] <- .cli_assoc_perm(opts)
    if (is.null(common$tests)) {
      common$genotypes <- .as_genotypes(common$genotypes)
      common$tests <- .cli_assoc_tests(common)
    }
  }
  run <- function(expr) if (quiet) suppressMessages(expr) else expr

  if (command == "filter") {
    f <- run(do.call(vorlap_filter, common))
    path <- .cli_write(f, paste0(out, ".filter.tsv"), .cli_digits(opts))
    if (!quiet) {
      cat(sprintf("%d of %d SNPs pass the filter.\nWrote %s\n",
                  sum(f$analysed), nrow(f), path))
    }
    return(invisible(0L))
  }

  .cli_scan(opts, common, out, out_dir, quiet, run, args)
}

# The adaptive options: --adaptive, --aperm (PLINK's order: min perms, max
# perms, alpha, beta, init interval, slope) and --max-perm.
.cli_adaptive <- function(opts) {
  aperm <- .cli_list(opts, "aperm")
  if (!isTRUE(opts$adaptive) && is.null(aperm) && is.null(opts[["max-perm"]])) {
    return(list())
  }
  values <- suppressWarnings(as.numeric(aperm))
  if (anyNA(values) || length(values) > 6L) {
    .abort("Option --aperm must be up to six comma-separated numbers: min perms, ",
           "max perms, alpha, beta, init interval, slope.")
  }
  rule <- vorlap_aperm()
  names_rule <- c("min_perm", "max_perm", "alpha", "beta", "interval", "slope")
  given <- .set_names(as.list(values), names_rule[seq_along(values)])
  max_perm <- if (!is.null(given$max_perm)) given$max_perm else 1e6
  if (!is.null(opts[["max-perm"]])) {
    if (!is.null(given$max_perm)) {
      .abort("Give the most permutations in --aperm or in --max-perm, not both.")
    }
    max_perm <- .cli_number(opts, "max-perm", 1e6)
  }
  given$max_perm <- NULL
  rule[names(given)] <- given
  list(adaptive = TRUE, max_perm = max_perm, aperm = rule)
}

# The scan command: the options of vorlap_scan() beyond the `common` ones of
# both commands, the scan, and its tables (and plots) written under `out`.
.cli_scan <- function(opts, common, out, out_dir, quiet, run, args) {
  exact <- .cli_list(opts, "exact")
  if (identical(exact, "all")) {
    exact <- TRUE
  }
  levels <- .cli_list(opts, "levels")
  if (!is.null(levels)) {
    levels <- suppressWarnings(as.numeric(levels))
    if (anyNA(levels)) {
      .abort("Option --levels must be comma-separated numbers.")
    }
  }
  seed <- opts[["seed"]]
  if (!is.null(seed)) {
    seed <- .cli_number(opts, "seed", NULL)
  }
  top <- .cli_number(opts, "top", 10)
  .assert_count(top, "--top")
  workers <- if (identical(opts[["workers"]], "future")) "future" else .cli_number(opts, "workers", 1)
  resume <- isTRUE(opts[["resume"]])
  if (resume && is.null(seed)) {
    .abort("Option --resume needs --seed: only seeded permutations can be made again.")
  }
  # A checkpoint per output prefix, so scans into one folder stay apart.
  ck_path <- if (!is.null(seed)) file.path(out_dir, paste0(basename(out), ".checkpoint"))
  scan_args <- c(common, list(
    exact = if (is.null(exact)) character() else exact,
    n_perm = .cli_number(opts, "perm", 1000),
    seed = seed,
    levels = if (is.null(levels)) .default_levels else levels,
    threshold_quantiles = .cli_numbers(opts, "threshold-quantiles", 0.05),
    out_dir = if (isTRUE(opts[["keep-files"]])) out_dir else NULL,
    keep_files = isTRUE(opts[["keep-files"]]),
    strata = .cli_strata(opts, common$genotypes),
    replicates = .cli_replicates(opts, common$genotypes),
    covariates = opts[["covar"]],
    covar_name = .cli_covar_name(opts),
    progress = !quiet,
    workers = workers,
    threads = .cli_number(opts, "threads", 1),
    resume = resume,
    checkpoint = if (is.null(ck_path)) FALSE else ck_path
  ), .cli_adaptive(opts))
  log <- .cli_log(paste0(out, ".log"), args)
  started <- Sys.time()
  res <- withCallingHandlers(
    run(do.call(vorlap_scan, scan_args)),
    interrupt = function(c) .cli_interrupted(log, ck_path)
  )
  res$files <- .cli_kept_files(res$files, out)
  digits <- .cli_digits(opts)
  paths <- c(
    .cli_write(.cli_scan_table(res), paste0(out, ".vorlap.tsv"), digits,
               threads = scan_args$threads),
    .cli_write(res$level_table, paste0(out, ".levels.tsv"), digits),
    .cli_write(res$thresholds, paste0(out, ".thresholds.tsv"), digits)
  )
  if (isTRUE(opts[["plink-tables"]])) {
    for (test in res$tests$name) {
      paths <- c(paths, .cli_write(.cli_plink_table(res, test),
                                   paste0(out, ".", test, ".assoc"), digits,
                                   threads = scan_args$threads))
    }
  }
  if (isTRUE(opts[["minp"]])) {
    paths <- c(paths, .cli_write(.cli_minp_table(res), paste0(out, ".minp.tsv"), digits))
  }
  if (isTRUE(opts[["plots"]])) {
    paths <- c(paths, .cli_plots(res, out))
  }
  # (The header says how many SNPs the filter left out, by reason.)
  log$add(.header_lines(res))
  log$add("Finished: ", format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"), " (",
          format(round(difftime(Sys.time(), started), 1)), ")")
  log$add(c("Wrote:", paste0("  ", c(paths, log$path))))
  log$write()
  if (!quiet) {
    print(summary(res, n = top))
    cat("\nWrote:\n", paste0("  ", c(paths, log$path), "\n"), sep = "")
    if (!is.null(res$files)) {
      cat("Kept the replicate files:\n", paste0("  ", res$files, "\n"), sep = "")
    }
  }
  invisible(0L)
}

# PREFIX.log: the command, the versions and the start, and what .cli_scan
# adds as it goes, written (see .replace_file) when the scan has finished or
# was interrupted: a run refused for bad input leaves no log, and so never
# replaces the log of the tables an earlier run wrote under the prefix.
.cli_log <- function(path, args) {
  quoted <- ifelse(grepl("^[[:alnum:]_./=:,+-]+$", args), args, shQuote(args))
  lines <- c(
    paste0("vorlap ", getNamespaceVersion("vorlap"), " on ", R.version.string,
           ", ", R.version$platform),
    paste("Command: vorlap", paste(quoted, collapse = " ")),
    paste0("Working folder: ", getwd()),
    paste0("Started: ", format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z")))
  write <- function() {
    .replace_file(path, charToRaw(paste0(lines, "\n", collapse = "")), sync = FALSE,
                  what = "log file")
  }
  list(path = path, write = write, add = function(...) {
    line <- paste0(...)
    if (length(line) && nzchar(line[1L])) {
      lines <<- c(lines, line)
    }
  })
}

# An interrupt: the log says so and the console says how to go on.
.cli_interrupted <- function(log, ck_path) {
  log$add("Interrupted: ", format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"))
  log$write()
  if (!is.null(ck_path) && dir.exists(ck_path)) {
    message("vorlap: interrupted. The blocks done are kept in '", ck_path,
            "': run the same command with --resume to continue the scan.")
  } else {
    message("vorlap: interrupted. Nothing was kept to resume from (scans with ",
            "--seed record a checkpoint as their blocks complete).")
  }
}

# --covar-name or --covar-number (PLINK's lists of names, numbers and
# ranges), for the covariate file of --covar.
.cli_covar_name <- function(opts) {
  by_name <- opts[["covar-name"]]
  by_number <- opts[["covar-number"]]
  if (!is.null(by_name) && !is.null(by_number)) {
    .abort("Give --covar-name or --covar-number, not both.")
  }
  if ((!is.null(by_name) || !is.null(by_number)) && is.null(opts[["covar"]])) {
    .abort("Options --covar-name and --covar-number pick columns of --covar, which is missing.")
  }
  if (!is.null(by_number) && !grepl("^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$", by_number)) {
    .abort("Option --covar-number must list numbers and ranges, e.g. 1-3,5.")
  }
  if (is.null(by_name)) by_number else by_name
}
