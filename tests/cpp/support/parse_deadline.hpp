// Test helper: gives every parse started in its scope a deadline of its own, then the fixed one again. A test
// that needs a parse to run out of time sets a short one instead of feeding the parser text for the fixed one.
#pragma once

#include <chrono>

#include "parsers/grammar_registry.hpp"

namespace quarvel::testing {

class ScopedParseDeadline {
public:
    explicit ScopedParseDeadline(std::chrono::milliseconds deadline) { set_parse_deadline_for_tests(deadline); }
    ~ScopedParseDeadline() { set_parse_deadline_for_tests(std::nullopt); }
    ScopedParseDeadline(const ScopedParseDeadline&) = delete;
    ScopedParseDeadline& operator=(const ScopedParseDeadline&) = delete;
};

}  // namespace quarvel::testing
