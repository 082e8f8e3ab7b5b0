// fuzz_read_snp_bin.cpp: libFuzzer harness of read_snp_bin.
//
// The record comes from a regular file or a pipe holding the fuzz bytes,
// or from a descriptor that cannot be read (a path that does not exist, a
// folder, a closed descriptor).  The reader must return the bytes it got
// (all of the record, or what was left before the end), 0 for an empty
// request, -1 for a failed read, and write nothing past those bytes.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "vorlap.h"

namespace {

enum class Source { file, pipe, missing, folder, closed };

// A descriptor open for reading that holds `bytes`, or one that fails.
int open_source(Source source, const std::vector<std::uint8_t> &bytes) {
    using vorlap_fuzz::Target;
    switch (source) {
    case Source::file: {
        FILE *f = std::fopen(vorlap_fuzz::path_of(Target::file_a), "wb");
        vorlap_fuzz::require(f != nullptr, "the temporary file opens");
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return open(vorlap_fuzz::path_of(Target::file_a), O_RDONLY);
    }
    case Source::pipe: {
        // Small enough for the pipe's buffer: written whole before reading.
        int ends[2];
        vorlap_fuzz::require(pipe(ends) == 0, "a pipe opens");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = write(ends[1], bytes.data() + done, bytes.size() - done);
            vorlap_fuzz::require(w > 0, "the pipe takes the record");
            done += static_cast<std::size_t>(w);
        }
        close(ends[1]);
        return ends[0];
    }
    case Source::missing:
        return open(vorlap_fuzz::path_of(Target::missing), O_RDONLY);
    case Source::folder:
        return open("/", O_RDONLY);
    case Source::closed: {
        const int fd = open("/dev/null", O_RDONLY);
        close(fd);
        return fd;
    }
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Source sources[] = {Source::file, Source::file, Source::pipe,
                              Source::missing, Source::folder, Source::closed};
    const Source source = in.PickValueInArray(sources);
    int n_values = 0;
    std::size_t buffer = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: n_values = INT_MIN; break;
    case 1: n_values = in.ConsumeIntegralInRange<int>(-3, 0); break;
    case 2:
        // A record whose byte count no int can report: refused before any
        // read, so the caller's small buffer is never reached.
        n_values = in.ConsumeIntegralInRange<int>(INT_MAX / 4 + 1, INT_MAX);
        buffer = 4;
        break;
    default: n_values = in.ConsumeIntegralInRange<int>(1, 1024); break;
    }
    if (buffer == 0) buffer = vorlap_fuzz::size_from(n_values);
    std::vector<std::uint8_t> bytes =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 8192));

    const int fd = open_source(source, bytes);
    std::vector<int> values(buffer, -7);
    std::vector<int> before = values;
    const int got = read_snp_bin(fd, n_values, values.data());
    if (fd >= 0) close(fd);

    const bool readable = source == Source::file || source == Source::pipe;
    const bool too_large = n_values > INT_MAX / 4;
    long long want = 0;
    if (n_values > 0) {
        if (too_large || !readable) {
            want = -1;
        } else {
            const long long asked = 4LL * n_values;
            want = asked < static_cast<long long>(bytes.size())
                       ? asked
                       : static_cast<long long>(bytes.size());
        }
    }
    vorlap_fuzz::require(got == want, "read_snp_bin returns the bytes it got");
    if (got > 0)
        std::memcpy(before.data(), bytes.data(), static_cast<std::size_t>(got));
    vorlap_fuzz::require(values == before,
                         "read_snp_bin writes exactly the bytes it got");
    vorlap_fuzz::require(vorlap_fuzz::take_console().empty(),
                         "read_snp_bin prints nothing");
    return 0;
}
