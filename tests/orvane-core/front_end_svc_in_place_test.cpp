// The in-place switch is read once per process, so these run as processes of
// their own with "ORVANE_SVC_IN_PLACE" set (see CMakeLists.txt); in the
// ordinary run, without the variable, they skip.
#include <gtest/gtest.h>

#include "orvane_core/front_end.h"
#include "platform/env.h"
#include "testkit/testkit.h"

namespace {

void expect_for(const char* value, bool on) {
    std::optional<std::string> set = platform::env_var("ORVANE_SVC_IN_PLACE");
    if (!set) GTEST_SKIP() << "runs in its own process with ORVANE_SVC_IN_PLACE set";
    if (*set != value) GTEST_SKIP() << "for ORVANE_SVC_IN_PLACE=" << value;
    EXPECT_EQ(orvane_core::svc_in_place(), on);
    // Changing the variable afterwards changes nothing.
    testkit::ScopedEnv changed("ORVANE_SVC_IN_PLACE", on ? "0" : "1");
    EXPECT_EQ(orvane_core::svc_in_place(), on);
}

TEST(SvcInPlaceProcess, FalseLeavesItOn) { expect_for("false", true); }
TEST(SvcInPlaceProcess, ZeroTurnsItOff) { expect_for("0", false); }

}  // namespace
