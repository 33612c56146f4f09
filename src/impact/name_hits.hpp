// Whether a line found by a name search refers to a definition of a given file: through the file's
// imports, or through a name qualified by the file's stem.
#pragma once

#include <string_view>

#include "facts/bindings.hpp"

namespace quarvel::impact {

// Whether the module specifier, seen from `file`, resolves to exactly the one file `target`.
[[nodiscard]] bool module_resolves_to_file(ImportResolver& resolver, std::string_view file, std::string_view module,
                                           std::string_view target);

// Whether an import of `file` (a module imported whole, or the module of an imported name) resolves to
// exactly the one file `target`.
[[nodiscard]] bool file_imports_file(ImportResolver& resolver, std::string_view file, std::string_view target);

// Whether `file` brings `name` from `target` into scope for `line`: a wildcard import, a namespace import
// used as "K.name" on the line, or a named import of `name` (any alias), of the target itself or of a module
// that re-exports the name from it.
[[nodiscard]] bool file_imports_name_from(ImportResolver& resolver, std::string_view file, std::string_view line,
                                          std::string_view name, std::string_view target);

// Whether the line writes the name qualified by the path's file stem ("stem::name" or "stem.name").
[[nodiscard]] bool name_qualified_by_stem(std::string_view name, std::string_view line, std::string_view path);

}  // namespace quarvel::impact
