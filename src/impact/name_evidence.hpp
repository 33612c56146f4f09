// Textual evidence that a caller names a changed definition: the aliases a file imports the definition's
// module under, whole-word mentions of the name in the caller's code, and whether the caller's file can
// reach the definition's module at all.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "impact/predicates.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// Without a stem a member access counts whatever its receiver; with one (possibly empty) only a receiver
// equal to the stem (ASCII case-insensitively) or to an alias counts.
struct NameEvidence {
    std::optional<std::string> stem;
    std::vector<std::string> aliases;
    // C and C++: the qualifiers a call may write before the name ("a::run", "Shape::scaled"), its class for a
    // member function, and whether the caller is code of that class. A member function is named after "." or
    // "->", by its class or inside its class; a free function alone or by one of its namespaces.
    std::optional<std::vector<std::string>> c_qualifiers = std::nullopt;
    std::optional<std::string> c_class = std::nullopt;
    bool inside_class = false;
};

// The names after "as" on the lines of the fragments that name the stem; sorted, without repeats.
[[nodiscard]] std::vector<std::string> module_aliases_in_file(std::string_view stem,
                                                              std::span<const Fragment* const> fragments);

// Whether the caller's code names the definition as a whole word, bare or through an accepted receiver.
// An absent name always counts.
[[nodiscard]] bool mentions_name_in_code(const Fragment& caller, const std::optional<std::string>& name,
                                         const NameEvidence& evidence);
// The file line numbers of the caller's code lines that mention the name so, ascending: those that call it
// (the name followed by "(") when there are any, else every one; none for an absent or empty name.
[[nodiscard]] std::vector<uint32_t> name_mention_lines(const Fragment& caller, const std::optional<std::string>& name,
                                                       const NameEvidence& evidence);

// The file line numbers of the caller's code lines that build a type through a constructor whose calls write
// one of the `written` names ("Box", a Dart named constructor's "Box.origin", PHP's "__construct"), ascending: "new" before the name ("new Box(3)",
// "new app.Box(3)", "new Box"), an argument list or initialiser right after it where no receiver comes before
// ("Box(3)", "geo::Box(3)", "Box<int>{3}", "Box.origin()"), a C++ variable built where it is declared
// ("Box b(3);", "Box b{3};"), C#'s target-typed "Box b = new(3)", a reference to the constructor
// ("Box::new") and a call of PHP's by its own name ("parent::__construct($v)").
[[nodiscard]] std::vector<uint32_t> construction_lines(const Fragment& caller, std::span<const std::string_view> written);

// Whether the caller's file can reach the definition's module: same file, same directory in a language
// that needs no import, its identifiers naming the module (or the directory of a generic module name), or
// an import line naming the directory and the name.
[[nodiscard]] bool caller_names_module(std::string_view caller_path, const ImpactFileIndex& index,
                                       const std::optional<std::string>& name, std::string_view definition_path);

// Whether some line, after leading white space, begins with "from ", "import ", "use " or "export " and
// holds both words as whole words.
[[nodiscard]] bool import_line_mentions(std::string_view first, std::string_view second, std::string_view text);

}  // namespace quarvel::impact
