// The Kotlin facts of a source text, parsed on a cache miss (see facts/kotlin_source.hpp).
#include "facts/kotlin_source.hpp"

#include "parsers/grammar_registry.hpp"

namespace quarvel {

SharedKotlinFacts kotlin_facts_for_source(std::string_view text) {
    if (SharedKotlinFacts cached = cached_kotlin_facts(text)) return cached;
    const TSLanguage* language = grammar_language("kotlin");
    if (language == nullptr) return nullptr;
    TreePtr tree = parse_with_deadline("kotlin", language, text);
    if (!tree) return nullptr;
    return extract_kotlin_facts(tree.get(), text);
}

}  // namespace quarvel
