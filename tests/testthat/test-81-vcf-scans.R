# A VCF or BCF exported from a PLINK fileset scans exactly as the fileset
# does: same codes, same replicates, so every result is bit for bit equal.

scan_parts <- c("p", "emp", "emp_mid", "padj", "exceed", "ties", "level_table",
                "level_counts", "min_p")

expect_same_scan <- function(a, b, label) {
  for (part in scan_parts) {
    expect_identical(a[[part]], b[[part]], label = paste(label, part))
  }
  cols <- c("snp", "chr", "pos", "a1", "a2", "analysed", "maf", "hwe_stat")
  expect_identical(a$snps[cols], b$snps[cols], label = paste(label, "snps"))
}

test_that("the example data scans identically from its .bed, VCF and BCF", {
  why <- vcf_tools_missing()
  if (!is.null(why)) skip(paste("VCF export:", why))
  bed <- system.file("extdata", "example.bed", package = "vorlap")
  prefix <- sub("\\.bed$", "", bed)
  files <- vcf_from_bed(prefix, "example")
  pheno_file <- system.file("extdata", "example.pheno", package = "vorlap")
  g_bed <- vorlap_genotypes(bed)
  # The status goes to the VCF as a vector named by sample (the .fam's IIDs),
  # the trait as the phenotype file, matched there by IID alone.
  status <- stats::setNames(g_bed$samples$pheno, g_bed$samples$iid)
  args <- list(n_perm = 99, seed = 11, block_size = 700)
  ref_cc <- suppressMessages(do.call(vorlap_scan, c(list(g_bed), args)))
  ref_qt <- suppressMessages(do.call(vorlap_scan, c(list(g_bed, pheno_file), args)))
  for (f in files) {
    cc <- suppressMessages(do.call(vorlap_scan, c(list(f, rev(status)), args)))
    qt <- suppressMessages(do.call(vorlap_scan, c(list(f, pheno_file), args)))
    expect_same_scan(cc, ref_cc, paste(basename(f), "case-control"))
    expect_same_scan(qt, ref_qt, paste(basename(f), "quantitative"))
  }
})

test_that("snpStats' for.exercise scans identically from its .bed and VCF", {
  why <- c(vcf_tools_missing(), peers_missing())
  if (length(why)) skip(paste("VCF export of for.exercise:", why[1L]))
  prefix <- peer_fileset("for.exercise")
  files <- vcf_from_bed(prefix, "for_exercise")
  trait <- paste0(prefix, ".qt")
  bed <- paste0(prefix, ".bed")
  g_bed <- vorlap_genotypes(bed)
  status <- stats::setNames(g_bed$samples$pheno, g_bed$samples$iid)
  args <- list(n_perm = 49, seed = 3, block_size = 1000)
  ref_cc <- suppressMessages(do.call(vorlap_scan, c(list(bed), args)))
  ref_qt <- suppressMessages(do.call(vorlap_scan, c(list(bed, trait), args)))
  for (f in files) {
    g <- vorlap_genotypes(f)
    expect_identical(g$read_block(seq_len(g$n_snp)), g_bed$read_block(seq_len(g$n_snp)))
    cc <- suppressMessages(do.call(vorlap_scan, c(list(g, status), args)))
    qt <- suppressMessages(do.call(vorlap_scan, c(list(g, trait), args)))
    expect_same_scan(cc, ref_cc, paste(basename(f), "case-control"))
    expect_same_scan(qt, ref_qt, paste(basename(f), "quantitative"))
  }
})
