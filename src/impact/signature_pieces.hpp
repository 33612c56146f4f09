// The signature of a definition as text: its head lines, its parts before, inside and after the parameter
// list, and the default values that mark a field required.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::impact {

struct SignatureParts {
    std::string head;                 // before the first '(', white space normalised
    std::vector<std::string> params;  // top-level parameters, normalised, empty ones dropped
    std::string tail;                 // from the matching ')' on, normalised
    friend bool operator==(const SignatureParts&, const SignatureParts&) = default;
};

// The signature lines after the decorators: up to and including the first "=>" or '{', or the first line
// ending in ':' or ';', at most 12 lines, joined by "\n".
[[nodiscard]] std::string signature_head(std::string_view content);

// None without '(' or without its matching ')' (brackets of all four kinds counted).
[[nodiscard]] std::optional<SignatureParts> split_signature(std::string_view text);

// The default after the first '=' (trimmed, trailing commas dropped) is "...", or begins "Field(..." or
// "Field( ...".
[[nodiscard]] bool is_required_field_default(std::string_view line);

}  // namespace quarvel::impact
