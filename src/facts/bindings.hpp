// Name binding for Python, JavaScript and TypeScript: whether a mention of a name inside one fragment
// refers to one given definition in another file.
//
// The pieces, from the bottom up:
//  - outcomes and verdicts: the judgement of one mention and the fold of a caller's mentions;
//  - import tables: the names a file's import statements bind (Python statements, ES imports,
//    re-exports, require and dynamic import()), read with the rest of the text's facts
//    (facts/python.hpp, facts/javascript.hpp) and shared with the edge builders;
//  - module resolution: which repository file a module text denotes (relative paths, tsconfig
//    "paths" aliases with "extends", base URLs, workspace packages, index files);
//  - reference resolution: every mention of a name in a caller judged through the caller's imports,
//    re-export chains and the receiver of a member access.
//
// An ImportResolver belongs to one analysis and to the thread that created it; its caches are plain
// maps that keep every answer, negative ones included, for the resolver's life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "facts/javascript.hpp"
#include "facts/python.hpp"
#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"
#include "util/types.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Outcomes and verdicts.

// Ordered by strength: Bound > Unresolved > NotBound. Empty marks a verdict nothing was merged into.
enum class BindingKind : uint8_t { NotBound = 0, Unresolved = 1, Bound = 2, Empty = 3 };

// The whole vocabulary of reasons an outcome can be unresolved for.
namespace binding_reason {
inline constexpr std::string_view RECEIVER_UNRESOLVED = "receiver_unresolved";
inline constexpr std::string_view IMPORT_UNRESOLVED = "import_unresolved";
inline constexpr std::string_view AMBIGUOUS_MODULE = "ambiguous_module";
inline constexpr std::string_view WILDCARD_IMPORT = "wildcard_import";
inline constexpr std::string_view PROJECT_DEPENDENCY_UNKNOWN = "project_dependency_unknown";
inline constexpr std::string_view DISPATCH = "dispatch";
inline constexpr std::string_view OVERLOADED = "overloaded";
}  // namespace binding_reason

struct BindingOutcome {
    BindingKind kind = BindingKind::NotBound;
    std::string_view reason;  // one of binding_reason (static text); set only when unresolved

    [[nodiscard]] static BindingOutcome not_bound() noexcept { return {BindingKind::NotBound, {}}; }
    [[nodiscard]] static BindingOutcome bound() noexcept { return {BindingKind::Bound, {}}; }
    [[nodiscard]] static BindingOutcome unresolved(std::string_view reason) noexcept {
        return {BindingKind::Unresolved, reason};
    }
    friend bool operator==(const BindingOutcome&, const BindingOutcome&) = default;
};

struct BindingVerdict {
    BindingOutcome outcome{BindingKind::Empty, {}};
    std::vector<uint32_t> lines;  // mentions at the verdict's kind, each once, in first-merge order
    bool flag = false;            // every mention merged at the verdict's kind carried the mark

    [[nodiscard]] BindingKind kind() const noexcept { return outcome.kind; }
    friend bool operator==(const BindingVerdict&, const BindingVerdict&) = default;
};

// Folds one mention into the verdict: a stronger kind replaces what is held, a weaker one is ignored,
// an equal one keeps the first reason, clears the flag on a false mark and adds the line once.
void merge_binding_outcome(BindingVerdict& verdict, const BindingOutcome& outcome, bool mark, uint32_t line);

// The binding model of the language of the path's lower-cased extension when the extension is marked
// `Mark::bound` (py/pyi Python; js, ts, jsx, tsx, mjs, cjs, mts, cts JavaScript); anything else None.
[[nodiscard]] BindingLanguage binding_language_for_path(std::string_view path);

// An import statement or a re-export naming a module ("import ", "from ", "export ... from ...").
[[nodiscard]] bool is_import_line(std::string_view line);

// ---------------------------------------------------------------------------------------------
// Import tables.

// ImportBinding and FileImports, and the readings of Python and JavaScript import statements, live with the
// other facts of those languages' texts (facts/python.hpp, facts/javascript.hpp), which the edge builders
// read too.

// ---------------------------------------------------------------------------------------------
// tsconfig / jsconfig path aliases.

struct PathAlias {
    std::string pattern;               // at most its first "*" is a wildcard
    std::vector<std::string> targets;  // in order
    friend bool operator==(const PathAlias&, const PathAlias&) = default;
};

struct TsConfig {
    std::vector<PathAlias> aliases;         // in precedence order for equal specificity
    std::optional<std::string> base_url;    // normalised repository-relative directory
    std::optional<std::string> paths_base;  // directory of the file that supplied "paths"
    bool complete = false;                  // the file and its whole "extends" chain were followed
    friend bool operator==(const TsConfig&, const TsConfig&) = default;
};

// Deepest "extends" level followed (a chain is at most nine files: depths 0 to 8).
inline constexpr uint32_t TSCONFIG_EXTENDS_MAX_DEPTH = 8;

using util::normalize_relative_path;

// JSON with comments made plain: "//" and "/* */" comments outside strings removed (line feeds kept),
// then every trailing comma before "}" or "]" removed.
[[nodiscard]] std::string relaxed_json_to_json(std::string_view text);

// The configuration of the repository-relative config file, following relative "extends" entries that
// are in `files`. Reads go through read_source_bytes within `root`. Never fails: an unreadable or
// malformed file gives the empty TsConfig.
[[nodiscard]] TsConfig load_tsconfig_paths(const git::GitRun& git, std::string_view root,
                                           const StringSet& files, std::string_view config_path, uint32_t depth);

// Whether the repository-relative path names a tsconfig*.json or jsconfig*.json file.
[[nodiscard]] bool is_ts_config_path(std::string_view path);

// Every tsconfig*.json / jsconfig*.json of `files` loaded at depth 0 (files named tsconfig.json first,
// then by path) and merged per directory: an alias only when its pattern is new, the first base URL and
// paths base win, complete when all are. Keys are directories ("" for the root). The files not yet loaded
// when the run says stop are left out.
[[nodiscard]] StringMap<TsConfig> load_repository_ts_configs(const git::GitRun& git, std::string_view root,
                                                             std::span<const std::string> files,
                                                             const StringSet& file_set);

// ---------------------------------------------------------------------------------------------
// Workspace packages.

struct WorkspacePackage {
    std::string dir;                   // directory of the manifest ("" at the root)
    std::vector<std::string> entries;  // source, exports, exports import/default, module, main
    friend bool operator==(const WorkspacePackage&, const WorkspacePackage&) = default;
};
using WorkspacePackages = StringMap<WorkspacePackage>;

// The package.json manifests of `files` (outside node_modules) by their "name"; `files` is visited in
// the given order and a later manifest of the same name wins. The manifests not yet read when the run says
// stop are left out.
[[nodiscard]] WorkspacePackages build_workspace_packages(const git::GitRun& git, std::string_view root,
                                                         std::span<const std::string> files);

// ---------------------------------------------------------------------------------------------
// Module resolution.

struct ModuleResolution {
    enum class Kind : uint8_t { One, Several, NotLocal, Unresolvable };
    Kind kind = Kind::Unresolvable;
    std::vector<std::string> paths;  // One: the file; Several: the candidates, sorted by bytes

    [[nodiscard]] static ModuleResolution one(std::string path) { return {Kind::One, {std::move(path)}}; }
    [[nodiscard]] static ModuleResolution not_local() { return {Kind::NotLocal, {}}; }
    [[nodiscard]] static ModuleResolution unresolvable() { return {Kind::Unresolvable, {}}; }
    friend bool operator==(const ModuleResolution&, const ModuleResolution&) = default;
};

struct AliasMatch {
    std::string captured;
    uint64_t specificity = 0;  // length of the prefix before "*"; the largest value for an exact pattern
};
// The match of a "paths" pattern against a specifier, or none.
[[nodiscard]] std::optional<AliasMatch> match_path_alias(std::string_view specifier, std::string_view pattern);

// The 16 suffixes a JavaScript module base path is probed with, in order (the JavaScript and TypeScript
// rows' `module_suffixes`).
[[nodiscard]] std::span<const std::string_view> js_probe_suffixes();

// The per-analysis object of Python and JavaScript/TypeScript binding, with its caches. Confined to the
// thread that uses it.
class ImportResolver {
public:
    // `files`: every repository-relative path the resolver may resolve to; `ts_configs`: the loaded
    // configuration of each directory that has one ("" for the root); `git`: the request the analysis reads
    // for (through its source), whose run the loading of workspace packages polls.
    ImportResolver(std::string root, const git::GitRun& git, std::vector<std::string> files,
                   StringMap<TsConfig> ts_configs);
    // The same with the configurations loaded from `files` by load_repository_ts_configs.
    [[nodiscard]] static ImportResolver for_repository(std::string root, const git::GitRun& git,
                                                       std::vector<std::string> files);

    ImportResolver(ImportResolver&&) noexcept = default;
    ImportResolver& operator=(ImportResolver&&) = delete;
    ImportResolver(const ImportResolver&) = delete;
    ImportResolver& operator=(const ImportResolver&) = delete;

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    [[nodiscard]] const git::GitRun& git() const noexcept { return git_; }
    [[nodiscard]] const StringSet& files() const noexcept { return file_set_; }
    [[nodiscard]] const StringMap<TsConfig>& ts_configs() const noexcept { return ts_configs_; }

    // The file's bytes through the run's source, as UTF-8 text; none when unreadable or not UTF-8.
    [[nodiscard]] std::optional<std::string> read_text(std::string_view path) const;

    // The import table of a repository-relative path, read once and shared (keyed by the path as given).
    [[nodiscard]] SharedFileImports file_import_table(std::string_view path);
    // Which repository file the module text denotes, seen from the importer (cached per pair).
    [[nodiscard]] ModuleResolution resolve_module_files(std::string_view importer, std::string_view specifier);
    // The first file of `files` among the probe candidates of the base path.
    [[nodiscard]] std::optional<std::string> probe_module_file(std::string_view base) const;
    // The workspace package map, built on first use.
    [[nodiscard]] const WorkspacePackages& packages();

    // The assignment and annotation patterns of a variable, compiled on first need and kept.
    struct VariablePatterns {
        std::optional<util::Regex> assignment;
        std::optional<util::Regex> annotation;
    };
    [[nodiscard]] const VariablePatterns& variable_patterns(std::string_view variable);

    // Numbers of files read for import tables and of module answers computed (not served from cache).
    [[nodiscard]] size_t tables_read() const noexcept { return tables_read_; }
    [[nodiscard]] size_t resolutions_computed() const noexcept { return resolutions_computed_; }

private:
    ModuleResolution resolve_python(std::string_view importer, std::string_view specifier) const;
    ModuleResolution resolve_javascript(std::string_view importer, std::string_view specifier);

    std::string root_;
    git::GitRun git_;
    std::vector<std::string> sorted_files_;
    StringSet file_set_;
    // Positions in sorted_files_ by file name, and of the __init__.py files by their directory's name:
    // the absolute Python rule looks its candidates up here instead of scanning every file.
    StringMap<std::vector<uint32_t>> files_by_name_;
    StringMap<std::vector<uint32_t>> inits_by_dir_name_;
    StringMap<TsConfig> ts_configs_;
    StringMap<SharedFileImports> import_tables_;
    StringMap<ModuleResolution> resolutions_;
    std::optional<WorkspacePackages> packages_;
    StringMap<std::unique_ptr<VariablePatterns>> variable_patterns_;
    size_t tables_read_ = 0;
    size_t resolutions_computed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reference resolution.

// A byte of a name as the reference reading cuts names: an ASCII letter, digit or '_', or '$' (which a
// JavaScript name may hold). A word index that finds the fragments where the reading may find a name cuts
// its words with the same test.
[[nodiscard]] constexpr bool is_reference_name_byte(char c) noexcept { return is_ascii_word_byte(c) || c == '$'; }

// The first occurrence of `name` in `text` at or after `from` that is a whole name (no byte of a name right
// before or right after it), or npos; an empty name has none.
[[nodiscard]] size_t find_whole_reference_name(std::string_view text, std::string_view name, size_t from = 0) noexcept;

// The caller fragment under judgement.
struct BindingCaller {
    std::string path;                                   // repository-relative file path
    std::string text;                                   // the fragment's text
    uint32_t start_line = 0;                            // line number of the text's first line
    std::optional<std::string> enclosing_class;         // name of the class the fragment sits in
    std::optional<std::string> enclosing_class_header;  // that class's header line
};

// The definition under judgement; an owner makes it a class member ("<object>": an object literal's).
struct BindingTarget {
    std::string path;
    std::string name;
    std::optional<std::string> owner;
};

// Every mention of the target's name (and of the caller's local aliases of it) judged and folded.
[[nodiscard]] BindingVerdict resolve_python_js_reference(ImportResolver& resolver, const BindingCaller& caller,
                                                         const BindingTarget& target);
// The parameter names of the function whose head begins the text.
[[nodiscard]] StringSet caller_parameter_names(std::string_view text);
// Whether some line of the text assigns or binds the name itself.
[[nodiscard]] bool binds_locally(std::string_view text, std::string_view name);

// The receiver written before a mention at `position`: none without a member-access dot, the empty
// text when the receiver is no name chain.
[[nodiscard]] std::optional<std::string> receiver_before(std::string_view line, size_t position);
[[nodiscard]] BindingOutcome member_receiver_outcome(ImportResolver& resolver, const BindingCaller& caller,
                                                     const BindingTarget& target, std::string_view receiver);
// The base names of a class header line (Python base list, extends / implements), in order.
[[nodiscard]] std::vector<std::string> class_bases(std::string_view header_line);
// The type the caller gives a variable: a with-statement, a constructor or factory call assigned to
// it, or an annotation.
[[nodiscard]] std::optional<std::string> infer_receiver_type(ImportResolver& resolver, const BindingCaller& caller,
                                                             std::string_view variable);
[[nodiscard]] BindingOutcome receiver_type_binding(ImportResolver& resolver, std::string_view file,
                                                   std::string_view type, std::string_view definition_path,
                                                   std::string_view owner);

// Re-export chains enter at most this many intermediate files.
inline constexpr uint32_t REEXPORT_MAX_DEPTH = 3;

[[nodiscard]] BindingOutcome import_binding(ImportResolver& resolver, std::string_view file, std::string_view name,
                                            std::string_view definition_path, std::string_view definition_name);
[[nodiscard]] BindingOutcome import_entry_binding(ImportResolver& resolver, std::string_view file,
                                                  const ImportBinding& binding, std::string_view definition_path,
                                                  std::string_view definition_name, uint32_t depth);
[[nodiscard]] bool is_default_export(ImportResolver& resolver, std::string_view definition_path,
                                     std::string_view definition_name);
// Whether the receiver expression names the module of the definition: the module itself, or (for the
// namespace of a whole-module import, with nothing after it) a module that passes the definition's name on.
[[nodiscard]] BindingOutcome module_receiver_binding(ImportResolver& resolver, std::string_view file,
                                                     std::string_view expression, std::string_view definition_path,
                                                     std::string_view definition_name);

}  // namespace quarvel
