// Test main: starts an embedded R, routes its console through a capture
// buffer, and runs the GoogleTest suites.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "r_session.h"

#define R_INTERFACE_PTRS 1
#include <Rembedded.h>
#include <Rinterface.h>

namespace {

bool capturing = false;
std::string captured;

void write_console(const char *buf, int len, int /* otype */) {
    if (capturing) {
        captured.append(buf, static_cast<std::size_t>(len));
    } else {
        std::fwrite(buf, 1, static_cast<std::size_t>(len), stdout);
        std::fflush(stdout);
    }
}

}  // namespace

namespace vorlap_test {

void begin_console_capture() {
    captured.clear();
    capturing = true;
}

std::string end_console_capture() {
    capturing = false;
    return captured;
}

}  // namespace vorlap_test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (std::getenv("R_HOME") == nullptr) setenv("R_HOME", VORLAP_R_HOME, 1);
    char arg0[] = "vorlap_tests", a1[] = "--vanilla", a2[] = "--silent",
         a3[] = "--no-echo";
    char *r_argv[] = {arg0, a1, a2, a3};
    // R's own handlers would catch a test's crash and ask on stdin what to
    // do ("Selection: "), forever once stdin is exhausted; without them a
    // crash ends the binary, and the test runner reports it.
    R_SignalHandlers = 0;
    Rf_initEmbeddedR(4, r_argv);
    // Rprintf goes through R_WriteConsoleEx; send it to our buffer.
    R_Outputfile = nullptr;
    R_Consolefile = nullptr;
    ptr_R_WriteConsole = nullptr;
    ptr_R_WriteConsoleEx = write_console;
    const int status = RUN_ALL_TESTS();
    Rf_endEmbeddedR(0);
    return status;
}
