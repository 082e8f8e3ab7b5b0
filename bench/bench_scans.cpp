// bench_scans.cpp: throughput of the SNP summaries and of the block scans,
// fast path (the block entry points) against the reference path (the
// exported per-SNP workers, SNP by SNP), on the bundled example data with
// 1,000 permutations in memory.  Rates are SNP-replicates per second.
//
//   build/bench/vorlap_bench                      # everything
//   build/bench/vorlap_bench --benchmark_filter=Discr
//   VORLAP_BENCH_DATA=/path/to/prefix build/bench/vorlap_bench   # another fileset
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scan_fixtures.h"
#include "vorlap.h"

// Times the SNP summaries and the block scans with Google Benchmark inside an embedded R session.
// main starts R, reads one fileset and hands it to register_all, which turns it into blocks of
// genotypes plus permuted phenotypes and registers a benchmark on a pointer to each block. The
// timed functions run later, from RunSpecifiedBenchmarks, and only read those blocks, so building
// and permuting stay outside the measurements. R has to be up before any block is built, because
// the quality filter asks it for a chi-square quantile.
#define R_INTERFACE_PTRS 1
#include <Rembedded.h>
#include <Rinterface.h>

namespace {

using vorlap_fixture::Block;
using vorlap_fixture::Trait;

constexpr int kReplicates = 1001;  // the observed phenotype and 1,000 permutations
// Rates are divided by the work done, so they stay comparable with fast runs on more SNPs. One
// pass here is 200 * 1001 = 200,200 SNP-replicates.
constexpr int kReferenceSnps = 200;  // the reference path is timed on fewer SNPs

// The example's individuals with a phenotype of the trait, their genotypes
// and 1,000 permutations of the phenotype.
Block example_block(const vorlap_fixture::Example &ex, Trait trait) {
    Block b;
    b.trait = trait;
    std::vector<int> keep;
    for (int i = 0; i < ex.n_ind; ++i) {
        const std::size_t iz = static_cast<std::size_t>(i);
        // A negative status or a NaN trait value marks a missing phenotype, so the two traits can
        // keep different individuals from one fileset.
        if (trait == Trait::case_control ? ex.status[iz] >= 0 : !ISNAN(ex.trait[iz]))
            keep.push_back(i);
    }
    b.n_ind = static_cast<int>(keep.size());
    b.n_snp = ex.n_snp;
    b.n_rep = kReplicates;
    // Genotypes lie SNP by SNP. The source stride is ex.n_ind while the copy's stride becomes
    // b.n_ind: with 3 individuals of whom 0 and 2 are kept, SNP 1 takes source entries 3 and 5 and
    // stores them at 2 and 3.
    for (int s = 0; s < ex.n_snp; ++s)
        for (int i : keep)
            b.geno.push_back(ex.geno[static_cast<std::size_t>(s) * ex.n_ind + i]);
    // The fixed seed gives the same permutations on every run, so timings compare like with like.
    vorlap_fixture::Rng rng(1);
    std::vector<int> st;
    std::vector<double> v;
    for (int i : keep) {
        st.push_back(ex.status[static_cast<std::size_t>(i)]);
        v.push_back(ex.trait[static_cast<std::size_t>(i)]);
    }
    // Replicate 0 keeps the observed order, matching the genotype columns. Each later one shuffles
    // the previous order again, and a full copy is appended, so replicate r starts at r * n_ind.
    for (int r = 0; r < b.n_rep; ++r) {
        if (r > 0) {
            rng.shuffle(st.data(), b.n_ind);
            rng.shuffle(v.data(), b.n_ind);
        }
        if (trait == Trait::case_control)
            b.status.insert(b.status.end(), st.begin(), st.end());
        else
            b.values.insert(b.values.end(), v.begin(), v.end());
    }
    // The quality filter of the R scan's defaults.
    b.max_missing = b.n_ind / 20;
    // The point with an upper tail of 1e-6 on one degree of freedom, about 23.9. The last two
    // arguments ask for the lower tail and an unlogged probability.
    b.hwe_max = Rf_qchisq(1.0 - 1e-6, 1.0, 1, 0);
    b.maf_min = 0.01;
    b.levels = {1e-8, 5e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 0.01, 0.05};
    return b;
}

// Q codes come first and P codes after them, and n_q marks the border, so the order of the two
// inserts matters. The quantiles are added last, once the block's codes and counts are set. The
// block is taken by value, which leaves the caller's base reusable for the next variant.
Block with_tests(Block b, std::vector<int> q, std::vector<int> p) {
    b.codes = q;
    b.codes.insert(b.codes.end(), p.begin(), p.end());
    b.n_q = static_cast<int>(q.size());
    b.n_p = static_cast<int>(p.size());
    b.write.assign(b.codes.size(), 0);
    vorlap_fixture::add_quantiles(&b);
    return b;
}

// Cutting the tail of the genotype array is enough because it is stored SNP by SNP. n_snp must not
// exceed the block's own count, or resize would pad with zero genotypes.
Block first_snps(Block b, int n_snp) {
    b.n_snp = n_snp;
    b.geno.resize(static_cast<std::size_t>(n_snp) * b.n_ind);
    return b;
}

// The counter holds the total over all iterations and kIsRate divides it by the measured time. For
// 200 SNPs, 1,001 replicates and 10 iterations the total is 2,002,000.
void set_rate(benchmark::State &state, const Block &b) {
    state.counters["snp_reps"] = benchmark::Counter(
        static_cast<double>(b.n_snp) * b.n_rep *
            static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

// The summaries alone: one pass over the individuals per SNP and replicate.
void summaries(benchmark::State &state, const Block *block) {
    const Block &b = *block;
    const std::size_t n = static_cast<std::size_t>(b.n_ind);
    // Collects one number from each summary, so the compiler cannot drop the calls as having no
    // effect.
    double sink = 0.0;
    for (auto _ : state) {
        for (int s = 0; s < b.n_snp; ++s) {
            const int *g = b.geno.data() + static_cast<std::size_t>(s) * n;
            for (int r = 0; r < b.n_rep; ++r) {
                double maf = 0.0;
                if (b.trait == Trait::case_control) {
                    DiscrTable t;
                    double maf_cases = 0.0;
                    Discr_SNP_counting(g, b.status.data() + static_cast<std::size_t>(r) * n,
                                       b.n_ind, &t, &maf, &maf_cases);
                    sink += t.cases[1];
                } else {
                    ContSummary c;
                    Cont_SNP_counting(g, b.values.data() + static_cast<std::size_t>(r) * n,
                                      b.n_ind, &c, &maf);
                    sink += c.sum[1];
                }
            }
        }
        benchmark::DoNotOptimize(sink);
    }
    set_rate(state, b);
}

// Picks one of four runs from the two flags. The outputs are created and destroyed inside the
// loop, so their allocation counts towards the time on both paths.
void scan(benchmark::State &state, const Block *block, bool histogram,
          bool fast) {
    const Block &b = *block;
    for (auto _ : state) {
        vorlap_fixture::Outputs o =
            histogram ? (fast ? vorlap_fixture::block_histogram(b)
                              : vorlap_fixture::reference_histogram(b))
                      : (fast ? vorlap_fixture::block_permutation(b)
                              : vorlap_fixture::reference_permutation(b));
        benchmark::DoNotOptimize(o.level_counts.data());
    }
    set_rate(state, b);
}

// The counted permutation scan through its block entry point.
void counted(benchmark::State &state, const Block *block) {
    const Block &b = *block;
    for (auto _ : state) {
        vorlap_fixture::Counted c = vorlap_fixture::block_counted(b);
        benchmark::DoNotOptimize(c.min_p.data());
    }
    set_rate(state, b);
}

void register_all(const vorlap_fixture::Example &ex) {
    static std::vector<std::unique_ptr<Block>> blocks;  // alive while they run
    // Each block gets its own heap allocation, so the pointer handed to a benchmark stays valid
    // when the vector grows.
    auto keep = [](Block b) {
        blocks.push_back(std::make_unique<Block>(std::move(b)));
        return blocks.back().get();
    };
    const Block cc = example_block(ex, Trait::case_control);
    const Block qt = example_block(ex, Trait::quantitative);
    const std::vector<int> all = {3, 4, 5, 6, 7, 8, 9, 10};

    benchmark::RegisterBenchmark("Summary/Discr_SNP_counting", summaries,
                                 keep(first_snps(cc, kReferenceSnps)));
    benchmark::RegisterBenchmark("Summary/Cont_SNP_counting", summaries,
                                 keep(first_snps(qt, kReferenceSnps)));

    // base points at a local of register_all. That is enough because with_tests copies the block
    // during registration, and benchmarks hold the copy.
    struct Variant {
        const char *name;
        const Block *base;
        std::vector<int> q, p;
        bool histogram;
    };
    const Variant variants[] = {
        {"Discr_main_block/8 Q tests", &cc, all, {}, false},
        {"Discr_main_block/Armitage_Add Q", &cc, {3}, {}, false},
        {"Discr_main_block/8 P tests", &cc, {}, all, false},
        {"Discr_main_block/Armitage_Add+Allelic Q", &cc, {3, 6}, {}, false},
        {"cont_main_block/F+Reg Q", &qt, {1, 2}, {}, false},
        {"cont_main_block/Reg P", &qt, {1}, {2}, false},
        {"Discr_hist_count/8 Q tests", &cc, all, {}, true},
        {"cont_hist_count/F+Reg Q", &qt, {1, 2}, {}, true},
    };
    // Every variant is registered twice, on all SNPs for the fast path and on the first 200 for
    // the reference path.
    for (const Variant &v : variants) {
        benchmark::RegisterBenchmark((std::string(v.name) + "/fast").c_str(), scan,
                                     keep(with_tests(*v.base, v.q, v.p)),
                                     v.histogram, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string(v.name) + "/reference").c_str(), scan,
            keep(first_snps(with_tests(*v.base, v.q, v.p), kReferenceSnps)),
            v.histogram, false)
            ->Unit(benchmark::kMillisecond);
    }
    // Beside the permutation scans they extend.
    const Variant counted_variants[] = {
        {"Discr_counts_block/8 Q tests", &cc, all, {}, false},
        {"Discr_counts_block/Armitage_Add+Allelic Q", &cc, {3, 6}, {}, false},
        {"Discr_counts_block/8 P tests", &cc, {}, all, false},
        {"cont_counts_block/F+Reg Q", &qt, {1, 2}, {}, false},
        {"cont_counts_block/Reg P", &qt, {1}, {2}, false},
    };
    for (const Variant &v : counted_variants)
        benchmark::RegisterBenchmark((std::string(v.name) + "/fast").c_str(), counted,
                                     keep(with_tests(*v.base, v.q, v.p)))
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
    // An R_HOME already in the environment wins; the path set at build time is only a fallback.
    if (std::getenv("R_HOME") == nullptr) setenv("R_HOME", VORLAP_R_HOME, 1);
    char arg0[] = "vorlap_bench", a1[] = "--vanilla", a2[] = "--silent",
         a3[] = "--no-echo";
    char *r_argv[] = {arg0, a1, a2, a3};
    // A crash ends the benchmark rather than R's prompt for what to do.
    R_SignalHandlers = 0;
    Rf_initEmbeddedR(4, r_argv);
    // VORLAP_BENCH_DATA names another fileset of the same layout (a trait
    // column in .pheno), e.g. a larger one for scans at scale.
    const char *prefix = std::getenv("VORLAP_BENCH_DATA");
    if (prefix == nullptr) prefix = VORLAP_EXAMPLE;
    vorlap_fixture::Example ex;
    if (!vorlap_fixture::read_example(prefix, &ex)) {
        std::fprintf(stderr, "cannot read %s.{bed,bim,fam,pheno}\n", prefix);
        return 1;
    }
    // Runs before the command line is parsed, so the blocks of benchmarks that a filter leaves out
    // are built as well.
    register_all(ex);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Rf_endEmbeddedR(0);
    return 0;
}
