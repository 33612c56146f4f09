// What a line found by the removed-name search binds the name to. The lines are read from their whole files with
// comments and literals blanked, so an inner line of a block comment or a docstring names nothing. In C and C++
// a removed function stays defined for a caller where the same name is still defined with external linkage in
// another file, or as a macro or a `static` function in the caller's file or a header it includes; a member or
// a variable of the name is no use of the function.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/scored_state.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// The files a name search found, read once each through the request's source.
class HitFiles {
public:
    HitFiles(const ScoredState& state, std::span<const std::string> source_paths);

    // The file's text, or null when it cannot be read as UTF-8.
    [[nodiscard]] const std::string* text(std::string_view path);
    // The file's line (1-based) with comments and literals blanked; none when the file cannot be read or the
    // line is past its end. A text the grammar cannot read is taken as it is.
    [[nodiscard]] std::optional<std::string_view> code_line(std::string_view path, uint32_t line);
    // Lines first..last (1-based, inclusive) of the blanked text, or none.
    [[nodiscard]] std::optional<std::string_view> code_lines(std::string_view path, uint32_t first, uint32_t last);
    // Whether `from` is `target` or includes it through its #include directives, directly or through the files
    // they name (a target resolved beside the including file first, else by the files whose path ends with it).
    [[nodiscard]] bool includes(std::string_view from, std::string_view target);
    // The files `from` includes, directly or through others, in the order the walk meets them.
    [[nodiscard]] std::vector<std::string> included_files(std::string_view from);

private:
    struct Read {
        std::optional<std::string> text;
        SharedString code;
        std::vector<size_t> line_starts;
    };
    Read& read(std::string_view path);
    std::vector<std::string> resolve_include(std::string_view from, std::string_view written);
    // Walks the files `from` includes (itself first) until `met` returns true for one; whether it did.
    template <class Met>
    bool walk_includes(std::string_view from, Met met);

    const ScoredState& state_;
    std::span<const std::string> source_paths_;
    StringMap<Read> files_;
    std::optional<StringMap<std::vector<std::string>>> by_file_name_;
};

// How a C or C++ file's blanked text defines a name at file or namespace scope.
struct CNameDefinitions {
    bool macro = false;              // "#define name" (object-like or function-like)
    bool internal_function = false;  // a function definition with `static` in its head
    bool external_function = false;  // a function definition without it
    std::vector<uint32_t> external_lines;  // the 1-based lines of those definitions' names
};
[[nodiscard]] CNameDefinitions c_name_definitions(std::string_view code, std::string_view name);

// The namespaces (outermost first) around the given line of a C++ blanked text.
[[nodiscard]] std::vector<std::string> c_namespaces_at(std::string_view code, uint32_t line);

// Where the unqualified lookup of a name at the start of a line of a C++ blanked text looks (argument-dependent
// lookup aside): the namespaces around the line (outermost first) and every one that a using-directive ("using
// namespace a::b;") or a using-declaration of the name ("using a::b::name;") in effect there names, as written.
struct CLookup {
    std::vector<std::string> enclosing;
    std::vector<std::vector<std::string>> named;
    // Whether a member of the namespace (outermost first; empty for the global one) is found: the namespace
    // encloses the line, or a using-directive or using-declaration names it.
    [[nodiscard]] bool reaches(std::span<const std::string> scope) const;
};
[[nodiscard]] CLookup c_lookup_at(std::string_view code, uint32_t line, std::string_view name);

// The class a C++ function head qualifies its name with ("double Shape::scaled(" gives "Shape"), or none.
[[nodiscard]] std::optional<std::string> c_head_qualifier(std::string_view head, std::string_view name);

// Where the occurrence of `name` at `at` of a blanked C or C++ line stands.
enum class COccurrence {
    Plain,      // written alone ("name(" or "name;")
    Member,     // after "." or "->"
    Qualified,  // after "X::"; `qualifier` holds X (empty for "::name")
};
[[nodiscard]] COccurrence c_occurrence(std::string_view line, size_t at, std::string& qualifier);

// Whether the blanked C or C++ code declares `name` as a variable, a parameter or a member ("int name = 0;",
// "struct s *name)", "int (*name)(int);").
[[nodiscard]] bool c_declares_variable(std::string_view code, std::string_view name);

// Whether the occurrence of `name` at `at` of a blanked C or C++ line is the head of a declaration or a
// definition of a function of the name ("int name(int x);", "double name(double f) const {").
[[nodiscard]] bool c_declares_function(std::string_view line, size_t at, std::string_view name);

}  // namespace quarvel::impact
