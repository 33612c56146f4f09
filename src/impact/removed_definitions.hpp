// Definitions a change removed: for every code file that loses lines, the definitions it had at the base
// revision and no longer has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/comment_blanking.hpp"
#include "pipeline/scored_state.hpp"

namespace quarvel::impact {

struct RemovedDefinition {
    std::string name;                  // at the base revision, at least 3 bytes
    std::string path;                  // the file's current repository-relative path
    std::string lines;                 // "start-end" at the base revision
    bool is_public = false;
    std::optional<std::string> owner;  // the enclosing definition's name (C++: the class a method's head names)
    std::vector<std::string> namespaces;  // C++: the namespaces around it, outermost first
    friend bool operator==(const RemovedDefinition&, const RemovedDefinition&) = default;
};

// In discovery order; each name once (the first file wins). Never fails: a file whose definitions cannot
// be read on either side contributes nothing and is recorded in the state. A file that
// still exists but cannot be read now is skipped (it does not count as having lost every definition).
[[nodiscard]] std::vector<RemovedDefinition> removed_definitions(const ScoredState& state, std::string_view base);

// definition_symbols of the text, kept in the process by the path's language and the text's blob key: a later
// request on the same change parses neither side again. A parse that gave no list is not kept (null). The
// list is shared with the cache, not copied: a file of many thousand definitions costs no copy per request.
// The parse follows the run of `stop` (an unlimited one when none is named).
using KeptSymbols = std::shared_ptr<const std::vector<DefinitionSymbol>>;
[[nodiscard]] KeptSymbols kept_definition_symbols(std::string_view path, std::string_view text, StopToken& stop);
[[nodiscard]] KeptSymbols kept_definition_symbols(std::string_view path, std::string_view text);

}  // namespace quarvel::impact
