// JavaScript and TypeScript facts: what one text of the family says about its imports, exports and
// definitions, read once per text and shared by every stage through a process-wide cache keyed by the
// text.
//
// Two roads read imports, by different rules. The context road (the JavaScript edge builder and its
// related-file discovery) takes the module specifier of every import-from, require() and import(), and
// the names of export declarations, export lists and named-import lists. The name-binding road (impact
// analysis) binds each local name an import, a re-export, a require or an awaited import introduces,
// and the modules re-exported whole. Both are read here, from the same text, so a fix to one reading is
// made once. The two are cached apart: the edge builder reads every fragment's text and needs no import
// table, and name binding reads whole files and needs nothing else.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facts/imports.hpp"
#include "util/types.hpp"

namespace quarvel {

struct JavaScriptFacts {
    // The context road.
    StringSet specifiers;                       // of import-from, require() and import(), as written
    StringSet definitions;                      // function, class, const, let, var, interface, type, enum
    std::vector<std::string> declared_exports;  // names of export declarations, text order
    std::vector<std::string> listed_exports;    // names of export lists ("{ a, b as c }" gives a and b)
    std::vector<std::string> named_imports;     // names of "import { ... } from" lists, text order
};
using SharedJavaScriptFacts = std::shared_ptr<const JavaScriptFacts>;

// The context road's facts of a text, read on the first request for that text and cached.
[[nodiscard]] SharedJavaScriptFacts javascript_facts(std::string_view text);
// The same, read afresh (no cache).
[[nodiscard]] JavaScriptFacts read_javascript_facts(std::string_view text);

// The name-binding road's import table of a text, read on the first request for that text and cached.
[[nodiscard]] SharedFileImports javascript_import_table(std::string_view text);

// The name-binding road's reading alone: the ES imports, re-exports, require / await import bindings and
// import().then callbacks of a JavaScript or TypeScript text.
[[nodiscard]] FileImports parse_js_imports(std::string_view text);

// Not empty, every character a Unicode letter or digit, "_" or "$", and not starting with 0-9.
[[nodiscard]] bool is_js_identifier(std::string_view text);
// Adds the bindings of a braced name list ("{ a, b as c }" with " as ", "{ a, b: c }" with ":").
void bind_named_import_list(std::string_view list, std::string_view specifier, FileImports& table,
                            std::string_view separator);

inline constexpr size_t JAVASCRIPT_FACTS_CACHE_MAX_ENTRIES = 65536;
// Entries in both caches, and emptying them (for tests and diagnostics).
[[nodiscard]] size_t javascript_facts_cache_size();
void clear_javascript_facts_cache();

}  // namespace quarvel
