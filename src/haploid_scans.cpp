// haploid_scans.cpp: the counted case-control scan of SNPs with haploid calls.
//
// On X males carry one allele and females two; on Y and MT everyone carries
// one.  The allelic test then counts each individual's copies with its own
// weight, so a permutation moves both the cases' copies and the cases'
// allele total: the summary of a replicate is two sums over its controls,
// the copies and the alleles they carry, counted on bit sets (Calls).  The allele table goes through the allelic test's own
// slot, so that statistics, p-values, level counts, file rows, exceedances,
// ties and per-replicate minima are those of the counted scans.
#include <cstddef>
#include <exception>
#include <vector>

#include <R_ext/Print.h>

#include "fast_simd.h"
#include "haploid.h"
#include "maxima.h"
#include "slots.h"
#include "vorlap.h"

namespace {

using vorlap_scan::BlockMaxima;
using vorlap_scan::count_row;
using vorlap_scan::level_value;

double folded(double f) { return f > 0.5 ? 1.0 - f : f; }

// Bit sets over the individuals, 64 to a word.
using Word = unsigned long long;
constexpr int kBits = 64;

std::size_t words_for(int n_ind) {
    return (static_cast<std::size_t>(n_ind) + kBits - 1) / kBits;
}

// The controls (status 0) of every replicate as bit sets: n_rep rows of
// `words` words.
void control_sets(const int *pheno, int n_ind, int n_rep, std::size_t words,
                  std::vector<Word> *sets) {
    const std::size_t n_ind_z = static_cast<std::size_t>(n_ind);
    for (int r = 0; r < n_rep; ++r) {
        const int *status = pheno + static_cast<std::size_t>(r) * n_ind_z;
        Word *row = sets->data() + static_cast<std::size_t>(r) * words;
        for (std::size_t w = 0; w < words; ++w) row[w] = 0;
        for (int i = 0; i < n_ind; ++i)
            if (status[i] == 0) row[i / kBits] |= Word{1} << (i % kBits);
    }
}

// The copies of the allele coded 2 (*copies) and the alleles (*alleles)
// that the controls `c` carry, from the five bit sets of Calls (each
// `words` long, one after the other).  Cloned for the processor's popcnt:
// otherwise every popcount is a call.
VORLAP_CLONES_POPCNT
void controls_alleles(const Word *c, const Word *sets, std::size_t words, long long *copies,
                      long long *alleles) {
    const Word *hap = sets, *carrier = hap + words, *dip = carrier + words,
               *het = dip + words, *hom = het + words;
    long long cc = 0, ct = 0;
    for (std::size_t w = 0; w < words; ++w) {
        cc += __builtin_popcountll(c[w] & carrier[w]) + __builtin_popcountll(c[w] & het[w]) +
              2 * __builtin_popcountll(c[w] & hom[w]);
        ct += __builtin_popcountll(c[w] & hap[w]) + 2 * __builtin_popcountll(c[w] & dip[w]);
    }
    *copies = cc;
    *alleles = ct;
}

// The calls of one SNP as five bit sets of the individuals: haploid calls,
// haploid calls carrying the allele coded 2, diploid calls, diploid
// heterozygotes and diploid homozygotes of the allele coded 2; with the
// totals of copies and alleles and the number of calls.  Heterozygous
// haploid calls and codes other than 0, 1, 2 are missing.  A replicate's
// controls then carry popcount(controls & carriers) + popcount(controls &
// heterozygotes) + 2 popcount(controls & homozygotes) copies of
// popcount(controls & haploid) + 2 popcount(controls & diploid) alleles.
struct Calls {
    std::size_t words = 0;
    std::vector<Word> sets;  // 5 x words
    double copies_total = 0.0, weight_total = 0.0;
    int n_called = 0;
    void init(int n_ind) {
        words = words_for(n_ind);
        sets.assign(5 * words, 0);
    }
    void read(const int *geno, const int *ploidy, int n_ind) {
        for (Word &w : sets) w = 0;
        Word *hap = sets.data(), *carrier = hap + words, *dip = carrier + words,
             *het = dip + words, *hom = het + words;
        copies_total = weight_total = 0.0;
        n_called = 0;
        for (int i = 0; i < n_ind; ++i) {
            const int g = geno[i];
            if (g < 0 || g > 2 || (ploidy[i] == 1 && g == 1)) continue;
            const std::size_t w = static_cast<std::size_t>(i / kBits);
            const Word bit = Word{1} << (i % kBits);
            if (ploidy[i] == 1) {
                hap[w] |= bit;
                if (g == 2) carrier[w] |= bit;
                copies_total += g / 2;
            } else {
                dip[w] |= bit;
                if (g == 1) het[w] |= bit;
                if (g == 2) hom[w] |= bit;
                copies_total += g;
            }
            weight_total += ploidy[i];
            ++n_called;
        }
    }
    // The allele table against one replicate's control set.
    DiscrTable table(const Word *controls, double *controls_copies,
                     double *controls_total) const {
        long long cc = 0, ct = 0;
        controls_alleles(controls, sets.data(), words, &cc, &ct);
        *controls_copies = static_cast<double>(cc);
        *controls_total = static_cast<double>(ct);
        return vorlap_haploid::allele_table(*controls_copies, *controls_total,
                                            copies_total - *controls_copies,
                                            weight_total - *controls_total);
    }
};

// The Hardy-Weinberg statistic of the diploid controls of replicate 0.
double diploid_controls_hwe(const int *geno, const int *ploidy, const int *status,
                            int n_ind) {
    double n[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < n_ind; ++i) {
        const int g = geno[i];
        if (ploidy[i] == 2 && status[i] == 0 && g >= 0 && g <= 2) n[g] += 1.0;
    }
    if (n[0] + n[1] + n[2] == 0.0) return 0.0;
    return HWE(3, n);
}

// One SNP: filter, observed pass, replicates.
void haploid_snp(const int *geno, const int *ploidy, int n_ind, int max_missing,
                 double hwe_max, double maf_min, const int *pheno, int n_rep,
                 const double *levels, int n_levels, const TestSlot *slots,
                 int n_qtests, int n_tests, int *level_counts, double *pvalues,
                 int *snp_status, double *hwe_stat, double *maf, int *exceed,
                 int *ties, double *maf_controls, BlockMaxima *maxima,
                 Calls *calls, const Word *controls, double *observed,
                 double *rep_values) {
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    *snp_status = 0;
    calls->read(geno, ploidy, n_ind);
    double cc = 0.0, ct = 0.0;
    DiscrTable table = calls->table(controls, &cc, &ct);
    *maf = folded(calls->copies_total / calls->weight_total);
    *maf_controls = folded(cc / ct);
    *hwe_stat = diploid_controls_hwe(geno, ploidy, pheno, n_ind);
    const int missing = n_ind - calls->n_called;
    const bool passes = missing <= max_missing && calls->copies_total > 0.0 &&
                        calls->copies_total < calls->weight_total &&
                        hwe_max > *hwe_stat && *maf > maf_min;
    if (!passes) return;
    *snp_status = 1;
    for (int t = 0; t < n_tests; ++t) {
        const double p = slots[t].pvalue(&table, &observed[t]);
        P_CountOutput(p, levels, n_levels, count_row(level_counts, t, n_rep, 0, n_levels));
        rep_values[static_cast<std::size_t>(t) * stride] = p;
        pvalues[t] = p;
        exceed[t] = 0;
        ties[t] = 0;
        double *row = maxima->row(t, vorlap_scan::discr_key(1));
        if (row != nullptr) vorlap_scan::keep_largest(row, 0, observed[t]);
    }
    double stat = 0.0;
    for (int r = 1; r < n_rep; ++r) {
        table = calls->table(controls + static_cast<std::size_t>(r) * calls->words,
                             &cc, &ct);
        for (int t = 0; t < n_tests; ++t) {
            const double value = vorlap_scan::replicate_value(
                slots[t], t < n_qtests, &table, levels, n_levels, n_ind,
                count_row(level_counts, t, n_rep, r, n_levels), &stat);
            rep_values[static_cast<std::size_t>(t) * stride +
                       static_cast<std::size_t>(r)] = value;
            const int c = compare_statistic(stat, observed[t]);
            if (c > 0) ++exceed[t];
            if (c == 0) ++ties[t];
            double *row = maxima->row(t, vorlap_scan::discr_key(1));
            if (row != nullptr)
                vorlap_scan::keep_largest(row, static_cast<std::size_t>(r), stat);
        }
    }
    vorlap_scan::write_rows(slots, n_tests, rep_values, n_rep);
}

}  // namespace

extern "C" void Discr_haploid_counts_block(
    const int *geno, const int *ploidy, const int *n_ind, const int *n_snp,
    const int *max_missing, const double *hwe_max, const double *maf_min,
    const int *pheno, const int *n_rep, const double *levels,
    const int *n_levels, const int *test_codes, const int *write_flags,
    char **paths, const int *n_qtests, const int *n_ptests,
    const double *quantiles, const int *quant_offsets, int *level_counts,
    double *pvalues, int *snp_status, double *hwe_stat, double *maf,
    int *exceed, int *ties, double *min_p, double *maf_controls) {
    const char *entry = "Discr_haploid_counts_block";
    int n_tests = 0;
    const vorlap_scan::NamedCount counts[] = {
        {"n_ind", *n_ind}, {"n_snp", *n_snp}, {"n_rep", *n_rep},
        {"n_levels", *n_levels}};
    if (!vorlap_scan::counts_are_valid(entry, counts, 4) ||
        !vorlap_scan::test_count(entry, *n_qtests, *n_ptests, &n_tests) ||
        !vorlap_scan::replicates_are_valid(entry, *n_rep))
        return;
    for (int t = 0; t < n_tests; ++t) {
        if (test_codes[t] != VORLAP_CHI1_ADD) {
            Rprintf("vorlap: %s: test code %d at position %d has no haploid "
                    "form (only the allelic test, code 6); nothing was done\n",
                    entry, test_codes[t], t + 1);
            return;
        }
    }
    for (int i = 0; i < *n_ind; ++i) {
        if (ploidy[i] != 1 && ploidy[i] != 2) {
            Rprintf("vorlap: %s: ploidy %d of individual %d is not 1 or 2; "
                    "nothing was done\n", entry, ploidy[i], i + 1);
            return;
        }
    }
    const int nr = *n_rep, ni = *n_ind;
    const std::size_t n_ind_z = static_cast<std::size_t>(ni);
    const std::size_t n_tests_z = static_cast<std::size_t>(n_tests);

    std::vector<TestSlot> slots;
    std::vector<double> observed, rep_values;
    BlockMaxima maxima;
    Calls calls;
    std::vector<Word> controls;
    try {
        slots.resize(n_tests_z);
        observed.resize(n_tests_z);
        rep_values.resize(n_tests_z * static_cast<std::size_t>(nr));
        calls.init(ni);
        controls.resize(calls.words * static_cast<std::size_t>(nr));
        maxima.init(n_tests, nr);
        for (int t = 0; t < n_tests; ++t) maxima.add_key(t, vorlap_scan::discr_key(1));
        maxima.allocate();
    } catch (const std::exception &) {
        vorlap_scan::report_no_memory(entry);
        return;
    }
    control_sets(pheno, ni, nr, calls.words, &controls);
    vorlap_scan::open_slots(vorlap_scan::Kind::case_control, test_codes, write_flags,
                            paths, *n_qtests, *n_ptests, quantiles, quant_offsets,
                            slots.data());
    for (int s = 0; s < *n_snp; ++s) {
        const std::size_t sz = static_cast<std::size_t>(s);
        haploid_snp(geno + sz * n_ind_z, ploidy, ni, *max_missing, *hwe_max,
                    *maf_min, pheno, nr, levels, *n_levels, slots.data(),
                    *n_qtests, n_tests, level_counts, pvalues + sz * n_tests_z,
                    snp_status + s, hwe_stat + s, maf + s, exceed + sz * n_tests_z,
                    ties + sz * n_tests_z, maf_controls + s, &maxima, &calls,
                    controls.data(), observed.data(), rep_values.data());
    }
    vorlap_scan::close_slots(slots.data(), n_tests);
    maxima.lower(test_codes, min_p);
}
