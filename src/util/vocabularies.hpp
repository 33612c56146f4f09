// Fixed vocabularies shared process-wide: file-extension sets (lower case, leading dot; each a view of
// the language table, util/language_table.hpp) and stop lists. Every accessor builds its set once, on
// first use, and returns the same read-only set afterwards.
#pragma once

#include <initializer_list>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "types.hpp"

namespace quarvel {

// A hash set of static strings; membership is an exact byte comparison.
using StaticStrSet = boost::unordered_flat_set<std::string_view, StringHash, StringEq>;

[[nodiscard]] StaticStrSet str_set_from_slice(std::initializer_list<std::string_view> items);
// The words of a literal of static storage, split at ASCII white space.
[[nodiscard]] StaticStrSet str_set_from_words(std::string_view literal);

// The extensions of one or a few languages.
[[nodiscard]] const StaticStrSet& JAVA_EXTENSIONS();
[[nodiscard]] const StaticStrSet& JS_EXTENSIONS();
[[nodiscard]] const StaticStrSet& CPP_EXTENSIONS();
[[nodiscard]] const StaticStrSet& C_EXTENSIONS();
[[nodiscard]] const StaticStrSet& PHP_EXTENSIONS();
[[nodiscard]] const StaticStrSet& CSHARP_EXTENSIONS();
[[nodiscard]] const StaticStrSet& GO_EXTENSIONS();
[[nodiscard]] const StaticStrSet& RUBY_EXTENSIONS();
[[nodiscard]] const StaticStrSet& TS_EXTENSIONS();
[[nodiscard]] const StaticStrSet& SCALA_EXTENSIONS();
[[nodiscard]] const StaticStrSet& RUST_EXTENSIONS();
[[nodiscard]] const StaticStrSet& FSHARP_EXTENSIONS();
[[nodiscard]] const StaticStrSet& PYTHON_EXTENSIONS();
[[nodiscard]] const StaticStrSet& SWIFT_EXTENSIONS();
[[nodiscard]] const StaticStrSet& KOTLIN_EXTENSIONS();

// The extensions of a family.
[[nodiscard]] const StaticStrSet& SHELL_EXTENSIONS();     // 8
[[nodiscard]] const StaticStrSet& JVM_EXTENSIONS();       // 5
[[nodiscard]] const StaticStrSet& C_FAMILY_EXTENSIONS();  // 14 (C, C++, Objective-C)
[[nodiscard]] const StaticStrSet& JS_TS_EXTENSIONS();     // 8
[[nodiscard]] const StaticStrSet& DOTNET_EXTENSIONS();    // 4

// The extensions of a mark.
[[nodiscard]] const StaticStrSet& DOC_EXTENSIONS();
[[nodiscard]] const StaticStrSet& CONFIG_EXTENSIONS();
[[nodiscard]] const StaticStrSet& CODE_EXTENSIONS();        // 84 source-code extensions
[[nodiscard]] const StaticStrSet& OTHER_CODE_EXTENSIONS();  // those of the languages without a set above

// Stop lists.
[[nodiscard]] const StringSet& ENGLISH_STOP_WORDS();     // 107 words
[[nodiscard]] const StaticStrSet& CODE_STOP_TOKENS();    // 53 words

}  // namespace quarvel
