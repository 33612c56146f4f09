#include "pipeline/selection_driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>

#include "edges/graph.hpp"
#include "pipeline/knobs.hpp"
#include "select/order.hpp"
#include "pipeline/budget.hpp"
#include "pipeline/change_set.hpp"
#include "pipeline/context_result.hpp"
#include "pipeline/ensure_changed.hpp"
#include "pipeline/selection_tidy.hpp"
#include "pipeline/token_math.hpp"
#include "provenance_dump.hpp"
#include "select/entries.hpp"
#include "select/heads.hpp"
#include "select/mod.hpp"
#include "util/timing_trace.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

std::optional<StringSet> path_texts(const std::optional<SharedPathSet>& set) {
    if (!set) return std::nullopt;
    StringSet out;
    for (const SharedString& p : *set)
        if (p) out.insert(*p);
    return out;
}

// Per target fragment, the total relevance mass each edge category carried into it: for every edge whose
// source scores above 0 and whose forward weight is above 0, score x weight.
FragmentIdMap<std::vector<std::pair<EdgeCategory, double>>> incoming_mass_by_category(const ScoredState& state) {
    FragmentIdMap<std::vector<std::pair<EdgeCategory, double>>> out;
    const FragmentGraph& g = state.scored.outcome.graph;
    const ScoreMap& scores = state.scored.outcome.scores;
    if (scores.empty()) return out;
    for (const EdgeTriple& e : g.edges) {
        if (e.source >= g.nodes.size() || e.target >= g.nodes.size()) continue;
        const FragmentId& source = g.nodes[e.source];
        const FragmentId& target = g.nodes[e.target];
        auto score = scores.find(source);
        if (score == scores.end() || !(score->second > 0.0)) continue;
        const double weight = edge_weight_between(g, source, target).value_or(0.0);
        if (!(weight > 0.0)) continue;
        auto& masses = out[target];
        auto it = std::find_if(masses.begin(), masses.end(), [&](const auto& m) { return m.first == e.category; });
        if (it == masses.end())
            masses.emplace_back(e.category, score->second * weight);
        else
            it->second += score->second * weight;
    }
    return out;
}

void write_provenance_dump_if_asked(const ScoredState& state, std::span<const Fragment> selected) {
    const std::string path = knob_text(knob::PROVENANCE_DUMP);
    if (path.empty()) return;
    const auto incoming = incoming_mass_by_category(state);
    const ScoringRecord& scored = state.scored;
    const ProvenanceDumpInput input{scored.outcome.candidates, scored.outcome.scores, scored.core,
                                    scored.outcome.graph,      incoming,              scored.discovery_sources,
                                    stop_of(state.request)};
    (void)write_provenance_dump(input, selected, path);
}

}  // namespace

BudgetedSelection select_for_budget(const ScoredState& state, std::optional<uint32_t> budget_tokens,
                                    std::optional<double> tau) {
    const Instant start = std::chrono::steady_clock::now();
    const RequestEnvironmentScope environment(state.request);
    BudgetedSelection out;
    out.budget_requested = budget_tokens;
    out.budget = budget_tokens ? *budget_tokens : default_budget(state.scored.fragments, state.scored.core);

    const ChangeRecord& change = state.change;
    CommitAllowance allowance = commit_message_allowance(change.commit_messages, change.commit_message,
                                                         change.header_tokens, change.changed_files.size(), out.budget);
    out.commit_messages = std::move(allowance.kept);
    out.selection_budget = allowance.selection_budget;

    const FileRanks tiers = change_tiers(state.change.changed_files, state.change.change_notes);
    const std::optional<StringSet> admitted = path_texts(state.scored.outcome.admitted_files.first);
    const std::optional<StringSet> second_admitted = path_texts(state.scored.outcome.admitted_files.second);
    std::vector<Fragment> excerpts;
    excerpts.reserve(state.scored.excerpts.size());
    for (const auto& [core, excerpt] : state.scored.excerpts) excerpts.push_back(excerpt);
    const HeadIndex heads(state.scored.outcome.candidates, state.scored.fragments, excerpts);
    const SelectionStageInput input{.candidates = state.scored.outcome.candidates,
                                    .graph = &state.scored.outcome.graph,
                                    .scores = state.scored.outcome.scores,
                                    .admitted_paths = admitted ? &*admitted : nullptr,
                                    .second_admitted_paths = second_admitted ? &*second_admitted : nullptr,
                                    .state_fragments = state.scored.fragments,
                                    .core_ids = state.scored.core,
                                    .needs = state.scored.needs,
                                    .excerpts = state.scored.excerpts,
                                    .order_scores = state.scored.changed_line_counts,
                                    .boltzmann = state.scored.options.boltzmann,
                                    .tau = tau,
                                    .budget = out.selection_budget,
                                    .file_ranks = tiers,
                                    .run = stop_of(state.request),
                                    .heads = &heads};
    SelectionStageResult stage = run_selection_stage(input);
    out.selected = std::move(stage.selected);
    out.extra_core_ids = std::move(stage.substitute_ids);
    out.greedy_iters = stage.greedy_iters;
    out.stopping_certificate = stage.stopping_certificate;
    out.tau = stage.tau;
    out.admission_gate = stage.admission_present;

    // The stage charged what the assembly shows: fragments of a file that follow one another make one entry.
    uint64_t shown = 0;
    for (const Fragment& f : out.selected) shown += f.token_count;
    uint32_t remaining = shown >= out.selection_budget ? 0 : out.selection_budget - static_cast<uint32_t>(shown);
    const util::TimingTrace ensure_trace;
    const EnsureChangedInput ensure{.root = state.root,
                                    .fragments = state.scored.fragments,
                                    .excerpts = state.scored.excerpts,
                                    .core = state.scored.core,
                                    .extra_core = out.extra_core_ids,
                                    .changed_files = state.change.changed_files,
                                    .revisions = state.change.revisions,
                                    .run = state.request.get(),
                                    .heads = &heads};
    const size_t before_ensure = out.selected.size();
    ensure_changed(ensure, out.selected, remaining);
    // What stands for a changed file is mended as the stage's selection is: a piece comes with its
    // definition's head, or whole where the budget left holds the definition.
    if (out.selected.size() != before_ensure)
        mend_pieces(out.selected, heads, state.scored.core, out.selection_budget, &out.extra_core_ids);
    ensure_trace.line("selection ensure_changed");
    // Every line shown once, every changed line in an entry marked changed.
    std::vector<const Fragment*> changed;
    for (const Fragment& f : state.scored.fragments) {
        if (!state.scored.core.contains(f.id)) continue;
        if (auto it = state.scored.changed_line_counts.find(f.id); it != state.scored.changed_line_counts.end() &&
                                                                   it->second > 0.0)
            changed.push_back(&f);
    }
    tidy_selection(out.selected, changed, state.scored.core, out.extra_core_ids);
    // What the tidying freed (fragments another one holds, pieces cut to the lines no other entry shows) is
    // spent again: on the heads of pieces still shown without them, the change's own first, and on the
    // definitions shown in part that the budget left now holds whole. What shows the change stays.
    {
        FragmentIdSet changed_ids = state.scored.core;
        for (const FragmentId& id : out.extra_core_ids) changed_ids.insert(id);
        // The assembly shows fragments of a file that follow one another as one entry, which frees the entry
        // tokens each of them was charged apart: the fill spends those too, as long as the entries it leaves
        // stay within the budget (entries the passes after the stage parted again cost their entry tokens anew).
        (void)mend_pieces_as_shown(out.selected, heads, changed_ids, state.scored.core, out.extra_core_ids,
                                   out.selection_budget);
    }

    write_provenance_dump_if_asked(state, out.selected);

    for (const Fragment& f : out.selected)
        if (f.kind == FragmentKind::Excerpt) out.extra_core_ids.insert(f.id);

    // Views of the fragments' own paths, which outlive the sets.
    boost::unordered_flat_set<std::string_view, StringHash, StringEq> fragment_paths, selected_paths;
    for (const Fragment& f : state.scored.fragments) fragment_paths.insert(f.path());
    for (const Fragment& f : out.selected) selected_paths.insert(f.path());
    for (const AbsPath& file : state.change.changed_files) {
        if (fragment_paths.contains(file.bytes()) && !selected_paths.contains(file.bytes())) {
            out.limit_reasons.push_back(LimitReason::EvidenceBudgetExceeded);
            break;
        }
    }
    out.selection_ms = millis_since(start);
    return out;
}

}  // namespace quarvel
