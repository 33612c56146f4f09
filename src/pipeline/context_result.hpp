// The context result: the record a context request returns (written as the document
// "quarvel.context.v1"), and its assembly from the selected fragments of a run: adjacent fragments of a
// file merged, enclosed ones folded into their parent, changed entries first, disclosed texts screened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edges/graph.hpp"
#include "git/change_class.hpp"
#include "git/changes.hpp"
#include "provenance.hpp"
#include "select/entries.hpp"
#include "util/limits_report.hpp"
#include "util/sanitize.hpp"
#include "util/types.hpp"

namespace quarvel {

inline constexpr std::string_view CONTEXT_SCHEMA = "quarvel.context.v1";
inline constexpr std::string_view CONTEXT_TYPE = "diff_context";

// One presented entry.
struct ContextFragment {
    std::string path;                     // root-relative
    std::string lines;                    // "first-last", 1-based, inclusive
    std::optional<std::string_view> role;  // "changed" for a core entry
    std::string_view kind;                // the first fragment's kind name, or "chunk"
    std::optional<std::string> symbol;
    SharedString content;                 // null when absent
};

struct ChangeEntry {
    std::string path;
    uint8_t change_class = 0;  // ChangeClass number: 0 content ... 4 layout
    bool represented = false;  // some entry of the result has this path
    bool no_fragments = false;  // the run cut no fragment at all from the file
};

// The change lists the caller moves into the assembly.
struct ContextChangeLists {
    std::vector<std::string> commit_messages;
    std::vector<ChangeNote> change_notes;
    std::vector<std::string> changed_files;
    std::vector<std::string> deleted_files;
    std::vector<std::pair<std::string, std::string>> renamed_files;
    std::vector<std::string> lockfile_changes;
    std::vector<std::string> ignored_changes;
    std::optional<std::string> commit_message;
    StringSet no_fragment_files;
    uint64_t commit_count = 0;
    uint64_t policy_excluded_count = 0;
};

// The run's timings (milliseconds) and counters; present or absent as a whole.
struct ContextDiagnostics {
    double pre_phase_ms = 0.0;
    double parse_changed_ms = 0.0;
    double universe_walk_ms = 0.0;
    double discovery_ms = 0.0;
    double parse_discovered_ms = 0.0;
    double tokenization_ms = 0.0;
    double graph_build_ms = 0.0;
    double scoring_selection_ms = 0.0;
    double total_ms = 0.0;
    double scoring_ms = 0.0;
    double selection_ms = 0.0;
    uint64_t candidate_count = 0;
    uint64_t edge_count = 0;
    uint64_t greedy_iters = 0;
    uint64_t edges_before_cap = 0;
    uint64_t edges_dropped_by_cap = 0;
    uint64_t nodes_capped = 0;
    uint64_t max_out_edges_per_node = 0;
    uint64_t ppr_forward_pushes = 0;
    uint64_t ppr_backward_pushes = 0;
    double stopping_certificate = 0.0;
    uint64_t peak_rss_bytes = 0;
    bool ppr_truncated = false;
    std::vector<CategoryEmission> edge_emissions_by_category;
};

struct DiffContextResult {
    std::string_view schema = CONTEXT_SCHEMA;
    std::string name;
    std::string_view type = CONTEXT_TYPE;
    std::optional<std::string> commit_message;
    std::vector<std::string> commit_messages;
    uint64_t commit_count = 0;
    std::vector<std::string> changed_files;
    std::vector<ChangeEntry> changes;
    std::vector<std::string> deleted_files;
    std::vector<std::pair<std::string, std::string>> renamed_files;
    std::vector<std::string> lockfile_changes;
    std::vector<std::string> ignored_changes;
    uint64_t policy_excluded_count = 0;
    uint64_t fragment_count = 0;
    std::vector<ContextFragment> fragments;
    std::optional<Provenance> provenance;
    std::optional<LimitsReport> coverage;
    std::optional<Redactions> redactions;
    std::optional<ContextDiagnostics> latency;
};

// `fragments` are the selected fragments in selection order (only read); `lists` is consumed. Provenance,
// coverage and latency are left for the caller.
[[nodiscard]] DiffContextResult assemble_context_result(std::string_view root, std::span<const Fragment> fragments,
                                                        bool no_content, const FragmentIdSet& core,
                                                        const FragmentIdSet& extra_core_ids, const ScoreMap& scores,
                                                        ContextChangeLists lists);

// The (from, to) texts a document lists for the renames: git's names of each side, as git gave them.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> renamed_file_texts(
    std::span<const git::RenamePair> renames);

// Screens the record's own texts for credentials in place, walking the document's member list: the
// fragments' paths, symbols and contents first, then the name, the commit texts, the listed paths and the
// change entries. What is replaced joins the result's redactions; a screened record is left as it is.
void screen_context_result(DiffContextResult& result);

// Nothing but the repository's name.
[[nodiscard]] DiffContextResult empty_context_result(std::string_view root);

// The repository's display name: the last component of the canonical root (the root as given when it
// cannot be canonicalised); the whole path text when there is no plain last component.
[[nodiscard]] std::string repository_display_name(std::string_view root);

}  // namespace quarvel
