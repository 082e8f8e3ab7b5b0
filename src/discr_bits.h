// discr_bits.h: bit-packed case-control status and genotype classes of the fast path (internal).
//
// Two layouts.  Across individuals (a word per 64 individuals of one
// replicate, a case and a control word): a cell is an AND and a popcount
// per word of the replicate.  Across replicates (four words per 256
// replicates of one individual, case bits only), used when every status is
// 0 or 1: a class's case counts for 256 replicates at once are a bit-sliced
// sum of its members' words.  Both give the same whole numbers.
#ifndef VORLAP_DISCR_BITS_H
#define VORLAP_DISCR_BITS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorlap.h"

namespace vorlap_discr {

using u64 = std::uint64_t;

constexpr std::size_t kChunk = 256;     // replicates per vector of bits
constexpr int kMaxVerticalCases = 65535;  // counts of a chunk are 16-bit

// Where replicate q of a chunk (0 <= q < 256) lies among the chunk's 256
// bits of an individual: replicate 16j + L at bit 16L + j.
constexpr unsigned chunk_bit(unsigned q) { return 16 * (q % 16) + q / 16; }

struct StatusBits {
    bool all_valid = true;  // every status is 0 or 1
    bool vertical = false;  // the across-replicates layout is used
    // Across individuals: replicate r's words at r * n_words.
    std::size_t n_words = 0;
    std::vector<u64> cases, controls;  // controls only when !all_valid
    // Across replicates: chunk c's four words of individual i at
    // c * chunk_words + 4i .. + 3 (chunk_words = 4 n_ind).  A chunk's words
    // are contiguous, so a pass over a class's members (ascending) for one
    // chunk reads whole cache lines in address order.  Within a chunk,
    // replicate 16j + L is bit 16L + j of the 256 (chunk_bit): the counts'
    // bit transpose then leaves them in replicate order.
    std::size_t n_chunks = 0, chunk_words = 0;
    std::vector<u64> by_chunk;
    // Across replicates, also replicate 0's case bits across individuals
    // (a word per 64 individuals), for the observed tables.
    std::vector<u64> observed_cases;
    std::vector<int> n_cases, n_controls;  // per replicate
};

// Packs the n_rep status replicates; the across-replicates layout when
// every status is 0 or 1 and no replicate has more than kMaxVerticalCases
// cases (every count of a chunk, of a class's cases or of all genotyped
// cases, is then at most that).
void pack_status(const int *pheno, int n_ind, int n_rep, StatusBits *bits);

// The same layout built piece by piece, for status known to be 0 or 1
// throughout (permutations of a 0/1 status, or checked replicates):
// start_status sizes it for n_rep replicates, all bits clear; add_status
// packs `count` replicate rows (n_ind each) as replicates first ..
// first + count - 1.  Once every replicate is added, the bits are those
// that pack_status gives for the whole matrix, when `max_cases` is the
// largest number of cases of a replicate (or, where it is not known, the
// number of individuals: the layout across individuals is then taken from
// 65536 individuals on).  add_status adds nothing and returns false when a
// replicate has more cases than the layout across replicates can count.
void start_status(int n_ind, int n_rep, int max_cases, StatusBits *bits);
bool add_status(const int *pheno, int n_ind, int first, int count, StatusBits *bits);

struct ClassWord {
    u64 mask;
    std::size_t word;
};

// Where the members of a class are listed, across replicates.
enum MemberList { kClass0 = 0, kClass1 = 1, kClass2 = 2, kMissing = 3 };

struct SnpBits {
    int n_class[3] = {0, 0, 0};
    int implied = 0;         // the class whose cells follow from the totals
    int listed[2] = {1, 2};  // the classes that are counted
    // Across individuals: the nonzero words of listed[0], listed[1] and the
    // missing genotypes.
    std::vector<ClassWord> words[3];
    // Across replicates: the individuals of classes 0, 1, 2 and of the
    // missing genotypes (kMissing), each list sized n_ind + 1, n_members[c]
    // used; the list of the implied class, which nothing reads, may be left
    // unfilled (n_members still counts it).
    std::vector<std::uint32_t> members[4];
    std::size_t n_members[4] = {0, 0, 0, 0};
    // Across replicates, scratch: per 64 individuals the words of codes 0,
    // 1, 2 and of the missing genotypes.
    std::vector<u64> code_words;
};

// With every status valid the pooled counts of a replicate's table are the
// SNP's class counts, so every replicate's table is oriented alike: its
// class k is the SNP's class source[k].
void oriented_classes(const SnpBits &snp, int source[3]);

// Scratch of one SNP's classes for the layout of `bits`.
void reserve_snp_bits(const StatusBits &bits, int n_ind, SnpBits *snp);

// The classes of one SNP, for the layout the status was packed in.
void build_snp_bits(const int *geno, int n_ind, const StatusBits &bits,
                    SnpBits *snp);

// build_snp_bits for status across replicates (bits.vertical) from the
// SNP's bytes in a .bed of n_ind individuals, every one of them taken.
void build_snp_bits_bed(const unsigned char *bytes, int n_ind, SnpBits *snp);

// The member lists of build_snp_bits across replicates by one plain pass
// over the codes, every list filled, and the SNP's code words;
// build_snp_bits gives the same lists (but the implied class's) from words
// of the codes where the processor compares eight codes at once.
void snp_members_plain(const int *geno, int n_ind, SnpBits *snp);

// The code words of n_ind genotype codes: four words per 64 individuals,
// the bits of codes 0, 1, 2 and of the missing genotypes (any other code),
// individual i at bit i % 64 of words 4 * (i / 64) ..; bits past n_ind are
// 0.  `cw` holds 4 * ((n_ind + 63) / 64) words.
void genotype_code_words(const int *geno, int n_ind, std::uint64_t *cw);

// Replicate 0's table of the SNP whose classes are `snp` (built for the
// layout of `bits`), oriented as Discr_SNP_counting orients it: the same
// whole numbers, an individual whose status is not 0 or 1 counted in no
// cell.  Across individuals the cells are popcounts of the class words and
// replicate 0's status words; across replicates (every status valid) the
// case cells are the members' bits of replicate 0, the controls the rest
// of each class.  `geno_counts`, when given, takes the cells by genotype
// code before orientation: the controls with codes 0, 1, 2, then the cases.
void observed_table(const SnpBits &snp, const StatusBits &bits, DiscrTable *table,
                    int *geno_counts = nullptr);

// Rows of the chunk counts: the case counts of listed[0], listed[1] and of
// the missing genotypes, counted; then those of the implied class and all
// genotyped cases, which follow from them.
enum ChunkRow {
    kRowListed0 = 0,
    kRowListed1 = 1,
    kRowMissing = 2,
    kRowImplied = 3,
    kRowGenotypedCases = 4,
    kChunkRows = 5
};
// The rows that are counted, kRowListed0 to kRowMissing.
constexpr int kCountedRows = kRowMissing + 1;

// For each of the 256 replicates of chunk c: the case counts of listed[0],
// listed[1] and the missing genotypes, into rows kRowListed0 to kRowMissing
// of chunk_counts (kChunkRows x kChunk).
void count_chunk_rows(const SnpBits &snp, const StatusBits &bits,
                      std::size_t chunk, std::uint16_t *chunk_counts);

// count_chunk_rows for chunks [c_begin, c_end) of k SNPs (k <= kMaxAhead)
// at once: rows kRowListed0 to kRowMissing of each chunk, per SNP j and
// chunk c at counts + ((j * (c_end - c_begin) + c - c_begin) * kCountedRows) *
// kChunk.
// A chunk's words are read a tile of kAheadTile individuals at a time for
// all k SNPs, so that a sample whose chunks outgrow the cache reads each
// tile from memory once for the k SNPs rather than once for each.  The
// counts are those of count_chunk_rows.
constexpr int kMaxAhead = 8;
constexpr std::size_t kAheadTile = 4096;
void count_chunks_ahead(const SnpBits *const *snps, int k, const StatusBits &bits,
                        std::size_t c_begin, std::size_t c_end, std::uint16_t *counts);

// Per replicate r in [r_begin, r_end): the members of listed[0] and
// listed[1] and the rest of the replicate's cases (the implied class), three
// ints per replicate into `out`; `controls` counts the control words
// instead (across individuals only).  chunk_counts is scratch as above.
void tally_classes(const SnpBits &snp, const StatusBits &bits, bool controls,
                   int r_begin, int r_end, std::uint16_t *chunk_counts,
                   int *out);

}  // namespace vorlap_discr

#endif
