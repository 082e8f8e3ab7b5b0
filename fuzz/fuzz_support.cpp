// fuzz_support.cpp: the embedded R, the captured console and the per-test
// files of the harnesses (see fuzz_support.h).
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

// Gives the harnesses one embedded R and a private temporary folder, both set up once by
// LLVMFuzzerInitialize before the first input. R's output is redirected into a string that
// take_console empties, and the scans' rows go to two files that reset_files truncates, so a
// harness clears both before a call and inspects them after it. The draw functions spend fuzz
// bytes on mostly plausible values with a fixed share of extremes. The macro must precede
// Rinterface.h, which otherwise hides the console pointers.
#define R_INTERFACE_PTRS 1
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rembedded.h>
#include <Rinterface.h>

namespace {

std::string console;
std::string folder;
std::string file_a, file_b, missing;

void write_console(const char *buf, int len, int /* otype */) {
    console.append(buf, static_cast<std::size_t>(len));
}

// rmdir removes only an empty folder, so the files go first.
void remove_folder() {
    std::remove(file_a.c_str());
    std::remove(file_b.c_str());
    rmdir(folder.c_str());
}

void start_r() {
    if (std::getenv("R_HOME") == nullptr) setenv("R_HOME", VORLAP_R_HOME, 1);
    char arg0[] = "vorlap_fuzz", a1[] = "--vanilla", a2[] = "--silent",
         a3[] = "--no-echo";
    char *r_argv[] = {arg0, a1, a2, a3};
    // libFuzzer handles the signals; R must not take them over.
    R_SignalHandlers = 0;
    Rf_initEmbeddedR(4, r_argv);
    // These assignments must follow the start of R, which installs its own console. R calls the Ex
    // callback only while ptr_R_WriteConsole is null.
    R_Outputfile = nullptr;
    R_Consolefile = nullptr;
    ptr_R_WriteConsole = nullptr;
    ptr_R_WriteConsoleEx = write_console;
}

void make_files() {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards.
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") +
                        "/vorlap-fuzz-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
        std::perror("vorlap fuzz: mkdtemp");
        std::abort();
    }
    folder = templ;
    file_a = folder + "/a.bin";
    file_b = folder + "/b.bin";
    // The parent folder is never created, so opening this path fails for writing too.
    missing = folder + "/missing/never.bin";
    for (const std::string *p : {&file_a, &file_b}) {
        FILE *f = std::fopen(p->c_str(), "wb");
        if (f == nullptr) {
            std::perror("vorlap fuzz: create");
            std::abort();
        }
        std::fclose(f);
    }
    std::atexit(remove_folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /* argc */, char *** /* argv */) {
    start_r();
    make_files();
    return 0;
}

namespace vorlap_fuzz {

std::string take_console() {
    std::string out;
    out.swap(console);
    return out;
}

void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "vorlap fuzz: invariant failed: %s\n", what);
    std::abort();
}

void reset_files() {
    if (truncate(file_a.c_str(), 0) != 0 || truncate(file_b.c_str(), 0) != 0) {
        std::perror("vorlap fuzz: truncate");
        std::abort();
    }
}

const char *path_of(Target target) {
    switch (target) {
    case Target::file_a: return file_a.c_str();
    case Target::file_b: return file_b.c_str();
    case Target::missing: return missing.c_str();
    case Target::dev_null: return "/dev/null";
    case Target::dev_full: return "/dev/full";
    }
    return missing.c_str();
}

bool is_regular(Target target) {
    return target == Target::file_a || target == Target::file_b;
}

// A failed stat gives -1, which no expected size equals, so the caller's check fails.
long long size_of(Target target) {
    if (!is_regular(target)) return 0;
    struct stat st {};
    if (stat(path_of(target), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// Of 16 picks, one gives -3 to -1, one INT_MIN and 14 a count in range. Nothing above hi is drawn,
// so callers can size arrays from it.
int draw_count(FuzzedDataProvider &in, int lo, int hi) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: return in.ConsumeIntegralInRange<int>(-3, -1);
    case 1: return INT_MIN;
    default: return in.ConsumeIntegralInRange<int>(lo, hi);
    }
}

// Picks 0 to 11 give 0, 1 and 2 four times each, 12 gives -1, 13 gives 3, and the last two any
// int.
int draw_genotype(FuzzedDataProvider &in) {
    const int pick = in.ConsumeIntegralInRange<int>(0, 15);
    if (pick < 12) return pick % 3;
    if (pick == 12) return -1;
    if (pick == 13) return 3;
    return in.ConsumeIntegral<int>();
}

int draw_status(FuzzedDataProvider &in) {
    const int pick = in.ConsumeIntegralInRange<int>(0, 15);
    if (pick < 14) return pick % 2;
    return in.ConsumeIntegral<int>();
}

// Ten picks of 16 are ordinary, four special and two any finite double. lo must not exceed hi.
double draw_double(FuzzedDataProvider &in, double lo, double hi) {
    const double specials[] = {
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        0.0, -0.0, 1.0, DBL_MAX, -DBL_MAX, DBL_MIN,
        std::numeric_limits<double>::denorm_min()};
    const int pick = in.ConsumeIntegralInRange<int>(0, 15);
    if (pick < 10) return in.ConsumeFloatingPointInRange<double>(lo, hi);
    if (pick < 14) return in.PickValueInArray(specials);
    return in.ConsumeFloatingPoint<double>();
}

int draw_code(FuzzedDataProvider &in) {
    if (in.ConsumeIntegralInRange<int>(0, 15) < 15)
        return in.ConsumeIntegralInRange<int>(0, 11);
    return in.ConsumeIntegral<int>();
}

}  // namespace vorlap_fuzz
