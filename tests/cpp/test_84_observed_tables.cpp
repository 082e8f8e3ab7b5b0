// Replicate 0's case-control table counted from the packed classes and status
// bits: the same six whole numbers, oriented alike, as Discr_SNP_counting
// gives on the genotype codes, in both layouts of the status and with
// missing genotypes and status values that are neither 0 nor 1.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discr_bits.h"
#include "scan_fixtures.h"
#include "vorlap.h"

namespace {

using vorlap_discr::SnpBits;
using vorlap_discr::StatusBits;
using vorlap_fixture::Block;
using vorlap_fixture::Rng;

struct TableCase {
    const char *name;
    int n_ind, n_rep;
    double missing, invalid, case_share;
    int piece;      // 0: packed at once; else added in pieces of this many replicates
    bool vertical;  // the layout the status must take
};

const TableCase kCases[] = {
    {"across replicates, several chunks", 200, 300, 0.05, 0.0, 0.4, 0, true},
    {"across replicates, half missing", 300, 20, 0.5, 0.0, 0.3, 0, true},
    {"across individuals, odd status", 150, 30, 0.05, 0.1, 0.4, 0, false},
    {"odd status, one word exactly", 64, 5, 0.1, 0.2, 0.5, 0, false},
    {"one past a word", 65, 5, 0.1, 0.0, 0.5, 0, true},
    {"one individual", 1, 3, 0.0, 0.0, 0.5, 0, true},
    {"no individuals", 0, 3, 0.0, 0.0, 0.5, 0, true},
    {"prepared in pieces", 130, 40, 0.05, 0.0, 0.3, 7, true},
    // More cases than the counts across replicates hold.
    {"70,000 individuals, most of them cases", 70000, 2, 0.02, 0.0, 0.97, 0, false},
    {"70,000 individuals prepared in pieces", 70000, 3, 0.02, 0.0, 0.97, 2, false},
};

StatusBits packed(const Block &b, int piece) {
    StatusBits bits;
    if (piece == 0) {
        vorlap_discr::pack_status(b.status.data(), b.n_ind, b.n_rep, &bits);
        return bits;
    }
    // Unknown largest case count: the number of individuals bounds it.
    vorlap_discr::start_status(b.n_ind, b.n_rep, b.n_ind, &bits);
    for (int r = 0; r < b.n_rep; r += piece)
        EXPECT_TRUE(vorlap_discr::add_status(
            b.status.data() + static_cast<std::size_t>(r) * b.n_ind, b.n_ind, r,
            std::min(piece, b.n_rep - r), &bits));
    return bits;
}

TEST(ObservedTables, FromTheBitsAsDiscrSnpCountingCountsThem) {
    std::uint64_t seed = 840;
    for (const TableCase &c : kCases) {
        Rng rng(++seed);
        Block b;
        b.n_ind = c.n_ind;
        b.n_snp = 33;
        b.n_rep = c.n_rep;
        vorlap_fixture::fill_genotypes(rng, &b, c.missing);
        // Every other SNP recoded 2 - g, so that the code-2 homozygote is the
        // common one and the table is swapped; a few SNPs with as many of
        // each homozygote, which keep their coding.
        const std::size_t n = static_cast<std::size_t>(c.n_ind);
        for (int s = 0; s < b.n_snp; ++s) {
            int *g = b.geno.data() + static_cast<std::size_t>(s) * n;
            if (s % 2 == 1)
                for (std::size_t i = 0; i < n; ++i)
                    if (static_cast<unsigned>(g[i]) <= 2u) g[i] = 2 - g[i];
            if (s % 10 == 9)
                for (std::size_t i = 0; i < n; ++i) g[i] = static_cast<int>(i % 4) % 3;
        }
        vorlap_fixture::fill_status(rng, &b, c.case_share, false, c.invalid);
        const StatusBits bits = packed(b, c.piece);
        ASSERT_EQ(bits.vertical, c.vertical) << c.name;
        SnpBits snp;
        vorlap_discr::reserve_snp_bits(bits, c.n_ind, &snp);
        int swapped = 0;
        for (int s = 0; s < b.n_snp; ++s) {
            const int *g = b.geno.data() + static_cast<std::size_t>(s) * n;
            DiscrTable ref{}, got{};
            double maf_controls = 0.0, maf_cases = 0.0;
            Discr_SNP_counting(g, b.status.data(), c.n_ind, &ref, &maf_controls, &maf_cases);
            vorlap_discr::build_snp_bits(g, c.n_ind, bits, &snp);
            vorlap_discr::observed_table(snp, bits, &got);
            EXPECT_EQ(std::memcmp(&ref, &got, sizeof ref), 0)
                << c.name << ", SNP " << s << ": controls " << got.controls[0] << " "
                << got.controls[1] << " " << got.controls[2] << ", cases " << got.cases[0]
                << " " << got.cases[1] << " " << got.cases[2];
            // The rows must hold swapped tables too.
            int hom[3] = {0, 0, 0};
            for (std::size_t i = 0; i < n; ++i)
                if (static_cast<unsigned>(g[i]) <= 2u) ++hom[g[i]];
            swapped += hom[2] > hom[0];
        }
        if (c.n_ind > 50) {
            EXPECT_GT(swapped, 5) << c.name;
        }
    }
}

}  // namespace

namespace {

// The member lists that build_snp_bits makes across replicates (from words
// of the codes, where the processor has them) against the plain pass: the
// same counts and, but for the implied class's list, which nothing reads,
// the same individuals in the same order; past and short of a word, with
// every kind of missing code.
TEST(ObservedTables, MemberListsAsThePlainPassMakesThem) {
    std::uint64_t seed = 850;
    for (int n_ind : {0, 1, 63, 64, 65, 200, 1000, 4099}) {
        Rng rng(++seed);
        Block b;
        b.n_ind = n_ind;
        b.n_snp = 22;
        b.n_rep = 2;
        vorlap_fixture::fill_genotypes(rng, &b, 0.05);
        vorlap_fixture::fill_status(rng, &b, 0.4, false, 0.0);
        StatusBits bits;
        vorlap_discr::pack_status(b.status.data(), b.n_ind, b.n_rep, &bits);
        ASSERT_TRUE(bits.vertical);
        SnpBits built, plain;
        vorlap_discr::reserve_snp_bits(bits, n_ind, &built);
        vorlap_discr::reserve_snp_bits(bits, n_ind, &plain);
        for (int s = 0; s < b.n_snp; ++s) {
            const int *g = b.geno.data() + static_cast<std::size_t>(s) * n_ind;
            vorlap_discr::build_snp_bits(g, n_ind, bits, &built);
            vorlap_discr::snp_members_plain(g, n_ind, &plain);
            const std::string label =
                "n_ind " + std::to_string(n_ind) + ", SNP " + std::to_string(s);
            for (int k = 0; k < 4; ++k) {
                ASSERT_EQ(built.n_members[k], plain.n_members[k]) << label << ", list " << k;
                if (k == built.implied) continue;
                const std::uint32_t *x = built.members[k].data(), *y = plain.members[k].data();
                EXPECT_TRUE(std::equal(x, x + built.n_members[k], y))
                    << label << ", list " << k;
            }
            for (int k = 0; k < 3; ++k) EXPECT_EQ(built.n_class[k], plain.n_class[k]) << label;
        }
    }
}

}  // namespace

namespace {

// The case counts that several SNPs make together, a tile of individuals
// at a time, against each SNP's own counts of each chunk: the same 16-bit
// counts, for lists that end inside, at and past a tile's end, for one SNP
// and a full batch, from the first chunk and from a later one.
TEST(ObservedTables, CountsAheadAreEachSnpsOwn) {
    constexpr int kRows = vorlap_discr::kCountedRows;
    const std::size_t tile = vorlap_discr::kAheadTile;
    std::uint64_t seed = 860;
    for (std::size_t n_ind : {std::size_t{300}, tile - 1, tile, tile + 1, 3 * tile + 17}) {
        Rng rng(++seed);
        Block b;
        b.n_ind = static_cast<int>(n_ind);
        b.n_snp = 11;  // every kind of missing code, a monomorphic SNP among them
        b.n_rep = 600;  // three chunks, the last one part-filled
        vorlap_fixture::fill_genotypes(rng, &b, 0.1);
        vorlap_fixture::fill_status(rng, &b, 0.4, false, 0.0);
        StatusBits bits;
        vorlap_discr::pack_status(b.status.data(), b.n_ind, b.n_rep, &bits);
        ASSERT_TRUE(bits.vertical);
        std::vector<SnpBits> snps(static_cast<std::size_t>(b.n_snp));
        for (int s = 0; s < b.n_snp; ++s) {
            SnpBits &snp = snps[static_cast<std::size_t>(s)];
            vorlap_discr::reserve_snp_bits(bits, b.n_ind, &snp);
            vorlap_discr::build_snp_bits(b.geno.data() + static_cast<std::size_t>(s) * n_ind,
                                         b.n_ind, bits, &snp);
        }
        for (int k : {1, 3, vorlap_discr::kMaxAhead}) {
            for (std::size_t c_begin : {std::size_t{0}, std::size_t{1}}) {
                const std::size_t c_end = bits.n_chunks, n_chunks = c_end - c_begin;
                const int first = b.n_snp - k;  // the monomorphic SNP and the last ones
                const SnpBits *batch[vorlap_discr::kMaxAhead];
                for (int j = 0; j < k; ++j) batch[j] = &snps[static_cast<std::size_t>(first + j)];
                std::vector<std::uint16_t> ahead(
                    static_cast<std::size_t>(k) * n_chunks * kRows * vorlap_discr::kChunk, 7);
                vorlap_discr::count_chunks_ahead(batch, k, bits, c_begin, c_end, ahead.data());
                std::vector<std::uint16_t> own(vorlap_discr::kChunkRows * vorlap_discr::kChunk);
                for (int j = 0; j < k; ++j)
                    for (std::size_t c = c_begin; c < c_end; ++c) {
                        vorlap_discr::count_chunk_rows(*batch[j], bits, c, own.data());
                        const std::uint16_t *got =
                            ahead.data() + (static_cast<std::size_t>(j) * n_chunks + c - c_begin) *
                                               kRows * vorlap_discr::kChunk;
                        EXPECT_TRUE(std::equal(got, got + kRows * vorlap_discr::kChunk,
                                               own.data()))
                            << n_ind << " individuals, batch of " << k << ", SNP " << j
                            << ", chunk " << c;
                    }
            }
        }
    }
}

}  // namespace
