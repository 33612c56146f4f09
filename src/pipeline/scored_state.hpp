// What a request analyses (a diff range or a symbol query) and what the scoring pass hands to every road
// after it: the scored fragments with the whole change around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git/change_class.hpp"
#include "git/changes.hpp"
#include "provenance.hpp"
#include "scoring/mod.hpp"
#include "select/needs.hpp"
#include "scoring/registry.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

struct AnalysisTarget {
    enum class Kind : uint8_t { DiffRange = 0, Symbol = 1 };
    Kind kind = Kind::DiffRange;
    // The range text (none: the working tree), or the symbol query.
    std::optional<std::string> text;

    [[nodiscard]] static AnalysisTarget diff_range(std::optional<std::string> range) {
        return {Kind::DiffRange, std::move(range)};
    }
    [[nodiscard]] static AnalysisTarget symbol(std::string query) { return {Kind::Symbol, std::move(query)}; }
};

// The change a state was made from, as the roads list it: its files by kind, its revisions and commit
// messages, and what the change notes say of each changed file.
struct ChangeRecord {
    std::vector<AbsPath> changed_files;
    std::vector<AbsPath> untracked_files;
    std::vector<RepoPath> deleted_files;
    std::vector<git::RenamePair> renamed_files;
    std::vector<RepoPath> lockfile_changes;
    std::vector<RepoPath> ignored_paths;
    std::vector<std::string> revisions;
    std::vector<std::string> commit_messages;
    std::vector<ChangeNote> change_notes;
    std::vector<ChangeRun> change_summaries;
    std::optional<std::string> commit_message;
    std::optional<std::string> index_tree;     // the staged tree of the range, if any
    std::optional<std::string> resolved_spec;  // the range text git diff was given
    uint64_t policy_excluded_count = 0;
    uint64_t commit_count = 0;
    uint32_t header_tokens = 0;  // of the lists above (change_header_tokens)
};

// How long each stage of the scoring pass took, in milliseconds.
struct StageTimings {
    double pre_phase_ms = 0.0;
    double parse_changed_ms = 0.0;
    double universe_walk_ms = 0.0;
    double discovery_ms = 0.0;
    double parse_discovered_ms = 0.0;
    double tokenization_ms = 0.0;
    double graph_build_ms = 0.0;
    double scoring_ms = 0.0;
};

// What the scoring pass made of the change: the fragments, their scores and the graph, the needs, and the
// options they were scored with.
struct ScoringRecord {
    std::vector<Fragment> fragments;  // changed files', then discovered files', then signature fragments
    ScoringOutcome outcome;
    std::vector<Need> needs;
    ScoringOptions options;
    FragmentIdSet core;
    FragmentIdMap<Fragment> excerpts;
    StringMap<std::string> discovery_sources;  // absolute path of a discovered file -> strategy name
    ScoreMap changed_line_counts;              // changed lines per core fragment, clipped to its span
};

// Built once by the scoring pass (or as the empty-change state) and only read afterwards; several
// selections may be made on one state. It keeps the request alive, so that what selection
// and assembly record lands in the same run.
struct ScoredState {
    std::string root;
    ChangeRecord change;
    ScoringRecord scored;
    StageTimings timings;
    ProvenanceInput provenance_input;
    RequestPtr request;
};

// The header tokens of the state's change (budget.hpp's change_header_tokens over its lists).
[[nodiscard]] uint32_t change_header_tokens(const ScoredState& state);

}  // namespace quarvel
