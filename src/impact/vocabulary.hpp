// Small rules the impact analysis classifies and renders by: runtime families, labelled lists, symbol heads,
// annotation names, framework imports, generic path components, and the patterns of member lines, defaulted
// member lines and path tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/lines.hpp"
#include "util/regex.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// A member or parameter line: optional "readonly", up to two '*', a name, then a type colon, '=' or a
// trailing ','.
[[nodiscard]] const util::Regex& member_line_pattern();
// A member line that is optional ('?' before the colon, no '=') or carries a default value.
[[nodiscard]] const util::Regex& defaulted_line_pattern();
// A run of path characters holding at least one letter, digit, '_' or '$'.
[[nodiscard]] const util::Regex& path_token_pattern();

// The runtime family of a path's language: "jvm", "dotnet", "native", "python", "js", any other language
// key itself, or "" without a language. Paths of equal families (or either one empty) share a runtime.
[[nodiscard]] std::string_view runtime_family(std::string_view path);

// Appends the label line and up to `limit` items ("  - item"), then "  - and N more" for the items beyond
// the limit plus `extra`. Nothing at all for no items and no extra.
void write_labelled_list(std::string& out, std::string_view label, std::span<const std::string> items, size_t limit,
                         uint64_t extra);

// The text before the first '['.
[[nodiscard]] std::string_view symbol_head(std::string_view text) noexcept;

// The annotation names of the leading annotation lines of a text, one per call: blank lines are skipped,
// and the first other line that does not start with '@' ends the walk for good.
class AnnotationNames {
public:
    explicit AnnotationNames(std::string_view text) noexcept : lines_(text) {}
    [[nodiscard]] std::optional<std::string> next();

private:
    util::LineReader lines_;
    bool done_ = false;
};

// True when a line of the text imports, from one of the enterprise Java framework packages, the class
// `name` or the whole package.
[[nodiscard]] bool imports_framework_name(std::string_view text, std::string_view name);

// True when a component of the path, lower-cased, is in `names`; conventional source-root components
// ("src", "main", "java", ...) and components under 2 bytes or not valid UTF-8 are never tested.
[[nodiscard]] bool any_path_component_matches(const StringSet& names, std::string_view path);

}  // namespace quarvel::impact
