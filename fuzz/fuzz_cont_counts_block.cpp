// fuzz_cont_counts_block.cpp: libFuzzer harness of the entry point cont_counts_block.
#include <cstddef>
#include <cstdint>

#include "scan_cases.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
    vorlap_fuzz::fuzz_counted(vorlap_fuzz::Kind::quantitative, data, size);
    return 0;
}
