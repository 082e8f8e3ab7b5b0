// fuzz_cont_filter_and_stats.cpp: libFuzzer harness of the entry point cont_filter_and_stats.
#include <cstddef>
#include <cstdint>

#include "scan_cases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
    vorlap_fuzz::fuzz_filter(vorlap_fuzz::Kind::quantitative, data, size);
    return 0;
}
