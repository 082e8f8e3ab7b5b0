// fuzz_support.h: what every libFuzzer harness of the library shares.
//
// An embedded R started once (the distribution functions and Rprintf need
// it), the R console captured into a string, a private folder with the
// per-test files a scan appends to, and small drawers that turn fuzz bytes
// into the values a scan can meet: counts around their bounds, genotype and
// status codes of any value, doubles with NaN, infinities and extremes.
#ifndef VORLAP_FUZZ_SUPPORT_H
#define VORLAP_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

namespace vorlap_fuzz {

// Everything Rprintf printed since the last call, then cleared.
std::string take_console();

// Stops the harness with a message when an invariant of the library fails;
// libFuzzer then keeps the input as a crash.
void require(bool ok, const char *what);

// ---- Per-test files ---------------------------------------------------------

// Where a test's rows go: two existing regular files, a path that does not
// exist (the open fails), a device that takes every write, and one that
// refuses every write (disk full).
enum class Target { file_a, file_b, missing, dev_null, dev_full };

// Empties both regular files.
void reset_files();
// The path of a target.
const char *path_of(Target target);
// Size in bytes of a regular target, 0 for the others.
long long size_of(Target target);
bool is_regular(Target target);

// ---- Drawing values --------------------------------------------------------

// A count in [lo, hi], sometimes a negative one or a large one instead.
int draw_count(FuzzedDataProvider &in, int lo, int hi);
// Genotype codes: mostly 0, 1, 2 and -1, sometimes any int32.
int draw_genotype(FuzzedDataProvider &in);
// Status codes: mostly 0 and 1, sometimes any int32.
int draw_status(FuzzedDataProvider &in);
// A double: usually an ordinary value in [lo, hi], often one of the special
// values (NaN, +-Inf, 0, -0, the extremes, a denormal).
double draw_double(FuzzedDataProvider &in, double lo, double hi);
// A test code: mostly 0 to 11, sometimes any int32.
int draw_code(FuzzedDataProvider &in);

template <typename T, typename F>
std::vector<T> draw_vector(std::size_t n, F &&draw) {
    std::vector<T> v(n);
    for (auto &x : v) x = draw();
    return v;
}

// max(n, 0) as a size.
inline std::size_t size_from(long long n) {
    return n > 0 ? static_cast<std::size_t>(n) : 0u;
}

}  // namespace vorlap_fuzz

#endif
