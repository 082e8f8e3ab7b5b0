// The embedded R session that every native test relies on.
#include <cmath>

#include <gtest/gtest.h>

#include "r_session.h"

#include <R.h>
#include <Rmath.h>

TEST(RSession, DistributionFunctionsAreLive) {
    // Without a started R these come back as 0 (R_NaN etc. unset).
    EXPECT_NEAR(1.0 - Rf_pchisq(3.841458820694124, 1.0, 1, 0), 0.05, 1e-12);
    // F(2, 3) upper tail has the closed form (1 + 2F/3)^(-3/2).
    EXPECT_NEAR(1.0 - Rf_pf(16.0, 2.0, 3.0, 1, 0), std::pow(35.0 / 3.0, -1.5), 1e-14);
    EXPECT_TRUE(std::isnan(Rf_pchisq(NAN, 1.0, 1, 0)));
}

TEST(RSession, ConsoleIsCaptured) {
    const std::string out = vorlap_test::console_of([] { Rprintf("%d\t", 28); });
    EXPECT_EQ(out, "28\t");
}
