// fuzz_read_snp_csv.cpp: libFuzzer harness of read_snp_csv.
//
// Up to three records are read one after another from a stream holding the
// fuzz bytes.  Each call returns n_values (0 for an empty request) or -1
// after one of its two messages, and writes only values[0 .. n_values).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vorlap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int n_calls = in.ConsumeIntegralInRange<int>(1, 3);
    std::vector<int> n_values;
    for (int i = 0; i < n_calls; ++i)
        n_values.push_back(in.ConsumeIntegralInRange<int>(0, 15) == 0
                               ? in.ConsumeIntegralInRange<int>(-3, 0)
                               : in.ConsumeIntegralInRange<int>(1, 40));
    const std::string text = in.ConsumeRemainingBytesAsString();

    const char *path = vorlap_fuzz::path_of(vorlap_fuzz::Target::file_a);
    FILE *out = std::fopen(path, "wb");
    vorlap_fuzz::require(out != nullptr, "the temporary file opens");
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    FILE *stream = std::fopen(path, "rb");
    vorlap_fuzz::require(stream != nullptr, "the temporary file reopens");

    vorlap_fuzz::take_console();
    for (int n : n_values) {
        std::vector<int> values(vorlap_fuzz::size_from(n), -7);
        const int got = read_snp_csv(stream, n, values.data());
        const std::string console = vorlap_fuzz::take_console();
        if (got == -1) {
            vorlap_fuzz::require(
                console == "Something is wrong with this file" ||
                    console == "Something is wrong with this .csv file",
                "a bad record prints one of the two messages");
            break;
        }
        vorlap_fuzz::require(got == (n > 0 ? n : 0),
                             "a good record returns its length");
        vorlap_fuzz::require(console.empty(), "a good record prints nothing");
    }
    std::fclose(stream);
    return 0;
}
