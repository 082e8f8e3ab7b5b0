// fuzz_cont_hist_count.cpp: libFuzzer harness of the entry point cont_hist_count.
#include <cstddef>
#include <cstdint>

#include "scan_cases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
    vorlap_fuzz::fuzz_histogram(vorlap_fuzz::Kind::quantitative, data, size);
    return 0;
}
