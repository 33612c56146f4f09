// Python facts: what one Python text says about its imports and definitions, read once per text and
// shared by every stage through a process-wide cache keyed by the text.
//
// Two roads read imports, by different rules. The context road (the Python edge builder and its
// related-file discovery) takes the first module of each import statement and the name list of each
// from-import, lines matched anywhere in the text. The name-binding road (impact analysis) joins
// continued statements first, cuts comments, and binds every local name an import introduces, aliases
// and wildcards included. Both are read here, from the same text, so a fix to one reading is made once; both
// read the syntax of an import through facts/python_import_syntax.hpp, as every other stage does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facts/imports.hpp"
#include "util/types.hpp"

namespace quarvel {

struct PythonFromImport {
    std::string module;              // as written: a relative module keeps its leading dots
    std::vector<std::string> names;  // the imported names (before any "as"), "*" left out
    friend bool operator==(const PythonFromImport&, const PythonFromImport&) = default;
};

struct PythonFacts {
    // The context road.
    std::vector<std::string> imported_modules;   // the first module of each import statement, text order
    std::vector<PythonFromImport> from_imports;  // text order
    StringSet definitions;                        // names of def, class and async def, any indentation
    // The name-binding road.
    FileImports imports;
};
using SharedPythonFacts = std::shared_ptr<const PythonFacts>;

// The facts of a text, read on the first request for that text and cached.
[[nodiscard]] SharedPythonFacts python_facts(std::string_view text);
// The context road's module names alone, as the facts hold them: `imported` the imported_modules,
// `from` each from-import's module, text order. Read afresh, without the definitions, the from-imports'
// name lists or the name-binding road (a reader of whole files that wants only where they import from).
struct PythonImportModules {
    std::vector<std::string> imported;
    std::vector<std::string> from;
};
[[nodiscard]] PythonImportModules read_python_import_modules(std::string_view text);
// The same, read afresh (no cache).
[[nodiscard]] PythonFacts read_python_facts(std::string_view text);

// The name-binding road's reading alone: the import statements of a Python text (parenthesised and
// backslash continuations joined).
[[nodiscard]] FileImports parse_python_imports(std::string_view text);

// Room for the texts of one request on a repository of a thousand Python files and more (some 25,000
// fragment texts besides the files'), so the next request on it finds them instead of an emptied cache.
inline constexpr size_t PYTHON_FACTS_CACHE_MAX_ENTRIES = 65536;
[[nodiscard]] size_t python_facts_cache_size();
void clear_python_facts_cache();

}  // namespace quarvel
