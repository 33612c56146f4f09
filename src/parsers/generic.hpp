// The last-resort parser: windows of 200 lines.
#pragma once

#include "parsers/mod.hpp"

namespace quarvel::parsers {

// Lines per window of the generic parser.
inline constexpr uint32_t GENERIC_WINDOW_LINES = 200;

class GenericParser final : public ParserStrategy {
public:
    // Accepts every file.
    [[nodiscard]] bool can_parse(std::string_view path, std::string_view content) const override;
    // Nothing for a blank text; otherwise one chunk per 200-line window, blank windows included.
    [[nodiscard]] std::vector<Fragment> parse(const SharedString& path, std::string_view content, StopToken& stop) const override;
};

}  // namespace quarvel::parsers
