// Small text helpers shared by the repository layer: Unicode white-space trimming and control characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::git {

// Unicode White_Space (the ASCII ones included).
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;
// Control characters: U+0000-U+001F and U+007F-U+009F.
[[nodiscard]] constexpr bool is_control_char(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Trims Unicode White_Space from both ends (or one end). The text should be valid UTF-8; an invalid
// sequence is never trimmed.
[[nodiscard]] std::string_view trim_ws(std::string_view s) noexcept;
[[nodiscard]] std::string_view trim_ws_start(std::string_view s) noexcept;
[[nodiscard]] std::string_view trim_ws_end(std::string_view s) noexcept;

// True when any character of the (valid UTF-8) text is White_Space / a control character. Invalid
// sequences are decoded as U+FFFD, which is neither.
[[nodiscard]] bool contains_white_space(std::string_view s) noexcept;
[[nodiscard]] bool contains_control_char(std::string_view s) noexcept;

[[nodiscard]] inline bool starts_with(std::string_view s, std::string_view p) noexcept { return s.starts_with(p); }

}  // namespace quarvel::git
