// The header installed for LinkingTo is the chief header itself, and the
// wrappers of other packages' native code compile under our warnings.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "../../inst/include/vorlap_api.h"

namespace {

std::string source_root() {
    const std::string here = __FILE__;  // <root>/tests/cpp/<this file>
    const std::string::size_type cut = here.rfind("tests/cpp/");
    return here.substr(0, cut);
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
}

}  // namespace

TEST(InstalledHeader, IsByteIdenticalToTheChiefHeader) {
    const std::string root = source_root();
    const std::string chief = contents(root + "src/vorlap.h");
    ASSERT_FALSE(chief.empty());
    EXPECT_TRUE(chief == contents(root + "inst/include/vorlap.h"))
        << "run `make header` after changing src/vorlap.h";
}

TEST(InstalledHeader, WrappersHaveTheLibrarySignatures) {
    // A wrapper whose parameters drifted from vorlap.h would not convert.
    double (*chisq)(int *, const double *) = vorlap_mychisq;
    int (*count)(double, const double *, int, int *) = vorlap_P_CountOutput;
    void (*scan)(const int *, const int *, const int *, const int *,
                 const double *, const double *, const int *, const int *,
                 const double *, const int *, const int *, const int *,
                 char **, const int *, const int *, const double *,
                 const int *, int *, double *, int *, double *, double *,
                 int *) = vorlap_Discr_main_block;
    EXPECT_NE(chisq, nullptr);
    EXPECT_NE(count, nullptr);
    EXPECT_NE(scan, nullptr);
}
