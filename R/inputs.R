# inputs.R: genotype sources behind one block reader, and phenotypes aligned with them.

# The name of the caller's argument for messages: the symbol it passed, else `x`.
.inp_arg <- function(expr) {
  if (is.symbol(expr)) as.character(expr) else "x"
}

.check_dims <- function(n_ind, n_snp, arg) {
  if (n_ind < 2L) {
    .abort("`", arg, "` must hold at least two individuals, not ", n_ind)
  }
  if (n_snp < 1L) {
    .abort("`", arg, "` must hold at least one SNP")
  }
}

# SNP indices of a block: whole numbers in 1..n_snp, returned as integers.
.check_block_index <- function(j, n_snp) {
  if (!is.numeric(j) || anyNA(j) || any(j != round(j)) ||
      any(j < 1) || any(j > n_snp)) {
    .abort("`j` must hold SNP indices between 1 and ", n_snp)
  }
  as.integer(j)
}

# The readers made here return integer codes 0, 1, 2 and NA only (a matrix
# is checked once when wrapped, the other sources decode through tables).
# They carry a mark that spares the scans a check of every block; a function
# put in their place has no mark, and its blocks are checked.
.mark_checked <- function(read_block) {
  attr(read_block, "vorlap_checked") <- TRUE
  read_block
}

.is_checked <- function(read_block) isTRUE(attr(read_block, "vorlap_checked"))

# A reader marked so takes the individuals to read as a second argument,
# `rows` (ascending indices), and returns those rows only: a block of the
# kept individuals without the copy of dropping the others.
.mark_rows <- function(read_block) {
  attr(read_block, "vorlap_rows") <- TRUE
  read_block
}

.reads_rows <- function(read_block) isTRUE(attr(read_block, "vorlap_rows"))

.new_genotypes <- function(snps, samples, read_block, source, bed = NULL) {
  rownames(snps) <- NULL
  rownames(samples) <- NULL
  g <- list(n_ind = nrow(samples), n_snp = nrow(snps), snps = snps,
            samples = samples, read_block = .mark_checked(read_block),
            source = source)
  if (!is.null(bed)) {
    g$bed <- bed
  }
  structure(g, class = "vorlap_genotypes")
}

#' Genotype source for a scan
#'
#' Wraps genotypes held in memory or on disk behind one interface that reads
#' blocks of SNPs as genotype codes: the number of copies (0, 1, 2) of the
#' counted allele `a1`, `NA` when missing.
#'
#' @param x One of
#'   * an integer or numeric matrix, individuals x SNPs, holding only 0, 1, 2
#'     and `NA`; SNP ids come from its column names (else `snp1`, `snp2`, ...),
#'     individual ids from its row names (else `ind1`, `ind2`, ...);
#'   * the path of a PLINK 1 binary fileset, as its prefix or its `.bed` file
#'     (the `.bim` and `.fam` lie beside it). Only SNP-major `.bed` files are
#'     read. The code counts the `.bim`'s A1 allele (column 5), as PLINK's
#'     `--recode A` does. Only the `.bim`, the `.fam` and three header bytes
#'     are read here; genotypes are read block by block when asked for;
#'   * a snpStats `SnpMatrix`: raw codes 1, 2, 3 become 0, 1, 2 (copies of
#'     snpStats' second allele, `allele.2`), anything else `NA`;
#'   * the path of a VCF or BCF file, ending in `.vcf`, `.vcf.gz`, `.vcf.bgz`
#'     or `.bcf`: read through htslib, block by block; the code counts
#'     copies of the ALT allele, given as `a1` (see [vorlap_vcf()]);
#'   * a `vorlap_genotypes` object, returned as it is.
#' @param map Optional data.frame, one row per SNP in column order, giving
#'   `chr` (or `chromosome`), `pos` (or `position`), and optionally `snp` (or
#'   `snp.name`), `a1` and `a2`. For a `SnpMatrix`, a `snp.support`-like
#'   data.frame with `allele.1` and `allele.2` gives `a2` and `a1`. Not used
#'   for PLINK filesets, whose `.bim` gives the map.
#' @param ... Must be empty, except for a VCF or BCF file: the options of
#'   [vorlap_vcf()] (`region`, `chr`, `snps_only`, `multiallelic`, `field`).
#' @return An object of class `vorlap_genotypes`: a list with `n_ind`, `n_snp`,
#'   `snps` (data.frame `snp`, `chr`, `pos`, `a1`, `a2`), `samples`
#'   (data.frame `fid`, `iid`, `sex`, `pheno`), `read_block` (a function of a
#'   vector of SNP indices returning an integer matrix, individuals x those
#'   SNPs), `source` (`"matrix"`, `"plink"`, `"vcf"` or `"SnpMatrix"`) and,
#'   for PLINK, `bed`, the `.bed` path (for VCF and BCF, `vcf`, the file).
#' @examples
#' m <- matrix(c(0L, 1L, 2L, NA, 1L, 1L), nrow = 3,
#'             dimnames = list(NULL, c("rs1", "rs2")))
#' g <- vorlap_genotypes(m, map = data.frame(chr = "1", pos = c(1000, 2000)))
#' g
#' g$read_block(1:2)
#'
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' ex <- vorlap_genotypes(bed)
#' dim(ex$read_block(101:200))
#' @export
vorlap_genotypes <- function(x, map = NULL, ...) {
  arg <- .inp_arg(substitute(x))
  if (.is_vcf_path(x)) {
    if (!is.null(map)) {
      .abort("`map` is not used for a VCF or BCF file: its records give the map")
    }
    return(.vcf_genotypes(x, arg, ...))
  }
  if (...length()) {
    .abort("`...` must be empty; vorlap_genotypes() takes only `x` and `map` ",
           "(and the options of vorlap_vcf() for a VCF or BCF file)")
  }
  if (inherits(x, "vorlap_genotypes")) {
    return(x)
  }
  if (is.character(x) && length(x) == 1L && !is.matrix(x)) {
    if (!is.null(map)) {
      .abort("`map` is not used for a PLINK fileset: its .bim gives the map")
    }
    return(.plink_genotypes(x, arg))
  }
  if (inherits(x, "SnpMatrix")) {
    return(.snpmatrix_genotypes(x, map, arg))
  }
  if (is.matrix(x)) {
    return(.matrix_genotypes(x, map, arg))
  }
  .abort("`", arg, "` must be a genotype matrix (individuals x SNPs), the ",
            "path of a PLINK .bed fileset or a snpStats SnpMatrix, not ",
            paste(class(x), collapse = "/"))
}

.matrix_genotypes <- function(x, map, arg) {
  if (!(is.integer(x) || is.double(x))) {
    .abort("`", arg, "` must be an integer or numeric matrix, not a ",
              typeof(x), " matrix")
  }
  .check_dims(nrow(x), ncol(x), arg)
  snp_ids <- colnames(x)
  if (is.null(snp_ids)) {
    snp_ids <- paste0("snp", seq_len(ncol(x)))
  }
  bad <- which(!is.na(x) & !(x %in% c(0, 1, 2)))
  if (length(bad)) {
    i <- (bad[1L] - 1L) %% nrow(x) + 1L
    s <- (bad[1L] - 1L) %/% nrow(x) + 1L
    .abort("`", arg, "` must hold only 0, 1, 2 and NA; found ",
              format(x[bad[1L]]), " at individual ", i, ", SNP '", snp_ids[s], "'")
  }
  ind_ids <- rownames(x)
  if (is.null(ind_ids)) {
    ind_ids <- paste0("ind", seq_len(nrow(x)))
  }
  geno <- x
  storage.mode(geno) <- "integer"
  dimnames(geno) <- NULL
  n_snp <- ncol(geno)
  snps <- .apply_map(.blank_snps(snp_ids), map, snpmatrix = FALSE)
  read_block <- function(j) {
    geno[, .check_block_index(j, n_snp), drop = FALSE]
  }
  .new_genotypes(snps, .blank_samples(ind_ids), read_block, source = "matrix")
}

.snpmatrix_genotypes <- function(x, map, arg) {
  raw_codes <- x@.Data
  .check_dims(nrow(raw_codes), ncol(raw_codes), arg)
  snp_ids <- colnames(raw_codes)
  if (is.null(snp_ids)) {
    snp_ids <- paste0("snp", seq_len(ncol(raw_codes)))
  }
  ind_ids <- rownames(raw_codes)
  if (is.null(ind_ids)) {
    ind_ids <- paste0("ind", seq_len(nrow(raw_codes)))
  }
  dimnames(raw_codes) <- NULL
  n_snp <- ncol(raw_codes)
  # snpStats codes 1, 2, 3 are the genotypes with 0, 1, 2 copies of allele.2;
  # 0 is missing and 4 to 255 are uncertain calls, missing here too.
  lut <- c(NA_integer_, 0L, 1L, 2L, rep(NA_integer_, 252L))
  read_block <- function(j) {
    block <- raw_codes[, .check_block_index(j, n_snp), drop = FALSE]
    out <- lut[as.integer(block) + 1L]
    dim(out) <- dim(block)
    out
  }
  if (is.null(map)) {
    warning("A SnpMatrix carries no map: chromosomes and positions are NA. ",
            "Give `map` (for instance the `map` of snpStats::read.plink()).",
            call. = FALSE)
  }
  snps <- .apply_map(.blank_snps(snp_ids), map, snpmatrix = TRUE)
  .new_genotypes(snps, .blank_samples(ind_ids), read_block, source = "SnpMatrix")
}

.blank_snps <- function(snp_ids) {
  n <- length(snp_ids)
  data.frame(snp = as.character(snp_ids), chr = rep(NA_character_, n),
             pos = rep(NA_real_, n), a1 = rep(NA_character_, n),
             a2 = rep(NA_character_, n), stringsAsFactors = FALSE)
}

.blank_samples <- function(ind_ids) {
  n <- length(ind_ids)
  data.frame(fid = as.character(ind_ids), iid = as.character(ind_ids),
             sex = rep(NA_integer_, n), pheno = rep(NA_real_, n),
             stringsAsFactors = FALSE)
}

# Fills the SNP table from a user map: one row per SNP, columns by their
# usual names (ours, or snpStats' snp.support names).
.apply_map <- function(snps, map, snpmatrix) {
  if (is.null(map)) {
    return(snps)
  }
  if (!is.data.frame(map)) {
    .abort("`map` must be a data.frame with columns chr and pos, not ",
              paste(class(map), collapse = "/"))
  }
  if (nrow(map) != nrow(snps)) {
    .abort("`map` must have one row per SNP (", nrow(snps), "), not ", nrow(map))
  }
  column <- function(names) {
    hit <- intersect(names, colnames(map))
    if (length(hit)) map[[hit[1L]]] else NULL
  }
  chr <- column(c("chr", "chromosome"))
  pos <- column(c("pos", "position"))
  if (is.null(chr) || is.null(pos)) {
    .abort("`map` must have columns chr and pos (or chromosome and position)")
  }
  if (!is.numeric(pos)) {
    .abort("`map` column pos must be numeric")
  }
  ids <- column(c("snp", "snp.name"))
  if (!is.null(ids)) {
    ids <- as.character(ids)
    unnamed <- identical(snps$snp, paste0("snp", seq_len(nrow(snps))))
    if (!unnamed && !identical(ids, snps$snp)) {
      k <- which(ids != snps$snp)[1L]
      .abort("`map` SNP ids must match the genotypes' in order; SNP ", k,
                " is '", ids[k], "' in `map` but '", snps$snp[k], "' in the genotypes")
    }
    snps$snp <- ids
  }
  snps$chr <- as.character(chr)
  snps$pos <- as.numeric(pos)
  a1 <- column("a1")
  a2 <- column("a2")
  if (snpmatrix && is.null(a1) && !is.null(column("allele.2"))) {
    # snpStats counts allele.2, which is therefore our a1.
    a1 <- column("allele.2")
    a2 <- column("allele.1")
  }
  if (!is.null(a1)) snps$a1 <- as.character(a1)
  if (!is.null(a2)) snps$a2 <- as.character(a2)
  snps
}

#' @export
print.vorlap_genotypes <- function(x, ...) {
  chr <- unique(x$snps$chr)
  chr_text <- if (all(is.na(chr))) {
    "chromosome unknown"
  } else if (length(chr) <= 6L) {
    paste0(if (length(chr) == 1L) "chromosome " else "chromosomes ",
           paste(chr, collapse = ", "))
  } else {
    paste(length(chr), "chromosomes")
  }
  source <- switch(x$source,
                   plink = paste0("PLINK fileset ", x$bed),
                   vcf = paste0("VCF/BCF file ", x$vcf),
                   SnpMatrix = "SnpMatrix",
                   matrix = "matrix")
  cat("vorlap genotypes: ", x$n_ind, " individuals, ", x$n_snp, " SNPs on ",
      chr_text, " (", source, ")\n", sep = "")
  invisible(x)
}

#' Phenotype aligned with a genotype source
#'
#' Gives one phenotype value per individual of a genotype source, in its
#' order. A case-control status coded 1/2 (PLINK: 1 control, 2 case) becomes
#' 0/1; a 0/1 coding is kept; any other values are returned as they are.
#' Deciding between a quantitative trait and a status, and dropping the
#' individuals with a missing value, is left to the scan.
#'
#' @param source A `vorlap_genotypes` object, or anything
#'   [vorlap_genotypes()] accepts.
#' @param pheno `NULL` for the phenotype of the PLINK `.fam` (column 6, with
#'   -9, and 0 in a 1/2 coding, missing); a numeric or logical vector with one
#'   value per individual; or the path of a phenotype file: whitespace
#'   separated, columns FID, IID and one or more traits, with an optional
#'   header line starting with `FID` (or `#FID`). File rows are matched to the
#'   individuals by FID and IID (by IID alone for a VCF or BCF file, whose
#'   samples have no FID); individuals not in the file are missing, as
#'   are the values -9 and `NA` (and 0 in a 1/2 coding). For a VCF or BCF
#'   file, a named vector is matched to the samples by name (samples without
#'   a value are missing).
#' @param pheno_name The trait column of a phenotype file, by header name or
#'   by number among the traits (1 is the third column; a number may be
#'   given as text, `"2"`, unless a column is named so); `NULL` for the first
#'   trait.
#' @return A numeric vector, one value per individual, `NA` when missing.
#' @examples
#' bed <- system.file("extdata", "example.bed", package = "vorlap")
#' g <- vorlap_genotypes(bed)
#' table(vorlap_phenotype(g), useNA = "ifany")
#' @export
vorlap_phenotype <- function(source, pheno = NULL, pheno_name = NULL) {
  g <- if (inherits(source, "vorlap_genotypes")) source else vorlap_genotypes(source)
  if (is.null(pheno)) {
    y <- g$samples$pheno
    if (all(is.na(y))) {
      .abort("`pheno` is NULL but the genotypes carry no phenotype ",
                "(none in the .fam, or not a PLINK fileset); pass `pheno`")
    }
  } else if (is.character(pheno) && length(pheno) == 1L) {
    y <- if (identical(g$source, "vcf")) {
      .vcf_pheno_file(pheno, g$samples, pheno_name, g$vcf)
    } else {
      .read_pheno_file(pheno, g$samples, pheno_name)
    }
  } else if ((is.numeric(pheno) || is.logical(pheno)) &&
             identical(g$source, "vcf") && !is.null(names(pheno))) {
    y <- .vcf_pheno_vector(pheno, g$samples, g$vcf)
  } else if (is.numeric(pheno) || is.logical(pheno)) {
    if (length(pheno) != g$n_ind) {
      .abort("`pheno` must have one value per individual (", g$n_ind,
                "), not ", length(pheno))
    }
    y <- as.numeric(pheno)
  } else {
    .abort("`pheno` must be NULL, a numeric vector or the path of a ",
              "phenotype file, not ", paste(class(pheno), collapse = "/"))
  }
  .status_coding(y)
}

# 1 = control / 2 = case becomes 0/1; every other coding is kept.
.status_coding <- function(y) {
  y[is.nan(y)] <- NA
  seen <- unique(y[!is.na(y)])
  if (length(seen) == 2L && all(seen %in% c(1, 2))) {
    y <- y - 1
  }
  y
}

# The lines of a phenotype file: a regular file (a FIFO would block the
# scan) of UTF-8 text.
.pheno_lines <- function(path) {
  .assert_regular_file(path, "`pheno` file")
  lines <- readLines(path, warn = FALSE)
  if (isTRUE(l10n_info()[["UTF-8"]]) && !all(validUTF8(lines))) {
    .abort("`pheno` file '", path, "' holds bytes that are not UTF-8 text in ",
           "line ", which(!validUTF8(lines))[1L], " (a Latin-1 file?); convert ",
           "it to UTF-8, e.g. with iconv -f latin1 -t utf-8")
  }
  lines
}

.read_pheno_file <- function(path, samples, pheno_name) {
  lines <- .pheno_lines(path)
  lines <- lines[grepl("\\S", lines)]
  if (length(lines) == 0L) {
    .abort("`pheno` file '", path, "' is empty")
  }
  # PLINK's files are whitespace-delimited; a comma in the first line marks
  # a comma-separated file (empty fields are missing values).
  sep <- if (grepl(",", lines[1L], fixed = TRUE)) "[[:space:]]*,[[:space:]]*" else "[[:space:]]+"
  fields <- strsplit(trimws(lines), sep)
  has_header <- toupper(fields[[1L]][1L]) %in% c("FID", "#FID")
  header <- if (has_header) fields[[1L]] else NULL
  rows <- if (has_header) fields[-1L] else fields
  n_col <- if (has_header) length(header) else length(rows[[1L]])
  if (n_col < 3L) {
    .abort("`pheno` file '", path, "' must have columns FID, IID and at ",
              "least one trait")
  }
  widths <- lengths(rows)
  bad <- which(widths != n_col)
  if (length(bad)) {
    .abort("`pheno` file '", path, "': every line must have ", n_col,
              " columns; line ", bad[1L] + has_header, " has ", widths[bad[1L]])
  }
  table <- matrix(unlist(rows, use.names = FALSE), ncol = n_col, byrow = TRUE)
  trait <- .pheno_column(pheno_name, header, n_col, path)
  key <- paste(table[, 1L], table[, 2L], sep = "\r")
  dup <- which(duplicated(key))
  if (length(dup)) {
    .abort("`pheno` file '", path, "' lists individual FID '", table[dup[1L], 1L],
              "' IID '", table[dup[1L], 2L], "' twice")
  }
  at <- match(paste(samples$fid, samples$iid, sep = "\r"), key)
  if (all(is.na(at))) {
    .abort("`pheno` file '", path, "' shares no FID and IID with the genotypes")
  }
  n_absent <- nrow(table) - sum(!is.na(at))
  if (n_absent > 0L) {
    first <- which(!seq_len(nrow(table)) %in% at)[1L]
    message(sprintf("Ignored %d individual%s of '%s' absent from the genotypes (first: FID '%s' IID '%s').",
                    n_absent, if (n_absent == 1L) "" else "s", basename(path),
                    table[first, 1L], table[first, 2L]))
  }
  raw_values <- table[at, trait]
  y <- suppressWarnings(as.numeric(raw_values))
  bad <- which(is.na(y) & !is.na(raw_values) &
               !(raw_values %in% c("NA", "na", "NaN", "nan", "")))
  if (length(bad)) {
    .abort("`pheno` file '", path, "' column ", trait, " must be numeric; ",
              "found '", raw_values[bad[1L]], "'")
  }
  .plink_missing(y)
}

# The column index of the chosen trait in a phenotype file.
.pheno_column <- function(pheno_name, header, n_col, path) {
  if (is.null(pheno_name)) {
    return(3L)
  }
  if (is.character(pheno_name) && length(pheno_name) == 1L &&
      grepl("^[0-9]+$", pheno_name) && !pheno_name %in% header) {
    # A number given as text (the command line's --pheno-name 2).
    pheno_name <- as.numeric(pheno_name)
  }
  if (is.numeric(pheno_name) && length(pheno_name) == 1L && !is.na(pheno_name) &&
      pheno_name == round(pheno_name) && pheno_name >= 1 && pheno_name <= n_col - 2L) {
    return(as.integer(pheno_name) + 2L)
  }
  if (is.character(pheno_name) && length(pheno_name) == 1L && !is.null(header)) {
    k <- match(pheno_name, header[-(1:2)])
    if (!is.na(k)) {
      return(k + 2L)
    }
  }
  traits <- if (is.null(header)) paste0(n_col - 2L, " unnamed traits")
            else paste0("traits ", paste(header[-(1:2)], collapse = ", "))
  .abort("`pheno_name` must name a trait of '", path, "' or give its number; ",
            "the file has ", traits)
}
