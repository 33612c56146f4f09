// The last-resort parser: windows of 200 lines.
#pragma once

#include <cstdint>
#include <functional>

#include "parsers/mod.hpp"

namespace quarvel::parsers {

// Lines per window of the generic parser.
inline constexpr uint32_t GENERIC_WINDOW_LINES = 200;

// The generic parser's windows of a text that `keep` answers true for (every one when it is empty).
[[nodiscard]] std::vector<Fragment> generic_windows(const SharedString& path, std::string_view content,
                                                    const std::function<bool(uint32_t, uint32_t)>& keep);

class GenericParser final : public ParserStrategy {
public:
    // Accepts every file.
    [[nodiscard]] bool can_parse(std::string_view path, std::string_view content) const override;
    // Nothing for a blank text; otherwise one chunk per 200-line window, blank windows included.
    [[nodiscard]] std::vector<Fragment> parse(const SharedString& path, std::string_view content, StopToken& stop) const override;
};

}  // namespace quarvel::parsers
