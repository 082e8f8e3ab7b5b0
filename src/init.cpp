// init.cpp: registration of the library with R when the package loads.
#include <R.h>
#include <R_ext/Rdynload.h>

#include "vorlap.h"

extern "C" void R_init_vorlap(DllInfo *dll) {
    R_registerRoutines(dll, nullptr, nullptr, nullptr, nullptr);
}
