// Go facts: what one Go text says about its package, imports and declarations, read once per text and
// shared by every stage through process-wide caches keyed by the text.
//
// Two roads read them, by different rules. The context road (the Go edge builder and its related-file
// discovery) scans the lines of any text, a fragment's included: the package clause, the double-quoted
// import paths of import lines and blocks, exported type and function names declared at a line's start,
// and whether an init function is declared. The name-binding road (impact analysis) walks the syntax tree
// of a whole file: every import spec with its alias, every top-level declaration (grouped ones, unexported
// ones, methods with their receivers, interface methods) and every use of a name with its qualifier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tree_sitter/api.h>

#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// The context road: read from the lines of any text.

struct GoTextFacts {
    std::optional<std::string> package;  // the first package clause's name
    StringSet import_paths;              // double-quoted paths of import lines and blocks
    StringSet type_names;                // "type Name" at a line's start, Name exported
    StringSet func_names;                // "func Name(" or "func (recv) Name(" at a line's start, Name exported
    bool declares_init = false;          // "func init(" at a line's start
};
using SharedGoTextFacts = std::shared_ptr<const GoTextFacts>;

// The facts of a text, read on the first request for that text and cached.
[[nodiscard]] SharedGoTextFacts go_text_facts(std::string_view text);
// The same, read afresh (no cache).
[[nodiscard]] GoTextFacts read_go_text_facts(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The name-binding road: read from the syntax tree of a whole file.

struct GoImport {
    std::string path;                  // without its quotes or backquotes
    std::optional<std::string> alias;  // an identifier, "." (dot import) or "_" (blank import)
    friend bool operator==(const GoImport&, const GoImport&) = default;
};

struct GoDeclaration {
    std::string name;
    std::optional<std::string> receiver;  // a method's receiver type, an interface method's interface
    uint64_t start_byte = 0;
    uint64_t end_byte = 0;
    uint32_t start_line = 0;  // 1-based
    uint32_t end_line = 0;
    friend bool operator==(const GoDeclaration&, const GoDeclaration&) = default;
};

struct GoTypeName {
    std::string name;
    std::optional<std::string> package;  // pkg in pkg.T
    friend bool operator==(const GoTypeName&, const GoTypeName&) = default;
};

// What stands before a used name.
struct GoUnqualified {
    bool locally_bound = false;  // bound in the enclosing function's scope
    friend bool operator==(const GoUnqualified&, const GoUnqualified&) = default;
};
struct GoQualified {
    std::string operand;                    // the identifier or package before the dot
    std::optional<GoTypeName> operand_type;  // the type the local scope gives the operand
    bool operand_is_local = false;
    friend bool operator==(const GoQualified&, const GoQualified&) = default;
};
struct GoComplexOperand {
    friend bool operator==(const GoComplexOperand&, const GoComplexOperand&) = default;
};
using GoQualifier = std::variant<GoUnqualified, GoQualified, GoComplexOperand>;

struct GoUse {
    std::string name;
    GoQualifier qualifier;
    uint64_t start_byte = 0;
    uint32_t line = 0;  // 1-based
    bool is_call = false;
    friend bool operator==(const GoUse&, const GoUse&) = default;
};

struct GoFileBindings {
    std::string package;                     // empty without a package clause
    std::vector<GoImport> imports;           // walk order (last spec first)
    std::vector<GoDeclaration> declarations;  // walk order
    std::vector<GoUse> uses;                 // by line, then start byte
};
using SharedGoFileBindings = std::shared_ptr<const GoFileBindings>;

// One walk over a Go syntax tree and the text it was parsed from; none when the run of `stop` stops during
// the walk (polled every few thousand nodes).
[[nodiscard]] std::optional<GoFileBindings> walk_go_tree(StopToken& stop, TSNode root, std::string_view text);

// The bindings of a whole file's text: cached, or parsed with the "go" grammar, walked and stored. None
// when the grammar is missing, or the parse fails or runs past its deadline, or the run of `stop` stops
// during the parse or the walk (nothing is stored then).
[[nodiscard]] SharedGoFileBindings go_file_facts(StopToken& stop, std::string_view text);

inline constexpr size_t GO_FACTS_CACHE_MAX_ENTRIES = 16384;
// Entries in both caches, and emptying them (for tests and diagnostics).
[[nodiscard]] size_t go_facts_cache_size();
void clear_go_facts_cache();

}  // namespace quarvel
