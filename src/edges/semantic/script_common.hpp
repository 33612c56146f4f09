// The one shape shared by the semantic builders of the scripting and functional languages (Ruby, Perl, PHP,
// shell, Lua, R, Julia, Haskell, OCaml, Clojure, Elixir, Erlang, Nim, Zig), of Swift and Dart, and the
// passes of the larger language builders. Each scripting language contributes a table: its file test (a
// query of the language table), its edge kinds, a definition pass and a reference pass over its fragments,
// and the names (or relative paths) its discovery follows. This module runs the table: it keeps the language's fragments, looks the kinds' weights up once,
// builds the file index, runs the definition pass over every kept fragment before the reference pass (so a
// fragment also reaches definitions that come after it), and drives discovery over the changed files of the
// language. A larger builder keeps its own indexes beside the same per-call context and runs its own passes
// over it, each pass polling the run per fragment and linking through the context.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/weights.hpp"
#include "util/regex.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges::script {

// ---------------------------------------------------------------------------------------------
// Text helpers of the tables.

// Group `group` of every match of `pattern` in `text`, added to `out` as captured (a group that took no
// part in a match adds nothing).
void add_group(StringSet& out, const util::Regex& pattern, std::string_view text, size_t group = 1);
[[nodiscard]] StringSet group_set(const util::Regex& pattern, std::string_view text, size_t group = 1);

// The text after the last `separator` of `name` (the whole name without one; empty when it ends in one).
[[nodiscard]] std::string_view last_segment(std::string_view name, std::string_view separator);

// ---------------------------------------------------------------------------------------------
// Building edges.

inline constexpr size_t MAX_KINDS = 8;

// The per-call state the passes of one language share. Nothing outlives the call.
struct BuildContext {
    explicit BuildContext(StopToken& run) : run(run), poll(run) {}

    StopToken& run;                // the request's run, which the passes poll
    std::span<const Fragment> all;  // every fragment of the request
    RepoRoot root;
    FileIndex files;                // over `all`
    DefinedNames defs;              // the language's definition index (lower-cased keys unless it says so)
    DefinedNames modules;           // a second index where the language has one (modules, namespaces)
    FragmentIdMap<StringSet> own;   // the names each fragment defines, where a language's links skip them
    EdgeDict edges;
    ChargingPoll poll;     // charges `edges` as they grow
    bool stopped = false;  // set once the run said stop: no more links are made
    std::array<double, MAX_KINDS> weight{};   // in the order of the table's kinds
    std::array<double, MAX_KINDS> reverse{};  // the reverse factor of each kind

    uint64_t polls = 0;    // the run polls made so far, over all passes

    // Reads the weights of `kinds` into `weight` and `reverse`, in order (empty slots read nothing).
    void load_weights(std::span<const EdgeKind> kinds);

    // The reverse factor every edge of most languages carries: that of the table's first kind.
    [[nodiscard]] double r() const { return reverse[0]; }

    // The poll of a pass before each of its fragments: false (and `stopped` set) once the run said stop.
    [[nodiscard]] bool live(uint64_t stride = BUILDER_POLL_STRIDE);
    // Links `src` to every listed target other than itself, charging the run as it goes; nothing once stopped.
    void link_all(const FragmentId& src, const std::vector<FragmentId>* targets, double w);

    // Links `src` to every fragment listed under `key` (used as given) other than `src` itself.
    void link_listed(const DefinedNames& map, std::string_view key, const FragmentId& src, double w);
    // Links `src` to the definers of `name` (lower-cased for the lookup) in `defs`.
    void link_defined(const FragmentId& src, std::string_view name, double w);
    // The same, unless `own` holds `name` exactly.
    void link_defined_unless_own(const FragmentId& src, std::string_view name, const StringSet& own, double w);
    // The representative fragment of the file at `path` (from the file index); none when not indexed.
    [[nodiscard]] const FragmentId* representative(std::string_view path);

private:
    std::optional<StringMap<const FragmentId*>> representatives_;
};

struct Language {
    // Whether a path is a file of the language.
    bool (*is_file)(std::string_view path) = nullptr;
    // The edge kinds, in the order the passes read them from `weight` and `reverse`; unused slots empty.
    std::array<EdgeKind, MAX_KINDS> kinds = {};
    // First pass: record what the fragment defines (into ctx.defs / ctx.modules).
    void (*define)(const Fragment& fragment, BuildContext& ctx) = nullptr;
    // Second pass: link the fragment's references.
    void (*link)(const Fragment& fragment, BuildContext& ctx) = nullptr;
    // Third pass, optional: the links a fragment owes to the rest of its file (a member to what its class
    // inherits), over the kept fragments of every file at once.
    void (*link_files)(std::span<const Fragment* const> kept, BuildContext& ctx) = nullptr;

    // Discovery.
    // The names (or relative paths) a text of the language references.
    void (*discovery_names)(std::string_view text, StringSet& out) = nullptr;
    // Files without a listed extension that a test on path and text admits. Optional.
    bool (*admits_text)(std::string_view path, std::string_view text) = nullptr;
    // Whether `admits_text` may admit a file at the path at all (none: any path); a changed file it rules
    // out is not read for discovery.
    bool (*may_admit_text)(std::string_view path) = nullptr;
    // Non-empty: names are first resolved as relative paths with these suffixes against the candidates.
    std::span<const std::string_view> relative_suffixes = {};
    // Whether the names then go to the shared candidate matcher (false: relative resolution only).
    bool match_names = true;
    // Whether the passes read the file index's fragments by file name.
    bool reads_fragments_by_name = false;
    // The references, relative to the text's directory, to files whose code runs in the text's own scope (a
    // Julia include): they reach its definitions without an import, so discovery marks them as importers of
    // a changed file. Optional.
    void (*same_scope_references)(std::string_view text, StringSet& out) = nullptr;
};

[[nodiscard]] bool is_language_file(const Language& lang, std::string_view path);

// The language's edges over the request's fragments.
[[nodiscard]] EdgeDict build_edges(const Language& lang, std::span<const Fragment> fragments, RepoRoot root,
                                   StopToken& run);

// The candidates the changed files of the language reference, as the builder's discovery answers them (in
// path order, indirect evidence at one hop, those in a changed file's scope marked as importers).
[[nodiscard]] std::vector<DiscoveredPath> discover_files(const Language& lang, std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextCache* cache, StopToken& run, RequestServices& services);

}  // namespace quarvel::edges::script
