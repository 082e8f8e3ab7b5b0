/* vorlap_api.h: the vorlap library for the native code of other packages.
 *
 * A package that calls the library from its own C or C++ code puts
 *     LinkingTo: vorlap
 *     Imports: vorlap
 * in its DESCRIPTION (and imports something from vorlap in its NAMESPACE,
 * so that vorlap is loaded first), includes this header,
 *     #include <vorlap_api.h>
 * and calls vorlap_<name>(...) for the library function <name>: the same
 * parameters and result as the declaration in vorlap.h.  Each wrapper
 * fetches its function once through R_GetCCallable("vorlap", "<name>").
 * The records, the function types and the test codes come from vorlap.h;
 * its prototypes are not linked, so call the wrappers, not the names.  The
 * two exported constants are read through vorlap_epsil() and
 * vorlap_test_code_table().
 */
#ifndef VORLAP_API_H
#define VORLAP_API_H

#include <stddef.h>

#include <R_ext/Rdynload.h>

#include "vorlap.h"

/* Through void (*)(void), which converts to every function type. */
#ifdef __cplusplus
#define VORLAP_API_FETCH(type, name) \
    reinterpret_cast<type>(          \
        reinterpret_cast<void (*)(void)>(R_GetCCallable("vorlap", name)))
#else
/* C has no reinterpret_cast, so this branch does the same two steps with plain casts.
   R_GetCCallable returns R's generic DL_FUNC pointer. C lets a function pointer pass through
   another function type and back unchanged, provided the final call uses the function's real type,
   so the type given here must match the registered function exactly. */
#define VORLAP_API_FETCH(type, name) \
    ((type)(void (*)(void))R_GetCCallable("vorlap", name))
#endif

/* ---- Kernels and counting ------------------------------------------ */

static inline double vorlap_epsil(void) {
    /* This repeats the library function's signature by hand. The cast in the fetch macro discards
       type information, so nothing compares this line with the function that is really registered.
       When a signature changes, the parameter list, this typedef and the call below have to change
       together. The typedef is local to the body, which lets the wrappers reuse the name fn_t. */
    typedef double (*fn_t)(void);
    /* The pointer keeps its value between calls. Because the wrapper is static inline, each source
       file that includes the header gets its own copy: if two files both call vorlap_epsil, there
       are two lookups, one for each file, however many calls follow. */
    static fn_t fn = NULL;
    /* The first call finds NULL, does the lookup and stores the address; later calls go straight
       to the return. An unregistered name makes R_GetCCallable raise an R error, which jumps out
       before fn is set, past any C++ destructors in the caller. It is an R API call, so make the
       first call of a wrapper from R's main thread. The registered name here is epsil_value, not
       epsil. */
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "epsil_value");
    return fn();
}

/* The result points at the library's own constant data, so the caller must neither write to it nor
   free it. It comes without a length. */
static inline const TestCode *vorlap_test_code_table(void) {
    typedef const TestCode *(*fn_t)(void);
    static fn_t fn = NULL;
    /* The registered name is test_code_table, a function that returns the address. R_GetCCallable
       hands out only function pointers, so data such as this table has to be reached through an
       accessor. */
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "test_code_table");
    return fn();
}

/* The argument df is a pointer to a non-const int, so the library is free to change the caller's
   variable. Pass the address of a copy if the original value is still needed after the call. */
static inline double vorlap_mychisq(int *df, const double *table) {
    typedef double (*fn_t)(int *, const double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "mychisq");
    return fn(df, table);
}

/* The mode is an int and the counts are doubles, so integer genotype counts have to be copied into
   a double array first: a pointer to int does not convert the way a single int value would. */
static inline double vorlap_HWE(int mode, const double *genotype_counts) {
    typedef double (*fn_t)(int, const double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "HWE");
    return fn(mode, genotype_counts);
}

/* The statistic is passed by value and the quantile row is const, which leaves counts as the one
   caller array this call can change through its arguments. The int result is separate from what is
   written there. */
static inline int vorlap_CountOutput(double statistic,
                                     const double *quantile_row, int n_levels,
                                     int *counts) {
    typedef int (*fn_t)(double, const double *, int, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "CountOutput");
    return fn(statistic, quantile_row, n_levels, counts);
}

static inline int vorlap_P_CountOutput(double p, const double *levels,
                                       int n_levels, int *counts) {
    /* This type is identical to the one in vorlap_CountOutput. The compiler therefore cannot
       notice if the two lookups are mixed up; only the string passed to the fetch macro decides
       which function runs. */
    typedef int (*fn_t)(double, const double *, int, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "P_CountOutput");
    return fn(p, levels, n_levels, counts);
}

/* The first argument is one character and the second is an array of them, so a call passes 'F' and
   not "F" for stat_letter. The two ints that follow have the same type, so swapping n_stats and
   base_size would compile without complaint. */
static inline int vorlap_get_Stat_Quant(char stat_letter,
                                        const char *stat_letters, int n_stats,
                                        int base_size) {
    typedef int (*fn_t)(char, const char *, int, int);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "get_Stat_Quant");
    return fn(stat_letter, stat_letters, n_stats, base_size);
}

/* Both arguments are doubles, so the compiler cannot catch a swap. The statistic being judged goes
   first and the observed value second. */
static inline int vorlap_compare_statistic(double statistic,
                                           double observed) {
    typedef int (*fn_t)(double, double);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "compare_statistic");
    return fn(statistic, observed);
}

/* The degrees of freedom are doubles here, while vorlap_Fstat delivers them as ints. Passing the
   ints is fine, since the prototype converts them: df1 = 2 arrives as 2.0. Mind the order, which
   is df1 then df2 here but df2 then df1 in vorlap_Fstat. */
static inline double vorlap_exact_pvalue(int code, double statistic,
                                         double df1, double df2) {
    typedef double (*fn_t)(int, double, double, double);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "exact_pvalue");
    return fn(code, statistic, df1, df2);
}

/* ---- Quantitative-trait tests -------------------------------------- */

static inline double vorlap_Fstat(const ContSummary *summary,
                                  const double *sum, const double *sumsq,
                                  int *df2, int *df1) {
    /* The two int pointers are df2 first and df1 second. The types cannot reveal a swap, and a
       caller who gets it wrong would hand the degrees of freedom to vorlap_exact_pvalue the wrong
       way round. */
    typedef double (*fn_t)(const ContSummary *, const double *, const double *,
                           int *, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Fstat");
    return fn(summary, sum, sumsq, df2, df1);
}

/* The first three arguments match vorlap_Fstat, but a single int output, n_genotyped, takes the
   place of the two degrees of freedom. The arrays sum and sumsq have the same type, so their order
   is the caller's responsibility. */
static inline double vorlap_trend(const ContSummary *summary,
                                  const double *sum, const double *sumsq,
                                  int *n_genotyped) {
    typedef double (*fn_t)(const ContSummary *, const double *, const double *,
                           int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "trend");
    return fn(summary, sum, sumsq, n_genotyped);
}

/* Two values come back: the double result of the call, and another double through statistic_out.
   Keep them apart when storing them, because both have the same type. */
static inline double vorlap_F_Pvalue(const ContSummary *summary,
                                     double *statistic_out) {
    typedef double (*fn_t)(const ContSummary *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "F_Pvalue");
    return fn(summary, statistic_out);
}

/* The signature equals that of vorlap_F_Pvalue, so a caller can keep both wrappers in one array of
   function pointers and choose a test at run time. */
static inline double vorlap_Reg_Pvalue(const ContSummary *summary,
                                       double *statistic_out) {
    typedef double (*fn_t)(const ContSummary *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Reg_Pvalue");
    return fn(summary, statistic_out);
}

/* The individual count comes before the level count. With 500 individuals and 3 levels the call
   ends in 500, 3, statistic_out; the reverse order compiles too and would pass 500 as the number
   of levels. */
static inline int vorlap_F_Q_count(const ContSummary *summary,
                                   const double *quantiles, int *counts,
                                   int n_ind, int n_levels,
                                   double *statistic_out) {
    typedef int (*fn_t)(const ContSummary *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "F_Q_count");
    return fn(summary, quantiles, counts, n_ind, n_levels, statistic_out);
}

static inline int vorlap_Reg_Q_count(const ContSummary *summary,
                                     const double *quantiles, int *counts,
                                     int n_ind, int n_levels,
                                     double *statistic_out) {
    /* The type is the same as in vorlap_F_Q_count, which makes the two wrappers interchangeable as
       function pointers. A change to this shared signature has to be made in both. */
    typedef int (*fn_t)(const ContSummary *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Reg_Q_count");
    return fn(summary, quantiles, counts, n_ind, n_levels, statistic_out);
}

/* ---- Case-control tests -------------------------------------------- */

static inline double vorlap_Armitage(const double *table, const int *scores) {
    /* This function takes a plain array of doubles and an int score array, unlike the wrappers
       below, which take a DiscrTable. The structure pointer cannot be passed in place of the
       array. */
    typedef double (*fn_t)(const double *, const int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Armitage");
    return fn(table, scores);
}

/* The eight case-control wrappers ending in _Pvalue share this signature, and each has a partner
   ending in _Q_count further down. A new test of this kind needs both members of the pair to fit
   the pattern. */
static inline double vorlap_Armitage_Add_Pvalue(const DiscrTable *table,
                                                double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Armitage_Add_Pvalue");
    return fn(table, statistic_out);
}

static inline double vorlap_Armitage_Dom_Pvalue(const DiscrTable *table,
                                                double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    /* The pointer is private to this wrapper. An earlier call to vorlap_Armitage_Add_Pvalue does
       not fill it, so the first use of this test still performs a lookup of its own. */
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Armitage_Dom_Pvalue");
    return fn(table, statistic_out);
}

static inline double vorlap_Armitage_Rec_Pvalue(const DiscrTable *table,
                                                double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Armitage_Rec_Pvalue");
    return fn(table, statistic_out);
}

static inline double vorlap_Chi1_Add_Pvalue(const DiscrTable *table,
                                            double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    static fn_t fn = NULL;
    /* The looked-up string is what separates this test from the Armitage wrappers, whose type is
       the same. After copying a wrapper, check the string as well as the wrapper's name, since a
       leftover string would quietly run another test. */
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Chi1_Add_Pvalue");
    return fn(table, statistic_out);
}

static inline double vorlap_Chi1_Dom_Pvalue(const DiscrTable *table,
                                            double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Chi1_Dom_Pvalue");
    return fn(table, statistic_out);
}

static inline double vorlap_Chi1_Rec_Pvalue(const DiscrTable *table,
                                            double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Chi1_Rec_Pvalue");
    return fn(table, statistic_out);
}

static inline double vorlap_Gen_Pvalue(const DiscrTable *table,
                                       double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Gen_Pvalue");
    return fn(table, statistic_out);
}

/* The table argument is the same DiscrTable the association tests take, so one filled table can be
   passed to this wrapper and to those without conversion. */
static inline double vorlap_HWE_cases_Pvalue(const DiscrTable *table,
                                             double *statistic_out) {
    typedef double (*fn_t)(const DiscrTable *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "HWE_cases_Pvalue");
    return fn(table, statistic_out);
}

/* Compared with vorlap_F_Q_count, only the first parameter differs, a DiscrTable instead of a
   ContSummary. That difference keeps the compiler from accepting a quantitative summary in a
   case-control test. */
static inline int vorlap_Armitage_Add_Q_count(const DiscrTable *table,
                                              const double *quantiles,
                                              int *counts, int n_ind,
                                              int n_levels,
                                              double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Armitage_Add_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

static inline int vorlap_Armitage_Dom_Q_count(const DiscrTable *table,
                                              const double *quantiles,
                                              int *counts, int n_ind,
                                              int n_levels,
                                              double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Armitage_Dom_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

static inline int vorlap_Armitage_Rec_Q_count(const DiscrTable *table,
                                              const double *quantiles,
                                              int *counts, int n_ind,
                                              int n_levels,
                                              double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Armitage_Rec_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

/* The parameter order is that of the Armitage counters, so code that picks a counter through a
   function pointer can hold either family. */
static inline int vorlap_Chi1_Add_Q_count(const DiscrTable *table,
                                          const double *quantiles, int *counts,
                                          int n_ind, int n_levels,
                                          double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Chi1_Add_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

static inline int vorlap_Chi1_Dom_Q_count(const DiscrTable *table,
                                          const double *quantiles, int *counts,
                                          int n_ind, int n_levels,
                                          double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Chi1_Dom_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

static inline int vorlap_Chi1_Rec_Q_count(const DiscrTable *table,
                                          const double *quantiles, int *counts,
                                          int n_ind, int n_levels,
                                          double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Chi1_Rec_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

static inline int vorlap_Gen_Q_count(const DiscrTable *table,
                                     const double *quantiles, int *counts,
                                     int n_ind, int n_levels,
                                     double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Gen_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

/* The table and the quantiles are const, while counts and statistic_out are not. Several calls can
   therefore share one table and one set of quantiles, but calls running at the same time need
   separate output locations. */
static inline int vorlap_HWE_cases_Q_count(const DiscrTable *table,
                                           const double *quantiles,
                                           int *counts, int n_ind,
                                           int n_levels,
                                           double *statistic_out) {
    typedef int (*fn_t)(const DiscrTable *, const double *, int *, int, int,
                        double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "HWE_cases_Q_count");
    return fn(table, quantiles, counts, n_ind, n_levels, statistic_out);
}

/* ---- SNP summaries and filters ------------------------------------- */

static inline void vorlap_Cont_SNP_counting(const int *geno,
                                            const double *pheno, int n_ind,
                                            ContSummary *summary,
                                            double *maf) {
    /* The function returns nothing; its results arrive through summary and maf. The ContSummary is
       the same type that vorlap_is_SNP_Cont and the quantitative tests take as const input, so
       call this first and pass the filled summary on to them. */
    typedef void (*fn_t)(const int *, const double *, int, ContSummary *,
                         double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Cont_SNP_counting");
    fn(geno, pheno, n_ind, summary, maf);
}

/* The limit max_missing is an int, a count and not a fraction. An argument of 0.05 would be
   converted to 0 without an error. The next limit, hwe_max, is a double and keeps its fraction. */
static inline int vorlap_is_SNP_Cont(const ContSummary *summary, int n_ind,
                                     int max_missing, double hwe_max,
                                     double *hwe_stat) {
    typedef int (*fn_t)(const ContSummary *, int, int, double, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "is_SNP_Cont");
    return fn(summary, n_ind, max_missing, hwe_max, hwe_stat);
}

/* Genotypes and status are both const int arrays, so swapping them compiles, whereas the
   quantitative version has a double phenotype there and would reject it. The two frequency outputs
   are also alike: controls come first, cases second. */
static inline void vorlap_Discr_SNP_counting(const int *geno,
                                             const int *status, int n_ind,
                                             DiscrTable *table,
                                             double *maf_controls,
                                             double *maf_cases) {
    typedef void (*fn_t)(const int *, const int *, int, DiscrTable *, double *,
                         double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_SNP_counting");
    fn(geno, status, n_ind, table, maf_controls, maf_cases);
}

/* This returns one frequency computed from an existing table, while vorlap_Discr_SNP_counting
   writes two, for controls and cases, as it fills the table. The table has to be filled before
   this call. */
static inline double vorlap_Discr_SNP_maf(const DiscrTable *table) {
    typedef double (*fn_t)(const DiscrTable *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_SNP_maf");
    return fn(table);
}

static inline int vorlap_is_SNP_Discr(const DiscrTable *table, int n_ind,
                                      int max_missing, double hwe_max,
                                      double *hwe_stat) {
    typedef int (*fn_t)(const DiscrTable *, int, int, double, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "is_SNP_Discr");
    return fn(table, n_ind, max_missing, hwe_max, hwe_stat);
}

/* ---- Scans and their per-SNP workers ------------------------------- */

static inline void vorlap_cont_main_block(
    const int *geno, const int *n_ind, const int *n_snp,
    const int *max_missing, const double *hwe_max, const double *maf_min,
    const double *pheno, const int *n_rep, const double *levels,
    const int *n_levels, const int *test_codes, const int *write_flags,
    char **paths, const int *n_qtests, const int *n_ptests,
    const double *quantiles, const int *quant_offsets, int *level_counts,
    double *pvalues, int *snp_status, double *hwe_stat, double *maf,
    int *exceed_counts) {
    /* Scalars such as n_ind and n_snp are passed as pointers and paths as char **, the form in
       which R's .C interface hands over its arguments. A native caller therefore needs variables
       whose addresses it can pass: &n_ind, not 500. */
    typedef void (*fn_t)(const int *, const int *, const int *, const int *,
                         const double *, const double *, const double *,
                         const int *, const double *, const int *, const int *,
                         const int *, char **, const int *, const int *,
                         const double *, const int *, int *, double *, int *,
                         double *, double *, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "cont_main_block");
    /* Nothing is returned, so this wrapper cannot report a refused call. The harness notes in
       scan_cases.h expect such a call to leave the arrays untouched; give the outputs known
       starting values, so that unchanged entries can be recognised. */
    fn(geno, n_ind, n_snp, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
       n_levels, test_codes, write_flags, paths, n_qtests, n_ptests, quantiles,
       quant_offsets, level_counts, pvalues, snp_status, hwe_stat, maf,
       exceed_counts);
}

/* Scalars are passed by value here, and there is no n_snp. One TestSlot array stands where the
   block call takes test codes, write flags, paths, quantiles and offsets. The outputs are ordered
   differently too: exceed_counts comes before hwe_stat and maf, not last. */
static inline int vorlap_cont_main(const int *geno, int n_ind, int max_missing,
                                   double hwe_max, double maf_min,
                                   const double *pheno, int n_rep,
                                   const double *levels, int n_levels,
                                   const TestSlot *slots, int n_qtests,
                                   int n_ptests, int *level_counts,
                                   double *pvalues, int *exceed_counts,
                                   double *hwe_stat, double *maf) {
    typedef int (*fn_t)(const int *, int, int, double, double, const double *,
                        int, const double *, int, const TestSlot *, int, int,
                        int *, double *, int *, double *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "cont_main");
    return fn(geno, n_ind, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
              n_levels, slots, n_qtests, n_ptests, level_counts, pvalues,
              exceed_counts, hwe_stat, maf);
}

/* The parameters follow vorlap_cont_main_block one for one, except that pheno is an int array. The
   compiler thus rejects a phenotype array of the wrong kind. */
static inline void vorlap_Discr_main_block(
    const int *geno, const int *n_ind, const int *n_snp,
    const int *max_missing, const double *hwe_max, const double *maf_min,
    const int *pheno, const int *n_rep, const double *levels,
    const int *n_levels, const int *test_codes, const int *write_flags,
    char **paths, const int *n_qtests, const int *n_ptests,
    const double *quantiles, const int *quant_offsets, int *level_counts,
    double *pvalues, int *snp_status, double *hwe_stat, double *maf,
    int *exceed_counts) {
    typedef void (*fn_t)(const int *, const int *, const int *, const int *,
                         const double *, const double *, const int *,
                         const int *, const double *, const int *, const int *,
                         const int *, char **, const int *, const int *,
                         const double *, const int *, int *, double *, int *,
                         double *, double *, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_main_block");
    fn(geno, n_ind, n_snp, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
       n_levels, test_codes, write_flags, paths, n_qtests, n_ptests, quantiles,
       quant_offsets, level_counts, pvalues, snp_status, hwe_stat, maf,
       exceed_counts);
}

/* As in vorlap_cont_main, the int result is passed back unchanged, so a caller can act on it; the
   block version gives no such value. */
static inline int vorlap_Discr_main(
    const int *geno, int n_ind, int max_missing, double hwe_max,
    double maf_min, const int *pheno, int n_rep, const double *levels,
    int n_levels, const TestSlot *slots, int n_qtests, int n_ptests,
    int *level_counts, double *pvalues, int *exceed_counts, double *hwe_stat,
    double *maf) {
    typedef int (*fn_t)(const int *, int, int, double, double, const int *,
                        int, const double *, int, const TestSlot *, int, int,
                        int *, double *, int *, double *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_main");
    return fn(geno, n_ind, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
              n_levels, slots, n_qtests, n_ptests, level_counts, pvalues,
              exceed_counts, hwe_stat, maf);
}

/* The phenotype comes fourth, directly after n_snp, whereas the main block calls take it after the
   three filter limits. One n_tests replaces the separate n_qtests and n_ptests. */
static inline void vorlap_cont_filter_and_stats(
    const int *geno, const int *n_ind, const int *n_snp, const double *pheno,
    const int *max_missing, const double *hwe_max, const double *maf_min,
    const int *test_codes, const int *n_tests, double *pvalues,
    int *snp_status, double *hwe_stat, double *maf) {
    typedef void (*fn_t)(const int *, const int *, const int *, const double *,
                         const int *, const double *, const double *,
                         const int *, const int *, double *, int *, double *,
                         double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "cont_filter_and_stats");
    fn(geno, n_ind, n_snp, pheno, max_missing, hwe_max, maf_min, test_codes,
       n_tests, pvalues, snp_status, hwe_stat, maf);
}

static inline void vorlap_Discr_filter_and_stats(
    const int *geno, const int *n_ind, const int *n_snp, const int *pheno,
    const int *max_missing, const double *hwe_max, const double *maf_min,
    const int *test_codes, const int *n_tests, double *pvalues,
    int *snp_status, double *hwe_stat, double *maf) {
    /* The first five parameters are all const int pointers. Using the order of
       vorlap_Discr_main_block by mistake, with max_missing before pheno, would still compile and
       make the library read a single int as the phenotype array. */
    typedef void (*fn_t)(const int *, const int *, const int *, const int *,
                         const int *, const double *, const double *,
                         const int *, const int *, double *, int *, double *,
                         double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_filter_and_stats");
    fn(geno, n_ind, n_snp, pheno, max_missing, hwe_max, maf_min, test_codes,
       n_tests, pvalues, snp_status, hwe_stat, maf);
}

/* There are no filter limits and no per-SNP outputs such as pvalues or snp_status. Counts come
   back through level_counts, the only non-const numeric array in the list. */
static inline void vorlap_cont_hist_count(
    const int *geno, const int *n_ind, const int *n_snp, const double *pheno,
    const int *n_rep, const double *test_levels, const int *n_levels,
    const int *test_codes, const int *write_flags, char **paths,
    const int *n_qtests, const int *n_ptests, const double *quantiles,
    const int *quant_offsets, int *level_counts) {
    typedef void (*fn_t)(const int *, const int *, const int *, const double *,
                         const int *, const double *, const int *, const int *,
                         const int *, char **, const int *, const int *,
                         const double *, const int *, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "cont_hist_count");
    /* The offsets are meaningful only together with the quantile array they were built for, so
       replace both at once. The quantile array must hold every row that the SNPs in the block can
       select. */
    fn(geno, n_ind, n_snp, pheno, n_rep, test_levels, n_levels, test_codes,
       write_flags, paths, n_qtests, n_ptests, quantiles, quant_offsets,
       level_counts);
}

/* Unlike vorlap_cont_main, this returns void, so the caller has no status to test. The slots are
   const and may be reused for the next call. */
static inline void vorlap_cont_hist_main(const int *geno, int n_ind,
                                         const double *pheno, int n_rep,
                                         const double *test_levels,
                                         int n_levels, const TestSlot *slots,
                                         int n_qtests, int n_ptests,
                                         int *level_counts) {
    typedef void (*fn_t)(const int *, int, const double *, int, const double *,
                         int, const TestSlot *, int, int, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "cont_hist_main");
    fn(geno, n_ind, pheno, n_rep, test_levels, n_levels, slots, n_qtests,
       n_ptests, level_counts);
}

/* Only the phenotype type differs from vorlap_cont_hist_count. Because it is int here, the first
   five parameters have one common type, and their order has to be checked by eye. */
static inline void vorlap_Discr_hist_count(
    const int *geno, const int *n_ind, const int *n_snp, const int *pheno,
    const int *n_rep, const double *test_levels, const int *n_levels,
    const int *test_codes, const int *write_flags, char **paths,
    const int *n_qtests, const int *n_ptests, const double *quantiles,
    const int *quant_offsets, int *level_counts) {
    typedef void (*fn_t)(const int *, const int *, const int *, const int *,
                         const int *, const double *, const int *, const int *,
                         const int *, char **, const int *, const int *,
                         const double *, const int *, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_hist_count");
    fn(geno, n_ind, n_snp, pheno, n_rep, test_levels, n_levels, test_codes,
       write_flags, paths, n_qtests, n_ptests, quantiles, quant_offsets,
       level_counts);
}

/* The arguments n_levels, n_qtests and n_ptests are plain ints separated from n_rep by the level
   array, so a miscounted argument may show up as a type error, but a swap of n_qtests and n_ptests
   will not. */
static inline void vorlap_Discr_hist_main(const int *geno, int n_ind,
                                          const int *pheno, int n_rep,
                                          const double *test_levels,
                                          int n_levels, const TestSlot *slots,
                                          int n_qtests, int n_ptests,
                                          int *level_counts) {
    typedef void (*fn_t)(const int *, int, const int *, int, const double *,
                         int, const TestSlot *, int, int, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_hist_main");
    fn(geno, n_ind, pheno, n_rep, test_levels, n_levels, slots, n_qtests,
       n_ptests, level_counts);
}

/* ---- Counted permutation scans ------------------------------------- */

static inline void vorlap_cont_counts_block(
    const int *geno, const int *n_ind, const int *n_snp,
    const int *max_missing, const double *hwe_max, const double *maf_min,
    const double *pheno, const int *n_rep, const double *levels,
    const int *n_levels, const int *test_codes, const int *write_flags,
    char **paths, const int *n_qtests, const int *n_ptests,
    const double *quantiles, const int *quant_offsets, int *level_counts,
    double *pvalues, int *snp_status, double *hwe_stat, double *maf,
    int *exceed, int *ties, double *min_p) {
    /* The list equals that of vorlap_cont_main_block up to and including maf. After it come
       exceed, ties and min_p in place of the single exceed_counts, so converting a call means
       supplying two further arrays. Exceed and ties have the same type and must not be swapped. */
    typedef void (*fn_t)(const int *, const int *, const int *, const int *,
                         const double *, const double *, const double *,
                         const int *, const double *, const int *,
                         const int *, const int *, char **, const int *,
                         const int *, const double *, const int *, int *,
                         double *, int *, double *, double *, int *, int *,
                         double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "cont_counts_block");
    fn(geno, n_ind, n_snp, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
       n_levels, test_codes, write_flags, paths, n_qtests, n_ptests, quantiles,
       quant_offsets, level_counts, pvalues, snp_status, hwe_stat, maf, exceed,
       ties, min_p);
}

/* One more output follows min_p than in the quantitative version: maf_controls, in last place.
   Both are double pointers, so the compiler cannot tell them apart. In vorlap_Discr_SNP_counting
   the controls' frequency instead comes before the cases' frequency. */
static inline void vorlap_Discr_counts_block(
    const int *geno, const int *n_ind, const int *n_snp,
    const int *max_missing, const double *hwe_max, const double *maf_min,
    const int *pheno, const int *n_rep, const double *levels,
    const int *n_levels, const int *test_codes, const int *write_flags,
    char **paths, const int *n_qtests, const int *n_ptests,
    const double *quantiles, const int *quant_offsets, int *level_counts,
    double *pvalues, int *snp_status, double *hwe_stat, double *maf,
    int *exceed, int *ties, double *min_p, double *maf_controls) {
    typedef void (*fn_t)(const int *, const int *, const int *, const int *,
                         const double *, const double *, const int *,
                         const int *, const double *, const int *,
                         const int *, const int *, char **, const int *,
                         const int *, const double *, const int *, int *,
                         double *, int *, double *, double *, int *, int *,
                         double *, double *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "Discr_counts_block");
    fn(geno, n_ind, n_snp, max_missing, hwe_max, maf_min, pheno, n_rep, levels,
       n_levels, test_codes, write_flags, paths, n_qtests, n_ptests, quantiles,
       quant_offsets, level_counts, pvalues, snp_status, hwe_stat, maf, exceed,
       ties, min_p, maf_controls);
}

/* ---- Genotype readers and rounding --------------------------------- */

static inline int vorlap_read_snp_bin(int in_fd, int n_values, int *values) {
    /* The source is a file descriptor, an int like n_values, so the two can be swapped unnoticed.
       Avoid reading the same descriptor through a FILE as well, because stdio buffers ahead and
       moves the position. */
    typedef int (*fn_t)(int, int, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "read_snp_bin");
    return fn(in_fd, n_values, values);
}

/* This reader takes a stdio stream, not a descriptor. The FILE is opened by the caller and used
   inside the library, which requires both to be built against the same C runtime. */
static inline int vorlap_read_snp_csv(FILE *stream, int n_values,
                                      int *values) {
    typedef int (*fn_t)(FILE *, int, int *);
    static fn_t fn = NULL;
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "read_snp_csv");
    return fn(stream, n_values, values);
}

static inline int vorlap_my_round(double x) {
    typedef int (*fn_t)(double);
    static fn_t fn = NULL;
    /* The macro is expanded here for the last time and undefined just below, so that it does not
       leak into the including source. A new wrapper has to be placed above that #undef. */
    if (fn == NULL) fn = VORLAP_API_FETCH(fn_t, "my_round");
    return fn(x);
}

#undef VORLAP_API_FETCH

#endif /* VORLAP_API_H */
