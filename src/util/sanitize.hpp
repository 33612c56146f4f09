// Credential sanitizer: replaces private-key blocks and vendor access tokens in disclosed text with
// "[REDACTED:<rule>]" markers and reports what it replaced. Stateless, process-wide, never fails, and
// linear in the length of the text for every rule.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// The result of sanitizing one text.
struct SanitizedText {
    std::string text;                     // the sanitized text
    std::vector<std::string> categories;  // rule names that matched, in rule-table order, no repeats
    uint64_t count = 0;                   // occurrences replaced, all rules together
};

// What the sanitizer replaced in the texts of one document.
struct Redactions {
    uint64_t count = 0;
    std::vector<std::string> categories;  // first-seen order, no repeats
    [[nodiscard]] bool empty() const { return count == 0 && categories.empty(); }
};

// The rule names, in the order the rules are applied.
[[nodiscard]] std::span<const std::string_view> secret_rule_names();

// Sanitizes a borrowed text into a new one.
[[nodiscard]] SanitizedText sanitize_secrets(std::string_view text);

// The same for a text that holds a credential; none for one that holds none, which is then not copied.
[[nodiscard]] std::optional<SanitizedText> sanitize_if_secret(std::string_view text);

// Sanitizes `text` in place; a text without any match is left untouched (not copied).
Redactions redact_in_place(std::string& text);

// The same, asking `keep_going` before each rule and every few thousand steps of a rule; when it answers
// false the result is none and the text is left partly sanitized (it must not be disclosed).
[[nodiscard]] std::optional<Redactions> redact_in_place_until(std::string& text,
                                                              const std::function<bool()>& keep_going);

// Folds the redactions of one more text into a document's accumulator.
void merge_redactions(Redactions& accumulator, Redactions other);

}  // namespace quarvel
