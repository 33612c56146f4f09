// The Kotlin facts of a source text: the cached facts (facts/kotlin.hpp), else the text parsed with the
// "kotlin" grammar, walked and stored.
#pragma once

#include <string_view>

#include "facts/kotlin.hpp"

namespace quarvel {

// The facts of a text: cached, or parsed with the "kotlin" grammar and walked (and stored). None when
// the grammar is missing or the parse fails or runs past its deadline.
[[nodiscard]] SharedKotlinFacts kotlin_facts_for_source(std::string_view text);

}  // namespace quarvel
