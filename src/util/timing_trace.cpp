// Timing lines on standard error (see util/timing_trace.hpp).
#include "util/timing_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarvel::util {

// Reads the knob once, so later environment changes don't affect this trace.
TimingTrace::TimingTrace()
    : on_(knob_on(knob::TRACE_BUILDERS)), start_(std::chrono::steady_clock::now()) {}

void TimingTrace::line(std::string_view label, std::string_view suffix) const {
    if (!on_) return;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // A value of -0.04 would otherwise print as "-0.0".
    if (!(seconds > 0.0)) seconds = 0.0;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", seconds);
    std::string text(label);
    text.append(": ").append(secs).append("s").append(suffix).push_back('\n');
    // One call for the whole line keeps another thread's stderr output from landing inside it.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace quarvel::util
