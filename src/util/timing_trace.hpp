// Timing lines on standard error for the edge builders and the selection, written while the environment
// holds QUARVEL_TRACE_BUILDERS (any value, the empty one included). The variable is looked up afresh by
// every trace, so a change takes effect at the next builder job or selection.
#pragma once

#include <chrono>
#include <string_view>

#include "util/knobs.hpp"

namespace quarvel::knob {
inline constexpr Knob TRACE_BUILDERS = text_knob("QUARVEL_TRACE_BUILDERS", KnobParse::Present, "");
}

namespace quarvel::util {

class TimingTrace {
public:
    // Looks the variable up and starts the clock.
    TimingTrace();

    [[nodiscard]] bool on() const noexcept { return on_; }
    // Starts the clock again.
    void restart() noexcept { start_ = std::chrono::steady_clock::now(); }
    // When on, writes `label`, ": ", the seconds since the clock started with one decimal (0.0 when the
    // clock went backwards), "s", `suffix` and a line feed, in one write.
    void line(std::string_view label, std::string_view suffix = {}) const;

private:
    bool on_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace quarvel::util
