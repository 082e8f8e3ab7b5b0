// The .bim and .fam table reader: which texts it takes, and its columns
// against a plain line-by-line split of the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plink_text.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The rows of `text` split line by line, or false where the text is not a
// plain table of n_col fields (the reader's contract, written out plainly).
bool reference_rows(const std::string &text, int n_col, bool high_bytes, Rows *rows) {
    rows->clear();
    if (text.empty()) return false;
    const std::string marks[] = {"\xef\xbb\xbf", "\x1f\x8b", "BZh", std::string("\xfd" "7zXZ\0", 6),
                                 "\x28\xb5\x2f\xfd"};
    for (const std::string &mark : marks) {
        if (text.compare(0, mark.size(), mark) == 0) return false;
    }
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        std::string field;
        for (std::size_t i = begin; i < end; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == ' ' || c == '\t') {
                if (!field.empty()) fields.push_back(field);
                field.clear();
            } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !high_bytes)) {
                return false;
            } else {
                field += static_cast<char>(c);
            }
        }
        if (!field.empty()) fields.push_back(field);
        if (!fields.empty()) {
            if (static_cast<int>(fields.size()) != n_col) return false;
            rows->push_back(fields);
        }
        begin = end + 1;
    }
    return !rows->empty();
}

std::ptrdiff_t records_of(const std::string &text, int n_col, bool high_bytes = true) {
    return plink_text_records(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                              n_col, high_bytes);
}

struct RecordsCase {
    const char *what;
    std::string text;
    int n_col;
    bool high_bytes;
    std::ptrdiff_t records;
};

TEST(PlinkText, RecordsOfPlainTablesOnly) {
    const RecordsCase cases[] = {
        {"one line", "a b\n", 2, true, 1},
        {"no final newline", "a b\nc d", 2, true, 2},
        {"last field ends the text", "a b\nc d\t ", 2, true, 2},
        {"blank lines and blanks", "\n \t\n  a\t\tb  \n\n\tc d\n \n", 2, true, 2},
        {"a short line", "a b\nc\n", 2, true, -1},
        {"a long last line", "a b\nc d e", 2, true, -1},
        {"blanks only", " \n\t\n", 2, true, -1},
        {"empty", "", 2, true, -1},
        {"carriage return", "a b\r\n", 2, true, -1},
        {"form feed", "a\fb c\n", 2, true, -1},
        {"DEL", "a\x7f b\n", 2, true, -1},
        {"NUL", std::string("a b\n\0 c\n", 8), 2, true, -1},
        {"byte-order mark", "\xef\xbb\xbf" "a b\n", 2, true, -1},
        {"gzip magic", "\x1f\x8b" "a b\n", 2, true, -1},
        {"bzip2 magic", "BZh9 b\n", 2, true, -1},
        {"xz magic", std::string("\xfd" "7zXZ\0 b\n", 8), 2, true, -1},
        {"zstd magic", "\x28\xb5\x2f\xfd b\n", 2, true, -1},
        {"UTF-8 bytes taken", "f\xc3\xa9 b\n", 2, true, 1},
        {"UTF-8 bytes refused", "f\xc3\xa9 b\n", 2, false, -1},
        {"no columns asked", "a\n", 0, true, -1},
    };
    for (const RecordsCase &c : cases) {
        EXPECT_EQ(records_of(c.text, c.n_col, c.high_bytes), c.records) << c.what;
    }
}

// Writes `text` to a fresh temporary file and returns its path.
std::string temp_file(const std::string &text) {
    char path[] = "/tmp/vorlap_plink_text_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

// The columns the reader gives for `text` as rows, or false for NULL.
bool read_rows(const std::string &text, int n_col, Rows *rows) {
    const std::string path = temp_file(text);
    SEXP r_path = PROTECT(Rf_mkString(path.c_str()));
    SEXP r_n_col = PROTECT(Rf_ScalarInteger(n_col));
    SEXP high = PROTECT(Rf_ScalarLogical(1));
    SEXP whole = PROTECT(Rf_allocVector(INTSXP, 0));
    SEXP got = PROTECT(vorlap_read_plink_text(r_path, r_n_col, high, whole));
    std::remove(path.c_str());
    rows->clear();
    const bool read = got != R_NilValue;
    if (read) {
        EXPECT_EQ(TYPEOF(got), VECSXP);
        EXPECT_EQ(XLENGTH(got), n_col);
        const R_xlen_t n = XLENGTH(VECTOR_ELT(got, 0));
        rows->assign(static_cast<std::size_t>(n), std::vector<std::string>());
        for (int k = 0; k < n_col; ++k) {
            SEXP col = VECTOR_ELT(got, k);
            EXPECT_EQ(XLENGTH(col), n);
            for (R_xlen_t i = 0; i < n; ++i) {
                EXPECT_EQ(Rf_getCharCE(STRING_ELT(col, i)), CE_NATIVE);
                (*rows)[static_cast<std::size_t>(i)].push_back(CHAR(STRING_ELT(col, i)));
            }
        }
    }
    UNPROTECT(5);
    return read;
}

TEST(PlinkText, ColumnsEqualALineByLineSplitOfRandomTexts) {
    // Lines of short fields of few letters, so that repeats (whose strings
    // are reused) and near repeats are common, between runs of blanks; now
    // and then a line of another width or a carriage return.
    const std::string letters = "aab\xc3\xa9";
    const std::string blanks = " \t";
    std::mt19937 rng(20261222u);
    int taken = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int n_col = 1 + static_cast<int>(rng() % 3);
        std::string text;
        const int n_lines = static_cast<int>(rng() % 6);
        for (int line = 0; line < n_lines; ++line) {
            const int width = rng() % 12 == 0 ? static_cast<int>(rng() % 4) : n_col;
            for (int k = 0; k < width; ++k) {
                text.append(rng() % 3, blanks[rng() % 2]);
                for (int n = 1 + static_cast<int>(rng() % 2); n > 0; --n) {
                    text += letters[rng() % letters.size()];
                }
            }
            text.append(rng() % 2, blanks[rng() % 2]);
            if (rng() % 60 == 0) text += '\r';
            if (line + 1 < n_lines || rng() % 2) text += '\n';
        }
        Rows want, got;
        const bool plain = reference_rows(text, n_col, true, &want);
        if (!plain) want.clear();
        ASSERT_EQ(read_rows(text, n_col, &got), plain) << trial;
        EXPECT_EQ(got, want) << trial;
        taken += plain;
    }
    // Both kinds of text came up.
    EXPECT_GT(taken, 100);
    EXPECT_LT(taken, 350);
}

TEST(PlinkText, FilesItCannotReadGiveNull) {
    const SEXP n_col = PROTECT(Rf_ScalarInteger(2));
    const SEXP high = PROTECT(Rf_ScalarLogical(1));
    const SEXP whole = PROTECT(Rf_ScalarInteger(2));
    const std::string empty = temp_file("");
    for (const std::string &path : {std::string("/nonexistent/vorlap.bim"), std::string("/tmp"), empty}) {
        SEXP r_path = PROTECT(Rf_mkString(path.c_str()));
        EXPECT_EQ(vorlap_read_plink_text(r_path, n_col, high, whole), R_NilValue) << path;
        UNPROTECT(1);
    }
    std::remove(empty.c_str());
    UNPROTECT(3);
}

}  // namespace
