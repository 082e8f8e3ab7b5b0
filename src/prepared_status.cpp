// prepared_status.cpp: case-control replicates packed once and shared by the calls of a scan's blocks.
//
// The counted case-control scans read a replicate's status as bits
// (discr_bits.h).  Packing them from the n_ind x n_rep integer matrix at
// every call costs the matrix itself (4 bytes per individual and
// replicate, against one bit packed) and the packing, block after block.
// A scan instead packs each chunk of its replicates once, from integer
// pieces of any size, into a prepared status held by an external pointer,
// and every block's call reads it (counts_call.cpp).  The bits are those
// that packing the whole matrix gives (start_status, add_status), so the
// scans' results are the same to the bit.
//
// The pointer's memory is the C++ library's, freed by vorlap_status_free
// or, failing that, by the pointer's finalizer when R collects it.
#include <cstddef>
#include <cstdint>
#include <new>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

#include "discr_bits.h"
#include "prepared_status.h"

namespace {

// The tag that marks a prepared status among external pointers.
SEXP status_tag() { return Rf_install("vorlap_prepared_status"); }

void finalize_status(SEXP ptr) {
    delete static_cast<vorlap_discr::PreparedStatus *>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

// A new status of n_rep replicates, all bits clear; null when its memory
// cannot be had.
vorlap_discr::PreparedStatus *new_status(int n_ind, int n_rep, int max_cases) {
    vorlap_discr::PreparedStatus *p = new (std::nothrow) vorlap_discr::PreparedStatus;
    if (p == nullptr) return nullptr;
    try {
        vorlap_discr::start_status(n_ind, n_rep, max_cases, &p->bits);
    } catch (const std::bad_alloc &) {
        delete p;
        return nullptr;
    }
    p->n_ind = n_ind;
    p->n_rep = n_rep;
    p->filled = 0;
    return p;
}

bool is_count(SEXP x, int lowest) {
    return TYPEOF(x) == INTSXP && XLENGTH(x) == 1 && INTEGER(x)[0] != NA_INTEGER &&
           INTEGER(x)[0] >= lowest;
}

}  // namespace

namespace vorlap_discr {

PreparedStatus *prepared_status(SEXP ptr) {
    if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != status_tag()) return nullptr;
    return static_cast<PreparedStatus *>(R_ExternalPtrAddr(ptr));
}

}  // namespace vorlap_discr

// A prepared status for `n_rep` replicates (the observed status first) of
// `n_ind` individuals, empty until vorlap_status_add has added them all;
// `max_cases` bounds the cases of every replicate (the observed cases of
// permutations; n_ind when not known).
extern "C" SEXP vorlap_status_new(SEXP n_ind, SEXP n_rep, SEXP max_cases) {
    if (!is_count(n_ind, 1) || !is_count(n_rep, 1) || !is_count(max_cases, 0))
        Rf_error("`n_ind` and `n_rep` must be counts >= 1, `max_cases` >= 0");
    const double bits = static_cast<double>(INTEGER(n_ind)[0]) *
                        static_cast<double>(INTEGER(n_rep)[0]);
    if (bits > static_cast<double>(PTRDIFF_MAX) / 2)
        Rf_error("the prepared status of %d individuals x %d replicates is too large",
                 INTEGER(n_ind)[0], INTEGER(n_rep)[0]);
    vorlap_discr::PreparedStatus *p =
        new_status(INTEGER(n_ind)[0], INTEGER(n_rep)[0], INTEGER(max_cases)[0]);
    if (p == nullptr)
        Rf_error("not enough memory for the packed status of %d replicates",
                 INTEGER(n_rep)[0]);
    SEXP ptr = PROTECT(R_MakeExternalPtr(p, status_tag(), R_NilValue));
    R_RegisterCFinalizerEx(ptr, finalize_status, TRUE);
    UNPROTECT(1);
    return ptr;
}

// Adds the replicates of `pheno` (an n_ind x k integer matrix of 0 and 1,
// replicate-major), but for its first `skip` columns (0 or 1: a chunk of
// replicates starts with the observed status), as the next replicates of
// the status: it is filled in order and once.  Returns the number of
// replicates added so far.
extern "C" SEXP vorlap_status_add(SEXP ptr, SEXP pheno, SEXP skip) {
    vorlap_discr::PreparedStatus *p = vorlap_discr::prepared_status(ptr);
    if (p == nullptr) Rf_error("`status` is not a prepared status, or was freed");
    if (TYPEOF(pheno) != INTSXP) Rf_error("`pheno` must be integer");
    if (!is_count(skip, 0) || INTEGER(skip)[0] > 1) Rf_error("`skip` must be 0 or 1");
    const R_xlen_t len = XLENGTH(pheno);
    const R_xlen_t n = p->n_ind;
    const R_xlen_t columns = len / n - INTEGER(skip)[0];
    if (len % n != 0 || columns < 0 || columns > p->n_rep - p->filled)
        Rf_error("`pheno` must hold whole replicates of %d individuals, at most the "
                 "%d still to add",
                 p->n_ind, p->n_rep - p->filled);
    const int *v = INTEGER(pheno) + static_cast<R_xlen_t>(INTEGER(skip)[0]) * n;
    for (R_xlen_t i = 0; i < columns * n; ++i)
        if (v[i] != 0 && v[i] != 1) Rf_error("`pheno` must hold 0 and 1 only");
    const int count = static_cast<int>(columns);
    if (!vorlap_discr::add_status(v, p->n_ind, p->filled, count, &p->bits))
        Rf_error("a replicate of `pheno` has more cases than the status was "
                 "prepared for");
    p->filled += count;
    return Rf_ScalarInteger(p->filled);
}

// The replicates added so far; NA when `ptr` holds no prepared status (a
// pointer freed, or one that came through serialization, which keeps no
// address).
extern "C" SEXP vorlap_status_filled(SEXP ptr) {
    const vorlap_discr::PreparedStatus *p = vorlap_discr::prepared_status(ptr);
    return Rf_ScalarInteger(p == nullptr ? NA_INTEGER : p->filled);
}

// Frees the memory of a prepared status now (freeing twice does nothing).
extern "C" SEXP vorlap_status_free(SEXP ptr) {
    if (vorlap_discr::prepared_status(ptr) != nullptr) finalize_status(ptr);
    return R_NilValue;
}
