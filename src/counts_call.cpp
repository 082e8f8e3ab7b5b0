// counts_call.cpp: the counted scans of a block called through .Call, without copies.
//
// .C copies every argument at every call: the genotype block and the
// chunk of replicates, the two arrays that grow with the sample.  The
// chunked scans call the counted entry points (counted_scans.cpp) through
// this shim instead: inputs are read in place from R's vectors, outputs are
// fresh copies of the (small) output arrays that R passed in, returned as a
// list named like the .C wrapper's.  R has checked every length and coerced
// every type (native.R) before it calls; the shim checks the types again
// and raises an R error before any C++ object is alive.
#include <algorithm>
#include <cstddef>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include "bed_codes.h"
#include "counted.h"
#include "prepared_status.h"
#include "vorlap.h"

namespace {

// The arguments of the counted entry points, in their order, with the
// storage type each must have (pheno: integers for case-control status,
// doubles for a quantitative trait).
constexpr int kArgs = 26;
const char *const kNames[kArgs] = {
    "geno", "n_ind", "n_snp", "max_missing", "hwe_max", "maf_min", "pheno",
    "n_rep", "levels", "n_levels", "test_codes", "write_flags", "paths",
    "n_qtests", "n_ptests", "quantiles", "quant_offsets", "level_counts",
    "pvalues", "snp_status", "hwe_stat", "maf", "exceed", "ties", "min_p",
    "maf_controls"};
const SEXPTYPE kTypes[kArgs] = {
    INTSXP, INTSXP,  INTSXP, INTSXP,  REALSXP, REALSXP, NILSXP, INTSXP, REALSXP,
    INTSXP, INTSXP,  INTSXP, STRSXP,  INTSXP,  INTSXP,  REALSXP, INTSXP, INTSXP,
    REALSXP, INTSXP, REALSXP, REALSXP, INTSXP, INTSXP,  REALSXP, REALSXP};
// The first output argument: level_counts.
constexpr int kFirstOutput = 17;

// Calls the entry point once every R object is made; `status` is the
// prepared status of a case-control chunk, or null.
void run_counts(bool case_control, SEXP args, SEXP out,
                const vorlap_discr::StatusBits *status, int *geno_counts,
                const vorlap_bed::BedBlock *bed) {
    auto in_int = [&](int k) { return INTEGER(VECTOR_ELT(args, k)); };
    auto in_dbl = [&](int k) { return REAL(VECTOR_ELT(args, k)); };
    auto out_int = [&](int k) { return INTEGER(VECTOR_ELT(out, k - kFirstOutput)); };
    auto out_dbl = [&](int k) { return REAL(VECTOR_ELT(out, k - kFirstOutput)); };
    SEXP paths = VECTOR_ELT(args, 12);
    std::vector<char *> path_ptrs(static_cast<std::size_t>(XLENGTH(paths)) + 1, nullptr);
    for (R_xlen_t i = 0; i < XLENGTH(paths); ++i)
        path_ptrs[static_cast<std::size_t>(i)] = const_cast<char *>(CHAR(STRING_ELT(paths, i)));
    if (case_control && status != nullptr) {
        vorlap_scan::Discr_counts_prepared(
            status, bed != nullptr ? nullptr : in_int(0), in_int(1), in_int(2), in_int(3), in_dbl(4), in_dbl(5),
            in_int(6), in_int(7), in_dbl(8), in_int(9), in_int(10), in_int(11),
            path_ptrs.data(), in_int(13), in_int(14), in_dbl(15), in_int(16), out_int(17),
            out_dbl(18), out_int(19), out_dbl(20), out_dbl(21), out_int(22), out_int(23),
            out_dbl(24), out_dbl(25), in_int(26), geno_counts, bed);
    } else if (case_control) {
        Discr_counts_block_threaded(
            in_int(0), in_int(1), in_int(2), in_int(3), in_dbl(4), in_dbl(5), in_int(6),
            in_int(7), in_dbl(8), in_int(9), in_int(10), in_int(11), path_ptrs.data(),
            in_int(13), in_int(14), in_dbl(15), in_int(16), out_int(17), out_dbl(18),
            out_int(19), out_dbl(20), out_dbl(21), out_int(22), out_int(23), out_dbl(24),
            out_dbl(25), in_int(26));
    } else {
        cont_counts_block_threaded(
            in_int(0), in_int(1), in_int(2), in_int(3), in_dbl(4), in_dbl(5), in_dbl(6),
            in_int(7), in_dbl(8), in_int(9), in_int(10), in_int(11), path_ptrs.data(),
            in_int(13), in_int(14), in_dbl(15), in_int(16), out_int(17), out_dbl(18),
            out_int(19), out_dbl(20), out_dbl(21), out_int(22), out_int(23), out_dbl(24),
            in_int(25));
    }
}

}  // namespace

// `args`: the arguments of Discr_counts_block (`case_control` TRUE, 26 of
// them) or cont_counts_block (25), in order, of their storage types, then
// the number of native threads.  `status`: NULL, or for case-control the
// prepared status of all n_rep replicates (prepared_status.cpp), `pheno`
// then holding replicate 0 alone.  Returns the outputs, level_counts to
// min_p (and maf_controls; with `status` also geno_counts), named.
extern "C" SEXP vorlap_counts_call(SEXP case_control, SEXP args, SEXP status, SEXP bed) {
    if (TYPEOF(case_control) != LGLSXP || XLENGTH(case_control) != 1 ||
        LOGICAL(case_control)[0] == NA_LOGICAL)
        Rf_error("`case_control` must be TRUE or FALSE");
    const bool cc = LOGICAL(case_control)[0] != 0;
    const int n_args = cc ? kArgs : kArgs - 1;
    if (TYPEOF(args) != VECSXP || XLENGTH(args) != n_args + 1)
        Rf_error("`args` must be a list of the %d arguments of the counted scan and "
                 "the number of threads", n_args);
    SEXP threads = VECTOR_ELT(args, n_args);
    if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
        Rf_error("argument `threads` of the counted scan must be one count >= 1");
    for (int k = 0; k < n_args; ++k) {
        const SEXPTYPE want = k == 6 ? (cc ? INTSXP : REALSXP) : kTypes[k];
        if (static_cast<SEXPTYPE>(TYPEOF(VECTOR_ELT(args, k))) != want)
            Rf_error("argument `%s` of the counted scan has the wrong type", kNames[k]);
    }
    // The counts and bounds that the entry point reads as scalars.
    const int scalars[] = {1, 2, 3, 4, 5, 7, 9, 13, 14};
    for (int k : scalars) {
        if (XLENGTH(VECTOR_ELT(args, k)) != 1)
            Rf_error("argument `%s` of the counted scan must be one number", kNames[k]);
    }
    const vorlap_discr::PreparedStatus *prepared = nullptr;
    if (status != R_NilValue) {
        prepared = vorlap_discr::prepared_status(status);
        if (!cc || prepared == nullptr)
            Rf_error("`status` must be the prepared status of a case-control scan");
        if (prepared->filled != prepared->n_rep)
            Rf_error("`status` holds %d of its %d replicates", prepared->filled,
                     prepared->n_rep);
        if (prepared->n_ind != INTEGER(VECTOR_ELT(args, 1))[0] ||
            prepared->n_rep != INTEGER(VECTOR_ELT(args, 7))[0] ||
            XLENGTH(VECTOR_ELT(args, 6)) < prepared->n_ind)
            Rf_error("`status` was prepared for %d individuals and %d replicates, "
                     "not for the scan's arguments",
                     prepared->n_ind, prepared->n_rep);
    }
    vorlap_bed::BedBlock block;
    if (bed != R_NilValue) {
        if (prepared == nullptr)
            Rf_error("`bed` needs the prepared status of a case-control scan");
        if (TYPEOF(bed) != VECSXP || XLENGTH(bed) != 3 ||
            TYPEOF(VECTOR_ELT(bed, 0)) != RAWSXP || TYPEOF(VECTOR_ELT(bed, 1)) != INTSXP ||
            XLENGTH(VECTOR_ELT(bed, 1)) != 1 || INTEGER(VECTOR_ELT(bed, 1))[0] < 0 ||
            (VECTOR_ELT(bed, 2) != R_NilValue && TYPEOF(VECTOR_ELT(bed, 2)) != INTSXP))
            Rf_error("`bed` must be a list of the bytes, the individuals of the file "
                     "and the rows taken (or NULL)");
        const int n_ind = INTEGER(VECTOR_ELT(args, 1))[0];
        const int n_snp = INTEGER(VECTOR_ELT(args, 2))[0];
        const std::size_t n_file = static_cast<std::size_t>(INTEGER(VECTOR_ELT(bed, 1))[0]);
        SEXP rows = VECTOR_ELT(bed, 2);
        if (n_ind < 0 || n_snp < 0)
            Rf_error("the counted scan needs counts of individuals and SNPs >= 0");
        if (rows == R_NilValue) {
            if (n_file != static_cast<std::size_t>(n_ind))
                Rf_error("`bed` holds %lld individuals, not the scan's %d",
                         static_cast<long long>(n_file), n_ind);
        } else {
            if (XLENGTH(rows) != n_ind)
                Rf_error("`bed` takes %lld rows, not the scan's %d individuals",
                         static_cast<long long>(XLENGTH(rows)), n_ind);
            const int *r = INTEGER(rows);
            for (R_xlen_t k = 0; k < XLENGTH(rows); ++k)
                if (r[k] == NA_INTEGER || r[k] < 1 || static_cast<std::size_t>(r[k]) > n_file ||
                    (k > 0 && r[k] <= r[k - 1]))
                    Rf_error("the rows of `bed` must be ascending individuals in 1..%lld",
                             static_cast<long long>(n_file));
        }
        block.bytes = RAW(VECTOR_ELT(bed, 0));
        block.n_file = n_file;
        block.rows = rows == R_NilValue ? nullptr : INTEGER(rows);
        block.n_out = static_cast<std::size_t>(n_ind);
        if (static_cast<std::size_t>(XLENGTH(VECTOR_ELT(bed, 0))) !=
            block.per_snp() * static_cast<std::size_t>(n_snp))
            Rf_error("`bed` holds %lld bytes, not those of %d SNPs",
                     static_cast<long long>(XLENGTH(VECTOR_ELT(bed, 0))), n_snp);
    } else if (XLENGTH(VECTOR_ELT(args, 0)) <
               static_cast<R_xlen_t>(std::max(0, INTEGER(VECTOR_ELT(args, 1))[0])) *
                   std::max(0, INTEGER(VECTOR_ELT(args, 2))[0])) {
        Rf_error("argument `geno` of the counted scan is shorter than n_ind x n_snp");
    }
    // With prepared status also each SNP's observed table by genotype code
    // (geno_counts, 6 per SNP; NA where the counted path did not make it).
    const int n_copied = n_args - kFirstOutput;
    const int n_out = n_copied + (prepared != nullptr ? 1 : 0);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n_out));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n_out));
    for (int k = 0; k < n_copied; ++k) {
        SET_VECTOR_ELT(out, k, Rf_duplicate(VECTOR_ELT(args, kFirstOutput + k)));
        SET_STRING_ELT(names, k, Rf_mkChar(kNames[kFirstOutput + k]));
    }
    int *geno_counts = nullptr;
    if (prepared != nullptr) {
        const R_xlen_t n_cells =
            6 * static_cast<R_xlen_t>(std::max(0, INTEGER(VECTOR_ELT(args, 2))[0]));
        SEXP counts = Rf_allocVector(INTSXP, n_cells);
        SET_VECTOR_ELT(out, n_copied, counts);
        SET_STRING_ELT(names, n_copied, Rf_mkChar("geno_counts"));
        geno_counts = INTEGER(counts);
        std::fill(geno_counts, geno_counts + n_cells, NA_INTEGER);
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    run_counts(cc, args, out, prepared != nullptr ? &prepared->bits : nullptr, geno_counts,
               bed != R_NilValue ? &block : nullptr);
    UNPROTECT(2);
    return out;
}

// Gives the memory that the C library holds free back to the system
// (glibc's malloc_trim; elsewhere nothing).  The chunked scans call it after
// a block of a large sample, whose freed genotype and replicate arrays
// would otherwise stay in the process's resident set.  Returns TRUE when
// memory was released.
extern "C" SEXP vorlap_release_memory(void) {
#if defined(__GLIBC__)
    return Rf_ScalarLogical(malloc_trim(0) != 0);
#else
    return Rf_ScalarLogical(0);
#endif
}
