#include "pipeline/score_stage.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "parsers/core.hpp"
#include "parsers/signatures.hpp"
#include "pipeline/change_set.hpp"
#include "pipeline/excerpts.hpp"
#include "pipeline/finish_bound.hpp"
#include "pipeline/graph_stage.hpp"
#include "scoring/registry.hpp"
#include "util/pool.hpp"
#include "util/tokenizer.hpp"
#include "util/resource.hpp"  // TRANSITIONAL

namespace quarvel {
namespace {

thread_local pipeline_detail::ScorerFactory t_scorer_override;

}  // namespace

pipeline_detail::ScorerOverride::ScorerOverride(ScorerFactory factory)
    : previous_(std::exchange(t_scorer_override, std::move(factory))) {}

pipeline_detail::ScorerOverride::~ScorerOverride() { t_scorer_override = std::move(previous_); }

Result<std::unique_ptr<Scorer>> scorer_for(const ScoringOptions& options) {
    if (t_scorer_override) return t_scorer_override(options);
    if (std::unique_ptr<Scorer> scorer = make_scorer(options)) return scorer;
    return Error("unknown scoring mode " + std::to_string(static_cast<unsigned>(options.mode)));
}

Result<FragmentScoring> score_fragments(std::vector<Fragment> fragments, std::vector<git::Hunk>& hunks,
                                        std::string_view diff_text, const ScoringOptions& options,
                                        std::string_view root, const RunContextPtr& run, const StopFinish& finish) {
    auto scorer = scorer_for(options);
    if (!scorer.ok()) return std::move(scorer).error();
    const Instant start = std::chrono::steady_clock::now();
    FragmentScoring out;
    // A stopped request finishes over a bounded part of the change and of the fragments, the change's own first.
    out.core = finish_after_stop(fragments, hunks, finish, root, run.get());
    count_fragment_tokens_leaf(fragments);
    out.excerpts = change_excerpts(fragments, out.core, hunks);
    std::vector<Fragment> signatures = signature_fragments(fragments);
    count_fragment_tokens_leaf(signatures);
    fragments.insert(fragments.end(), std::make_move_iterator(signatures.begin()),
                     std::make_move_iterator(signatures.end()));
    out.tokenization_ms = millis_since(start);
    out.changed_line_counts = changed_lines_per_fragment(hunks, out.core, fragments, true);
    {
        // The needs read the fragments, the core and the change text only: they are found on the pool while
        // the fragments are scored (their regular expressions run on one thread, which the scoring leaves
        // idle for long stretches).
        pool::TaskGroup needs_task;
        needs_task.run([&] { out.needs = extract_needs(fragments, out.core, diff_text, run.get()); });
        const ScoreMap whole_hunks = changed_lines_per_fragment(hunks, out.core, fragments, false);
        // The graph stage: built here, once, for the scorer that reads the graph.
        ScoringGraph graph;
        if (scorer.value()->reads_graph()) graph = build_scoring_graph(fragments, out.core, root, run);
        out.scoring = scorer.value()->compute_scores(fragments, out.core, hunks, &whole_hunks, std::move(graph), run);
        needs_task.wait();
    }
    if (run) cap_needs(out.needs, run->limits().max_needs, *run);
    out.fragments = std::move(fragments);
    return out;
}

}  // namespace quarvel
