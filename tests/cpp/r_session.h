// Test support: an embedded R session for the native unit tests.
//
// R's arithmetic constants (NaN, infinities, NA) and its console are set up
// only when R starts, so every test binary starts a real embedded R before
// it runs any test.  Console output of Rprintf can be captured into a string.
#ifndef VORLAP_TESTS_R_SESSION_H
#define VORLAP_TESTS_R_SESSION_H

#include <string>

namespace vorlap_test {

// Starts collecting everything R prints to its console.
void begin_console_capture();
// Stops collecting and returns what was printed since begin_console_capture().
std::string end_console_capture();

// Runs f() and returns what it printed on R's console.
template <typename F>
std::string console_of(F &&f) {
    begin_console_capture();
    f();
    return end_console_capture();
}

}  // namespace vorlap_test

#endif
