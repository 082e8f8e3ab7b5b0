# The installed package as R sees it.
test_that("the package loads with its shared library", {
  expect_true("vorlap" %in% loadedNamespaces())
  expect_true(any(vapply(getLoadedDLLs(), function(d) d[["name"]] == "vorlap", logical(1))))
})

# The installed shared object exports the statistical core unmangled, for
# native callers that link against it.
core_symbols <- c(
  "mychisq", "HWE",
  "CountOutput", "P_CountOutput", "get_Stat_Quant", "epsil",
  "Fstat", "trend", "F_Pvalue", "Reg_Pvalue", "F_Q_count", "Reg_Q_count",
  "Armitage",
  paste0(rep(c("Armitage_Add", "Armitage_Dom", "Armitage_Rec",
               "Chi1_Add", "Chi1_Dom", "Chi1_Rec", "Gen", "HWE_cases"),
             each = 2), c("_Pvalue", "_Q_count")),
  "Cont_SNP_counting", "is_SNP_Cont", "Discr_SNP_counting", "is_SNP_Discr",
  "Discr_SNP_maf", "compare_statistic", "exact_pvalue",
  "cont_counts_block", "Discr_counts_block",
  "read_snp_bin", "read_snp_csv", "my_round"
)

test_that("the shared object exports every core function and epsil", {
  nm <- Sys.which("nm")
  if (!nzchar(nm)) skip("nm is not available to read the dynamic symbol table")
  so <- system.file("libs", "vorlap.so", package = "vorlap")
  expect_true(nzchar(so) && file.exists(so))
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  # Lines are "address type name"; keep the name.
  names <- sub("^.*[[:space:]]", "", out)
  missing <- setdiff(core_symbols, names)
  expect_identical(missing, character(0))
  # epsil is data (read-only), not a function.
  types <- sub("^[[:xdigit:]]*[[:space:]]+([[:alpha:]])[[:space:]].*$", "\\1",
               out[names == "epsil"])
  expect_true(all(types %in% c("R", "r", "D", "d", "B", "b")))
})
