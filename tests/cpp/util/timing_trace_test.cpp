// The one timing tracer of the builders and the selection: on while the variable is present, whatever
// its value, and one whole line per trace.
#include "util/timing_trace.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/env_guard.hpp"

namespace quarvel::util {
namespace timing_trace_test {
namespace {

using quarvel::testing::ScopedEnv;

// The text with every run of ASCII digits replaced by one 'N'.
std::string digits_as_n(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) out.push_back(c);
        else if (out.empty() || out.back() != 'N') out.push_back('N');
    }
    return out;
}

TEST(TimingTrace, PresenceSwitchesItOn) {
    const struct {
        std::optional<std::string> value;
        bool on;
    } cases[] = {{std::nullopt, false}, {"", true}, {"0", true}, {"1", true}};
    for (const auto& c : cases) {
        ScopedEnv env("QUARVEL_TRACE_BUILDERS", c.value);
        const TimingTrace trace;
        EXPECT_EQ(trace.on(), c.on);
        ::testing::internal::CaptureStderr();
        trace.line("builder config[41]", ", 12 edges");
        trace.line("selection rescue");
        const std::string written = ::testing::internal::GetCapturedStderr();
        if (c.on) {
            EXPECT_EQ(digits_as_n(written), "builder config[N]: N.Ns, N edges\nselection rescue: N.Ns\n") << written;
        } else {
            EXPECT_EQ(written, "");
        }
    }
}

}  // namespace
}  // namespace timing_trace_test
}  // namespace quarvel::util
