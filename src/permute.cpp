// permute.cpp: permutation replicates made from the seed and the replicate number alone.
//
// Replicate r (r = 1, 2, ...) of a scan with seed s is a permutation of the
// observed phenotype that depends on (s, r) only, never on the replicates
// made before it.  So a scan may make its replicates in chunks of any size,
// in any block, on any worker, and always scan the same replicates.
//
// The stream of replicate r:
//   key    = mix(mix(s) + r), where mix(x) is the SplitMix64 output function
//            of x + 0x9E3779B97F4A7C15 (a bijection of 64-bit words);
//   state  = four successive SplitMix64 outputs started from key, the state
//            of a xoshiro256** generator;
//   draws  = integers below a bound b by Lemire's multiply-and-reject method
//            on the generator's 64-bit outputs (exactly uniform);
//   order  = a Fisher-Yates shuffle, i from m - 1 down to 1 swapping element
//            i with the draw below i + 1, of each stratum's members in turn
//            (individuals listed by stratum, strata in the caller's order).
// Individuals keep their stratum: the phenotype values of a stratum are
// shuffled among that stratum's members only.
//
// Since a replicate depends on (s, r) alone, the replicates of a chunk are
// made on native threads, each writing its own replicates' columns (or,
// packed, its own words): the chunk is the same on any number of them.
#include <algorithm>
#include <cstddef>
#include <new>
#include <cstdint>
#include <climits>
#include <cstring>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include "fast_simd.h"
#include "prepared_status.h"
#include "thread_share.h"

namespace {

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

std::uint64_t mix(std::uint64_t x) {
    std::uint64_t z = x + kGolden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

struct Xoshiro {
    std::uint64_t s[4];
};

VORLAP_INLINE std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The generator and the bounded draws are inlined into the shuffles, whose
// state then stays in registers from draw to draw.
VORLAP_INLINE std::uint64_t next(Xoshiro *g) {
    const std::uint64_t result = rotl(g->s[1] * 5, 7) * 9;
    const std::uint64_t t = g->s[1] << 17;
    g->s[2] ^= g->s[0];
    g->s[3] ^= g->s[1];
    g->s[1] ^= g->s[2];
    g->s[0] ^= g->s[3];
    g->s[2] ^= t;
    g->s[3] = rotl(g->s[3], 45);
    return result;
}

// The generator of replicate r: its state from SplitMix64 started at the
// replicate's key (never all zero: SplitMix64 outputs are a bijection of
// successive distinct states).
Xoshiro replicate_generator(std::uint64_t seed, std::uint64_t r) {
    std::uint64_t x = mix(mix(seed) + r);
    Xoshiro g{};
    for (int k = 0; k < 4; ++k) {
        g.s[k] = mix(x);
        x += kGolden;
    }
    return g;
}

// The 128-bit product of a and b as its high and low words: by the
// compiler's 128-bit integers where it has them, else from 32-bit halves;
// the same words either way.
VORLAP_INLINE void multiply(std::uint64_t a, std::uint64_t b, std::uint64_t *hi,
                            std::uint64_t *lo) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 u128;
    const u128 p = static_cast<u128>(a) * b;
    *lo = static_cast<std::uint64_t>(p);
    *hi = static_cast<std::uint64_t>(p >> 64);
#else
    const std::uint64_t mask = 0xFFFFFFFFULL;
    const std::uint64_t a0 = a & mask, a1 = a >> 32, b0 = b & mask, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & mask) + (p10 & mask);
    *lo = (mid << 32) | (p00 & mask);
    *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
#endif
}

// A uniform integer in [0, bound), bound >= 1 (Lemire 2019): the high word
// of draw x bound, drawing again while the low word falls in the short
// first stretch of 2^64 mod bound values.
VORLAP_INLINE std::uint64_t below(Xoshiro *g, std::uint64_t bound) {
    std::uint64_t hi = 0, lo = 0;
    multiply(next(g), bound, &hi, &lo);
    if (lo < bound) {
        const std::uint64_t floor = (0 - bound) % bound;
        while (lo < floor) multiply(next(g), bound, &hi, &lo);
    }
    return hi;
}

// Fills `out` with replicate r of `y`: the members of stratum k
// are order[ends[k-1] .. ends[k]), 0-based; `vals` is scratch of n values.
template <typename T>
void make_replicate(const T *y, const int *order, const int *ends,
                    int n_strata, std::uint64_t seed, std::uint64_t r, T *vals,
                    T *out) {
    Xoshiro g = replicate_generator(seed, r);
    std::size_t begin = 0;
    for (int k = 0; k < n_strata; ++k) {
        const std::size_t end = static_cast<std::size_t>(ends[k]);
        const std::size_t m = end - begin;
        for (std::size_t i = 0; i < m; ++i) vals[i] = y[order[begin + i]];
        for (std::size_t i = m; i > 1; --i) {
            const std::size_t j = static_cast<std::size_t>(below(&g, i));
            const T tmp = vals[i - 1];
            vals[i - 1] = vals[j];
            vals[j] = tmp;
        }
        for (std::size_t i = 0; i < m; ++i) out[order[begin + i]] = vals[i];
        begin = end;
    }
}

// make_replicate of one stratum of everyone (the identity order), the
// values shuffled in place in `out`: the same swaps on the same values.
template <typename T>
void shuffle_whole(const T *y, std::size_t n, std::uint64_t seed, std::uint64_t r, T *out) {
    Xoshiro g = replicate_generator(seed, r);
    std::memcpy(out, y, n * sizeof(T));
    for (std::size_t i = n; i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(below(&g, i));
        const T tmp = out[i - 1];
        out[i - 1] = out[j];
        out[j] = tmp;
    }
}

// Replicates a thread makes at a time.
constexpr int kChunkUnit = 8;

// The observed values and replicates r0 .. r0 + count - 1 into the columns
// of `out`, on up to `threads` threads; a null `order` is one stratum of
// everyone in individual order.  False when scratch cannot be had.
template <typename T>
bool fill_chunk(const T *y, std::size_t n, const int *order, const int *ends,
                int n_strata, std::uint64_t seed, std::uint64_t r0, int count,
                int threads, T *out) {
    std::memcpy(out, y, n * sizeof(T));
    const int n_units = (count + kChunkUnit - 1) / kChunkUnit;
    const int n_workers = std::max(1, std::min(threads, n_units));
    const bool whole = order == nullptr;
    std::vector<T> vals;  // n per worker
    try {
        if (!whole) vals.resize(n * static_cast<std::size_t>(n_workers));
    } catch (const std::bad_alloc &) {
        return false;
    }
    vorlap_threads::share_items(n_units, n_workers, [&](int w, int unit) {
        T *scratch = whole ? nullptr : vals.data() + static_cast<std::size_t>(w) * n;
        const int k1 = std::min(count, (unit + 1) * kChunkUnit);
        for (int k = unit * kChunkUnit; k < k1; ++k) {
            T *column = out + (static_cast<std::size_t>(k) + 1) * n;
            const std::uint64_t r = r0 + static_cast<std::uint64_t>(k);
            if (whole)
                shuffle_whole(y, n, seed, r, column);
            else
                make_replicate(y, order, ends, n_strata, seed, r, scratch, column);
        }
    });
    return true;
}


// Checks the strata layout: every individual once in `order`, `ends`
// ascending up to n.  Empty `order` is one stratum of everyone.
const char *strata_error(const int *ord, R_xlen_t n_order, const int *end,
                         R_xlen_t n_ends, R_xlen_t n) {
    if (n_order == 0) return nullptr;
    if (n_order != n || n_ends < 1 || n_ends > n)
        return "`order` must list every individual once, `ends` each stratum's end";
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    for (R_xlen_t i = 0; i < n; ++i) {
        const int k = ord[i];
        if (k < 0 || k >= n || seen[static_cast<std::size_t>(k)])
            return "`order` must list every individual once";
        seen[static_cast<std::size_t>(k)] = 1;
    }
    int last = 0;
    for (R_xlen_t k = 0; k < n_ends; ++k) {
        if (end[k] < last || end[k] > n) return "`ends` must be ascending, up to n";
        last = end[k];
    }
    return last == n ? nullptr : "`ends` must finish at n";
}

// Fills the chunk `out` (see vorlap_permute_chunk) once every argument is
// checked and the result allocated; calls no R function.  False when
// scratch cannot be had.
template <typename T>
bool fill_checked(const T *y, std::size_t n, const int *ord, R_xlen_t n_order,
                  const int *end, R_xlen_t n_ends, std::uint64_t seed,
                  std::uint64_t r0, int count, int threads, T *out) {
    if (n_order == 0)
        return fill_chunk(y, n, nullptr, nullptr, 1, seed, r0, count, threads, out);
    return fill_chunk(y, n, ord, end, static_cast<int>(n_ends), seed, r0, count, threads,
                      out);
}

// Status replicates (the observed one is 0) a thread packs at a time.
// Across individuals, replicate q's words are its own, and a unit is
// kPackUnit consecutive replicates.  Across replicates, the 256 replicates
// of a chunk share each individual's four words: replicate 16j + L of the
// chunk is bit 16L + j (chunk_bit), so word k holds those with L in
// [4k, 4k + 4).  A unit is then one word of a chunk (kWordsPerChunk units
// per chunk), its replicates packed four consecutive ones at a time, so
// that no two threads OR into the same word.
constexpr int kPackUnit = static_cast<int>(vorlap_discr::kChunk);
constexpr int kWordsPerChunk = 4;
constexpr int kRunOfWord = 16 / kWordsPerChunk;  // consecutive replicates of a word
static_assert(vorlap_discr::chunk_bit(kRunOfWord - 1) / 64 == 0 &&
                  vorlap_discr::chunk_bit(kRunOfWord) / 64 == 1 &&
                  vorlap_discr::chunk_bit(16) / 64 == 0,
              "each run of a chunk's replicates lies in one word");

// Packs the observed status `y` and its replicates r0 .. r0 + count - 1
// into the empty prepared status `p` (count + 1 replicates) on up to
// `threads` threads (the units above); calls no R function.  False when
// scratch cannot be had or the status was prepared for fewer cases than y
// has (the status is then incomplete).
bool permute_into(const int *y, std::size_t n, const int *ord, R_xlen_t n_order,
                  const int *end, R_xlen_t n_ends, std::uint64_t seed, std::uint64_t r0,
                  int count, int threads, vorlap_discr::PreparedStatus *p) {
    const bool vertical = p->bits.vertical;
    const int batch = vertical ? kRunOfWord : 1;
    const int n_chunks = (count + 1 + kPackUnit - 1) / kPackUnit;
    const int n_units = vertical ? n_chunks * kWordsPerChunk : n_chunks;
    const int n_workers = std::max(1, std::min(threads, n_units));
    const std::size_t per_worker = n * static_cast<std::size_t>(batch + 1);
    std::vector<int> all, scratch;  // rows of a batch and vals, per worker
    int whole = static_cast<int>(n);
    try {
        if (n_order == 0) {
            all.resize(n);
            for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<int>(i);
            ord = all.data();
            end = &whole;
            n_ends = 1;
        }
        scratch.resize(per_worker * static_cast<std::size_t>(n_workers));
    } catch (const std::bad_alloc &) {
        return false;
    }
    const int n_ind = static_cast<int>(n);
    if (!vorlap_discr::add_status(y, n_ind, 0, 1, &p->bits)) return false;
    std::vector<char> refused(static_cast<std::size_t>(n_workers), 0);
    // Status replicates [q0, q1) (q = k + 1 for replicate r0 + k, none
    // before 1 or past count) made and packed by worker w.
    auto pack = [&](int w, int q0, int q1) {
        q0 = std::max(q0, 1);
        q1 = std::min(q1, count + 1);
        if (q0 >= q1) return true;
        int *rows = scratch.data() + static_cast<std::size_t>(w) * per_worker;
        int *vals = rows + n * static_cast<std::size_t>(batch);
        for (int q = q0; q < q1; ++q)
            make_replicate(y, ord, end, static_cast<int>(n_ends), seed,
                           r0 + static_cast<std::uint64_t>(q - 1), vals,
                           rows + static_cast<std::size_t>(q - q0) * n);
        // Permutations keep the observed cases, within the bound.
        if (vorlap_discr::add_status(rows, n_ind, q0, q1 - q0, &p->bits)) return true;
        refused[static_cast<std::size_t>(w)] = 1;
        return false;
    };
    vorlap_threads::share_items(n_units, n_workers, [&](int w, int unit) {
        if (!vertical) {
            for (int q = unit * kPackUnit; q < (unit + 1) * kPackUnit; ++q)
                if (!pack(w, q, q + 1)) return;
            return;
        }
        const int c0 = unit / kWordsPerChunk * kPackUnit;
        const int first = unit % kWordsPerChunk * kRunOfWord;
        for (int j = 0; j < 16; ++j) {
            const int q0 = c0 + 16 * j + first;
            if (!pack(w, q0, q0 + kRunOfWord)) return;
        }
    });
    if (std::find(refused.begin(), refused.end(), 1) != refused.end()) return false;
    p->filled = count + 1;
    return true;
}

// The checks of the seed, the first replicate and the count shared by the
// entry points: an error text, or null.
const char *stream_error(SEXP seed, SEXP r0, SEXP count) {
    if (TYPEOF(seed) != REALSXP || XLENGTH(seed) != 1 || TYPEOF(r0) != REALSXP ||
        XLENGTH(r0) != 1 || TYPEOF(count) != INTSXP || XLENGTH(count) != 1)
        return "`seed`, `r0` and `count` must be single numbers";
    const double seed_d = REAL(seed)[0], r0_d = REAL(r0)[0];
    const int n_rep = INTEGER(count)[0];
    const double limit = 9007199254740992.0;  // 2^53
    const bool whole_seed = seed_d >= 0 && seed_d < limit &&
        seed_d == static_cast<double>(static_cast<std::uint64_t>(seed_d));
    const bool whole_r0 = r0_d >= 1 && r0_d < limit &&
        r0_d == static_cast<double>(static_cast<std::uint64_t>(r0_d));
    if (!whole_seed || !whole_r0 || n_rep == NA_INTEGER || n_rep < 0)
        return "`seed` and `r0` must be whole numbers, `count` >= 0";
    return nullptr;
}

// The native threads of an entry point: one count >= 1, or null.
const char *threads_error(SEXP threads) {
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 ||
        INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
        return "`threads` must be one count >= 1";
    return nullptr;
}

}  // namespace

// Packs the observed case-control status `y` (0 and 1, one per individual)
// and its permutations r0 .. r0 + count - 1 of seed `seed` (strata as for
// vorlap_permute_chunk) into the empty prepared status `status` of count + 1
// replicates (prepared_status.cpp): the replicates vorlap_permute_chunk
// makes, packed without an integer matrix of them, on `threads` native
// threads.  Returns `status`.
extern "C" SEXP vorlap_status_permute(SEXP status, SEXP y, SEXP seed, SEXP r0,
                                      SEXP count, SEXP order, SEXP ends, SEXP threads) {
    vorlap_discr::PreparedStatus *p = vorlap_discr::prepared_status(status);
    if (p == nullptr) Rf_error("`status` is not a prepared status, or was freed");
    const char *bad = stream_error(seed, r0, count);
    if (bad == nullptr) bad = threads_error(threads);
    if (bad != nullptr) Rf_error("%s", bad);
    if (TYPEOF(y) != INTSXP || XLENGTH(y) != p->n_ind)
        Rf_error("`y` must be the status of the %d individuals", p->n_ind);
    if (p->filled != 0 || p->n_rep != INTEGER(count)[0] + 1)
        Rf_error("`status` must be empty and hold `count` + 1 replicates");
    const int *v = INTEGER(y);
    for (R_xlen_t i = 0; i < XLENGTH(y); ++i)
        if (v[i] != 0 && v[i] != 1) Rf_error("`y` must hold 0 and 1 only");
    if (TYPEOF(order) != INTSXP || TYPEOF(ends) != INTSXP)
        Rf_error("`order` and `ends` must be integer");
    bad = strata_error(INTEGER(order), XLENGTH(order), INTEGER(ends), XLENGTH(ends),
                       XLENGTH(y));
    if (bad != nullptr) Rf_error("%s", bad);
    if (!permute_into(v, static_cast<std::size_t>(XLENGTH(y)), INTEGER(order),
                      XLENGTH(order), INTEGER(ends), XLENGTH(ends),
                      static_cast<std::uint64_t>(REAL(seed)[0]),
                      static_cast<std::uint64_t>(REAL(r0)[0]), INTEGER(count)[0],
                      INTEGER(threads)[0], p))
        Rf_error("could not pack %d replicates (not enough memory, or more cases "
                 "than the status was prepared for)", INTEGER(count)[0]);
    return status;
}

// The observed phenotype `y` (integers or doubles, n values) and its
// replicates r0 .. r0 + count - 1 of seed `seed`, as an n x (count + 1)
// matrix of y's type, column 1 the observed phenotype.  `order` lists the
// individuals (0-based) stratum by stratum and `ends` each stratum's end in
// it; both empty for one stratum of everyone.  The seed and r0 are whole
// numbers in [0, 2^53) passed as doubles; `threads` native threads make
// the replicates.  Checked here as well as in R: a bad argument is an R
// error, raised before any C++ object is alive.
extern "C" SEXP vorlap_permute_chunk(SEXP y, SEXP seed, SEXP r0, SEXP count,
                                     SEXP order, SEXP ends, SEXP threads) {
    if (TYPEOF(y) != INTSXP && TYPEOF(y) != REALSXP)
        Rf_error("`y` must be integer or double");
    const char *bad = stream_error(seed, r0, count);
    if (bad == nullptr) bad = threads_error(threads);
    if (bad != nullptr) Rf_error("%s", bad);
    const int n_rep = INTEGER(count)[0];
    const R_xlen_t n = XLENGTH(y);
    if (TYPEOF(order) != INTSXP || TYPEOF(ends) != INTSXP)
        Rf_error("`order` and `ends` must be integer");
    bad = strata_error(INTEGER(order), XLENGTH(order), INTEGER(ends),
                                   XLENGTH(ends), n);
    if (bad != nullptr) Rf_error("%s", bad);
    if (n > INT_MAX ||
        (n > 0 && (static_cast<double>(n_rep) + 1) * static_cast<double>(n) >
                      static_cast<double>(R_XLEN_T_MAX)))
        Rf_error("the chunk is too large");
    SEXP out = PROTECT(Rf_allocMatrix(TYPEOF(y), static_cast<int>(n), n_rep + 1));
    const std::size_t nz = static_cast<std::size_t>(n);
    const std::uint64_t s = static_cast<std::uint64_t>(REAL(seed)[0]);
    const std::uint64_t first = static_cast<std::uint64_t>(REAL(r0)[0]);
    const int n_threads = INTEGER(threads)[0];
    const bool made =
        TYPEOF(y) == INTSXP
            ? fill_checked(INTEGER(y), nz, INTEGER(order), XLENGTH(order), INTEGER(ends),
                           XLENGTH(ends), s, first, n_rep, n_threads, INTEGER(out))
            : fill_checked(REAL(y), nz, INTEGER(order), XLENGTH(order), INTEGER(ends),
                           XLENGTH(ends), s, first, n_rep, n_threads, REAL(out));
    if (!made) Rf_error("could not make %d replicates: not enough memory", n_rep);
    UNPROTECT(1);
    return out;
}
