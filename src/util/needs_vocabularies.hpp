// Word sets that keep common names out of the needs of a change: words too generic to point at one
// definition, and names of built-ins that are called everywhere and defined nowhere in a repository.
// Both hold lower-case words only; callers lower-case a name before testing it.
#pragma once

#include <string_view>

#include "types.hpp"
#include "vocabularies.hpp"

namespace quarvel {

// The fixed text behind GENERIC_NAMES: 821 words in byte-wise ascending order, blank- and
// line-feed-separated (5923 bytes).
extern const std::string_view GENERIC_NAMES_TEXT;

// Everyday coding, infrastructure and framework words, language and platform names, placeholders and
// common double-underscore method names. Built once, on first use, with word_set.
[[nodiscard]] const StringSet& GENERIC_NAMES();
// Built-in functions, standard exception types, framework hooks and test-suite functions.
[[nodiscard]] const StaticStrSet& BUILTIN_NAMES();

}  // namespace quarvel
