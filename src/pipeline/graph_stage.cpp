/*
 * Turns the fragments of one scoring pass into the scorer's input: seeds, admitted files and
 * fragment graph. The assembled edges drive it all: they are counted, then read for file
 * admission, and last moved into the graph, so this order matters. One stop token is shared by the
 * steps, and the elapsed time is reported on both ways out.
 */
#include "pipeline/graph_stage.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "edges/admission.hpp"
#include "edges/file_index.hpp"
#include "edges/mod.hpp"
#include "edges/weights.hpp"
#include "pipeline/change_set.hpp"
#include "scoring/ego.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {

ScoreMap change_seeds(std::span<const Fragment> fragments, const FragmentIdSet& core) {
    return seeds_with_representatives(core, edges::representative_fragments_by_path(fragments),
                                      edges::edge_weight("containment").weight);
}

ScoringGraph build_scoring_graph(std::span<const Fragment> fragments, const FragmentIdSet& core,
                                 std::string_view root, const RequestPtr& run, bool void_on_stop) {
    const Instant started = std::chrono::steady_clock::now();
    // The builders are handed the request's stop token and services.
    const RequestPtr r = request_or_unlimited(run);
    AssembledEdges assembled = edges::build_all_edges(fragments, root, edges::skips_history_and_similarity(fragments.size()),
                                                      r->stop, r->services);
    // Counted before the stop check, so an abandoned pass still reports its edges.
    r->counters.set_final_edges(assembled.records.size());
    ScoringGraph out;
    // Without void_on_stop the short circuit skips this check, and the later steps run even after
    // a stop.
    if (void_on_stop && !stop_check(r->stop)) {
        // The edges go off the request's road; the pass is scored again over the finish's part.
        pool::release_later_moved(std::move(assembled));
        out.build_ms = millis_since(started);
        return out;
    }
    out.seeds = change_seeds(fragments, core);
    // Has to precede the graph build, which moves the edges away.
    out.admitted_files = edges::admitted_files(edges::admit_files_by_edges(assembled, out.seeds, &r->stop));
    out.graph = build_fragment_graph(fragments, std::move(assembled), r->stop);
    out.build_ms = millis_since(started);
    return out;
}

}  // namespace quarvel
