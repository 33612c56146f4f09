// Name binding for Kotlin: whether the mentions of a name inside a caller fragment refer to one given
// Kotlin definition, judged on the facts of Kotlin files (facts/kotlin.hpp).
//
// The pieces:
//  - the resolver: one per analysis, owning the caches of facts by path and by revision, the
//    declaration index, the build module of each directory and the project dependencies of each module;
//  - the project model: Gradle and Maven build modules and the project dependencies between them;
//  - the declaration search: type names resolved to declarations through a git grep index, imports, the
//    file's package and wildcard imports; supertype chains;
//  - receiver types and member lookup; the judgement of one mention; the verdict of a caller fragment.
//
// A KotlinResolver belongs to the thread that created it; its caches keep every answer, negative ones
// included, for the resolver's life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.hpp"
#include "facts/kotlin.hpp"
#include "git/source.hpp"
#include "util/types.hpp"

namespace quarvel {

struct KotlinResolverState;

// The identity of a type declaration; an empty path marks an external type known only by its name.
struct KotlinTypeRef {
    std::string path;
    std::string name;
    std::vector<std::string> enclosing_names;  // outermost first
    friend bool operator==(const KotlinTypeRef&, const KotlinTypeRef&) = default;
};

// The definition mentions are judged against.
struct KotlinDefinition {
    KotlinDeclaration declaration;
    std::string path;                    // as the caller passed it
    std::optional<std::string> package;  // of the definition's file
};

// A member found by the member lookup: its file and a copy of its declaration.
struct KotlinMember {
    std::string path;
    KotlinDeclaration declaration;
};

// Declared type name -> at most this many files, in git's order.
inline constexpr size_t KOTLIN_INDEX_MAX_PATHS = 24;
// Supertype walks and member searches stop at this depth.
inline constexpr uint32_t KOTLIN_SUPERTYPE_MAX_DEPTH = 7;
// Project-dependency searches explore at most this many levels (the caller's module is level 1).
inline constexpr uint32_t KOTLIN_DEPENDENCY_MAX_LEVELS = 6;

class KotlinResolver {
public:
    // `root`: the repository root; `git`: the request it reads for (through its source: its snapshot, or
    // the working tree).
    KotlinResolver(std::string root, const git::GitRun& git);
    ~KotlinResolver();

    KotlinResolver(KotlinResolver&&) noexcept;
    KotlinResolver& operator=(KotlinResolver&&) = delete;
    KotlinResolver(const KotlinResolver&) = delete;
    KotlinResolver& operator=(const KotlinResolver&) = delete;

    [[nodiscard]] const std::string& root() const noexcept { return root_; }
    [[nodiscard]] const git::GitRun& git() const noexcept { return git_; }

    // Counters for tests and benchmarks: files read for facts, declaration-index builds, build and
    // settings files read.
    [[nodiscard]] size_t files_read() const noexcept;
    [[nodiscard]] size_t index_builds() const noexcept;
    [[nodiscard]] size_t build_files_read() const noexcept;

    // The caches, filled and read by the resolution functions (facts/kotlin_resolver_state.hpp).
    using State = KotlinResolverState;
    [[nodiscard]] State& state() noexcept { return *state_; }

private:
    std::string root_;
    git::GitRun git_;
    std::unique_ptr<State> state_;
};

// --- Facts of files ------------------------------------------------------------------------------

// The facts of a repository-relative file through the run's source; none when unreadable, not UTF-8 or
// without facts. Cached per path text.
[[nodiscard]] SharedKotlinFacts kotlin_facts_for_path(KotlinResolver& resolver, std::string_view path);
// The facts of the file's content at a revision (invalid UTF-8 replaced); none when git cannot show it or
// the revision is refused. Cached per (revision, path).
[[nodiscard]] SharedKotlinFacts kotlin_facts_at_revision(KotlinResolver& resolver, std::string_view revision,
                                                         std::string_view path);
// The innermost declaration named `name` whose lines hold `line` in the file, as a definition.
[[nodiscard]] std::optional<KotlinDefinition> kotlin_declaration_at(KotlinResolver& resolver, std::string_view path,
                                                                    std::string_view name, uint32_t line);

// --- Verdicts ------------------------------------------------------------------------------------

// The names under which the definition can be mentioned in a file with these imports.
[[nodiscard]] std::vector<std::string> kotlin_reference_names(std::span<const KotlinImport> imports,
                                                              const KotlinDefinition& definition);
// The verdict of the caller fragment (lines start..end, 1-based, inclusive) against the definition.
[[nodiscard]] BindingVerdict resolve_kotlin_reference(KotlinResolver& resolver, std::string_view caller_path,
                                                      uint32_t start_line, uint32_t end_line,
                                                      const KotlinDefinition& definition);
// The outcome of one mention of the caller file against the definition.
[[nodiscard]] BindingOutcome kotlin_reference_outcome(KotlinResolver& resolver, std::string_view caller_path,
                                                      const KotlinFacts& caller, const KotlinReference& reference,
                                                      const KotlinDefinition& definition);

// --- Project model -------------------------------------------------------------------------------

// The nearest directory at or above the file holding build.gradle.kts, build.gradle or pom.xml ("" the
// root); none when there is none.
[[nodiscard]] std::optional<std::string> kotlin_module_dir(KotlinResolver& resolver, std::string_view path);
// Bound, or unresolved "project_dependency_unknown" when the caller's module cannot be shown to depend on
// the definition's module.
[[nodiscard]] BindingOutcome project_dependency_outcome(KotlinResolver& resolver, std::string_view caller_path,
                                                        std::string_view definition_path);
// The module directories a module's Gradle scripts name with project(...), in order, duplicates kept.
[[nodiscard]] std::vector<std::string> gradle_project_dependencies(KotlinResolver& resolver,
                                                                   std::string_view module_dir);

// --- Declaration search --------------------------------------------------------------------------

[[nodiscard]] std::optional<KotlinTypeRef> find_kotlin_type_declaration(KotlinResolver& resolver,
                                                                        std::string_view path,
                                                                        const KotlinFacts& facts,
                                                                        std::string_view name);
// The found declaration, else the external type {"", name, []}.
[[nodiscard]] KotlinTypeRef resolve_kotlin_type_name(KotlinResolver& resolver, std::string_view path,
                                                     const KotlinFacts& facts, std::string_view name);
// Whether `type` inherits from `target` through declared supertypes (depth 0 at the outer call).
[[nodiscard]] bool kotlin_declarations_named(KotlinResolver& resolver, const KotlinTypeRef& type,
                                             const KotlinTypeRef& target, uint32_t depth = 0);
[[nodiscard]] std::optional<KotlinTypeRef> enclosing_type_ref(const KotlinDefinition& definition);
[[nodiscard]] std::string kotlin_qualified_name(const KotlinDefinition& definition);
// A bare name in the caller file against the definition: imports, the file itself, shadowing,
// packages, wildcard imports.
[[nodiscard]] BindingOutcome kotlin_import_outcome(KotlinResolver& resolver, std::string_view caller_path,
                                                   const KotlinFacts& caller, std::string_view name,
                                                   const KotlinDefinition& definition);
// The declared type names the index lists files for (built on first use; for tests).
[[nodiscard]] std::vector<std::string> kotlin_index_paths(KotlinResolver& resolver, std::string_view name);

// --- Receiver types and members ------------------------------------------------------------------

[[nodiscard]] std::vector<KotlinTypeRef> enclosing_type_refs(std::string_view path,
                                                             std::span<const KotlinDeclaration> declarations,
                                                             uint64_t offset);
[[nodiscard]] std::optional<KotlinTypeRef> kotlin_receiver_type(KotlinResolver& resolver, std::string_view path,
                                                                const KotlinFacts& facts, uint64_t offset,
                                                                const KotlinReceiver& receiver);
[[nodiscard]] std::optional<KotlinTypeRef> kotlin_name_type(KotlinResolver& resolver, std::string_view path,
                                                            const KotlinFacts& facts, std::string_view name,
                                                            uint64_t offset);
[[nodiscard]] std::optional<KotlinTypeRef> kotlin_property_type(KotlinResolver& resolver, const KotlinTypeRef& type,
                                                                std::string_view name);
[[nodiscard]] std::optional<KotlinTypeRef> kotlin_value_type(KotlinResolver& resolver, std::string_view path,
                                                             const KotlinFacts& facts,
                                                             const std::optional<std::string>& declared_type,
                                                             const std::optional<KotlinInitializerCall>& call,
                                                             uint64_t offset);
[[nodiscard]] std::optional<KotlinTypeRef> kotlin_call_result_type(KotlinResolver& resolver, std::string_view path,
                                                                   const KotlinFacts& facts, std::string_view callee,
                                                                   uint64_t offset);
[[nodiscard]] std::optional<KotlinMember> find_kotlin_member(KotlinResolver& resolver, const KotlinTypeRef& type,
                                                             std::string_view name, uint32_t depth = 0);

}  // namespace quarvel
