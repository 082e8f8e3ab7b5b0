// Genotype record readers and the hundredths printer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "r_session.h"
#include "vorlap.h"

namespace {

const std::string kBadFile = "Something is wrong with this file";
const std::string kBadCsv = "Something is wrong with this .csv file";

// A stream holding exactly `text`, positioned at its start.
FILE *stream_of(const std::string &text) {
    FILE *f = std::tmpfile();
    if (f == nullptr) return nullptr;
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

struct CsvCall {
    int n_values;
    int result;
    std::vector<int> values;  // prefix of values expected after the call
    std::string printed;
};

struct CsvCase {
    const char *what;
    std::string text;
    std::vector<CsvCall> calls;  // made one after another on one stream
    int next_char;               // what the stream holds next (EOF at the end)
};

TEST(ReadSnpCsv, Records) {
    const CsvCase cases[] = {
        {"comma after each value", "0,1,2,\nX", {{3, 3, {0, 1, 2}, ""}}, 'X'},
        {"blank after each comma", "0, 1, 2,\nX", {{3, 3, {0, 1, 2}, ""}}, 'X'},
        {"carriage return and line feed", "0,1,2,\r\nX", {{3, 3, {0, 1, 2}, ""}}, '\n'},
        // The blank is the separator; the comma then stops the next value.
        {"blank before a comma", "0 ,1,2,\n", {{3, -1, {0}, kBadFile}}, ','},
        // The first call takes the second line's '1' as its closing character;
        // the second then meets a comma where a value should be.
        {"two lines without trailing commas", "0,1,2\n1,0,2\n",
         {{3, 3, {0, 1, 2}, ""}, {3, -1, {}, kBadFile}}, ','},
        {"last separator missing", "0,1,2", {{3, -1, {0, 1, 2}, kBadFile}}, EOF},
        {"closing character missing", "0,1,2,", {{3, -1, {0, 1, 2}, kBadCsv}}, EOF},
        {"NA value", "0,NA,2,\n", {{3, -1, {0}, kBadFile}}, 'N'},
        {"no values: one character", "ab", {{0, 0, {}, ""}}, 'b'},
        {"no values at the end", "", {{0, -1, {}, kBadCsv}}, EOF},
        {"negative values", "-1,2,-7;\n", {{3, 3, {-1, 2, -7}, ""}}, EOF},
    };
    for (const CsvCase &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *f = stream_of(c.text);
        ASSERT_NE(f, nullptr);
        for (const CsvCall &call : c.calls) {
            std::vector<int> values(3, -99);
            int result = 0;
            const std::string out = vorlap_test::console_of(
                [&] { result = read_snp_csv(f, call.n_values, values.data()); });
            EXPECT_EQ(result, call.result);
            EXPECT_EQ(out, call.printed);
            for (std::size_t i = 0; i < call.values.size(); ++i)
                EXPECT_EQ(values[i], call.values[i]) << i;
        }
        EXPECT_EQ(std::fgetc(f), c.next_char);
        std::fclose(f);
    }
}

// A pipe with a writer thread that sends `bytes` in pieces of `piece`.
struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void close_write() {
        close(fds[1]);
        fds[1] = -1;
    }
};

TEST(ReadSnpBin, CompletesARecordDeliveredInPieces) {
    std::vector<int> sent(1000);
    for (int i = 0; i < 1000; ++i) sent[static_cast<std::size_t>(i)] = (i % 4) - 1;
    Pipe p;
    std::thread writer([&] {
        const char *bytes = static_cast<const char *>(static_cast<const void *>(sent.data()));
        const std::size_t total = sent.size() * sizeof(int);
        for (std::size_t off = 0; off < total; off += 7) {
            const std::size_t n = std::min<std::size_t>(7, total - off);
            ASSERT_EQ(write(p.fds[1], bytes + off, n), static_cast<ssize_t>(n));
            if (off % 700 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        p.close_write();
    });
    std::vector<int> got(1000, 42);
    EXPECT_EQ(read_snp_bin(p.fds[0], 1000, got.data()), 4000);
    writer.join();
    EXPECT_EQ(got, sent);
}

TEST(ReadSnpBin, EndOfInputGivesTheBytesObtained) {
    Pipe p;
    const int codes[3] = {2, -1, 0};
    ASSERT_EQ(write(p.fds[1], codes, sizeof codes), static_cast<ssize_t>(sizeof codes));
    const char half[2] = {1, 0};
    ASSERT_EQ(write(p.fds[1], half, 2), 2);
    p.close_write();
    int got[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(read_snp_bin(p.fds[0], 5, got), 14);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], -1);
    EXPECT_EQ(got[2], 0);
    EXPECT_EQ(got[4], 9);  // never written
    // At the end: 0 bytes.
    EXPECT_EQ(read_snp_bin(p.fds[0], 5, got), 0);
}

TEST(ReadSnpBin, NothingRequestedAndFailingRead) {
    int sentinel = 7;
    // n_values <= 0 requests nothing, even on a bad descriptor.
    EXPECT_EQ(read_snp_bin(-1, 0, &sentinel), 0);
    EXPECT_EQ(read_snp_bin(-1, -3, &sentinel), 0);
    EXPECT_EQ(sentinel, 7);
    // A write-only descriptor cannot be read: -1, nothing printed.
    Pipe p;
    int values[2] = {0, 0};
    int result = 0;
    const std::string out =
        vorlap_test::console_of([&] { result = read_snp_bin(p.fds[1], 2, values); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_snp_bin(-1, 2, values), -1);
}

TEST(MyRound, FloorsHundredthsAndPrints) {
    struct Case {
        double x;
        int result;
        std::string printed;
    };
    const Case cases[] = {
        {0.29, 28, "28\t"},  // 0.29 * 100 is just below 29
        {-0.07, -8, "-8\t"},
        {1.0, 100, "100\t"},
        {0.0, 0, "0\t"},
        {-0.001, -1, "-1\t"},
        {21474836.47, 2147483647, "2147483647\t"},
        // Beyond int32, and NaN, have no int result: INT_MIN.
        {21474836.48, INT_MIN, "-2147483648\t"},
        {-1e300, INT_MIN, "-2147483648\t"},
        {NAN, INT_MIN, "-2147483648\t"},
    };
    for (const Case &c : cases) {
        int r = 0;
        const std::string out = vorlap_test::console_of([&] { r = my_round(c.x); });
        EXPECT_EQ(r, c.result) << c.x;
        EXPECT_EQ(out, c.printed) << c.x;
    }
}

}  // namespace
