# chromosomes.R: chromosome codes, and the chromosomes a scan takes.
#
# Chromosome names are read as PLINK reads them for the human genome:
# 1 to 22 are the autosomes, X = 23, Y = 24, XY = 25 (the pseudo-autosomal
# region) and MT = 26, a leading "chr" ignored and letters in any case, so
# that "X", "x", "chrX" and "23" are one chromosome.  Anything else (NA,
# "0", unplaced contigs) has no code and is scanned like an autosome.
#
# The allele tables of X, Y and MT differ from the autosomes' (males carry
# one X and one Y, everyone one mitochondrial genome), so by default a scan
# leaves their SNPs out, and those of XY, with a message and a record in the
# result.  Named in `chromosomes`, XY (the pseudo-autosomal region, diploid
# in both sexes) is scanned as an autosome and X, Y and MT with their
# haploid calls (haploid.R).

.chr_names <- c(as.character(1:22), "X", "Y", "XY", "MT")
.autosome_codes <- 1:22

# PLINK's code (1 to 26) of each chromosome name; NA for names without one.
.chr_code <- function(chr) {
  chr <- as.character(chr)
  # A .bim names a few chromosomes many times: each name is read once.
  if (length(chr) > 64L) {
    names <- unique(chr)
    if (length(names) < length(chr) / 2) {
      return(.chr_code(names)[match(chr, names)])
    }
  }
  u <- toupper(trimws(chr))
  u <- sub("^CHR", "", u)
  u[u == "M"] <- "MT"
  code <- match(u, .chr_names)
  num <- suppressWarnings(as.numeric(u))
  whole <- !is.na(num) & num == floor(num) & num >= 1 & num <= 26
  code[whole] <- as.integer(num[whole])
  code
}

# The normalised name of each chromosome: "1" to "22", "X", "Y", "XY",
# "MT"; other names as they are.
.chr_label <- function(chr) {
  code <- .chr_code(chr)
  out <- as.character(chr)
  out[!is.na(code)] <- .chr_names[code[!is.na(code)]]
  out
}

# The chromosome codes a scan takes, from its `chromosomes` argument:
# "autosomes" (every SNP but those of X, Y, XY and MT) and chromosome names
# or numbers, X, Y, XY and MT among them.
.check_chromosomes <- function(chromosomes) {
  if (!(is.character(chromosomes) || is.numeric(chromosomes)) ||
      length(chromosomes) == 0L || anyNA(chromosomes)) {
    .abort("`chromosomes` must be \"autosomes\" or chromosome names such as ",
           "c(\"1\", \"2\").")
  }
  want <- as.character(chromosomes)
  auto <- tolower(want) == "autosomes"
  code <- .chr_code(want[!auto])
  if (anyNA(code)) {
    .abort("`chromosomes` has unknown chromosomes: ",
           paste0('"', want[!auto][is.na(code)], '"', collapse = ", "),
           ". Give \"autosomes\" or names 1 to 22, X, Y, XY and MT.")
  }
  list(autosomes = any(auto), codes = sort(unique(code)))
}

# The SNPs of `g` that a scan with `chromosomes` (checked by
# .check_chromosomes) takes in its block loop (`take`), those of X, Y and MT
# that it scans with their haploid calls (`haploid`, TRUE per SNP), and a
# table of those it leaves out by chromosome: `chr`, `n` and `why`.
.chromosome_selection <- function(g, chromosomes) {
  code <- .chr_code(g$snps$chr)
  other <- !is.na(code) & !code %in% .autosome_codes
  take <- if (chromosomes$autosomes) !other else rep(FALSE, length(code))
  take <- take | (!is.na(code) & code %in% chromosomes$codes)
  haploid <- take & !is.na(code) & code %in% .haploid_codes
  out_codes <- code[!take]
  label <- ifelse(is.na(out_codes), "other", .chr_names[pmax(out_codes, 1L)])
  why <- ifelse(!is.na(out_codes) & !out_codes %in% .autosome_codes,
                "not an autosome", "not among `chromosomes`")
  if (any(!take)) {
    # Each chromosome left out has one reason.
    first <- !duplicated(label)
    tab <- data.frame(chr = label[first], n = tabulate(match(label, label[first])),
                      why = why[first], stringsAsFactors = FALSE)
    tab <- tab[order(.chr_code(tab$chr), tab$chr), c("chr", "n", "why")]
    rownames(tab) <- NULL
  } else {
    tab <- data.frame(chr = character(), n = integer(), why = character(),
                      stringsAsFactors = FALSE)
  }
  list(take = which(take & !haploid), haploid = haploid, code = code,
       left_out = tab)
}

# The genotype source `g` restricted to the SNPs `take`: the SNP table
# subset and the reader mapping block indices to the source's own.  The
# reader keeps its mark of checked codes.
.subset_genotypes <- function(g, take) {
  if (length(take) == g$n_snp) {
    return(g)
  }
  g$read_block <- .subset_reader(g$read_block, take)
  g$snps <- g$snps[take, , drop = FALSE]
  rownames(g$snps) <- NULL
  g$n_snp <- length(take)
  g
}

# A reader of the source's SNPs `take[j]` for block indices j, made in its
# own small frame: workers that are sent the reader get it and `take` only.
.subset_reader <- function(read, take) {
  force(read)
  force(take)
  reader <- if (.decodes_into(read)) {
    .mark_into(.mark_rows(function(j, rows = NULL, into = NULL) {
      read(take[.check_block_index(j, length(take))], rows, into)
    }))
  } else if (.reads_rows(read)) {
    .mark_rows(function(j, rows = NULL) read(take[.check_block_index(j, length(take))], rows))
  } else {
    function(j) read(take[.check_block_index(j, length(take))])
  }
  if (.is_checked(read)) .mark_checked(reader) else reader
}

# The line of a scan's print and summary on the SNPs left out; none when
# every SNP was scanned.
.left_out_line <- function(left_out) {
  if (is.null(left_out) || nrow(left_out) == 0L) {
    return(NULL)
  }
  sprintf("Left out: %s SNPs (%s; see `chromosomes`)", .fmt_int(sum(left_out$n)),
          paste0(left_out$chr, " ", .fmt_int(left_out$n), " ", left_out$why,
                 collapse = ", "))
}

# The console line of SNPs left out.
.left_out_message <- function(left_out) {
  if (nrow(left_out) == 0L) {
    return(invisible(NULL))
  }
  n <- sum(left_out$n)
  parts <- if (nrow(left_out) == 1L) left_out$chr else
    paste0(left_out$chr, " (", .fmt_int(left_out$n), ")")
  why <- if (all(left_out$why == "not an autosome")) {
    "only autosomes are scanned; name them in `chromosomes` to scan them"
  } else {
    "not among the chromosomes asked for"
  }
  message(sprintf("Left out %s SNP%s of chromosome%s %s: %s.",
                  .fmt_int(n), if (n == 1L) "" else "s",
                  if (nrow(left_out) == 1L) "" else "s",
                  paste(parts, collapse = ", "), why))
}

# Applies `chromosomes` to the data of a scan (.scan_data): the genotypes
# of the block loop restricted, the passes of X, Y and MT (`haploid`, see
# .haploid_passes) with the kept individuals' `sex`, the table of SNPs left
# out kept as `left_out`, a message.
.select_chromosomes <- function(d, chromosomes) {
  want <- .check_chromosomes(chromosomes)
  sel <- .chromosome_selection(d$g, want)
  if (length(sel$take) == 0L && !any(sel$haploid)) {
    .abort("No SNP is left to scan: every SNP is on a chromosome that ",
           "`chromosomes` leaves out.")
  }
  .left_out_message(sel$left_out)
  sex <- d$g$samples$sex
  d$sex <- if (is.null(sex)) rep(NA_integer_, d$n_ind) else as.integer(sex)[d$keep]
  d$haploid <- .haploid_passes(d$g, ifelse(sel$haploid, sel$code, NA_integer_),
                               want$codes, d$sex)
  d$g <- .subset_genotypes(d$g, sel$take)
  d$left_out <- sel$left_out
  d
}
