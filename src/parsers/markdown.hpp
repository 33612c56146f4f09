// Markdown: one section fragment per heading, from the heading to the line before the next one.
#pragma once

#include "parsers/mod.hpp"

namespace quarvel::parsers {

class MarkdownParser final : public ParserStrategy {
public:
    // Markdown files (by the language of `lowercase_dot_extension`).
    [[nodiscard]] bool can_parse(std::string_view path, std::string_view content) const override;
    // Sections from each heading line ("#" to "######", optionally a white-space character and a
    // title) to the line before the next heading; lines before the first heading are in no fragment.
    [[nodiscard]] std::vector<Fragment> parse(const SharedString& path, std::string_view content, StopToken& stop) const override;
};

// Whether a whole line is a markdown heading.
[[nodiscard]] bool is_markdown_heading(std::string_view line);

}  // namespace quarvel::parsers
