// The Python builder of the semantic family: name references, import aliases, module imports and
// from-imports between the fragments of Python files, and the Python files near a change in the
// import graph.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/base.hpp"
#include "facts/python.hpp"

namespace quarvel::edges {

// Literals of the builder.
inline constexpr double PYTHON_IMPORT_FACTOR = 1.5;      // alias edges and names of imported modules
inline constexpr double PYTHON_WEAK_FACTOR = 0.2;        // other name edges
inline constexpr double PYTHON_MODULE_WEIGHT = 0.75;     // module-import and from-import edges
inline constexpr double PYTHON_REVERSE_FACTOR = 0.5;
inline constexpr size_t PYTHON_MAX_DEFINING_FILES = 8;   // a name defined in more files links nothing
inline constexpr size_t PYTHON_MAX_REFERENCING_FILES = 64;  // past this the weak rule is dropped

struct PythonImportScan {
    std::vector<std::pair<std::string, std::vector<std::string>>> from_imports;  // resolved module, names
    StringSet module_prefixes;  // every dotted prefix of every imported module
};

// Whether the lower-cased extension of the path is a Python one.
[[nodiscard]] bool is_python_path(std::string_view path);
// The import statements of one text written in `file`. A from-import whose name list goes on over
// further lines (parentheses, backslashes) is read to its end.
[[nodiscard]] PythonImportScan scan_python_imports(std::string_view text, std::string_view file, RepoRoot root);
// The same from the text's facts.
[[nodiscard]] PythonImportScan python_import_scan(const PythonFacts& facts, std::string_view file, RepoRoot root);
// scan_python_imports(text, file, root).module_prefixes, read without the rest of the text's facts.
[[nodiscard]] StringSet python_import_prefixes(std::string_view text, std::string_view file, RepoRoot root);
// The absolute dotted name of a from-import module written in `file`; none when it climbs past the top.
[[nodiscard]] std::optional<std::string> resolve_python_relative_module(std::string_view module, std::string_view file,
                                                                        RepoRoot root);
void insert_dotted_prefixes(std::string_view name, StringSet& set);
[[nodiscard]] StringSet python_called_names(std::string_view text);
[[nodiscard]] StringSet python_capitalized_names(std::string_view text);

class PythonEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::string name() const override { return builder_name("PythonEdgeBuilder"); }

private:
    // The related files with the hop (1 or 2) that reached each and whether it imports a changed module. At
    // each hop, per frontier file: the files of the modules it imports (its imported module prefixes in byte
    // order, a module's files in scan order), then the files importing its module, in scan order.
    [[nodiscard]] std::vector<RelatedFile> related_by_hop(
        std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
        const FileTextCache* file_cache, StopToken& run, RequestServices& services) const;
};

}  // namespace quarvel::edges
