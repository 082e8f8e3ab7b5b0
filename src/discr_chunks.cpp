// discr_chunks.cpp: the case-control runner for Q tests on status across replicates, 256 replicates per chunk.
//
// Every status being valid, a replicate's table is fixed by the case counts
// of its classes, which count_chunk_rows gives for 256 replicates at once.
// The chi-square tests' margins depend on the number of genotyped cases
// alone and are prepared once per SNP for every number a replicate can
// have.  Most statistics reach no level, which the last critical value
// shows four lanes at a time; the level itself is found only for the lanes
// where some test reaches one (in the counted scans that keep no rows,
// only beyond the last two levels, whose counts are kept four lanes at a
// time).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "discr_runners.h"
#include "fast_simd.h"
#include "rules.h"
#include "slots.h"

namespace vorlap_discr {

void ChunkRunner::init(const DiscrConfig &config) {
    cfg = &config;
    const int n_rep = config.n_rep;
    const std::size_t reps = static_cast<std::size_t>(n_rep);
    const std::size_t tests = static_cast<std::size_t>(config.n_tests);
    chunk_counts.assign(kChunkRows * kChunk, 0);
    chunk_cells.assign(4 * kChunk, 0.0);
    chunk_entry.assign(kChunk, 0);
    chunk_quotients.assign(4 * kChunk, 0.0);
    chunk_stat.assign(tests * kChunk, 0.0);
    chunk_df.assign(tests * kChunk, 0.0);
    chunk_hit.assign(kChunk, 0);
    chunk_test_hit.assign(tests * kChunk, 0);
    expected.assign(static_cast<std::size_t>(kMarginKinds) * kMaxExpected * kExpectedFields,
                    0.0);
    level_hist.assign(tests * reps * (static_cast<std::size_t>(config.n_levels) + 1), 0);
    last_levels.assign(tests * reps, 0);
    fused_rows.assign(2 * tests, nullptr);
    const std::vector<int> &cases = config.status->n_cases;
    fewest_cases = most_cases = n_rep > 0 ? cases[0] : 0;
    for (std::size_t r = 0; r < reps; ++r) {
        fewest_cases = std::min(fewest_cases, cases[r]);
        most_cases = std::max(most_cases, cases[r]);
    }
}

// Where the kernels read the SNP's chunks: the case counts of each
// oriented class (as doubles, converted from the rows of chunk_counts), the
// class sizes, and the shared trend quotients.
void ChunkRunner::prepare(const SnpBits &snp, SnpChunks *sc) {
    int row_of_class[3] = {0, 0, 0};
    row_of_class[snp.listed[0]] = kRowListed0;
    row_of_class[snp.listed[1]] = kRowListed1;
    row_of_class[snp.implied] = kRowImplied;
    int source[3];
    oriented_classes(snp, source);
    ChunkTables &t = sc->tables;
    for (int k = 0; k < 3; ++k) {
        sc->class_counts[k] = chunk_counts.data() +
                              static_cast<std::size_t>(row_of_class[source[k]]) * kChunk;
        t.s[k] = chunk_cells.data() + static_cast<std::size_t>(k) * kChunk;
        t.n[k] = snp.n_class[source[k]];
    }
    t.cases = chunk_cells.data() + 3 * kChunk;
    t.entry = chunk_entry.data();
    t.genotyped = static_cast<double>(snp.n_class[0] + snp.n_class[1] + snp.n_class[2]);
    prepare_expected(snp, sc);
    // Several trend tests share their quotients.
    int n_trend = 0;
    for (DiscrTest test : cfg->tests) n_trend += is_trend(test);
    sc->shared_quotients = n_trend > 1 && !t.equal_forms;
    sc->only_trend = n_trend == cfg->n_tests;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            t.quotient[k][j] =
                sc->shared_quotients
                    ? chunk_quotients.data() + static_cast<std::size_t>(2 * k + j) * kChunk
                    : nullptr;
}

// A replicate's genotyped cases lie between the fewest cases less the
// missing genotypes and the most cases: for each of those numbers the
// margins of the chi-square tests that run are prepared once.
void ChunkRunner::prepare_expected(const SnpBits &snp, SnpChunks *sc) {
    ChunkTables &t = sc->tables;
    const int genotyped = snp.n_class[0] + snp.n_class[1] + snp.n_class[2];
    sc->base_cases = std::max(0, fewest_cases - static_cast<int>(snp.n_members[kMissing]));
    const int n_entries = std::min(most_cases, genotyped) - sc->base_cases + 1;
    sc->any_expected = false;
    for (int kind = 0; kind < kMarginKinds; ++kind) {
        t.expected[kind] = nullptr;
        if (n_entries < 1 || n_entries > kMaxExpected) continue;
        bool used = false;
        for (DiscrTest test : cfg->tests) used = used || margins_of(test) == kind;
        if (!used) continue;
        double *table = expected.data() +
                        static_cast<std::size_t>(kind) * kMaxExpected * kExpectedFields;
        for (int e = 0; e < n_entries; ++e) {
            const int cases = sc->base_cases + e;
            expected_entry(static_cast<Margins>(kind),
                           static_cast<double>(genotyped - cases),
                           static_cast<double>(cases), t.n,
                           table + static_cast<std::size_t>(e) * kExpectedFields);
        }
        t.expected[kind] = table;
        sc->any_expected = true;
    }
    share_margins(&t, n_entries);
}

namespace {

// Per lane l < n: the genotyped cases (the replicate's cases less its
// cases with a missing genotype) and the implied class's cases.
VORLAP_CLONES_FP
void typed_cases(const int *VORLAP_RESTRICT totals,
                 const std::uint16_t *VORLAP_RESTRICT missing,
                 const std::uint16_t *VORLAP_RESTRICT listed0,
                 const std::uint16_t *VORLAP_RESTRICT listed1,
                 std::uint16_t *VORLAP_RESTRICT implied,
                 std::uint16_t *VORLAP_RESTRICT genotyped, std::size_t n) {
    auto one = [&](std::size_t k) VORLAP_LAMBDA_INLINE {
        const int typed = totals[k] - missing[k];
        implied[k] = static_cast<std::uint16_t>(typed - listed0[k] - listed1[k]);
        genotyped[k] = static_cast<std::uint16_t>(typed);
    };
    // Groups of 16 lanes, a trip count the compiler vectorises at -O2.
    std::size_t k = 0;
    for (; k + 16 <= n; k += 16)
        for (std::size_t j = 0; j < 16; ++j) one(k + j);
    for (; k < n; ++k) one(k);
}

}  // namespace

// From the counted rows of the chunk starting at replicate `base`: the
// implied class and the genotyped cases of lanes [0, hi), the counts as
// doubles (the trend tests alone read no class 0) and the lanes' entries.
// Lanes past the last replicate read a prepared entry too.
VORLAP_CLONES_FP
void ChunkRunner::fill_chunk(const SnpChunks &sc, std::size_t base,
                             std::size_t hi) {
    std::uint16_t *counts = chunk_counts.data();
    std::uint16_t *implied = counts + kRowImplied * kChunk;
    std::uint16_t *genotyped_cases = counts + kRowGenotypedCases * kChunk;
    typed_cases(cfg->status->n_cases.data() + base, counts + kRowMissing * kChunk,
                counts + kRowListed0 * kChunk, counts + kRowListed1 * kChunk, implied,
                genotyped_cases, hi);
    for (std::size_t k = hi; k < kChunk; ++k) {
        implied[k] = 0;
        genotyped_cases[k] = static_cast<std::uint16_t>(sc.base_cases);
    }
    double *cells = chunk_cells.data();
    for (int k = sc.only_trend ? 1 : 0; k < 3; ++k) {
        double *to = cells + static_cast<std::size_t>(k) * kChunk;
        const std::uint16_t *from = sc.class_counts[k];
        for (std::size_t l = 0; l < kChunk; ++l) to[l] = from[l];
    }
    double *cases_to = cells + 3 * kChunk;
    for (std::size_t l = 0; l < kChunk; ++l) cases_to[l] = genotyped_cases[l];
    if (sc.any_expected) {
        std::size_t *entry = chunk_entry.data();
        const int base_cases = sc.base_cases;
        for (std::size_t l = 0; l < kChunk; ++l)
            entry[l] = static_cast<std::size_t>(genotyped_cases[l] - base_cases) *
                       kExpectedFields;
    }
}

// The tally of test t's statistics on lanes [lo, hi) of the chunk (Gen's
// degrees of freedom in chunk_df when by_df): the lanes that reach some
// level, and the replicates whose statistic exceeds the observed one.
// Lanes [lo4, n4) are computed; those outside [lo, hi) are not counted.
void ChunkRunner::tally_test(int t, bool by_df, std::size_t lo, std::size_t hi,
                             const SnpOutputs &out) {
    const std::size_t lo4 = lo / 4 * 4, n4 = (hi + 3) / 4 * 4;
    const std::size_t row = static_cast<std::size_t>(t) * kChunk;
    const double *stats = chunk_stat.data() + row;
    mark_hits(stats, by_df ? chunk_df.data() + row : nullptr, cfg->slots[t].quantiles,
              cfg->n_levels, lo4, n4, chunk_test_hit.data() + row, chunk_hit.data());
    if (out.observed == nullptr) return;
    if (out.ties != nullptr) {
        tally_counted(t, by_df, lo, hi, out);
        return;
    }
    const double obs = out.observed[t];
    int ex = count_above(stats, lo4, n4, obs);
    for (std::size_t l = lo4; l < lo; ++l) ex -= stats[l] > obs;
    for (std::size_t l = hi; l < n4; ++l) ex -= stats[l] > obs;
    out.exceed_counts[t] += ex;
}

// The counted scans' tally of test t on lanes [lo, hi): exceedances and
// ties under the tie tolerance, and each lane's statistic into the row of
// its degrees of freedom.
void ChunkRunner::tally_counted(int t, bool by_df, std::size_t lo, std::size_t hi,
                                const SnpOutputs &out) {
    const std::size_t row = static_cast<std::size_t>(t) * kChunk;
    const double *stats = chunk_stat.data() + row;
    const double *dfs = chunk_df.data() + row;
    const vorlap_rules::TieBand band(out.observed[t]);
    double *row1 = out.maxima->row(t, vorlap_scan::discr_key(1));
    double *row2 = by_df ? out.maxima->row(t, vorlap_scan::discr_key(2)) : nullptr;
    if (row1 == nullptr || (by_df && row2 == nullptr)) return;  // not reached
    double *r1 = row1 + chunk_base;
    double *r2 = by_df ? row2 + chunk_base : nullptr;
    // Whole groups of four lanes inside [lo, hi) at once, the rest one by one.
    const std::size_t a = (lo + 3) / 4 * 4, b = std::max(a, hi / 4 * 4);
    int ex = 0, ti = 0;
    vorlap_fast::tally_band(stats, dfs, a, b, band.observed, band.above, band.below, r1,
                            r2, &ex, &ti);
    auto one = [&](std::size_t l) {
        ex += band.exceeds(stats[l]);
        ti += band.ties(stats[l]);
        vorlap_scan::keep_largest(by_df && dfs[l] == 2.0 ? r2 : r1, l, stats[l]);
    };
    for (std::size_t l = lo; l < std::min(a, hi); ++l) one(l);
    for (std::size_t l = b; l < hi; ++l) one(l);
    out.exceed_counts[t] += ex;
    out.ties[t] += ti;
}

// The file values (1.0 where no level is reached) and the level indices of
// lanes [lo, hi) of the chunk.  What the loops read is held in locals, which
// the stores to the tallies cannot alias.
void ChunkRunner::record_hits(std::size_t lo, std::size_t hi, const SnpOutputs &out) {
    const std::size_t base = chunk_base;
    const int n_levels = cfg->n_levels, n_tests = cfg->n_tests;
    const std::size_t stride = static_cast<std::size_t>(cfg->n_rep);
    const std::size_t width = static_cast<std::size_t>(n_levels) + 1;
    double *rep_values = out.rep_values;
    for (int t : cfg->file_tests) {
        double *values = rep_values + static_cast<std::size_t>(t) * stride + base;
        std::fill(values + lo, values + hi, 1.0);
    }
    const std::int64_t *any_hit = chunk_hit.data(), *test_hit = chunk_test_hit.data();
    const double *stats = chunk_stat.data(), *dfs = chunk_df.data();
    const DiscrTest *tests = cfg->tests.data();
    const TestSlot *slots = cfg->slots;
    int *hist = level_hist.data();
    for (std::size_t l = lo; l < hi; ++l) {
        if (any_hit[l] == 0) continue;
        const std::size_t r = base + l;
        for (int t = 0; t < n_tests; ++t) {
            const std::size_t row = static_cast<std::size_t>(t) * kChunk;
            if (test_hit[row + l] == 0) continue;
            const TestSlot &slot = slots[t];
            const int k = q_level(stats[row + l], slot.quantiles,
                                  tests[t] == DiscrTest::gen, dfs[row + l], n_levels);
            ++hist[(static_cast<std::size_t>(t) * stride + r) * width +
                   static_cast<std::size_t>(k)];
            if (k < n_levels && slot.fd != -1)
                rep_values[static_cast<std::size_t>(t) * stride + r] = cfg->levels_of(t)[k];
        }
    }
}

// Whether the counted scan's SNP can take tally_fused: its tests' rows of
// largest statistics (Gen's of 1 and 2 df) into fused_rows.
bool ChunkRunner::fused_rows_of(const SnpOutputs &out) {
    if (out.ties == nullptr || !cfg->file_tests.empty()) return false;
    for (int t = 0; t < cfg->n_tests; ++t) {
        const std::size_t i = 2 * static_cast<std::size_t>(t);
        const bool gen = cfg->tests[static_cast<std::size_t>(t)] == DiscrTest::gen;
        fused_rows[i] = out.maxima->row(t, vorlap_scan::discr_key(1));
        fused_rows[i + 1] = gen ? out.maxima->row(t, vorlap_scan::discr_key(2)) : nullptr;
        if (fused_rows[i] == nullptr || (gen && fused_rows[i + 1] == nullptr)) return false;
    }
    return true;
}

// The counted scans' tally of test t on lanes [lo, hi) without kept files:
// what tally_counted and record_hits give, in one pass, four lanes at a
// time.  Exceedances, ties and largest statistics take no branch: a lane
// ties when it reaches the band's floor and does not exceed it.  A lane
// whose statistic reaches the last critical value (of its row, for Gen)
// and not the one before it has the last level index, which is what
// q_level's walk returns for it, and is counted in last_levels with the
// rest of its group; one that reaches that one too has the level index
// before, counted there too.  Only a lane that reaches the third from
// last (p <= 0.001 with the default levels, one in a thousand under the
// null) has its level found one by one, and leaves the count of the one
// before when its index is smaller still.
VORLAP_CLONES_FP
void ChunkRunner::tally_fused(int t, bool by_df, std::size_t lo, std::size_t hi,
                              const SnpOutputs &out, double *const rows[2]) {
    using vorlap_fast::load4;
    using vorlap_fast::m4d;
    using vorlap_fast::select4;
    using vorlap_fast::v4d;
    const std::size_t row = static_cast<std::size_t>(t) * kChunk;
    const double *stats = chunk_stat.data() + row;
    const double *dfs = chunk_df.data() + row;
    const vorlap_rules::TieBand band(out.observed[t]);
    const double floor = vorlap_fast::tie_floor(band.observed, band.below);
    double *r1 = rows[0] + chunk_base;
    double *r2 = by_df && rows[1] != nullptr ? rows[1] + chunk_base : nullptr;
    const int n_levels = cfg->n_levels;
    const double *quantiles = cfg->slots[t].quantiles;
    const bool gen = cfg->tests[static_cast<std::size_t>(t)] == DiscrTest::gen;
    const std::size_t n_rep = static_cast<std::size_t>(cfg->n_rep);
    const std::size_t width = static_cast<std::size_t>(n_levels) + 1;
    int *hist = level_hist.data() + static_cast<std::size_t>(t) * n_rep * width;
    std::int64_t *at_last = last_levels.data() + static_cast<std::size_t>(t) * n_rep + chunk_base;
    auto level = [&](std::size_t l) VORLAP_LAMBDA_INLINE {
        const int k = q_level(stats[l], quantiles, gen, dfs[l], n_levels);
        if (k < n_levels) ++hist[(chunk_base + l) * width + static_cast<std::size_t>(k)];
    };
    int ex = 0, ti = 0;
    auto one = [&](std::size_t l) VORLAP_LAMBDA_INLINE {
        ex += band.exceeds(stats[l]);
        ti += band.ties(stats[l]);
        vorlap_scan::keep_largest(r2 != nullptr && dfs[l] == 2.0 ? r2 : r1, l, stats[l]);
        level(l);
    };
    // Whole groups of four lanes inside [lo, hi) at once, the rest one by one.
    const std::size_t a = (lo + 3) / 4 * 4, b = std::max(a, hi / 4 * 4);
    for (std::size_t l = lo; l < std::min(a, hi); ++l) one(l);
    // The last three critical values, of each of Gen's rows.
    double last[2] = {0.0, 0.0}, before[2] = {0.0, 0.0}, third[2] = {0.0, 0.0};
    for (int j = 0; j < (by_df ? 2 : 1) && n_levels > 0; ++j) {
        const double *q = quantiles + j * n_levels;
        last[j] = q[n_levels - 1];
        before[j] = n_levels > 1 ? q[n_levels - 2] : 0.0;
        third[j] = n_levels > 2 ? q[n_levels - 3] : 0.0;
    }
    const v4d last0 = {last[0], last[0], last[0], last[0]},
              last1 = {last[1], last[1], last[1], last[1]},
              before0 = {before[0], before[0], before[0], before[0]},
              before1 = {before[1], before[1], before[1], before[1]},
              third0 = {third[0], third[0], third[0], third[0]},
              third1 = {third[1], third[1], third[1], third[1]};
    const m4d none = {0, 0, 0, 0};
    // One counter per lane: the last level in its low half, the one before
    // in its high half (a call's SNPs are fewer than 2^31).  A lane that
    // reaches the last level adds 1; one that reaches the one before too
    // adds 2^32 - 1 more, which moves its 1 to the high half.
    const std::int64_t move_up = (std::int64_t{1} << 32) - 1;
    m4d over = none, reached = none;
    // The groups' loop for Gen's rows by degrees of freedom or one row, and
    // for three levels or more (the default nine) or fewer, each its own
    // loop, without those tests inside it.
    auto groups = [&](auto by_df_kind, auto deep_kind) VORLAP_LAMBDA_INLINE {
        constexpr bool kByDf = decltype(by_df_kind)::value;
        constexpr bool kDeep = decltype(deep_kind)::value;
        // One group of four lanes; `beyond` gathers the lanes that reach
        // the third critical value from last.
        auto group = [&](std::size_t l, m4d &beyond) VORLAP_LAMBDA_INLINE {
            v4d x, q_last = last0, q_before = before0, q_third = third0;
            load4(x, stats + l);
            vorlap_fast::band_step4(x, band.above, floor, over, reached);
            if constexpr (!kByDf) {
                vorlap_fast::keep_largest4(x, r1 + l);
            } else {
                v4d d;
                load4(d, dfs + l);
                vorlap_fast::keep_largest4_by_df(x, d, r1 + l, r2 + l);
                const m4d first = d == 1.0;
                select4(q_last, first, last0, last1);
                select4(q_before, first, before0, before1);
                select4(q_third, first, third0, third1);
            }
            if (!kDeep && n_levels <= 0) return;
            const v4d reach = x + epsil;
            const m4d reaches = q_last <= reach;
            m4d count;
            std::memcpy(&count, at_last + l, sizeof count);
            count -= reaches;
            if (kDeep || n_levels > 1) count += (reaches & (q_before <= reach)) & move_up;
            std::memcpy(at_last + l, &count, sizeof count);
            if constexpr (kDeep) beyond |= q_third <= reach;
        };
        // The lanes of [l0, l1) that reach the third critical value from
        // last (as group() decided it) were counted at the level before
        // the last if their walk passes it; their index is then below that.
        auto deep_lanes = [&](std::size_t l0, std::size_t l1) VORLAP_LAMBDA_INLINE {
            for (std::size_t lj = l0; lj < l1; ++lj) {
                const double q = kByDf && !(dfs[lj] == 1.0) ? third[1] : third[0];
                if (!(q <= stats[lj] + epsil)) continue;
                const int k = q_level(stats[lj], quantiles, gen, dfs[lj], n_levels);
                if (k + 2 >= n_levels) continue;
                ++hist[(chunk_base + lj) * width + static_cast<std::size_t>(k)];
                at_last[lj] -= std::int64_t{1} << 32;
            }
        };
        // Sixteen lanes between looks for such lanes (about one in a
        // thousand under the null), then the last groups one by one.
        std::size_t l = a;
        for (; l + 16 <= b; l += 16) {
            m4d beyond = none;
            group(l, beyond);
            group(l + 4, beyond);
            group(l + 8, beyond);
            group(l + 12, beyond);
            if (kDeep && vorlap_fast::any4(beyond)) deep_lanes(l, l + 16);
        }
        for (; l < b; l += 4) {
            m4d beyond = none;
            group(l, beyond);
            if (kDeep && vorlap_fast::any4(beyond)) deep_lanes(l, l + 4);
        }
    };
    const bool deep = n_levels > 2;
    if (r2 == nullptr) {
        if (deep)
            groups(std::false_type{}, std::true_type{});
        else
            groups(std::false_type{}, std::false_type{});
    } else if (deep) {
        groups(std::true_type{}, std::true_type{});
    } else {
        groups(std::true_type{}, std::false_type{});
    }
    for (std::size_t l = b; l < hi; ++l) one(l);
    const int n_over = static_cast<int>(over[0] + over[1] + over[2] + over[3]);
    ex += n_over;
    ti += static_cast<int>(reached[0] + reached[1] + reached[2] + reached[3]) - n_over;
    out.exceed_counts[t] += ex;
    out.ties[t] += ti;
}

void ChunkRunner::run(const SnpBits &snp, int r_begin, const SnpOutputs &out,
                      const std::uint16_t *ahead) {
    SnpChunks sc;
    // The counted scans' replicates by the kernels' equal forms.
    sc.tables.equal_forms = out.ties != nullptr;
    prepare(snp, &sc);
    const bool fused = fused_rows_of(out);
    const std::size_t n_rep = static_cast<std::size_t>(cfg->n_rep);
    const std::size_t first = static_cast<std::size_t>(r_begin) / kChunk;
    const std::size_t last = (n_rep + kChunk - 1) / kChunk;
    for (std::size_t c = first; c < last; ++c) {
        constexpr std::size_t kCounted = kCountedRows * kChunk;
        if (ahead != nullptr)
            std::copy(ahead + (c - first) * kCounted, ahead + (c - first + 1) * kCounted,
                      chunk_counts.begin());
        else
            count_chunk_rows(snp, *cfg->status, c, chunk_counts.data());
        const std::size_t base = c * kChunk;
        chunk_base = base;
        const std::size_t lo = std::max(static_cast<std::size_t>(r_begin), base) - base;
        const std::size_t hi = std::min(n_rep, base + kChunk) - base;
        fill_chunk(sc, base, hi);
        const std::size_t lo4 = lo / 4 * 4, n4 = (hi + 3) / 4 * 4;
        if (!fused)
            std::fill(chunk_hit.begin() + static_cast<std::ptrdiff_t>(lo4),
                      chunk_hit.begin() + static_cast<std::ptrdiff_t>(n4), 0);
        if (sc.shared_quotients) {
            double *const q[2][2] = {
                {chunk_quotients.data(), chunk_quotients.data() + kChunk},
                {chunk_quotients.data() + 2 * kChunk, chunk_quotients.data() + 3 * kChunk}};
            trend_quotients(sc.tables, n4, q);
        }
        for (int t = 0; t < cfg->n_tests; ++t) {
            const std::size_t row = static_cast<std::size_t>(t) * kChunk;
            const bool by_df =
                test_statistics(cfg->tests[static_cast<std::size_t>(t)], sc.tables, n4,
                                chunk_stat.data() + row, chunk_df.data() + row);
            if (fused)
                tally_fused(t, by_df, lo, hi, out,
                            fused_rows.data() + 2 * static_cast<std::size_t>(t));
            else
                tally_test(t, by_df, lo, hi, out);
        }
        if (!fused) record_hits(lo, hi, out);
    }
}

// Adds the level indices tallied in level_hist and last_levels
// to level_counts: a SNP with level index k counts at levels k to
// n_levels - 1.
void ChunkRunner::flush() {
    const int n_rep = cfg->n_rep, n_levels = cfg->n_levels;
    const std::size_t width = static_cast<std::size_t>(n_levels) + 1;
    for (int t = 0; t < cfg->n_tests; ++t) {
        for (int r = 0; r < n_rep; ++r) {
            const int *h = level_hist.data() +
                           (static_cast<std::size_t>(t) * static_cast<std::size_t>(n_rep) +
                            static_cast<std::size_t>(r)) * width;
            int *counts = vorlap_scan::count_row(cfg->level_counts, t, n_rep, r, n_levels);
            const std::uint64_t pair = static_cast<std::uint64_t>(
                last_levels[static_cast<std::size_t>(t) * static_cast<std::size_t>(n_rep) +
                            static_cast<std::size_t>(r)]);
            int below = 0;
            for (int j = 0; j < n_levels; ++j) {
                below += h[j];
                if (j == n_levels - 2) below += static_cast<int>(pair >> 32);
                if (j == n_levels - 1) below += static_cast<int>(pair & 0xffffffffu);
                counts[j] += below;
            }
        }
    }
}

}  // namespace vorlap_discr
