/* vorlap.h: the native library's contract.
 *
 * Single-SNP association scans with permutation replicates for a quantitative
 * trait (ANOVA F, regression t) and for case-control status (trend tests,
 * 1-df and 2-df chi-square tests, Hardy-Weinberg in cases).
 *
 * Records first, then the test function types, the test-code table and the
 * counting tolerance, then every exported function grouped by role.  All
 * exported names are unmangled (extern "C").  Scalars of the library
 * functions are passed by value; the six scan entry points follow R's .C
 * convention (every parameter a pointer, outputs written into the caller's
 * vectors).
 *
 * Genotype codes are int32: 0, 1 and 2 count copies of one allele, any other
 * value (negative ones included) is a missing genotype.  Genotype blocks are
 * SNP-major, phenotype replicates replicate-major.
 */
#ifndef VORLAP_H
#define VORLAP_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------ */

/* Quantitative summary of one SNP against one phenotype replicate. */
typedef struct ContSummary {
    int n[3];        /* individuals with genotype code 0, 1, 2 */
    double sum[3];   /* sum of their phenotype values, per class */
    double sumsq[3]; /* sum of their squared phenotype values, per class */
} ContSummary;

/* Case-control table of one SNP against one status replicate: six doubles,
 * contiguous, read by the tests as one flat row-major 2 x 3 table
 * (row 0 controls, row 1 cases).  Class 2 is the homozygote of the allele
 * that is rarer in the pooled sample. */
typedef struct DiscrTable {
    double controls[3];
    double cases[3];
} DiscrTable;

/* A test's p-value form: writes the statistic, returns the p-value.
 * `summary` is a ContSummary (quantitative tests) or a DiscrTable
 * (case-control tests), read only. */
typedef double (*PvalueFn)(const void *summary, double *statistic_out);

/* A test's quantile-count form: writes the statistic, counts it against the
 * test's quantile table (`quantiles` is the start of the table, the test picks
 * its row) into `counts` (n_levels counters) and returns the level index. */
typedef int (*QcountFn)(const void *summary, const double *quantiles,
                        int *counts, int n_ind, int n_levels,
                        double *statistic_out);

/* One test of a scan. */
typedef struct TestSlot {
    const double *quantiles; /* Q tests only: start of the test's table */
    int fd;                  /* output file, or -1 when none is written */
    PvalueFn pvalue;
    QcountFn qcount;
} TestSlot;

/* ---- Test codes --------------------------------------------------------- */

enum {
    VORLAP_F = 1,            /* quantitative: one-way ANOVA F */
    VORLAP_REG = 2,          /* quantitative: regression t */
    VORLAP_ARMITAGE_ADD = 3, /* case-control: trend test, scores 0,1,2 */
    VORLAP_ARMITAGE_DOM = 4, /* trend test, scores 0,1,1 */
    VORLAP_ARMITAGE_REC = 5, /* trend test, scores 0,0,1 */
    VORLAP_CHI1_ADD = 6,     /* allelic 2 x 2 chi-square */
    VORLAP_CHI1_DOM = 7,     /* dominant 2 x 2 chi-square */
    VORLAP_CHI1_REC = 8,     /* recessive 2 x 2 chi-square */
    VORLAP_GEN = 9,          /* genotype 2 x 3 chi-square */
    VORLAP_HWE_CASES = 10    /* Hardy-Weinberg statistic in cases */
};

/* The code table: name and both forms of every test, indexed by code
 * (entry 0 is empty).  VORLAP_CONT_FIRST..VORLAP_CONT_LAST are the
 * quantitative codes, VORLAP_DISCR_FIRST..VORLAP_DISCR_LAST the
 * case-control ones. */
typedef struct TestCode {
    const char *name;
    PvalueFn pvalue;
    QcountFn qcount;
} TestCode;

#define VORLAP_CONT_FIRST 1
#define VORLAP_CONT_LAST 2
#define VORLAP_DISCR_FIRST 3
#define VORLAP_DISCR_LAST 10
#define VORLAP_N_CODES 11

extern const TestCode vorlap_test_codes[VORLAP_N_CODES];

/* Counting tolerance of CountOutput: a statistic within epsil below a
 * critical value still reaches it. */
extern const double epsil;

/* Tie tolerance of the counted permutation scans: a replicate statistic s
 * ties with the observed statistic o when
 *     |s - o| <= VORLAP_TIE_RELATIVE * |o| + VORLAP_TIE_ABSOLUTE
 * (or s == o, infinities included), and exceeds it when it is larger still.
 * Tables that are mathematically equal (mirror images under a permutation,
 * the same case allele count) give statistics that differ in their last
 * bits; the relative term absorbs that, the absolute one the rounding of
 * statistics near 0.  The relative term is that of the p-value tie bound of
 * the R side, p (1 + 1e-9) + 1e-15. */
#define VORLAP_TIE_RELATIVE 1e-9
#define VORLAP_TIE_ABSOLUTE 1e-12

/* ---- Kernels ------------------------------------------------------------ */

/* Pearson chi-square of a 2 x 2 (*df == 1, 4 cells) or 2 x 3 (*df == 2,
 * 6 cells) row-major table with the library's continuity-correction rule.
 * A 2 x 3 table with an empty row-0 expected count lowers *df to 1.  A 2 x 2
 * table with a zero row or column total carries no information and gives
 * NaN.  Any other *df gives 0.0 and leaves *df unchanged. */
double mychisq(int *df, const double *table);

/* Hardy-Weinberg statistic: mode 3 reads three genotype counts, any other
 * mode six counts laid out as a DiscrTable, which are pooled. */
double HWE(int mode, const double *genotype_counts);

/* ---- Counting ----------------------------------------------------------- */

/* Adds one to counts[k] for every level k, from the last down, whose
 * critical value statistic + epsil reaches; stops at the first miss.
 * Returns the lowest index reached, n_levels when none.  A NaN statistic
 * reads nothing and returns n_levels. */
int CountOutput(double statistic, const double *quantile_row, int n_levels,
                int *counts);

/* The same with the test p <= levels[k] and no tolerance. */
int P_CountOutput(double p, const double *levels, int n_levels, int *counts);

/* A replicate statistic against the observed one under the tie tolerance:
 * 1 when it exceeds it, 0 when it ties, -1 when it is below or either is
 * NaN (counted as neither). */
int compare_statistic(double statistic, double observed);

/* The p-value that the p-value form of test `code` gives for `statistic`
 * with its degrees of freedom: chi-square tests (codes 3 to 10) df1 (1, or
 * 2 for an unlowered Gen), F (code 1) df1 and df2, Reg (code 2) df1 = N - 2.
 * df2 is unused except by F; an unknown code gives NaN. */
double exact_pvalue(int code, double statistic, double df1, double df2);

/* Offset, in rows of base_size, of stat_letter's table in a concatenation
 * of tables in the order of stat_letters (every table before it taken at
 * stat_letter's own size).  Prints a message when the code is absent. */
int get_Stat_Quant(char stat_letter, const char *stat_letters, int n_stats,
                   int base_size);

/* ---- Quantitative-trait tests ------------------------------------------- */

/* One-way ANOVA F across the occupied genotype classes; writes the
 * denominator and numerator degrees of freedom. */
double Fstat(const ContSummary *summary, const double *sum,
             const double *sumsq, int *df2, int *df1);

/* Squared t statistic of the regression on the genotype code; writes the
 * number of genotyped individuals. */
double trend(const ContSummary *summary, const double *sum,
             const double *sumsq, int *n_genotyped);

double F_Pvalue(const ContSummary *summary, double *statistic_out);
double Reg_Pvalue(const ContSummary *summary, double *statistic_out);
/* Rows: F 2m + (2 - df1) (2 n_ind for one occupied class), Reg m, with m
 * the SNP's missing count.  The caller sizes the tables. */
int F_Q_count(const ContSummary *summary, const double *quantiles,
              int *counts, int n_ind, int n_levels, double *statistic_out);
int Reg_Q_count(const ContSummary *summary, const double *quantiles,
                int *counts, int n_ind, int n_levels, double *statistic_out);

/* ---- Case-control tests ------------------------------------------------- */

/* Cochran-Armitage trend chi-square of a DiscrTable (6 doubles) with the
 * given genotype scores. */
double Armitage(const double *table, const int *scores);

double Armitage_Add_Pvalue(const DiscrTable *table, double *statistic_out);
double Armitage_Dom_Pvalue(const DiscrTable *table, double *statistic_out);
double Armitage_Rec_Pvalue(const DiscrTable *table, double *statistic_out);
double Chi1_Add_Pvalue(const DiscrTable *table, double *statistic_out);
double Chi1_Dom_Pvalue(const DiscrTable *table, double *statistic_out);
double Chi1_Rec_Pvalue(const DiscrTable *table, double *statistic_out);
double Gen_Pvalue(const DiscrTable *table, double *statistic_out);
double HWE_cases_Pvalue(const DiscrTable *table, double *statistic_out);

/* Row 0 of the test's table, except Gen: row df - 1.  n_ind is unused. */
int Armitage_Add_Q_count(const DiscrTable *table, const double *quantiles,
                         int *counts, int n_ind, int n_levels,
                         double *statistic_out);
int Armitage_Dom_Q_count(const DiscrTable *table, const double *quantiles,
                         int *counts, int n_ind, int n_levels,
                         double *statistic_out);
int Armitage_Rec_Q_count(const DiscrTable *table, const double *quantiles,
                         int *counts, int n_ind, int n_levels,
                         double *statistic_out);
int Chi1_Add_Q_count(const DiscrTable *table, const double *quantiles,
                     int *counts, int n_ind, int n_levels,
                     double *statistic_out);
int Chi1_Dom_Q_count(const DiscrTable *table, const double *quantiles,
                     int *counts, int n_ind, int n_levels,
                     double *statistic_out);
int Chi1_Rec_Q_count(const DiscrTable *table, const double *quantiles,
                     int *counts, int n_ind, int n_levels,
                     double *statistic_out);
int Gen_Q_count(const DiscrTable *table, const double *quantiles, int *counts,
                int n_ind, int n_levels, double *statistic_out);
int HWE_cases_Q_count(const DiscrTable *table, const double *quantiles,
                      int *counts, int n_ind, int n_levels,
                      double *statistic_out);

/* ---- SNP summaries and filters ------------------------------------------ */

void Cont_SNP_counting(const int *geno, const double *pheno, int n_ind,
                       ContSummary *summary, double *maf);
/* 1 when the SNP passes missingness, polymorphism and HWE; always writes
 * *hwe_stat. */
int is_SNP_Cont(const ContSummary *summary, int n_ind, int max_missing,
                double hwe_max, double *hwe_stat);

/* Status codes 0 (control) and 1 (case); any other status value is skipped
 * like a missing genotype. */
void Discr_SNP_counting(const int *geno, const int *status, int n_ind,
                        DiscrTable *table, double *maf_controls,
                        double *maf_cases);
/* Minor allele frequency of all genotyped individuals of a table (controls
 * and cases pooled), folded; NaN for an empty table.  The case-control scans
 * report it and bound it by maf_min. */
double Discr_SNP_maf(const DiscrTable *table);
int is_SNP_Discr(const DiscrTable *table, int n_ind, int max_missing,
                 double hwe_max, double *hwe_stat);

/* ---- Scans (.C entry points and their per-SNP workers) ------------------ */

/* The caller sizes the quantile tables: a filtered SNP selects a row of its
 * missing count (at most max_missing), an unfiltered one (hist scans) a row
 * of any missing count.  A statistic that is not a number reads no row.
 * An entry point refuses negative counts, n_rep < 1 in the permutation
 * scans, and test codes of the other kind, with a message and no output
 * touched. */

void cont_main_block(const int *geno, const int *n_ind, const int *n_snp,
                     const int *max_missing, const double *hwe_max,
                     const double *maf_min, const double *pheno,
                     const int *n_rep, const double *levels,
                     const int *n_levels, const int *test_codes,
                     const int *write_flags, char **paths,
                     const int *n_qtests, const int *n_ptests,
                     const double *quantiles, const int *quant_offsets,
                     int *level_counts, double *pvalues, int *snp_status,
                     double *hwe_stat, double *maf, int *exceed_counts);
int cont_main(const int *geno, int n_ind, int max_missing, double hwe_max,
              double maf_min, const double *pheno, int n_rep,
              const double *levels, int n_levels, const TestSlot *slots,
              int n_qtests, int n_ptests, int *level_counts, double *pvalues,
              int *exceed_counts, double *hwe_stat, double *maf);

void Discr_main_block(const int *geno, const int *n_ind, const int *n_snp,
                      const int *max_missing, const double *hwe_max,
                      const double *maf_min, const int *pheno,
                      const int *n_rep, const double *levels,
                      const int *n_levels, const int *test_codes,
                      const int *write_flags, char **paths,
                      const int *n_qtests, const int *n_ptests,
                      const double *quantiles, const int *quant_offsets,
                      int *level_counts, double *pvalues, int *snp_status,
                      double *hwe_stat, double *maf, int *exceed_counts);
int Discr_main(const int *geno, int n_ind, int max_missing, double hwe_max,
               double maf_min, const int *pheno, int n_rep,
               const double *levels, int n_levels, const TestSlot *slots,
               int n_qtests, int n_ptests, int *level_counts,
               double *pvalues, int *exceed_counts, double *hwe_stat,
               double *maf);

void cont_filter_and_stats(const int *geno, const int *n_ind,
                           const int *n_snp, const double *pheno,
                           const int *max_missing, const double *hwe_max,
                           const double *maf_min, const int *test_codes,
                           const int *n_tests, double *pvalues,
                           int *snp_status, double *hwe_stat, double *maf);
void Discr_filter_and_stats(const int *geno, const int *n_ind,
                            const int *n_snp, const int *pheno,
                            const int *max_missing, const double *hwe_max,
                            const double *maf_min, const int *test_codes,
                            const int *n_tests, double *pvalues,
                            int *snp_status, double *hwe_stat, double *maf);

void cont_hist_count(const int *geno, const int *n_ind, const int *n_snp,
                     const double *pheno, const int *n_rep,
                     const double *test_levels, const int *n_levels,
                     const int *test_codes, const int *write_flags,
                     char **paths, const int *n_qtests, const int *n_ptests,
                     const double *quantiles, const int *quant_offsets,
                     int *level_counts);
void cont_hist_main(const int *geno, int n_ind, const double *pheno,
                    int n_rep, const double *test_levels, int n_levels,
                    const TestSlot *slots, int n_qtests, int n_ptests,
                    int *level_counts);

void Discr_hist_count(const int *geno, const int *n_ind, const int *n_snp,
                      const int *pheno, const int *n_rep,
                      const double *test_levels, const int *n_levels,
                      const int *test_codes, const int *write_flags,
                      char **paths, const int *n_qtests, const int *n_ptests,
                      const double *quantiles, const int *quant_offsets,
                      int *level_counts);
void Discr_hist_main(const int *geno, int n_ind, const int *pheno, int n_rep,
                     const double *test_levels, int n_levels,
                     const TestSlot *slots, int n_qtests, int n_ptests,
                     int *level_counts);

/* Counted permutation scans: the permutation scans above (same inputs, same
 * level counts, p-values, filter outputs and file rows), with per SNP and
 * test the replicates whose statistic exceeds the observed one and those
 * that tie with it (compare_statistic; NaN counts as neither), and per test
 * and replicate the smallest p-value of the block's analysed SNPs in the
 * exact p-value form, whatever the test's group.  `exceed` and `ties`
 * ([SNP][test]) are written for analysed SNPs; `min_p` ([test][replicate],
 * replicate 0 the observed p-values) is only ever lowered, so blocks and
 * workers combine by taking the minimum.  `maf` is the frequency of all
 * genotyped individuals; the case-control scan also writes the controls'
 * frequency, `maf_controls`, for every SNP. */
void cont_counts_block(const int *geno, const int *n_ind, const int *n_snp,
                       const int *max_missing, const double *hwe_max,
                       const double *maf_min, const double *pheno,
                       const int *n_rep, const double *levels,
                       const int *n_levels, const int *test_codes,
                       const int *write_flags, char **paths,
                       const int *n_qtests, const int *n_ptests,
                       const double *quantiles, const int *quant_offsets,
                       int *level_counts, double *pvalues, int *snp_status,
                       double *hwe_stat, double *maf, int *exceed, int *ties,
                       double *min_p);
void Discr_counts_block(const int *geno, const int *n_ind, const int *n_snp,
                        const int *max_missing, const double *hwe_max,
                        const double *maf_min, const int *pheno,
                        const int *n_rep, const double *levels,
                        const int *n_levels, const int *test_codes,
                        const int *write_flags, char **paths,
                        const int *n_qtests, const int *n_ptests,
                        const double *quantiles, const int *quant_offsets,
                        int *level_counts, double *pvalues, int *snp_status,
                        double *hwe_stat, double *maf, int *exceed, int *ties,
                        double *min_p, double *maf_controls);

/* ---- Genotype readers and rounding -------------------------------------- */

/* Reads n_values int32 codes from in_fd, retrying short reads until the
 * record is complete or the input ends.  Returns the bytes obtained, or -1
 * when a read fails (nothing is printed). */
int read_snp_bin(int in_fd, int n_values, int *values);

/* Reads n_values "%d" items, each followed by one separator character, then
 * one closing character.  Returns n_values (0 when n_values <= 0), or -1
 * after printing "Something is wrong with this file" (an item or its
 * separator is missing) or "Something is wrong with this .csv file" (the
 * closing character is missing). */
int read_snp_csv(FILE *stream, int n_values, int *values);

/* Prints floor(x * 100) and a tab, and returns it. */
int my_round(double x);

#ifdef __cplusplus
}
#endif

#endif /* VORLAP_H */
