// The header installed for LinkingTo is the chief header itself, and the
// wrappers of other packages' native code compile under our warnings.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "../../inst/include/vorlap_api.h"
#include "r_session.h"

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
    // Registered as R_init_vorlap registers them when R loads the package,
    // each wrapper must reach the library function of its name.
    const auto dl = [](void (*f)(void)) { return reinterpret_cast<DL_FUNC>(f); };
    R_RegisterCCallable("vorlap", "mychisq", dl(reinterpret_cast<void (*)(void)>(&mychisq)));
    R_RegisterCCallable("vorlap", "P_CountOutput",
                        dl(reinterpret_cast<void (*)(void)>(&P_CountOutput)));
    R_RegisterCCallable("vorlap", "Discr_main_block",
                        dl(reinterpret_cast<void (*)(void)>(&Discr_main_block)));

    const double table[4] = {12.0, 3.0, 4.0, 9.0};
    int df_wrapped = 1, df_direct = 1;
    const double wrapped = chisq(&df_wrapped, table);
    const double direct = mychisq(&df_direct, table);
    EXPECT_EQ(std::memcmp(&wrapped, &direct, sizeof wrapped), 0);
    EXPECT_EQ(df_wrapped, df_direct);

    const double levels[2] = {0.01, 0.05};
    int counts[2] = {0, 0};
    EXPECT_EQ(count(0.03, levels, 2, counts), 1);
    EXPECT_EQ(counts[0], 0);
    EXPECT_EQ(counts[1], 1);

    // A negative count: the scan says so and does nothing else.
    const int bad = -1, zero = 0;
    const double none = 0.0;
    const std::string said = vorlap_test::console_of([&] {
        scan(nullptr, &bad, &zero, &zero, &none, &none, nullptr, &zero, nullptr,
             &zero, nullptr, nullptr, nullptr, &zero, &zero, nullptr, nullptr,
             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    EXPECT_NE(said.find("Discr_main_block: n_ind is negative"), std::string::npos)
        << said;
}
