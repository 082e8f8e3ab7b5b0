# plink.R: PLINK 1 binary filesets (.bed/.bim/.fam): header checks and a block reader.
#
# The reader seeks to the SNPs it is asked for, so memory follows the block
# size.

.bed_magic <- as.raw(c(0x6c, 0x1b))

# The three paths of a fileset given as a prefix or as any one of its files.
.plink_paths <- function(prefix) {
  stem <- sub("\\.(bed|bim|fam)$", "", prefix)
  list(bed = paste0(stem, ".bed"), bim = paste0(stem, ".bim"),
       fam = paste0(stem, ".fam"))
}

# Reads a whitespace-separated table whose every line has `n_col` fields, as
# a list of character columns: fields split at runs of spaces and tabs,
# blank lines skipped, no quotes, comments or missing-value strings.  A
# plain file is read natively (.read_plink_native); any other, and every
# file with an error, by the line-by-line reader, which names the line at
# fault.  Columns listed in `whole` may come as doubles instead, when the
# native reader finds whole numbers in every field of them (a minus sign and
# 1 to 15 digits), exactly as.numeric() of the text.  Columns that no
# caller reads are asked for so too, which spares making their strings.
.read_plink_table <- function(path, n_col, columns, arg, whole = integer()) {
  cols <- .read_plink_native(path, n_col, whole)
  if (is.null(cols)) {
    cols <- .read_plink_lines(path, n_col, columns, arg)
  }
  # (The native reader marks a file of ASCII bytes, text in any session.)
  if (!isTRUE(attr(cols, "ascii"))) {
    .assert_text(cols, path, arg)
  }
  attr(cols, "ascii") <- NULL
  cols
}

# The columns of .read_plink_table read natively, or NULL where the
# line-by-line reader might read the file otherwise or find an error in it:
# a file with a control byte other than tab and newline (a NUL, a carriage
# return), a byte-order mark, compressed, with a line of other than `n_col`
# fields, empty, or one that cannot be read in one go.  The strings are
# unmarked, in the session's encoding, as scan() makes them; bytes of 0x80
# and above are taken as they are in a UTF-8 session only (where scan()
# reads them byte by byte too), and files are read as they are only when
# connections do not re-encode them (options(encoding)).
.read_plink_native <- function(path, n_col, whole = integer()) {
  if (!identical(getOption("encoding"), "native.enc")) {
    return(NULL)
  }
  .Call(C_vorlap_read_plink_text, path.expand(path), as.integer(n_col),
        isTRUE(l10n_info()[["UTF-8"]]), as.integer(whole))
}

# The line-by-line reader of .read_plink_table.
.read_plink_lines <- function(path, n_col, columns, arg) {
  n_fields <- utils::count.fields(path, quote = "", comment.char = "",
                                  blank.lines.skip = TRUE)
  if (length(n_fields) == 0L) {
    .abort("`", arg, "`: '", path, "' is empty")
  }
  bad <- which(n_fields != n_col)
  if (length(bad)) {
    .abort("`", arg, "`: '", path, "' must have ", n_col, " columns (",
              columns, "); line ", bad[1L], " has ", n_fields[bad[1L]])
  }
  scan(path, what = rep(list(""), n_col), quote = "", comment.char = "",
       na.strings = character(), quiet = TRUE)
}

# Fields must be text in the session's encoding: a byte that is not (a
# Latin-1 name in a UTF-8 session) would fail later in any string function.
.assert_text <- function(cols, path, arg) {
  if (!isTRUE(l10n_info()[["UTF-8"]])) {
    return(invisible(cols))
  }
  for (k in seq_along(cols)) {
    if (!is.character(cols[[k]])) next
    bad <- which(!validUTF8(cols[[k]]))
    if (length(bad)) {
      .abort("`", arg, "`: '", path, "' holds bytes that are not UTF-8 text ",
             "in line ", bad[1L], ", column ", k, " (a Latin-1 file?); ",
             "convert it to UTF-8, e.g. with iconv -f latin1 -t utf-8")
    }
  }
  invisible(cols)
}

.read_bim <- function(path, arg) {
  cols <- .read_plink_table(path, 6L, "chr, snp, cM, pos, A1, A2", arg, whole = 3:4)
  allele <- function(a) {
    a[a == "0"] <- NA_character_
    a
  }
  # Whole numbers as PLINK writes them (negative: a variant to skip), read
  # as such natively; as text, a field at fault is named.  PCRE over the
  # bytes takes half the time of the default engine.
  pos <- cols[[4L]]
  if (is.character(pos)) {
    bad <- which(!grepl("^-?[0-9]{1,15}$", pos, perl = TRUE, useBytes = TRUE))
    if (length(bad)) {
      .abort("`", arg, "`: '", path, "' must hold a whole-number base-pair position ",
             "in column 4; line ", bad[1L], " has '", pos[bad[1L]], "'")
    }
    pos <- as.numeric(pos)
  }
  dup <- unique(cols[[2L]][duplicated(cols[[2L]])])
  if (length(dup)) {
    # PLINK filesets may repeat SNP ids (several variants at one position
    # named "."); results stay in .bim order, so a repeat is only named.
    warning("`", arg, "`: '", path, "' repeats ", length(dup), " SNP id",
            if (length(dup) > 1L) "s", ": ",
            paste0("'", utils::head(dup, 5L), "'", collapse = ", "),
            if (length(dup) > 5L) ", ...", call. = FALSE)
  }
  data.frame(snp = cols[[2L]], chr = cols[[1L]],
             pos = pos,
             a1 = allele(cols[[5L]]), a2 = allele(cols[[6L]]),
             stringsAsFactors = FALSE)
}

.read_fam <- function(path, arg) {
  # (Parents are not read; a whole-number phenotype comes as numbers.)
  cols <- .read_plink_table(path, 6L, "FID, IID, father, mother, sex, phenotype", arg,
                            whole = c(3L, 4L, 6L))
  raw_pheno <- cols[[6L]]
  pheno <- raw_pheno
  if (is.character(raw_pheno)) {
    pheno <- suppressWarnings(as.numeric(raw_pheno))
    bad <- which(is.na(pheno) & !(raw_pheno %in% c("NA", "na", "nan", "NaN")))
    if (length(bad)) {
      .abort("`", arg, "`: '", path, "' must hold a numeric phenotype in ",
             "column 6; line ", bad[1L], " has '", raw_pheno[bad[1L]], "'")
    }
  }
  # Pairs can repeat only where IIDs do (pasting every pair costs more than
  # reading the file).
  key <- if (anyDuplicated(cols[[2L]])) paste(cols[[1L]], cols[[2L]], sep = "\r")
  dup <- which(duplicated(key))
  if (length(dup)) {
    first <- match(key[dup[1L]], key)
    .abort("`", arg, "`: '", path, "' lists individual FID '", cols[[1L]][dup[1L]],
           "' IID '", cols[[2L]][dup[1L]], "' twice (lines ", first, " and ",
           dup[1L], "); individual ids must be unique")
  }
  sex <- match(cols[[5L]], c("1", "2"))
  data.frame(fid = cols[[1L]], iid = cols[[2L]], sex = sex,
             pheno = .plink_missing(pheno), stringsAsFactors = FALSE)
}

# PLINK's missing phenotypes: -9 always, and 0 as well when the values are a
# 1 = control / 2 = case coding.
.plink_missing <- function(y) {
  y[!is.na(y) & y == -9] <- NA
  seen <- unique(y[!is.na(y)])
  if (all(seen %in% c(0, 1, 2)) && all(c(1, 2) %in% seen)) {
    y[!is.na(y) & y == 0] <- NA
  }
  y
}

# Checks the magic bytes, the SNP-major mode byte and the file size against
# the .bim and .fam, reading only the three header bytes.
.check_bed <- function(bed, n_ind, n_snp, arg) {
  con <- file(bed, "rb")
  on.exit(close(con))
  head <- readBin(con, "raw", 3L)
  if (length(head) < 2L || !identical(head[1:2], .bed_magic)) {
    .abort("`", arg, "`: '", bed, "' is not a PLINK .bed file: its first ",
              "bytes are ", paste0("0x", format(head[seq_len(min(2L, length(head)))]),
                                   collapse = " "),
              ", expected 0x6c 0x1b")
  }
  if (length(head) < 3L || head[3L] != as.raw(1L)) {
    if (length(head) == 3L && head[3L] == as.raw(0L)) {
      .abort("`", arg, "`: '", bed, "': individual-major .bed files are ",
                "not supported; convert with plink --make-bed")
    }
    .abort("`", arg, "`: '", bed, "' has an unknown .bed mode byte ",
              if (length(head) == 3L) paste0("0x", format(head[3L])) else "(none)",
              ", expected 0x01 (SNP-major)")
  }
  bytes_per_snp <- ceiling(n_ind / 4)
  expected <- 3 + as.numeric(n_snp) * bytes_per_snp
  actual <- file.size(bed)
  if (actual != expected) {
    .abort("`", arg, "`: '", bed, "' has ", format(actual, scientific = FALSE),
              " bytes but 3 + ", n_snp, " SNPs x ", bytes_per_snp, " bytes = ",
              format(expected, scientific = FALSE), " bytes were expected: the ",
              ".bed does not match the .bim and .fam")
  }
  invisible(TRUE)
}

# Genotype codes of `n_block` SNPs from their packed bytes, SNP after SNP,
# counting copies of the .bim's A1: 00 -> 2, 01 -> missing, 10 -> 1, 11 -> 0,
# the first individual in the two lowest bits (natively: decoding in R cost
# as much as the scan of a block).  `rows` (ascending individuals, or NULL
# for all) are the only ones decoded.
.decode_bed <- function(bytes, n_ind, n_block, rows = NULL) {
  .Call(C_vorlap_decode_bed, bytes, as.integer(n_ind), as.integer(n_block),
        if (!is.null(rows)) as.integer(rows))
}

# A block reader over a checked .bed: each run of consecutive SNPs in `j` is
# one seek and one read.  It decodes the individuals `rows` only when given
# them (see .reads_rows).  Given a decode buffer `into` (.decode_buffer), a
# block of one run is decoded over the buffer's codes, allocated only when
# the block's size changes, and returned as that plain vector (no
# dimensions); any other block is a fresh matrix, as without a buffer.
.bed_reader <- function(bed, n_ind, n_snp) {
  force(bed)
  bytes_per_snp <- ceiling(n_ind / 4)
  .mark_into(.mark_rows(function(j, rows = NULL, into = NULL) {
    j <- .check_block_index(j, n_snp)
    n_out <- if (is.null(rows)) n_ind else length(rows)
    if (length(j) == 0L) {
      return(matrix(NA_integer_, n_out, 0L))
    }
    run_start <- c(1L, which(diff(j) != 1L) + 1L)
    if (length(run_start) == 1L && is.environment(into)) {
      if (isTRUE(into$packed)) {
        return(.read_bed_file_into(into, bed, j[1L], n_ind, length(j), rows))
      }
      return(.decode_bed_file_into(into, bed, j[1L], n_ind, length(j), rows))
    }
    con <- file(bed, "rb")
    on.exit(close(con))
    read_run <- function(first, n) {
      seek(con, where = 3 + (first - 1) * bytes_per_snp, origin = "start")
      bytes <- readBin(con, "raw", n * bytes_per_snp)
      if (length(bytes) != n * bytes_per_snp) {
        .abort("'", bed, "' ended early while reading SNP ", first)
      }
      .decode_bed(bytes, n_ind, n, rows)
    }
    if (length(run_start) == 1L) {
      return(read_run(j[1L], length(j)))
    }
    run_end <- c(run_start[-1L] - 1L, length(j))
    out <- matrix(NA_integer_, n_out, length(j))
    for (r in seq_along(run_start)) {
      k <- run_start[r]:run_end[r]
      out[, k] <- read_run(j[k[1L]], length(k))
    }
    out
  }))
}

# The bytes of the `n_block` SNPs from SNP `first` of the .bed at `path`,
# read natively over the buffer's `bytes` (replaced by a fresh vector when
# their size differs), as a packed block: the bytes, the individuals of the
# file and the `rows` the block takes (NULL: every one).  A counted
# case-control call takes it as it is, each SNP's codes decoded by the
# thread that scans it; .block_codes() decodes it otherwise.
.read_bed_file_into <- function(into, path, first, n_ind, n_block, rows = NULL) {
  size <- ceiling(n_ind / 4) * n_block
  if (!is.raw(into$bytes) || length(into$bytes) != size) {
    into$bytes <- NULL
    into$bytes <- raw(size)
  }
  err <- .Call(C_vorlap_read_bed_file_into, path, as.double(first), as.integer(n_ind),
               as.integer(n_block), into$bytes)
  .check_bed_read(err, path, first)
  structure(list(bytes = into$bytes, n_file = as.integer(n_ind),
                 rows = if (!is.null(rows)) as.integer(rows)),
            class = "vorlap_packed_block")
}

# Raises the error of a native read of the .bed at `path` from SNP `first`:
# `err` is NULL when the read succeeded, "short" when the file ended first,
# else what failed.
.check_bed_read <- function(err, path, first) {
  if (identical(err, "short")) {
    .abort("'", path, "' ended early while reading SNP ", first)
  }
  if (is.character(err)) {
    .abort("Could not read '", path, "': ", err, ".")
  }
  invisible(NULL)
}

# The genotype codes of a block, decoded when it is a packed block.
.block_codes <- function(geno, nb) {
  if (!inherits(geno, "vorlap_packed_block")) {
    return(geno)
  }
  codes <- .decode_bed(geno$bytes, geno$n_file, nb, geno$rows)
  dim(codes) <- NULL
  codes
}

# A decode buffer: the genotype codes of the last block a .bed reader
# decoded into it (`codes`), decoded on `threads` native threads.  Each
# block decoded into it overwrites the one before, so its holder reads one
# block at a time and keeps none of them:
# the block loop of one session, whose blocks are garbage once scanned,
# reuses the pages of the block before instead of faulting in fresh ones.
.decode_buffer <- function(threads = 1L) {
  into <- new.env(parent = emptyenv())
  into$threads <- threads
  into
}

# The codes of the `n_block` SNPs from SNP `first` of the .bed at `path`
# (as .decode_bed decodes them) written over the buffer's codes, which are
# replaced by a fresh vector when their size differs, on the buffer's
# `threads` (one when unset); the bytes are read natively into scratch, so
# no R vector of them is left for the collector.  Returns the buffer's
# codes.
.decode_bed_file_into <- function(into, path, first, n_ind, n_block, rows = NULL) {
  size <- (if (is.null(rows)) n_ind else length(rows)) * n_block
  if (!is.integer(into$codes) || length(into$codes) != size) {
    into$codes <- NULL
    into$codes <- integer(size)
  }
  threads <- if (is.null(into$threads)) 1L else as.integer(into$threads)
  err <- .Call(C_vorlap_decode_bed_file_into, path, as.double(first), as.integer(n_ind),
               as.integer(n_block), if (!is.null(rows)) as.integer(rows), into$codes,
               threads)
  .check_bed_read(err, path, first)
  into$codes
}

# A reader marked so takes a decode buffer as a third argument, `into`
# (see .bed_reader).
.mark_into <- function(read_block) {
  attr(read_block, "vorlap_into") <- TRUE
  read_block
}

.decodes_into <- function(read_block) isTRUE(attr(read_block, "vorlap_into"))

# A genotype source over a PLINK fileset; reads the .bim and .fam and the
# .bed's header, no genotypes.
.plink_genotypes <- function(prefix, arg) {
  paths <- .plink_paths(prefix)
  for (p in paths) {
    if (!file.exists(p)) {
      .abort("`", arg, "` must name a PLINK fileset (.bed, .bim, .fam); '",
                p, "' does not exist")
    }
    .assert_regular_file(p, paste0("`", arg, "`: the PLINK file"))
  }
  snps <- .read_bim(paths$bim, arg)
  samples <- .read_fam(paths$fam, arg)
  .check_dims(nrow(samples), nrow(snps), arg)
  .check_bed(paths$bed, nrow(samples), nrow(snps), arg)
  bed <- normalizePath(paths$bed)
  .new_genotypes(snps, samples, .bed_reader(bed, nrow(samples), nrow(snps)),
                 source = "plink", bed = bed)
}

#' Example data: a simulated genome-wide case-control and quantitative data set
#'
#' A PLINK binary fileset of 1,500 unrelated individuals and 3,000 SNPs on
#' chromosomes 1, 2 and 3 (1,200, 1,000 and 800 SNPs), with a case-control
#' status in the `.fam` and a quantitative trait in `example.pheno`, installed
#' in the package's `extdata` folder:
#' ```
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' g <- vorlap_genotypes(bed)
#' pheno_file <- system.file("extdata", "example.pheno", package = "vorlap")
#' ```
#'
#' @section How it was made:
#' The seeded script `data-raw/make-example.R` of the source package draws the
#' haplotypes of each chromosome from a latent Gaussian process along the
#' chromosome whose correlation decays exponentially with base-pair distance
#' (60 kb scale, with occasional recombination hot spots), thresholded at each
#' SNP's allele frequency; neighbouring SNPs are therefore in linkage
#' disequilibrium, and r^2 decays with distance. Minor allele frequencies
#' spread from 0.02 to 0.5. Two haplotypes make a genotype, so the SNPs are in
#' Hardy-Weinberg equilibrium apart from ten with heterozygotes miscalled as
#' homozygotes: rs32836946, rs50545799, rs20668658, rs30481064, rs53694624,
#' rs28836527 (chromosome 1), rs3338154, rs11899192, rs10402847 and rs33217958
#' (chromosome 3). 1% of the genotypes are missing at random, and about 8% in
#' rs2508690, rs14601575, rs41063781, rs26853835 and rs9286596; rs34281547 and
#' rs29163136 are monomorphic. The A1 allele (the counted one) is the minor
#' allele in the sample. The script packs the `.bed` itself.
#'
#' @section Phenotypes:
#' Both traits depend additively on the same five causal SNPs:
#' rs12999793, rs17094134 and rs40439155 on chromosome 1, rs23386811 and
#' rs46236025 on chromosome 2. The case-control status (`.fam` column 6,
#' 1 = control, 2 = case) thresholds a liability at its median, so half the
#' individuals are cases; each causal SNP explains 4% of the liability
#' variance. The quantitative trait (`example.pheno`, columns FID, IID, trait)
#' has its own effect per causal SNP, each explaining 3% to 5% of its
#' variance. The allelic tests of the causal SNPs give p-values from 1e-8 to
#' 1e-12 for the status and from 1e-10 to 1e-16 for the trait, so a
#' 1,000-permutation scan finds each of them genome-wide significant; SNPs in
#' linkage disequilibrium with them follow. Eight individuals have a missing
#' status (-9) and ten a missing trait (-9).
#'
#' @format Files `example.bed`, `example.bim`, `example.fam` (a SNP-major PLINK
#'   1 fileset) and `example.pheno` (a whitespace-separated phenotype file with
#'   a header line `FID IID trait`).
#' @name vorlap-example
#' @aliases vorlap_example
#' @keywords datasets
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' g <- vorlap_genotypes(bed)
#' g
#' status <- vorlap_phenotype(g)
#' table(status, useNA = "ifany")
#' trait <- vorlap_phenotype(g, system.file("extdata", "example.pheno",
#'                                          package = "vorlap"))
#' summary(trait)
NULL
