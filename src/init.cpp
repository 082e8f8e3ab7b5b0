// init.cpp: registration of the library with R when the package loads.
//
// The six scan entry points and the two counted scans are registered for .C with the storage type of
// every parameter, so R itself refuses a call with a wrong type; dynamic
// lookup is switched off and R code must use the registered symbols.  All
// other exported functions are offered to the native code of other packages
// through R_RegisterCCallable (see inst/include/vorlap_api.h).
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "counted.h"
#include "files.h"
#include "vorlap.h"
#include "effects.h"
#include "effects_call.h"
#include "haploid.h"
#include "adjusted.h"
#include "plink_text.h"
#include "tsv_text.h"

// Gives R three tables when the library is loaded: routines for .C, routines for .Call, and named
// function pointers for other packages' native code. Each function's address passes through
// as_dl_func, which erases its signature, so the counts and types in the tables are all that R can
// check a call against. For .C the count is taken from the type array by arity; for .Call it is
// typed by hand beside the name. The declarations, type arrays and tables must therefore be
// changed together with the functions they describe. R_init_vorlap runs last and passes everything
// on.
extern "C" SEXP vorlap_decode_bed(SEXP bytes, SEXP n_ind, SEXP n_block, SEXP rows);
// C linkage keeps parameter types out of the symbol name, so the linker cannot notice a
// declaration here that differs from its definition. A parameter added to one of these functions
// has to be added in the definition, in this declaration and in the count in call_methods, which
// is 7 for this one.
extern "C" SEXP vorlap_decode_bed_file_into(SEXP path, SEXP first, SEXP n_ind, SEXP n_block,
                                            SEXP rows, SEXP into, SEXP threads);
// Takes the same arguments as vorlap_decode_bed_file_into except rows and threads, hence 5 in
// call_methods and not 7.
extern "C" SEXP vorlap_read_bed_file_into(SEXP path, SEXP first, SEXP n_ind, SEXP n_block,
                                          SEXP into);
extern "C" SEXP vorlap_vcf_index(SEXP path, SEXP chr, SEXP beg, SEXP end,
                                 SEXP snps_only, SEXP split);
extern "C" SEXP vorlap_vcf_read(SEXP path, SEXP offset, SEXP allele, SEXP pos,
                                SEXP n_samples);
extern "C" SEXP vorlap_filter_reasons(SEXP geno, SEXP pheno, SEXP max_missing,
                                      SEXP hwe_max, SEXP maf_min);
extern "C" SEXP vorlap_permute_chunk(SEXP y, SEXP seed, SEXP r0, SEXP count,
                                     SEXP order, SEXP ends, SEXP threads);
extern "C" SEXP vorlap_counts_call(SEXP case_control, SEXP args, SEXP status, SEXP bed);
extern "C" SEXP vorlap_status_new(SEXP n_ind, SEXP n_rep, SEXP max_cases);
extern "C" SEXP vorlap_status_add(SEXP ptr, SEXP pheno, SEXP skip);
extern "C" SEXP vorlap_status_filled(SEXP ptr);
extern "C" SEXP vorlap_status_free(SEXP ptr);
// The parameters are those of vorlap_permute_chunk, in the same order, with status put in front: 8
// against 7. A change to the one list probably concerns the other.
extern "C" SEXP vorlap_status_permute(SEXP status, SEXP y, SEXP seed, SEXP r0,
                                      SEXP count, SEXP order, SEXP ends, SEXP threads);
// A .Call routine without arguments is registered with count 0, not -1, which would tell R to skip
// the check of the count.
extern "C" SEXP vorlap_release_memory(void);
extern "C" SEXP vorlap_quantile(SEXP kind, SEXP p, SEXP a, SEXP b);

namespace {

// Through void (*)(void), the one function type that converts to and from
// every other without a cast-function-type warning.
template <typename F>
DL_FUNC as_dl_func(F *f) {
    // The pointer must be cast back to its true type before it is called. R does so for .C and
    // .Call from the number of arguments, so a wrong count in a table means a call through the
    // wrong function type.
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

// Accessors for the two exported constants, which a callable cannot carry.
double epsil_value() { return epsil; }
// Hands out the address of the library's own table, not a copy, so a caller must neither free it
// nor use it after the library is unloaded.
const TestCode *test_code_table() { return vorlap_test_codes; }

// One entry per parameter, in the order of the C signature; R compares them by position. The types
// say nothing about lengths, so a vector that is too short still passes this check.
R_NativePrimitiveArgType cont_main_block_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP};
// Differs from cont_main_block_t in the seventh entry alone, INTSXP here and REALSXP there; both
// have 23 entries.
R_NativePrimitiveArgType discr_main_block_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP};
// The 23 entries of cont_main_block_t followed by INTSXP and REALSXP, 25 in all. A parameter
// inserted into the shared part of the signatures has to be inserted in both arrays.
R_NativePrimitiveArgType cont_counts_block_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP};
// The 23 entries of discr_main_block_t followed by INTSXP and two REALSXP, 26 in all, so one more
// output type than the quantitative array has.
R_NativePrimitiveArgType discr_counts_block_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP, REALSXP};
// The entries of discr_counts_block_t with one more INTSXP among the leading integers, which moves
// every later position up by one: 27 entries, with STRSXP fourteenth instead of thirteenth.
R_NativePrimitiveArgType discr_haploid_counts_block_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP,
    INTSXP,  REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  INTSXP,  INTSXP,
    REALSXP, INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP,
    INTSXP,  REALSXP, REALSXP};
// cont_counts_block_t with one INTSXP appended, 26 entries.
R_NativePrimitiveArgType cont_counts_threaded_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP, INTSXP};
// discr_counts_block_t with one INTSXP appended. It has 27 entries like
// discr_haploid_counts_block_t, but the types stand in different places, so the two arrays cannot
// replace each other.
R_NativePrimitiveArgType discr_counts_threaded_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,
    REALSXP, REALSXP, INTSXP};
// Shares 12 of its 13 entries with discr_filter_t; only the fourth differs, REALSXP here and
// INTSXP there.
R_NativePrimitiveArgType cont_filter_t[] = {
    INTSXP, INTSXP, INTSXP,  REALSXP, INTSXP, REALSXP, REALSXP,
    INTSXP, INTSXP, REALSXP, INTSXP,  REALSXP, REALSXP};
R_NativePrimitiveArgType discr_filter_t[] = {
    INTSXP, INTSXP, INTSXP,  INTSXP, INTSXP,  REALSXP, REALSXP,
    INTSXP, INTSXP, REALSXP, INTSXP, REALSXP, REALSXP};
// Follows the parameters of cont_hist_count: the fourth entry is pheno, double here and int in
// discr_hist_t, and the STRSXP is paths, which .C passes as char **.
R_NativePrimitiveArgType cont_hist_t[] = {
    INTSXP, INTSXP, INTSXP, REALSXP, INTSXP, REALSXP, INTSXP, INTSXP,
    INTSXP, STRSXP, INTSXP, INTSXP,  REALSXP, INTSXP, INTSXP};
R_NativePrimitiveArgType discr_hist_t[] = {
    INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,  REALSXP, INTSXP, INTSXP,
    INTSXP, STRSXP, INTSXP, INTSXP, REALSXP, INTSXP,  INTSXP};

// The covariate-adjusted regression scan (adjusted.cpp).
R_NativePrimitiveArgType cont_adjusted_block_t[] = {
    INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, INTSXP,
    REALSXP, INTSXP,  REALSXP, INTSXP,  INTSXP,  INTSXP,  STRSXP,  REALSXP,
    INTSXP,  REALSXP, INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,  REALSXP,
    REALSXP, REALSXP, REALSXP, INTSXP};

// Per-SNP sums behind the effect sizes (effects.cpp).
R_NativePrimitiveArgType effect_counts_cc_t[] = {INTSXP, INTSXP, INTSXP,
                                                 INTSXP, INTSXP};
R_NativePrimitiveArgType effect_sums_qt_t[] = {INTSXP, INTSXP, INTSXP,
                                               REALSXP, REALSXP};

// Takes the array by reference so that its length stays part of the type; a plain pointer would
// not match. The count then follows the array when an entry is added: arity(cont_hist_t) is 15.
template <std::size_t N>
constexpr int arity(const R_NativePrimitiveArgType (&)[N]) {
    return static_cast<int>(N);
}

// The row of null pointers at the end is what stops R's walk through the table, so new routines go
// before it. The string is the name R code sees and need not match the type array's name, as with
// Discr_hist_count and discr_hist_t.
const R_CMethodDef c_methods[] = {
    {"cont_main_block", as_dl_func(&cont_main_block),
     arity(cont_main_block_t), cont_main_block_t},
    {"Discr_main_block", as_dl_func(&Discr_main_block),
     arity(discr_main_block_t), discr_main_block_t},
    {"cont_filter_and_stats", as_dl_func(&cont_filter_and_stats),
     arity(cont_filter_t), cont_filter_t},
    {"Discr_filter_and_stats", as_dl_func(&Discr_filter_and_stats),
     arity(discr_filter_t), discr_filter_t},
    {"cont_hist_count", as_dl_func(&cont_hist_count), arity(cont_hist_t),
     cont_hist_t},
    {"Discr_hist_count", as_dl_func(&Discr_hist_count), arity(discr_hist_t),
     discr_hist_t},
    {"cont_counts_block", as_dl_func(&cont_counts_block),
     arity(cont_counts_block_t), cont_counts_block_t},
    {"Discr_counts_block", as_dl_func(&Discr_counts_block),
     arity(discr_counts_block_t), discr_counts_block_t},
    {"Discr_haploid_counts_block", as_dl_func(&Discr_haploid_counts_block),
     arity(discr_haploid_counts_block_t), discr_haploid_counts_block_t},
    {"cont_adjusted_block", as_dl_func(&cont_adjusted_block),
     arity(cont_adjusted_block_t), cont_adjusted_block_t},
    {"cont_counts_block_threaded", as_dl_func(&cont_counts_block_threaded),
     arity(cont_counts_threaded_t), cont_counts_threaded_t},
    {"Discr_counts_block_threaded", as_dl_func(&Discr_counts_block_threaded),
     arity(discr_counts_threaded_t), discr_counts_threaded_t},
    {"effect_counts_cc", as_dl_func(&effect_counts_cc),
     arity(effect_counts_cc_t), effect_counts_cc_t},
    {"effect_sums_qt", as_dl_func(&effect_sums_qt), arity(effect_sums_qt_t),
     effect_sums_qt_t},
    {nullptr, nullptr, 0, nullptr}};

// Readers of VCF and BCF files (vcf_reader.cpp), the R side's file
// primitives (files.cpp), the filter's reasons (filter_reasons.cpp), the
// permutation replicates (permute.cpp), the copy-free calls of the counted
// scans (counts_call.cpp) and of the effect sums (effects_call.cpp), and the
// case-control status the counted scans can take packed once for all blocks
// (prepared_status.cpp), and the .bim and .fam tables (plink_text.cpp),
// called from R only.
const R_CallMethodDef call_methods[] = {
    {"vorlap_decode_bed", as_dl_func(&vorlap_decode_bed), 4},
    {"vorlap_decode_bed_file_into", as_dl_func(&vorlap_decode_bed_file_into), 7},
    {"vorlap_read_bed_file_into", as_dl_func(&vorlap_read_bed_file_into), 5},
    {"vorlap_vcf_index", as_dl_func(&vorlap_vcf_index), 6},
    {"vorlap_vcf_read", as_dl_func(&vorlap_vcf_read), 5},
    {"vorlap_permute_chunk", as_dl_func(&vorlap_permute_chunk), 7},
    {"vorlap_counts_call", as_dl_func(&vorlap_counts_call), 4},
    {"vorlap_status_new", as_dl_func(&vorlap_status_new), 3},
    {"vorlap_status_add", as_dl_func(&vorlap_status_add), 3},
    {"vorlap_status_filled", as_dl_func(&vorlap_status_filled), 1},
    {"vorlap_status_free", as_dl_func(&vorlap_status_free), 1},
    {"vorlap_status_permute", as_dl_func(&vorlap_status_permute), 8},
    {"vorlap_release_memory", as_dl_func(&vorlap_release_memory), 0},
    {"vorlap_quantile", as_dl_func(&vorlap_quantile), 4},
    {"vorlap_file_kind", as_dl_func(&vorlap_file_kind), 2},
    {"vorlap_write_new", as_dl_func(&vorlap_write_new), 3},
    {"vorlap_append_bytes", as_dl_func(&vorlap_append_bytes), 3},
    {"vorlap_append_file", as_dl_func(&vorlap_append_file), 3},
    {"vorlap_read_bytes", as_dl_func(&vorlap_read_bytes), 3},
    {"vorlap_truncate", as_dl_func(&vorlap_truncate), 2},
    {"vorlap_md5_bytes", as_dl_func(&vorlap_md5_bytes), 3},
    {"vorlap_filter_reasons", as_dl_func(&vorlap_filter_reasons), 5},
    {"vorlap_effect_sums", as_dl_func(&vorlap_effect_sums), 4},
    {"vorlap_block_extras", as_dl_func(&vorlap_block_extras), 6},
    {"vorlap_cc_reasons", as_dl_func(&vorlap_cc_reasons), 5},
    {"vorlap_cc_effects", as_dl_func(&vorlap_cc_effects), 2},
    {"vorlap_genotyped", as_dl_func(&vorlap_genotyped), 3},
    {"vorlap_read_plink_text", as_dl_func(&vorlap_read_plink_text), 4},
    {"vorlap_tsv_text", as_dl_func(&vorlap_tsv_text), 6},
    {"vorlap_tsv_append", as_dl_func(&vorlap_tsv_append), 8},
    {nullptr, nullptr, 0}};

// One function offered to other packages. No count or types go with it: the caller casts the
// pointer it gets to the signature it was compiled with, so changing a listed function's
// parameters breaks such callers without any message.
struct Callable {
    const char *name;
    DL_FUNC fn;
};

// Builds name and pointer from one token so that they cannot drift apart: VORLAP_CALLABLE(HWE)
// becomes {"HWE", as_dl_func(&HWE)}. Renaming a function thus also renames what other packages
// must look up.
#define VORLAP_CALLABLE(f) {#f, as_dl_func(&f)}

// Has no null row at the end, unlike the two tables above: the loop in R_init_vorlap takes the
// length from the array type and would register such a row as an entry.
const Callable callables[] = {
    // Kernels and counting.
    VORLAP_CALLABLE(mychisq), VORLAP_CALLABLE(HWE),
    VORLAP_CALLABLE(CountOutput), VORLAP_CALLABLE(P_CountOutput),
    VORLAP_CALLABLE(get_Stat_Quant), VORLAP_CALLABLE(compare_statistic),
    VORLAP_CALLABLE(exact_pvalue),
    {"epsil_value", as_dl_func(&epsil_value)},
    {"test_code_table", as_dl_func(&test_code_table)},
    // Quantitative-trait tests.
    VORLAP_CALLABLE(Fstat), VORLAP_CALLABLE(trend),
    VORLAP_CALLABLE(F_Pvalue), VORLAP_CALLABLE(Reg_Pvalue),
    VORLAP_CALLABLE(F_Q_count), VORLAP_CALLABLE(Reg_Q_count),
    // Case-control tests.
    VORLAP_CALLABLE(Armitage),
    VORLAP_CALLABLE(Armitage_Add_Pvalue), VORLAP_CALLABLE(Armitage_Dom_Pvalue),
    VORLAP_CALLABLE(Armitage_Rec_Pvalue), VORLAP_CALLABLE(Chi1_Add_Pvalue),
    VORLAP_CALLABLE(Chi1_Dom_Pvalue), VORLAP_CALLABLE(Chi1_Rec_Pvalue),
    VORLAP_CALLABLE(Gen_Pvalue), VORLAP_CALLABLE(HWE_cases_Pvalue),
    VORLAP_CALLABLE(Armitage_Add_Q_count),
    VORLAP_CALLABLE(Armitage_Dom_Q_count),
    VORLAP_CALLABLE(Armitage_Rec_Q_count), VORLAP_CALLABLE(Chi1_Add_Q_count),
    VORLAP_CALLABLE(Chi1_Dom_Q_count), VORLAP_CALLABLE(Chi1_Rec_Q_count),
    VORLAP_CALLABLE(Gen_Q_count), VORLAP_CALLABLE(HWE_cases_Q_count),
    // Summaries and filters.
    VORLAP_CALLABLE(Cont_SNP_counting), VORLAP_CALLABLE(is_SNP_Cont),
    VORLAP_CALLABLE(Discr_SNP_counting), VORLAP_CALLABLE(Discr_SNP_maf),
    VORLAP_CALLABLE(is_SNP_Discr),
    // Scans and their per-SNP workers.
    VORLAP_CALLABLE(cont_main_block), VORLAP_CALLABLE(cont_main),
    VORLAP_CALLABLE(Discr_main_block), VORLAP_CALLABLE(Discr_main),
    VORLAP_CALLABLE(cont_filter_and_stats),
    VORLAP_CALLABLE(Discr_filter_and_stats),
    VORLAP_CALLABLE(cont_hist_count), VORLAP_CALLABLE(cont_hist_main),
    VORLAP_CALLABLE(Discr_hist_count), VORLAP_CALLABLE(Discr_hist_main),
    VORLAP_CALLABLE(cont_counts_block), VORLAP_CALLABLE(Discr_counts_block),
    // Readers and rounding.
    VORLAP_CALLABLE(read_snp_bin), VORLAP_CALLABLE(read_snp_csv),
    VORLAP_CALLABLE(my_round)};

#undef VORLAP_CALLABLE

}  // namespace

// R finds this function by its name, R_init_ followed by the name of the library, and calls it
// once the library is loaded. Under another name it would not run and nothing would be registered.
extern "C" void R_init_vorlap(DllInfo *dll) {
    // The last two arguments are the tables for .Fortran and .External, of which there are none.
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    // Stops R from searching the library's exported symbols for a name that is not in the tables.
    R_useDynamicSymbols(dll, FALSE);
    // Goes further than the line above: even a registered routine can no longer be called by a
    // character string, only through its symbol object.
    R_forceSymbols(dll, TRUE);
    // Entries are filed under the package name, so other packages fetch them with
    // R_GetCCallable("vorlap", name), which succeeds only after this loop has run. Their code must
    // therefore see that vorlap is loaded first.
    for (const Callable &c : callables)
        R_RegisterCCallable("vorlap", c.name, c.fn);
}
