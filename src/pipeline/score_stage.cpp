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
#include "select/needs.hpp"
#include "util/pool.hpp"
#include "util/tokenizer.hpp"
#include "util/request_services.hpp"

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

namespace {

// The needs of a stopped request's finish (its fragments and their signatures) are found whole.
static_assert(2 * FINISH_CANDIDATES_AFTER_STOP < NEEDS_FRAGMENTS_READ_WHOLE);

// Whether a stop has found the pass holding more fragments (`own`, its own before the signature fragments)
// than a stopped request finishes over: the rest of this scoring would only walk them all.
bool stopped_over_the_finish(size_t own, const RequestPtr& run) {
    return run && own > FINISH_CANDIDATES_AFTER_STOP && !stop_check(run->stop);
}

// One scoring of the pass (see score_fragments). `own` is set to the number of fragments before the
// signature fragments; `cut` to whether a stop found the pass larger than the finish takes, after the graph
// stage or the scorer: the outcome is then to be thrown away (the scorer does not run after such a stop).
// `known_core` is the core an earlier scoring of a larger pass found (see finish_after_stop).
FragmentScoring score_once(std::vector<Fragment> fragments, std::vector<git::Hunk>& hunks,
                           std::string_view diff_text, const Scorer& scorer, std::string_view root,
                           const RequestPtr& run, const StopFinish& finish, size_t& own, bool& cut,
                           const FragmentIdSet* known_core = nullptr) {
    const Instant start = std::chrono::steady_clock::now();
    FragmentScoring out;
    // A stopped request finishes over a bounded part of the change and of the fragments, the change's own first.
    out.core = finish_after_stop(fragments, hunks, finish, root, stop_of(run), known_core);
    own = fragments.size();
    count_fragment_tokens_leaf(fragments);
    std::vector<Fragment> signatures = signature_fragments(fragments);
    out.excerpts = change_excerpts(fragments, out.core, hunks, signatures);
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
        needs_task.run([&] { out.needs = extract_needs(fragments, out.core, diff_text, stop_of(run)); });
        const ScoreMap whole_hunks = changed_lines_per_fragment(hunks, out.core, fragments, false);
        // The graph stage: built here, once, for the scorer that reads the graph.
        ScoringGraph graph;
        if (scorer.reads_graph())
            graph = build_scoring_graph(fragments, out.core, root, run, own > FINISH_CANDIDATES_AFTER_STOP);
        cut = stopped_over_the_finish(own, run);
        if (cut) {
            out.scoring.graph = std::move(graph.graph);
        } else {
            out.scoring = scorer.compute_scores(fragments, out.core, hunks, &whole_hunks, std::move(graph), run);
            cut = stopped_over_the_finish(own, run);
        }
        needs_task.wait();
    }
    out.fragments = std::move(fragments);
    return out;
}

}  // namespace

Result<FragmentScoring> score_fragments(std::vector<Fragment> fragments, std::vector<git::Hunk>& hunks,
                                        std::string_view diff_text, const ScoringOptions& options,
                                        std::string_view root, const RequestPtr& run, const StopFinish& finish) {
    auto scorer = scorer_for(options);
    if (!scorer.ok()) return std::move(scorer).error();
    size_t own = 0;
    bool cut = false;
    FragmentScoring out =
        score_once(std::move(fragments), hunks, diff_text, *scorer.value(), root, run, finish, own, cut);
    if (cut) {
        // A stop that landed while a pass larger than the finish was built or scored: the pass is scored again
        // over the bounded part, as a stop before the scoring has it (the finish now cuts), and what the first
        // scoring made is freed off the request's road. The signature fragments go with it (the second
        // scoring makes its own).
        std::vector<Fragment> kept = std::move(out.fragments);
        out.fragments.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(own)),
                             std::make_move_iterator(kept.end()));
        kept.resize(own);
        const double first_tokenization_ms = out.tokenization_ms;
        // The first core is read again by the second finish (the hunks are not mapped twice), then freed
        // off the road too.
        FragmentIdSet first_core = std::move(out.core);
        pool::release_later_moved(std::move(out));
        out = score_once(std::move(kept), hunks, diff_text, *scorer.value(), root, run, finish, own, cut,
                         &first_core);
        pool::release_later_moved(std::move(first_core));
        out.tokenization_ms += first_tokenization_ms;
    }
    if (run) cap_needs(out.needs, run->stop.limits().max_needs, *run);
    return out;
}

}  // namespace quarvel
