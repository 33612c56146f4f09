// The facts the JVM builder and its discovery read from Java, Kotlin and Scala text: the package a text
// declares, the names it imports, the type names it declares and the capitalised words it mentions. Java
// and Kotlin are read with patterns; Scala from a clean tree-sitter tree when one can be had (imports,
// package, supertypes of extends clauses), else with patterns and a line-based import reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/types.hpp"

namespace quarvel::edges {

[[nodiscard]] bool is_java_path(std::string_view path);
[[nodiscard]] bool is_kotlin_path(std::string_view path);
[[nodiscard]] bool is_scala_path(std::string_view path);
[[nodiscard]] bool is_jvm_path(std::string_view path);

// One Scala import: `prefix` (may be empty), the imported member names (never their aliases), and whether
// it brings in everything under the prefix ("_", "*" or "given").
struct ScalaImport {
    std::string prefix;
    std::vector<std::string> selectors;
    bool wildcard = false;
    friend bool operator==(const ScalaImport&, const ScalaImport&) = default;
};

struct ScalaFacts {
    std::vector<ScalaImport> imports;
    std::optional<std::string> package;
    StringSet extends_types;  // simple names of the types of every extends clause
};

// Type names the text declares, by the path's language (Java, Kotlin or Scala); empty for other paths.
[[nodiscard]] StringSet jvm_declared_type_names(std::string_view text, std::string_view path);
// Imported names by the path's language. Java: the dotted name of each import, a wildcard keeping its
// ".*", a static import naming its class. Kotlin: package segments and at most one capitalised segment or
// ".*". Scala: prefix.selector for each selector, and the prefix of a wildcard import.
[[nodiscard]] StringSet jvm_imported_names(std::string_view text, std::string_view path);
// Every word that begins with an ASCII capital letter.
[[nodiscard]] StringSet jvm_capitalized_names(std::string_view text);
// The same words into `out`, sorted, each once (views of the text).
void jvm_capitalized_words(std::string_view text, std::vector<std::string_view>& out);
// Adds the member names the member-access pattern `\.\s*([a-zA-Z_]\w{2,})` captures, lower-cased: a word of
// three or more characters starting with an ASCII letter or "_", after a "." and optional white space.
void jvm_member_access_names(std::string_view text, StringSet& out);
// Adds the names the call pattern `(?:^|[^.\w$])([a-zA-Z_]\w{2,})\s*\(` captures, lower-cased, matches taken
// one after another as the pattern finds them: a word of three or more characters starting with an ASCII
// letter or "_", followed by optional white space and "(", at the text's start or after a well-formed
// character other than "." and "$" that no earlier match took.
void jvm_called_names(std::string_view text, StringSet& out);
// The package the text declares (Scala: from the tree when there is one, else the package lines).
[[nodiscard]] std::optional<std::string> jvm_package_name(std::string_view text, std::string_view path);
// The imports of a Scala text: from the tree when there is one, else from the line reader.
[[nodiscard]] std::vector<ScalaImport> scala_imports(std::string_view text);
// The imported name of a selector: before "=>" and before " as ", untrimmed.
[[nodiscard]] std::string_view scala_selector_imported_name(std::string_view selector);
// The facts of a clean Scala tree, none when the grammar is missing or the parse fails or has an error.
// Cached per thread by the text (up to 4096 texts).
[[nodiscard]] std::optional<ScalaFacts> scala_facts(std::string_view text);
// The line-based readers used when there is no tree.
[[nodiscard]] std::vector<ScalaImport> scala_imports_from_lines(std::string_view text);
[[nodiscard]] std::optional<std::string> scala_package_from_lines(std::string_view text);

// The comment-blanked text of a whole Java file (as comment_blanked_text gives it from the syntax tree of a
// file that parses without error) found by one byte scan: comments and string literals turned into spaces,
// line breaks and character literals kept, the common indent of the lines left as it was. None when the
// scan meets what it does not read as the tree does: a text block, a template's embedded expression, a
// literal or comment left open, a line break inside a string or an escape that names no character.
[[nodiscard]] std::optional<std::string> java_blanked_by_scan(std::string_view text);

}  // namespace quarvel::edges
