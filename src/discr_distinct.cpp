// discr_distinct.cpp: the case-control runner that tests each distinct table of a SNP once (with a memo) or each replicate's table.
//
// The tests depend on the table alone, and many replicates repeat a table
// (with every status valid it is fixed by its three case counts), so with
// the memo each distinct table is evaluated once and counted with its
// multiplicity.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rmath.h>

#include "discr_runners.h"
#include "fast_simd.h"
#include "rules.h"
#include "slots.h"

namespace vorlap_discr {

void TableMemo::init(int n_rep) {
    bits = 4;
    while ((std::size_t{1} << bits) < 2 * static_cast<std::size_t>(n_rep))
        ++bits;
    const std::size_t cap = std::size_t{1} << bits;
    keys.assign(2 * cap, 0);
    ids.assign(cap, 0);
    stamps.assign(cap, 0);
    stamp = 0;
}

void TableMemo::clear() {
    if (++stamp == 0) {
        std::fill(stamps.begin(), stamps.end(), 0u);
        stamp = 1;
    }
}

int TableMemo::find_or_insert(u64 k0, u64 k1, int new_id) {
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    std::size_t i = static_cast<std::size_t>(
        ((k0 ^ (k1 * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL) >>
        (64 - bits));
    for (;;) {
        if (stamps[i] != stamp) {
            stamps[i] = stamp;
            keys[2 * i] = k0;
            keys[2 * i + 1] = k1;
            ids[i] = new_id;
            return -1;
        }
        if (keys[2 * i] == k0 && keys[2 * i + 1] == k1) return ids[i];
        i = (i + 1) & mask;
    }
}

namespace {

inline u64 pack3(const int *v) {
    return static_cast<u64>(v[0]) | (static_cast<u64>(v[1]) << kCountBits) |
           (static_cast<u64>(v[2]) << (2 * kCountBits));
}

}  // namespace

void DistinctRunner::init(const DiscrConfig &config, bool use_memo) {
    cfg = &config;
    memo = use_memo;
    const int n_rep = config.n_rep;
    cap = (static_cast<std::size_t>(n_rep) + 3) / 4 * 4;
    const std::size_t reps = static_cast<std::size_t>(n_rep);
    const std::size_t tests = static_cast<std::size_t>(config.n_tests);
    case_tally.assign(3 * reps, 0);
    if (config.status->vertical) chunk_counts.assign(kChunkRows * kChunk, 0);
    if (!config.status->all_valid) control_tally.assign(3 * reps, 0);
    uid.assign(reps, 0);
    mult.assign(reps, 0);
    raw.assign(6 * reps, 0);
    cols.assign(6 * cap, 0.0);
    stat.assign(tests * cap, 0.0);
    df.assign(cap, 0.0);
    value.assign(tests * cap, 0.0);
    level.assign(tests * cap, 0);
    min_level.assign(cap, 0);
    if (memo) table_memo.init(n_rep);
}

// Distinct tables of replicates [r_begin, n_rep): as columns for the
// kernels, the table of each replicate in `uid`, multiplicities in `mult`.
std::size_t DistinctRunner::distinct_tables(const SnpBits &snp, int r_begin) {
    const StatusBits &bits = *cfg->status;
    const int n_rep = cfg->n_rep;
    const int n = n_rep - r_begin;
    tally_classes(snp, bits, false, r_begin, n_rep, chunk_counts.data(),
                  case_tally.data());
    if (!bits.all_valid)
        tally_classes(snp, bits, true, r_begin, n_rep, nullptr,
                      control_tally.data());
    // Tally position j holds class order[j].
    const int order[3] = {snp.listed[0], snp.listed[1], snp.implied};
    const std::size_t n_tables = !memo && bits.all_valid
                                     ? direct_columns(snp, n, order)
                                     : dedupe(snp, n, order);
    // Pad the last group of four with a copy of the first table.
    for (std::size_t u = n_tables; u % 4 != 0; ++u)
        for (int k = 0; k < 6; ++k) cols[k * cap + u] = cols[k * cap];
    return n_tables;
}

// Every replicate a table of its own, every status valid: the orientation
// is the SNP's, column k (and 3 + k) holds class source[k], which is tally
// position position[k].
std::size_t DistinctRunner::direct_columns(const SnpBits &snp, int n,
                                           const int order[3]) {
    int source[3];
    oriented_classes(snp, source);
    int position[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            if (order[j] == source[k]) position[k] = j;
    const int members[3] = {snp.n_class[source[0]], snp.n_class[source[1]],
                            snp.n_class[source[2]]};
    double *col[6];
    for (int k = 0; k < 6; ++k) col[k] = cols.data() + k * cap;
    for (int i = 0; i < n; ++i) {
        const std::size_t iz = static_cast<std::size_t>(i);
        const int *ct = case_tally.data() + 3 * iz;
        for (int k = 0; k < 3; ++k) {
            const int cs = ct[position[k]];
            col[3 + k][iz] = cs;
            col[k][iz] = members[k] - cs;
        }
    }
    return static_cast<std::size_t>(n);
}

// The raw tables of the replicates, each new one stored once (every one
// new without the memo), then oriented.
std::size_t DistinctRunner::dedupe(const SnpBits &snp, int n,
                                   const int order[3]) {
    const bool all_valid = cfg->status->all_valid;
    if (memo) table_memo.clear();
    std::size_t n_distinct = 0;
    for (int i = 0; i < n; ++i) {
        int s[3], c[3];
        const int *ct = case_tally.data() + 3 * static_cast<std::size_t>(i);
        for (int j = 0; j < 3; ++j) s[order[j]] = ct[j];
        if (all_valid) {
            for (int k = 0; k < 3; ++k) c[k] = snp.n_class[k] - s[k];
        } else {
            const int *kt = control_tally.data() + 3 * static_cast<std::size_t>(i);
            for (int j = 0; j < 3; ++j) c[order[j]] = kt[j];
        }
        int id = static_cast<int>(n_distinct);
        if (memo) {
            const int found = table_memo.find_or_insert(
                pack3(s), all_valid ? 0 : pack3(c), id);
            if (found >= 0) id = found;
        }
        if (id == static_cast<int>(n_distinct)) {
            int *rw = raw.data() + 6 * n_distinct;
            for (int k = 0; k < 3; ++k) {
                rw[k] = c[k];
                rw[3 + k] = s[k];
            }
            mult[n_distinct] = 0;
            ++n_distinct;
        }
        uid[static_cast<std::size_t>(i)] = id;
        ++mult[static_cast<std::size_t>(id)];
    }
    orient_columns(n_distinct);
    return n_distinct;
}

// Each raw table oriented as Discr_SNP_counting orients it.
void DistinctRunner::orient_columns(std::size_t n_distinct) {
    for (std::size_t u = 0; u < n_distinct; ++u) {
        const int *rw = raw.data() + 6 * u;
        const bool swap = vorlap_rules::swaps_homozygotes(
            static_cast<double>(rw[0]) + rw[3], static_cast<double>(rw[2]) + rw[5]);
        const int hom0 = swap ? 2 : 0, hom2 = swap ? 0 : 2;
        const int from[6] = {hom0, 1, hom2, 3 + hom0, 4, 3 + hom2};
        for (int k = 0; k < 6; ++k) cols[k * cap + u] = rw[from[k]];
    }
}

// Every test's statistics on the distinct tables, each tallied at once.
void DistinctRunner::evaluate(std::size_t n_distinct, const SnpOutputs &out) {
    const Columns t{cols.data(),           cols.data() + cap,
                    cols.data() + 2 * cap, cols.data() + 3 * cap,
                    cols.data() + 4 * cap, cols.data() + 5 * cap};
    const std::size_t n4 = (n_distinct + 3) / 4 * 4;
    std::fill(min_level.begin(), min_level.begin() + static_cast<std::ptrdiff_t>(n4),
              cfg->n_levels);
    for (int test = 0; test < cfg->n_tests; ++test) {
        double *stats = stat.data() + static_cast<std::size_t>(test) * cap;
        const bool df_set = test_statistics(cfg->tests[static_cast<std::size_t>(test)],
                                            t, n4, stats, df.data());
        tally_test(test, df_set, n_distinct, out);
    }
}

// The tally of test t's statistics on the distinct tables (Gen's degrees of
// freedom in df when df_set): level index and recorded value of each table,
// and the replicates whose statistic exceeds the observed one, each table
// counted for its replicates.
void DistinctRunner::tally_test(int t, bool df_set, std::size_t n_distinct,
                                const SnpOutputs &out) {
    const int n_levels = cfg->n_levels;
    const std::size_t row = static_cast<std::size_t>(t) * cap;
    const double *stats = stat.data() + row;
    const double *lev = cfg->levels_of(t);
    int *lv = level.data() + row;
    double *val = value.data() + row;
    if (t < cfg->n_qtests) {
        const double *q = cfg->slots[t].quantiles;
        for (std::size_t u = 0; u < n_distinct; ++u) {
            const int k = q_level(stats[u], q, df_set, df[u], n_levels);
            lv[u] = k;
            val[u] = k < n_levels ? lev[k] : 1.0;
        }
    } else {
        for (std::size_t u = 0; u < n_distinct; ++u) {
            const double d = df_set ? df[u] : 1.0;
            const double p = 1.0 - Rf_pchisq(stats[u], d, 1, 0);
            const int k = vorlap_fast::pvalue_level(p, lev, n_levels);
            lv[u] = k;
            val[u] = p;
        }
    }
    for (std::size_t u = 0; u < n_distinct; ++u)
        min_level[u] = std::min(min_level[u], lv[u]);
    if (out.observed == nullptr) return;
    if (out.ties != nullptr) {
        tally_counted(t, df_set, n_distinct, out);
        return;
    }
    const double obs = out.observed[t];
    int ex = 0;
    if (memo) {
        for (std::size_t u = 0; u < n_distinct; ++u) ex += stats[u] > obs ? mult[u] : 0;
    } else {
        for (std::size_t u = 0; u < n_distinct; ++u) ex += stats[u] > obs;
    }
    out.exceed_counts[t] += ex;
}

// The counted scans' tally of test t: exceedances and ties under the tie
// tolerance, each table counted for its replicates, and each replicate's
// statistic into the row of its degrees of freedom.
void DistinctRunner::tally_counted(int t, bool df_set, std::size_t n_distinct,
                                   const SnpOutputs &out) {
    const double *stats = stat.data() + static_cast<std::size_t>(t) * cap;
    const vorlap_rules::TieBand band(out.observed[t]);
    int ex = 0, ti = 0;
    for (std::size_t u = 0; u < n_distinct; ++u) {
        const int w = memo ? mult[u] : 1;
        ex += band.exceeds(stats[u]) ? w : 0;
        ti += band.ties(stats[u]) ? w : 0;
    }
    out.exceed_counts[t] += ex;
    out.ties[t] += ti;
    double *row1 = out.maxima->row(t, vorlap_scan::discr_key(1));
    double *row2 = df_set ? out.maxima->row(t, vorlap_scan::discr_key(2)) : nullptr;
    if (row1 == nullptr || (df_set && row2 == nullptr)) return;  // not reached
    const std::size_t n = static_cast<std::size_t>(cfg->n_rep - first_rep);
    const std::size_t r0 = static_cast<std::size_t>(first_rep);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t u = memo ? static_cast<std::size_t>(uid[i]) : i;
        double *row = df_set && df[u] == 2.0 ? row2 : row1;
        vorlap_scan::keep_largest(row, r0 + i, stats[u]);
    }
}

// Each replicate's file values and level counts, from its table's.
void DistinctRunner::record(const SnpOutputs &out) {
    const int n_rep = cfg->n_rep, n_levels = cfg->n_levels;
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    for (int r = first_rep; r < n_rep; ++r) {
        const std::size_t i = static_cast<std::size_t>(r - first_rep);
        const std::size_t u = memo ? static_cast<std::size_t>(uid[i]) : i;
        for (int t : cfg->file_tests)
            out.rep_values[static_cast<std::size_t>(t) * stride +
                           static_cast<std::size_t>(r)] =
                value[static_cast<std::size_t>(t) * cap + u];
        if (min_level[u] >= n_levels) continue;
        for (int t = 0; t < cfg->n_tests; ++t) {
            const int k = level[static_cast<std::size_t>(t) * cap + u];
            if (k < n_levels)
                vorlap_fast::add_level(
                    vorlap_scan::count_row(cfg->level_counts, t, n_rep, r, n_levels),
                    k, n_levels);
        }
    }
}

void DistinctRunner::run(const SnpBits &snp, int r_begin, const SnpOutputs &out) {
    first_rep = r_begin;
    const std::size_t n_distinct = distinct_tables(snp, r_begin);
    evaluate(n_distinct, out);
    record(out);
}

}  // namespace vorlap_discr
