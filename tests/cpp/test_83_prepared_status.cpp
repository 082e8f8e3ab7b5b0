// Case-control status packed once, piece by piece, for the calls of a scan's
// blocks: the bits of the whole matrix packed at once, and counted scans on
// them that give every output of the packing call to the bit.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bed_codes.h"
#include "counted.h"
#include "counted_contract.h"
#include "discr_bits.h"
#include "r_session.h"
#include "scan_fixtures.h"

namespace {

using vorlap_discr::StatusBits;
using vorlap_fixture::Block;
using vorlap_fixture::Rng;
using vorlap_fixture::Trait;

void expect_same_bits(const StatusBits &a, const StatusBits &b) {
    EXPECT_EQ(a.all_valid, b.all_valid);
    EXPECT_EQ(a.vertical, b.vertical);
    EXPECT_EQ(a.n_words, b.n_words);
    EXPECT_EQ(a.n_chunks, b.n_chunks);
    EXPECT_EQ(a.chunk_words, b.chunk_words);
    EXPECT_EQ(a.cases, b.cases);
    EXPECT_EQ(a.controls, b.controls);
    EXPECT_EQ(a.by_chunk, b.by_chunk);
    EXPECT_EQ(a.observed_cases, b.observed_cases);
    EXPECT_EQ(a.n_cases, b.n_cases);
    EXPECT_EQ(a.n_controls, b.n_controls);
}

std::vector<int> permuted_status(int n_ind, int n_rep, std::uint64_t seed,
                                 double case_share = 0.3) {
    Rng rng(seed);
    std::vector<int> st(static_cast<std::size_t>(n_ind) * n_rep);
    for (int i = 0; i < n_ind; ++i)
        st[static_cast<std::size_t>(i)] = rng.uniform() < case_share;
    for (int r = 1; r < n_rep; ++r) {
        int *row = st.data() + static_cast<std::size_t>(r) * n_ind;
        std::copy(st.begin(), st.begin() + n_ind, row);
        rng.shuffle(row, n_ind);
    }
    return st;
}

// Pieces of `piece` replicates, the last one shorter.
StatusBits packed_in_pieces(const std::vector<int> &st, int n_ind, int n_rep, int piece) {
    // Permutations: every replicate has the observed cases.
    int cases = 0;
    for (int i = 0; i < n_ind; ++i) cases += st[static_cast<std::size_t>(i)];
    StatusBits bits;
    vorlap_discr::start_status(n_ind, n_rep, cases, &bits);
    for (int r = 0; r < n_rep; r += piece) {
        const int k = std::min(piece, n_rep - r);
        EXPECT_TRUE(vorlap_discr::add_status(st.data() + static_cast<std::size_t>(r) * n_ind,
                                             n_ind, r, k, &bits));
    }
    return bits;
}

TEST(PreparedStatus, PiecesPackAsTheWholeMatrix) {
    // Across replicates (words of 64 replicates, chunks of 256) while no
    // replicate has more than 65535 cases, whatever the number of
    // individuals; across individuals beyond; pieces that end inside a word
    // and inside a chunk.
    struct Case {
        int n_ind, n_rep;
        double case_share;
        bool vertical;
    };
    const Case cases[] = {{1, 1, 0.3, true},       {23, 63, 0.3, true},
                          {130, 65, 0.3, true},    {64, 300, 0.3, true},
                          {200, 513, 0.3, true},   {90000, 5, 0.3, true},
                          {100000, 3, 0.7, false}};
    const int pieces[] = {1, 7, 64, 100, 1 << 20};
    std::uint64_t seed = 40;
    for (const Case &c : cases) {
        const std::vector<int> st = permuted_status(c.n_ind, c.n_rep, ++seed, c.case_share);
        StatusBits whole;
        vorlap_discr::pack_status(st.data(), c.n_ind, c.n_rep, &whole);
        EXPECT_EQ(whole.vertical, c.vertical);
        for (int piece : pieces) {
            SCOPED_TRACE(std::to_string(c.n_ind) + " x " + std::to_string(c.n_rep) +
                         " in pieces of " + std::to_string(piece));
            expect_same_bits(whole, packed_in_pieces(st, c.n_ind, c.n_rep, piece));
        }
    }
}

Block prepared_block(int n_ind, int n_snp, int n_rep, std::vector<int> q, std::vector<int> p,
                     bool write, std::uint64_t seed) {
    Rng rng(seed);
    Block b;
    b.trait = Trait::case_control;
    b.n_ind = n_ind;
    b.n_snp = n_snp;
    b.n_rep = n_rep;
    b.codes = q;
    b.codes.insert(b.codes.end(), p.begin(), p.end());
    b.n_q = static_cast<int>(q.size());
    b.n_p = static_cast<int>(p.size());
    for (int t = 0; t < b.n_tests(); ++t) b.write.push_back(write && t % 2 == 0);
    b.levels = vorlap_fixture::default_levels();
    b.max_missing = n_ind / 10;
    b.hwe_max = 12.0;
    b.maf_min = 0.02;
    vorlap_fixture::fill_genotypes(rng, &b, 0.03);
    vorlap_fixture::fill_status(rng, &b, 0.4, false, 0.0);
    vorlap_fixture::add_quantiles(&b);
    return b;
}

// The counted scan of `b` on its status packed in pieces, with replicate 0
// alone as the phenotype.
vorlap_fixture::Counted prepared_counted(const Block &b, int piece, int threads,
                                         const vorlap_bed::BedBlock *bed = nullptr) {
    const StatusBits bits = packed_in_pieces(b.status, b.n_ind, b.n_rep, piece);
    vorlap_fixture::Counted c;
    c.o = vorlap_fixture::fresh_outputs(b);
    const std::size_t st = static_cast<std::size_t>(b.n_snp) *
                           static_cast<std::size_t>(b.n_tests());
    c.exceed.assign(st, -3);
    c.ties.assign(st, -3);
    c.min_p = vorlap_fixture::prefilled_min_p(b);
    c.maf_controls.assign(static_cast<std::size_t>(b.n_snp), -1.0);
    const std::vector<int> observed(b.status.begin(), b.status.begin() + b.n_ind);
    vorlap_fixture::Files files(b.n_tests());
    const int L = b.n_levels(), n_snp = b.n_snp;
    vorlap_test::console_of([&] {
        vorlap_scan::Discr_counts_prepared(
            &bits, bed != nullptr ? nullptr : b.geno.data(), &b.n_ind, &n_snp, &b.max_missing, &b.hwe_max,
            &b.maf_min, observed.data(), &b.n_rep, b.levels.data(), &L, b.codes.data(),
            b.write.data(), files.c_paths.data(), &b.n_q, &b.n_p, b.quantiles.data(),
            b.offsets.data(), c.o.level_counts.data(), c.o.pvalues.data(),
            c.o.snp_status.data(), c.o.hwe_stat.data(), c.o.maf.data(), c.exceed.data(),
            c.ties.data(), c.min_p.data(), c.maf_controls.data(), &threads, nullptr, bed);
    });
    c.o.files = files.contents();
    return c;
}

template <typename T>
bool same_bytes(const std::vector<T> &a, const std::vector<T> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Every output of two counted scans, to the bit.
void expect_same_outputs(const vorlap_fixture::Counted &ref, const vorlap_fixture::Counted &got) {
    EXPECT_TRUE(same_bytes(ref.o.level_counts, got.o.level_counts));
    EXPECT_TRUE(same_bytes(ref.o.pvalues, got.o.pvalues));
    EXPECT_TRUE(same_bytes(ref.o.snp_status, got.o.snp_status));
    EXPECT_TRUE(same_bytes(ref.o.hwe_stat, got.o.hwe_stat));
    EXPECT_TRUE(same_bytes(ref.o.maf, got.o.maf));
    EXPECT_TRUE(same_bytes(ref.maf_controls, got.maf_controls));
    EXPECT_EQ(ref.exceed, got.exceed);
    EXPECT_EQ(ref.ties, got.ties);
    EXPECT_TRUE(same_bytes(ref.min_p, got.min_p));
    EXPECT_TRUE(ref.o.files == got.o.files);
}

// A block of the tests below: its size, Q and P tests, files, threads.
struct Case {
    const char *name;
    int n_ind, n_snp, n_rep;
    std::vector<int> q, p;
    bool write;
    int threads;
};

TEST(PreparedStatus, CountedScansMatchTheCallsThatPackTheirOwn) {
    // Every runner the counted scans choose: lookup (P tests), chunks of
    // 256 replicates (Q tests only), each table (Q tests only, more than
    // 65535 cases); with and without files, on one and three threads.
    const Case cases[] = {
        {"Q and P tests, files", 150, 30, 300, {3, 4, 9}, {3, 6, 9, 10}, true, 1},
        {"Q tests only", 150, 30, 300, {3, 4, 5, 6, 7, 8, 9, 10}, {}, false, 1},
        {"Q tests only, threads", 150, 30, 300, {3, 9, 10}, {}, false, 3},
        {"one replicate", 40, 10, 1, {3}, {9}, false, 1},
        {"more than 65535 individuals", 70000, 3, 6, {3, 9}, {6}, false, 1},
        {"more than 65535 individuals, Q only", 70000, 3, 6, {3, 9}, {}, false, 2},
        {"more than 65535 cases", 170000, 2, 4, {3, 9}, {6}, false, 1},
        {"more than 65535 cases, Q only", 170000, 2, 4, {3, 9}, {}, false, 2},
    };
    std::uint64_t seed = 700;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Block b = prepared_block(c.n_ind, c.n_snp, c.n_rep, c.q, c.p, c.write, ++seed);
        vorlap_fixture::Counted ref;
        vorlap_test::console_of(
            [&] { ref = vorlap_fixture::block_counted(b, true, c.threads); });
        for (int piece : {1, 37, 1 << 20}) {
            SCOPED_TRACE(piece);
            expect_same_outputs(ref, prepared_counted(b, piece, c.threads));
        }
    }
}

// The codes of `b` as the bytes of a .bed: with `interleaved`, the file
// holds an individual of random genotypes after each of the block's, which
// the rows leave out.
struct PackedBed {
    std::vector<unsigned char> bytes;
    std::vector<int> rows;
    vorlap_bed::BedBlock block;
};

PackedBed pack_bed(const Block &b, bool interleaved, Rng &rng) {
    PackedBed p;
    const std::size_t n = static_cast<std::size_t>(b.n_ind);
    const std::size_t n_file = interleaved ? 2 * n : n, per_snp = (n_file + 3) / 4;
    p.bytes.assign(per_snp * static_cast<std::size_t>(b.n_snp), 0xff);
    auto bits_of = [](int code) { return code == 0 ? 3u : code == 1 ? 2u : code == 2 ? 0u : 1u; };
    for (int s = 0; s < b.n_snp; ++s) {
        unsigned char *snp = p.bytes.data() + static_cast<std::size_t>(s) * per_snp;
        for (std::size_t i = 0; i < n_file; ++i) {
            const bool own = !interleaved || i % 2 == 0;
            const int code = own ? b.geno[static_cast<std::size_t>(s) * n + (interleaved ? i / 2 : i)]
                                 : static_cast<int>(rng.below(4)) - 1;
            snp[i / 4] = static_cast<unsigned char>(
                (snp[i / 4] & ~(3u << (2 * (i % 4)))) | (bits_of(code) << (2 * (i % 4))));
        }
    }
    if (interleaved)
        for (std::size_t i = 0; i < n; ++i) p.rows.push_back(static_cast<int>(2 * i + 1));
    p.block = vorlap_bed::BedBlock{p.bytes.data(), n_file,
                                   interleaved ? p.rows.data() : nullptr, n};
    return p;
}

TEST(PreparedStatus, BedBytesGiveWhatTheirCodesGive) {
    // The genotypes as a .bed's bytes, each SNP decoded by the thread that
    // takes it: every output of the same scan on their codes, to the bit,
    // on every runner, one or three threads, every individual of the file
    // or every other one.
    const Case cases[] = {
        {"Q and P tests, files", 150, 30, 300, {3, 4, 9}, {3, 6, 9, 10}, true, 1},
        {"Q tests only, threads", 153, 30, 300, {3, 9, 10}, {}, false, 3},
        {"more than 65535 cases, Q only", 170001, 2, 4, {3, 9}, {}, false, 2},
    };
    std::uint64_t seed = 900;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Block b = prepared_block(c.n_ind, c.n_snp, c.n_rep, c.q, c.p, c.write, ++seed);
        const vorlap_fixture::Counted ref = prepared_counted(b, 37, c.threads);
        Rng rng(seed);
        for (bool interleaved : {false, true}) {
            SCOPED_TRACE(interleaved);
            const PackedBed bed = pack_bed(b, interleaved, rng);
            expect_same_outputs(ref, prepared_counted(b, 37, c.threads, &bed.block));
        }
    }
}

TEST(PreparedStatus, SnpsCountedTogetherHoldTheContract) {
    // Past 8,192 individuals a thread counts the chunks of several SNPs
    // together: batches that SNPs the filter stops leave part-filled, and a
    // part-filled last batch, hold the contract with the reference twin on
    // one thread, and give the same outputs on three.
    const Block b = prepared_block(9000, 21, 300, {3, 4, 6, 9, 10}, {}, false, 78);
    vorlap_fixture::Counted ref, one, three;
    vorlap_test::console_of([&] { ref = vorlap_fixture::block_counted(b, false); });
    vorlap_test::console_of([&] { one = vorlap_fixture::block_counted(b, true, 1); });
    vorlap_test::console_of([&] { three = vorlap_fixture::block_counted(b, true, 3); });
    vorlap_contract::expect_contract(b, ref, one, "9,000 individuals");
    expect_same_outputs(one, three);
    int analysed = 0;
    for (int s : ref.o.snp_status) analysed += s;
    EXPECT_GT(analysed, 10);
    EXPECT_LT(analysed, b.n_snp);
}

TEST(PreparedStatus, ChunksOfMoreThan65535IndividualsHoldTheContract) {
    // The counts across replicates of a sample past 65,535 individuals
    // whose cases fit 16 bits: the fast path under the counted scans'
    // contract with the reference twin, every Q test on its chunk kernels.
    const Block b = prepared_block(70000, 4, 300, {3, 4, 5, 6, 7, 8, 9, 10}, {}, false, 77);
    StatusBits bits;
    vorlap_discr::pack_status(b.status.data(), b.n_ind, b.n_rep, &bits);
    ASSERT_TRUE(bits.vertical);
    vorlap_fixture::Counted ref, fast;
    vorlap_test::console_of([&] { ref = vorlap_fixture::block_counted(b, false); });
    vorlap_test::console_of([&] { fast = vorlap_fixture::block_counted(b, true); });
    vorlap_contract::expect_contract(b, ref, fast, "70,000 individuals");
    int analysed = 0;
    for (int s : ref.o.snp_status) analysed += s;
    EXPECT_GT(analysed, 0);
}

}  // namespace
