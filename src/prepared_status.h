// prepared_status.h: case-control status packed once for the calls of a scan's blocks (internal).
#ifndef VORLAP_PREPARED_STATUS_H
#define VORLAP_PREPARED_STATUS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include "discr_bits.h"

namespace vorlap_discr {

// The packed status of n_rep replicates, `filled` of them added so far.
struct PreparedStatus {
    StatusBits bits;
    int n_ind = 0, n_rep = 0, filled = 0;
};

// The prepared status an external pointer holds; null when it holds none
// (another kind of pointer, or one freed).
PreparedStatus *prepared_status(SEXP ptr);

}  // namespace vorlap_discr

extern "C" {
SEXP vorlap_status_new(SEXP n_ind, SEXP n_rep, SEXP max_cases);
SEXP vorlap_status_add(SEXP ptr, SEXP pheno, SEXP skip);
SEXP vorlap_status_filled(SEXP ptr);
SEXP vorlap_status_free(SEXP ptr);
}

#endif
