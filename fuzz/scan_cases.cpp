// scan_cases.cpp: fuzz inputs and checks of the scan harnesses (see
// scan_cases.h).
#include "scan_cases.h"

#include <climits>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "fuzz_support.h"
#include "vorlap.h"

namespace vorlap_fuzz {
namespace {

// Most blocks are small; one in four is large enough to span several
// status words (64 individuals), replicate lanes (16) and SNP groups (64)
// of the fast block paths.
constexpr int kMaxInd = 20, kLargeInd = 150;
// 70 SNPs make one full group of 64 and a rest of 6, and 40 replicates make two full lanes of 16
// and a rest of 8, so the large sizes reach both whole and partial units.
constexpr int kMaxSnp = 5, kLargeSnp = 70;
constexpr int kMaxRep = 6, kLargeRep = 40;
constexpr int kMaxLevels = 4;
constexpr int kMaxTests = 3;
// Outputs are filled with -7 before a call. No p-value, frequency, chi-square statistic, status or
// count can be negative, so a -7 found afterwards means the entry was not written. The value is
// exact in a double, so comparing with == is sound.
constexpr double kSentinel = -7.0;
constexpr int kSentinelInt = -7;

bool of_kind(Kind kind, int code) {
    if (kind == Kind::quantitative)
        return code >= VORLAP_CONT_FIRST && code <= VORLAP_CONT_LAST;
    return code >= VORLAP_DISCR_FIRST && code <= VORLAP_DISCR_LAST;
}

// Rows of a Q test's table that SNPs with at most `most_missing` missing
// genotypes can select: F two per missing count (the one-class row 2 n_ind
// included when most_missing is n_ind), Reg one per missing count, Gen one
// per degree of freedom, the other case-control tests one.
std::size_t table_rows(Kind kind, int code, int n_ind, int most_missing) {
    // No rows are needed when the code belongs to the other kind or n_ind is negative, as such a
    // call must be refused, nor when the bound is negative, as no SNP has fewer than zero missing
    // genotypes.
    if (!of_kind(kind, code) || n_ind < 0 || most_missing < 0) return 0;
    // Missing counts run from 0 to the smaller of the two bounds, hence the 1 added. With n_ind 20
    // and most_missing 151, m is 21 and an F table gets 42 rows, which covers its row 2 * 20 = 40.
    const std::size_t m =
        static_cast<std::size_t>(most_missing < n_ind ? most_missing : n_ind) +
        1u;
    switch (code) {
    case VORLAP_F: return 2u * m;
    case VORLAP_REG: return m;
    case VORLAP_GEN: return 2u;
    default: return 1u;
    }
}

// A block dimension: small, or (one time in four) large.
int draw_size(FuzzedDataProvider &in, int small, int large) {
    // The size class is drawn first and the count after it. draw_count may still return a negative
    // number, which tests the refusal of bad dimensions.
    return draw_count(in, 0, in.ConsumeIntegralInRange<int>(0, 3) == 0 ? large : small);
}

// A missing-genotype bound: usually within the block, sometimes extreme.
int draw_max_missing(FuzzedDataProvider &in) {
    // The ordinary range ends at 151, one above the largest block, so a bound that excludes
    // nothing is also common.
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: return INT_MIN;
    case 1: return INT_MAX;
    case 2: return -1;
    default: return in.ConsumeIntegralInRange<int>(0, kLargeInd + 1);
    }
}

// n values cycled from a pool of at most 256 drawn ones, so that a large
// block needs few fuzz bytes; the pool is read from a drawn start with a
// drawn step, which breaks the period across SNPs and replicates.
template <typename T, typename F>
std::vector<T> draw_cycled(FuzzedDataProvider &in, std::size_t n, F &&draw) {
    // Returns before drawing anything, because the range 1 to 0 below would be invalid for the
    // provider.
    if (n == 0) return {};
    const std::size_t pool_n =
        in.ConsumeIntegralInRange<std::size_t>(1, n < 256 ? n : 256);
    const std::vector<T> pool = draw_vector<T>(pool_n, draw);
    const std::size_t step = in.ConsumeIntegralInRange<std::size_t>(1, 7);
    std::vector<T> v(n);
    // With a pool of 5 and a step of 3 the entries read are 0, 3, 1, 4, 2 and then 0 again. A step
    // sharing a factor with the pool size visits fewer: a pool of 6 and a step of 2 read just 0, 2
    // and 4.
    for (std::size_t i = 0; i < n; ++i) v[i] = pool[(i * step) % pool_n];
    return v;
}

// The vectors run in parallel, Q tests first and P tests after them. The two counts keep the raw
// drawn values, negative ones included, since those are passed to the library. paths points into
// the strings of path_text, so a Tests may be moved but a copy would still point at the original's
// strings.
struct Tests {
    int n_qtests = 0;
    int n_ptests = 0;
    std::size_t n = 0;  // entries of the arrays below
    std::vector<int> codes;
    std::vector<int> write_flags;
    std::vector<Target> targets;
    std::vector<std::string> path_text;
    std::vector<char *> paths;
};

Tests draw_tests(FuzzedDataProvider &in, bool with_files) {
    Tests t;
    t.n_qtests = draw_count(in, 0, kMaxTests);
    t.n_ptests = draw_count(in, 0, kMaxTests);
    // Each count is clamped by itself, so -2 Q tests and 3 P tests give 3 entries and not 1.
    t.n = size_from(t.n_qtests) + size_from(t.n_ptests);
    t.codes = draw_vector<int>(t.n, [&] { return draw_code(in); });
    if (!with_files) return t;
    const Target targets[] = {Target::file_a, Target::file_b, Target::missing,
                              Target::dev_null, Target::dev_full};
    for (std::size_t i = 0; i < t.n; ++i) {
        // A quarter of the flags are 0, half are 1 and a quarter any int, since check_files takes
        // every nonzero flag as a request to write.
        const int pick = in.ConsumeIntegralInRange<int>(0, 3);
        t.write_flags.push_back(pick == 0   ? 0
                                : pick == 3 ? in.ConsumeIntegral<int>()
                                            : 1);
        t.targets.push_back(in.PickValueInArray(targets));
        t.path_text.emplace_back(path_of(t.targets.back()));
    }
    // The pointers are taken in a second loop, once path_text has stopped growing. A reallocation
    // moves the strings, and short ones hold their characters inside the object, so earlier
    // pointers would dangle.
    for (std::string &s : t.path_text) t.paths.push_back(&s[0]);
    return t;
}

// An empty list counts as valid, so a call with no tests is expected to run.
bool codes_valid(Kind kind, const Tests &t) {
    for (int c : t.codes)
        if (!of_kind(kind, c)) return false;
    return true;
}

// The Q tests' tables, concatenated, and their offsets.
void draw_tables(FuzzedDataProvider &in, Kind kind, const Tests &t, int n_ind,
                 int most_missing, int n_levels, std::vector<double> *quantiles,
                 std::vector<int> *offsets) {
    // Q tests fill the front of codes, so index i below addresses both a Q test and its offset.
    const std::size_t n_q = size_from(t.n_qtests);
    std::size_t total = 0;
    offsets->assign(n_q, 0);
    for (std::size_t i = 0; i < n_q; ++i) {
        (*offsets)[i] = static_cast<int>(total);
        // The offset counts doubles, not rows. A Reg table for 20 individuals with at most 3
        // missing has 4 rows; with 4 levels it takes 16 doubles, so a table after it starts 16
        // further on. A negative level count adds nothing.
        total += table_rows(kind, t.codes[i], n_ind, most_missing) *
                 size_from(n_levels);
    }
    *quantiles =
        draw_vector<double>(total, [&] { return draw_double(in, 0.0, 40.0); });
}

// The element type selects the trait: double draws quantitative values, int draws status codes.
// The choice is made at compile time, so each instantiation contains only the call that fits its
// vector.
template <typename P>
std::vector<P> draw_pheno(FuzzedDataProvider &in, std::size_t n) {
    if constexpr (std::is_same<P, double>::value) {
        return draw_cycled<double>(in, n, [&] { return draw_double(in, -10, 10); });
    } else {
        return draw_cycled<int>(in, n, [&] { return draw_status(in); });
    }
}

std::vector<int> draw_geno(FuzzedDataProvider &in, std::size_t n) {
    return draw_cycled<int>(in, n, [&] { return draw_genotype(in); });
}

// Starting from nonzero counts shows whether the library adds to them or overwrites them. The
// small range keeps sums far from overflow: at most 100 + 70 SNPs = 170.
std::vector<int> draw_counts(FuzzedDataProvider &in, std::size_t n) {
    return draw_vector<int>(
        n, [&] { return in.ConsumeIntegralInRange<int>(0, 100); });
}

// NaN is accepted as a p-value, since drawn data can leave a test undefined.
bool is_pvalue(double p) { return std::isnan(p) || (p >= 0.0 && p <= 1.0); }

bool has(const std::string &text, const char *what) {
    return text.find(what) != std::string::npos;
}

// Every element grew by 0 to `most`.
void check_growth(const std::vector<int> &before, const std::vector<int> &after,
                  int most) {
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Widened before subtracting, so a wild value written by the library cannot overflow the
        // difference.
        const long long d = static_cast<long long>(after[i]) - before[i];
        require(d >= 0 && d <= most, "level_counts grow by at most one per SNP");
    }
}

// Each regular file grew by one row of n_rep doubles per written SNP and
// test appending to it; "Writing ERROR" shows when a row went to the full
// device; an open failure shows its message.
void check_files(const Tests &t, long long rows, int n_rep,
                 const std::string &console, const char *open_error) {
    long long want_a = 0, want_b = 0;
    bool full = false, missing = false;
    // A row holds one 8-byte double per replicate, so 40 replicates make 320 bytes.
    const long long row_bytes = 8LL * n_rep;
    // Several tests may append to the same file, so their sizes add up. Two tests on file a with 5
    // rows of 6 replicates give 2 * 5 * 48 = 480 bytes.
    for (std::size_t i = 0; i < t.n; ++i) {
        if (t.write_flags[i] == 0) continue;
        switch (t.targets[i]) {
        case Target::file_a: want_a += rows * row_bytes; break;
        case Target::file_b: want_b += rows * row_bytes; break;
        // The full device can refuse only bytes that are really sent, so no error is expected when
        // there are no rows or no replicates. A missing path is different: its open is expected to
        // fail even when no row would follow.
        case Target::dev_full: full = full || rows * row_bytes > 0; break;
        case Target::missing: missing = true; break;
        case Target::dev_null: break;
        }
    }
    require(size_of(Target::file_a) == want_a, "file a holds one row per SNP");
    require(size_of(Target::file_b) == want_b, "file b holds one row per SNP");
    require(has(console, "Writing ERROR") == full,
            "a refused write is reported, and only then");
    require(has(console, open_error) == missing,
            "a failed open is reported, and only then");
}

// Relies on reset_files having run before the call, so any size above 0 comes from that call.
void check_untouched_files() {
    require(size_of(Target::file_a) == 0 && size_of(Target::file_b) == 0,
            "a refused call writes no file");
}

// The two kinds print different texts, and the check looks for an exact substring, so the double
// space matters.
const char *open_error_of(Kind kind) {
    return kind == Kind::quantitative ? "Open file  error" : "Open error";
}

// Per-SNP outputs of an analysing scan: status 0 or 1, frequency and
// Hardy-Weinberg statistic always written, the rows of a rejected SNP left
// as they were.  Returns the number of analysed SNPs.
int check_snps(const std::vector<int> &status, const std::vector<double> &hwe,
               const std::vector<double> &maf,
               const std::vector<double> &pvalues, std::size_t n_tests) {
    int analysed = 0;
    for (std::size_t s = 0; s < status.size(); ++s) {
        require(status[s] == 0 || status[s] == 1, "snp_status is 0 or 1");
        // Only the sentinel fails here; a NaN passes, as it shows that the entry was written.
        require(!(hwe[s] == kSentinel) && !(maf[s] == kSentinel),
                "hwe_stat and maf are written for every SNP");
        for (std::size_t t = 0; t < n_tests; ++t) {
            // P-values lie SNP by SNP: with 3 tests, SNP 2 and test 1 are at entry 2 * 3 + 1 = 7.
            const double p = pvalues[s * n_tests + t];
            if (status[s] == 0)
                require(p == kSentinel, "a rejected SNP keeps its p-values");
            else
                require(is_pvalue(p), "an observed p-value is in [0, 1]");
        }
        // Adding the status works as a count because it was checked to be 0 or 1 above.
        analysed += status[s];
    }
    return analysed;
}

// `counted`: the counted twin of the entry point, with its own outputs.
// Over 100 lines on purpose: the draws must stay in this order (the seed
// corpus replays through it), and each check sits beside the draw and the
// argument it judges, as one call reads from its arguments to its outputs.
template <typename P>
void permutation(Kind kind, FuzzedDataProvider &in, bool counted) {
    const int n_ind = draw_size(in, kMaxInd, kLargeInd);
    const int n_snp = draw_size(in, kMaxSnp, kLargeSnp);
    const int n_rep = draw_size(in, kMaxRep, kLargeRep);
    const int n_levels = draw_count(in, 0, kMaxLevels);
    const int max_missing = draw_max_missing(in);
    const double hwe_max = draw_double(in, 0.0, 20.0);
    const double maf_min = draw_double(in, -0.1, 0.6);
    Tests t = draw_tests(in, true);
    const std::size_t ni = size_from(n_ind), ns = size_from(n_snp),
                      nr = size_from(n_rep), nl = size_from(n_levels);
    std::vector<int> geno = draw_geno(in, ni * ns);
    std::vector<P> pheno = draw_pheno<P>(in, ni * nr);
    std::vector<double> levels =
        draw_vector<double>(nl, [&] { return draw_double(in, 0.0, 1.0); });
    std::vector<double> quantiles;
    std::vector<int> offsets;
    // Tables reach only as far as max_missing, because SNPs beyond it are to be rejected before
    // their row is looked up. A read past that shows up as an access outside the vector under a
    // sanitizer.
    draw_tables(in, kind, t, n_ind, max_missing, n_levels, &quantiles,
                &offsets);
    std::vector<int> counts = draw_counts(in, t.n * nr * nl);
    // The copy is what the refused-call and growth checks compare against, as the library updates
    // counts in place.
    const std::vector<int> counts_before = counts;
    std::vector<double> pvalues(ns * t.n, kSentinel);
    std::vector<int> exceed(ns * t.n, kSentinelInt);
    std::vector<int> status(ns, kSentinelInt);
    std::vector<double> hwe(ns, kSentinel), maf(ns, kSentinel);
    std::vector<int> ties(ns * t.n, kSentinelInt);
    // The counted scans' running minima, as a caller keeps them: in [0, 1].
    // Nothing is drawn for the other harnesses, whose inputs read as before.
    std::vector<double> min_p;
    if (counted)
        min_p = draw_vector<double>(
            t.n * nr, [&] { return in.ConsumeProbability<double>(); });
    const std::vector<double> min_p_before = min_p;
    std::vector<double> maf_controls(ns, kSentinel);

    // Files and console are cleared right before the call, so that everything found afterwards
    // belongs to it.
    reset_files();
    take_console();
    // The phenotype type decides which pair of entry points compiles. The counted calls add ties
    // and min_p, and the case-control one also takes maf_controls.
    if constexpr (std::is_same<P, double>::value) {
        if (counted)
            cont_counts_block(geno.data(), &n_ind, &n_snp, &max_missing,
                              &hwe_max, &maf_min, pheno.data(), &n_rep,
                              levels.data(), &n_levels, t.codes.data(),
                              t.write_flags.data(), t.paths.data(),
                              &t.n_qtests, &t.n_ptests, quantiles.data(),
                              offsets.data(), counts.data(), pvalues.data(),
                              status.data(), hwe.data(), maf.data(),
                              exceed.data(), ties.data(), min_p.data());
        else
            cont_main_block(geno.data(), &n_ind, &n_snp, &max_missing,
                            &hwe_max, &maf_min, pheno.data(), &n_rep,
                            levels.data(), &n_levels, t.codes.data(),
                            t.write_flags.data(), t.paths.data(), &t.n_qtests,
                            &t.n_ptests, quantiles.data(), offsets.data(),
                            counts.data(), pvalues.data(), status.data(),
                            hwe.data(), maf.data(), exceed.data());
    } else {
        if (counted)
            Discr_counts_block(geno.data(), &n_ind, &n_snp, &max_missing,
                               &hwe_max, &maf_min, pheno.data(), &n_rep,
                               levels.data(), &n_levels, t.codes.data(),
                               t.write_flags.data(), t.paths.data(),
                               &t.n_qtests, &t.n_ptests, quantiles.data(),
                               offsets.data(), counts.data(), pvalues.data(),
                               status.data(), hwe.data(), maf.data(),
                               exceed.data(), ties.data(), min_p.data(),
                               maf_controls.data());
        else
            Discr_main_block(geno.data(), &n_ind, &n_snp, &max_missing,
                             &hwe_max, &maf_min, pheno.data(), &n_rep,
                             levels.data(), &n_levels, t.codes.data(),
                             t.write_flags.data(), t.paths.data(),
                             &t.n_qtests, &t.n_ptests, quantiles.data(),
                             offsets.data(), counts.data(), pvalues.data(),
                             status.data(), hwe.data(), maf.data(),
                             exceed.data());
    }
    const std::string console = take_console();

    // Mirrors the conditions under which the library must accept a call. At least one replicate is
    // required here, while histogram() accepts zero. max_missing, hwe_max and maf_min are absent,
    // so extreme or NaN thresholds must not cause a refusal.
    const bool valid = n_ind >= 0 && n_snp >= 0 && n_rep >= 1 &&
                       n_levels >= 0 && t.n_qtests >= 0 && t.n_ptests >= 0 &&
                       codes_valid(kind, t);
    // A refused call has to leave its outputs alone and print a reason. The checks below assume an
    // accepted call, so the function returns here.
    if (!valid) {
        require(counts == counts_before, "a refused call keeps level_counts");
        for (int s : status) require(s == kSentinelInt, "a refused call keeps snp_status");
        require(min_p == min_p_before, "a refused call keeps min_p");
        check_untouched_files();
        require(!console.empty(), "a refused call says why");
        return;
    }
    // The number of analysed SNPs comes from the library's own status and then bounds the growth
    // of the counts and the size of the files.
    const int analysed = check_snps(status, hwe, maf, pvalues, t.n);
    for (std::size_t s = 0; s < ns; ++s) {
        for (std::size_t i = 0; i < t.n; ++i) {
            const int e = exceed[s * t.n + i];
            const int k = ties[s * t.n + i];
            // The sum stays below n_rep because one replicate is the observed phenotype. With
            // n_rep 6, 3 exceedances and 2 ties pass, while 3 and 3 would count some replicate
            // twice.
            if (status[s] == 0)
                require(e == kSentinelInt && (!counted || k == kSentinelInt),
                        "a rejected SNP keeps its exceedance and tie counts");
            else if (!counted)
                require(e >= 0 && e < n_rep, "exceed_counts count replicates");
            else
                require(e >= 0 && k >= 0 && e + k < n_rep,
                        "exceed and ties count distinct replicates");
        }
        if (counted && kind == Kind::case_control)
            require(!(maf_controls[s] == kSentinel),
                    "maf_controls is written for every SNP");
    }
    // min_p is empty for the uncounted scans, so nothing is checked there. A NaN fails both
    // comparisons and is reported.
    for (std::size_t i = 0; i < min_p.size(); ++i)
        require(min_p[i] <= min_p_before[i] && min_p[i] >= 0.0,
                "min_p is only lowered, and stays a p-value");
    // Rejected SNPs must add nothing, so the bound is the analysed count and not n_snp. If every
    // SNP is rejected the counts have to be unchanged.
    check_growth(counts_before, counts, analysed);
    check_files(t, analysed, n_rep, console, open_error_of(kind));
}

// Covers the scans that filter and compute observed p-values only. There is one phenotype vector
// of n_ind values, with no replicates, levels, tables or files.
template <typename P>
void filter(Kind kind, FuzzedDataProvider &in) {
    const int n_ind = draw_size(in, kMaxInd, kLargeInd);
    const int n_snp = draw_size(in, kMaxSnp, kLargeSnp);
    const int max_missing = draw_max_missing(in);
    const double hwe_max = draw_double(in, 0.0, 20.0);
    const double maf_min = draw_double(in, -0.1, 0.6);
    // One count stands for all tests, as there is no split into Q and P tests; the limit of 6
    // equals both groups together.
    const int n_tests = draw_count(in, 0, 2 * kMaxTests);
    const std::size_t ni = size_from(n_ind), ns = size_from(n_snp),
                      nt = size_from(n_tests);
    std::vector<int> codes = draw_vector<int>(nt, [&] { return draw_code(in); });
    std::vector<int> geno = draw_geno(in, ni * ns);
    std::vector<P> pheno = draw_pheno<P>(in, ni);
    std::vector<double> pvalues(ns * nt, kSentinel);
    std::vector<int> status(ns, kSentinelInt);
    std::vector<double> hwe(ns, kSentinel), maf(ns, kSentinel);

    take_console();
    if constexpr (std::is_same<P, double>::value) {
        cont_filter_and_stats(geno.data(), &n_ind, &n_snp, pheno.data(),
                              &max_missing, &hwe_max, &maf_min, codes.data(),
                              &n_tests, pvalues.data(), status.data(),
                              hwe.data(), maf.data());
    } else {
        Discr_filter_and_stats(geno.data(), &n_ind, &n_snp, pheno.data(),
                               &max_missing, &hwe_max, &maf_min, codes.data(),
                               &n_tests, pvalues.data(), status.data(),
                               hwe.data(), maf.data());
    }
    const std::string console = take_console();

    bool valid = n_ind >= 0 && n_snp >= 0 && n_tests >= 0;
    // A single code of the wrong kind makes the whole call invalid, even when no SNP would use it.
    for (int c : codes) valid = valid && of_kind(kind, c);
    if (!valid) {
        for (int s : status) require(s == kSentinelInt, "a refused call keeps snp_status");
        require(!console.empty(), "a refused call says why");
        return;
    }
    // An accepted call must be silent. With no files involved there is no open or write message to
    // allow for.
    require(console.empty(), "the filter scans print nothing");
    check_snps(status, hwe, maf, pvalues, nt);
}

// Covers the scans without a quality filter. There is no status, frequency or p-value output, so
// the checks rest on level_counts, the files and the console.
template <typename P>
void histogram(Kind kind, FuzzedDataProvider &in) {
    const int n_ind = draw_size(in, kMaxInd, kLargeInd);
    const int n_snp = draw_size(in, kMaxSnp, kLargeSnp);
    const int n_rep = draw_size(in, kMaxRep, kLargeRep);
    const int n_levels = draw_count(in, 0, kMaxLevels);
    Tests t = draw_tests(in, true);
    const std::size_t ni = size_from(n_ind), ns = size_from(n_snp),
                      nr = size_from(n_rep), nl = size_from(n_levels);
    std::vector<int> geno = draw_geno(in, ni * ns);
    std::vector<P> pheno = draw_pheno<P>(in, ni * nr);
    // Each test has its own levels here, t.n * nl in all, whereas permutation() shares one list of
    // nl levels among its tests.
    std::vector<double> test_levels = draw_vector<double>(
        t.n * nl, [&] { return draw_double(in, 0.0, 1.0); });
    // Unfiltered SNPs may miss every genotype.
    std::vector<double> quantiles;
    std::vector<int> offsets;
    // n_ind serves as the missing bound, so the tables include the rows for SNPs without a single
    // genotype. For 20 individuals an F table has 2 * 21 = 42 rows per level.
    draw_tables(in, kind, t, n_ind, n_ind, n_levels, &quantiles, &offsets);
    std::vector<int> counts = draw_counts(in, t.n * nr * nl);
    const std::vector<int> counts_before = counts;

    reset_files();
    take_console();
    if constexpr (std::is_same<P, double>::value) {
        cont_hist_count(geno.data(), &n_ind, &n_snp, pheno.data(), &n_rep,
                        test_levels.data(), &n_levels, t.codes.data(),
                        t.write_flags.data(), t.paths.data(), &t.n_qtests,
                        &t.n_ptests, quantiles.data(), offsets.data(),
                        counts.data());
    } else {
        Discr_hist_count(geno.data(), &n_ind, &n_snp, pheno.data(), &n_rep,
                         test_levels.data(), &n_levels, t.codes.data(),
                         t.write_flags.data(), t.paths.data(), &t.n_qtests,
                         &t.n_ptests, quantiles.data(), offsets.data(),
                         counts.data());
    }
    const std::string console = take_console();

    // Zero replicates are accepted here. The rows are then 0 bytes long, and check_files expects
    // empty files and no write error.
    const bool valid = n_ind >= 0 && n_snp >= 0 && n_rep >= 0 &&
                       n_levels >= 0 && t.n_qtests >= 0 && t.n_ptests >= 0 &&
                       codes_valid(kind, t);
    if (!valid) {
        require(counts == counts_before, "a refused call keeps level_counts");
        check_untouched_files();
        require(!console.empty(), "a refused call says why");
        return;
    }
    // With no filter every SNP counts, so n_snp is both the bound on growth and the number of rows
    // per written test.
    check_growth(counts_before, counts, n_snp);
    check_files(t, n_snp, n_rep, console, open_error_of(kind));
}

}  // namespace

// kind and the template type must agree, double for quantitative and int for case-control, because
// the type selects the entry point while kind selects the valid codes and the expected messages.
// The provider reads data in place, so the buffer must outlive the call.
void fuzz_permutation(Kind kind, const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (kind == Kind::quantitative)
        permutation<double>(kind, in, false);
    else
        permutation<int>(kind, in, false);
}

// Shares permutation() with fuzz_permutation. The flag adds the min_p draws after the others, so
// up to that point the same bytes give the same block in both harnesses.
void fuzz_counted(Kind kind, const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (kind == Kind::quantitative)
        permutation<double>(kind, in, true);
    else
        permutation<int>(kind, in, true);
}

void fuzz_filter(Kind kind, const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (kind == Kind::quantitative)
        filter<double>(kind, in);
    else
        filter<int>(kind, in);
}

// Pairs kind and type as in the other wrappers; a mismatch would judge valid codes as invalid.
void fuzz_histogram(Kind kind, const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (kind == Kind::quantitative)
        histogram<double>(kind, in);
    else
        histogram<int>(kind, in);
}

}  // namespace vorlap_fuzz
