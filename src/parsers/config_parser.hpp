// Configuration tables (TOML): one chunk per table header, or the whole file.
#pragma once

#include "parsers/mod.hpp"

namespace quarvel::parsers {

class ConfigParser final : public ParserStrategy {
public:
    // TOML files (by the language of `lowercase_dot_extension`).
    [[nodiscard]] bool can_parse(std::string_view path, std::string_view content) const override;
    // With fewer than two header lines (lines beginning with '['): the whole file as one chunk.
    // Otherwise one chunk per header, from the header to the line before the next one, trailing blank
    // lines left out; lines before the first header are in no fragment.
    [[nodiscard]] std::vector<Fragment> parse(const SharedString& path, std::string_view content, StopToken& stop) const override;
};

}  // namespace quarvel::parsers
