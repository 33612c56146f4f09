/*
 * Adds to a selection the candidates whose names its fragments point to in the graph.
 * coherence_pass rebuilds ids, paths, line intervals and the remaining budget from `selected`,
 * walks the outgoing rows to collect wanted names, groups the candidates by lower-cased symbol,
 * and takes at most one pick per name, with its head where one is needed. Each addition updates
 * the intervals and the budget, so an earlier name can use up the room or the lines that a later
 * one needs.
 */
#include "select/coherence.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "util/interval.hpp"

namespace quarvel {

CoherenceGround coherence_ground(std::span<const Fragment> candidates) {
    CoherenceGround out;
    out.by_id.reserve(candidates.size());
    out.lower_symbols.reserve(candidates.size());
    for (const Fragment& f : candidates) {
        out.by_id.try_emplace(f.id, &f);
        // Candidates without a symbol get an entry as well, because a position in this vector has
        // to match the position in `candidates`.
        out.lower_symbols.push_back(f.symbol ? std::optional<std::string>(unicode_lower(*f.symbol)) : std::nullopt);
    }
    return out;
}

void coherence_pass(std::vector<Fragment>& selected, std::span<const Fragment> candidates, const FragmentGraph* graph,
                    const StringSet* admitted_paths, uint32_t budget, const CoherenceGround* ground,
                    const HeadIndex* heads) {
    FragmentIdSet selected_ids;
    StringSet selected_paths;
    IntervalIndex index;
    uint64_t used = 0;
    for (const Fragment& f : selected) {
        selected_ids.insert(f.id);
        selected_paths.insert(std::string(f.path()));
        interval_index_insert(index, f.id);
        used += f.token_count;
    }
    uint64_t remaining = used >= budget ? 0 : budget - used;

    // The names that selected fragments reach over semantic edges (only when there is something to walk).
    std::vector<std::string> wanted;
    std::optional<CoherenceGround> made;
    // Builds the ground at most once and only when first asked for, so a call with nothing to walk
    // does not lower-case every symbol.
    const auto ground_of = [&]() -> const CoherenceGround& {
        if (ground == nullptr) ground = &made.emplace(coherence_ground(candidates));
        return *ground;
    };
    if (!selected.empty() && graph != nullptr && graph->forward && !graph->forward->node_index.empty()) {
        const FragmentIdMap<const Fragment*>& candidate_by_id = ground_of().by_id;
        const CsrAdjacency& rows = *graph->forward;
        StringSet seen;
        for (const Fragment& s : selected) {
            auto node = rows.node_index.find(s.id);
            if (node == rows.node_index.end()) continue;
            for (uint32_t target : rows.row_targets(node->second)) {
                const FragmentId& n = rows.nodes[target];
                if (selected_ids.contains(n)) continue;
                if (edge_category_between(*graph, s.id, n) != EdgeCategory::Semantic) continue;
                auto cand = candidate_by_id.find(n);
                if (cand == candidate_by_id.end() || !cand->second->symbol) continue;
                // The pointer's offset in `candidates` is the index into lower_symbols, so a
                // ground passed in must have been made from this very span, not from a copy of it.
                std::string name = *ground_of().lower_symbols[static_cast<size_t>(cand->second - candidates.data())];
                if (seen.insert(name).second) wanted.push_back(std::move(name));
            }
        }
    }
    if (wanted.empty()) return;
    // Names compete for the remaining budget in this order, so sorting keeps the result from
    // depending on the order of the edges.
    std::sort(wanted.begin(), wanted.end());

    // The candidates bearing each wanted name, in candidate order.
    StringMap<std::vector<const Fragment*>> symbol_index;
    for (const std::string& name : wanted) symbol_index.try_emplace(name);
    const std::vector<std::optional<std::string>>& lowered = ground_of().lower_symbols;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!lowered[i]) continue;
        auto it = symbol_index.find(*lowered[i]);
        if (it != symbol_index.end()) it->second.push_back(&candidates[i]);
    }

    for (const std::string& name : wanted) {
        const auto& bearers = symbol_index.find(name)->second;
        const auto fits = [&](const Fragment* f) {
            return f->token_count <= remaining && !interval_index_overlaps(index, f->id);
        };
        // The first bearer that is no signature; a signature only where that one cannot be taken (it does not
        // fit what is left or repeats selected lines), the first that fits.
        const Fragment* pick = nullptr;
        // Ends with the first unselected bearer that is no signature, or failing that the first
        // unselected signature. The pick stays null when every bearer is already selected.
        for (const Fragment* f : bearers) {
            if (selected_ids.contains(f->id)) continue;
            if (pick == nullptr) pick = f;
            if (!is_signature_kind(f->kind)) {
                pick = f;
                break;
            }
        }
        if (pick != nullptr && !is_signature_kind(pick->kind) && !fits(pick)) {
            for (const Fragment* f : bearers) {
                // A signature whose own definition would still fit is passed over, since the name
                // gets only one pick.
                const Fragment* signed_definition = heads != nullptr ? heads->definition_signed_by(*f) : nullptr;
                if (is_signature_kind(f->kind) && !selected_ids.contains(f->id) && fits(f) &&
                    (signed_definition == nullptr || !fits(signed_definition))) {
                    pick = f;
                    break;
                }
            }
        }
        if (pick == nullptr || names_nothing(*pick)) continue;
        if (!fits(pick)) continue;
        if (admitted_paths != nullptr && !selected_paths.contains(pick->path()) &&
            !admitted_paths->contains(pick->path()))
            continue;
        // A piece of a definition's body comes with the definition's head when nothing selected shows it: the
        // two must fit together.
        const std::optional<HeadIndex::NeededHead> head =
            heads != nullptr ? heads->needed_head(*pick, index) : std::nullopt;
        // With 100 tokens left, a piece of 60 and a head of 50 make 110, so neither is added. A
        // needed head that has no fragment also drops the piece.
        if (head && (!head->fragment || uint64_t{pick->token_count} + head->fragment->token_count > remaining))
            continue;
        // Keeps the selection, its ids, its intervals and the budget in step. The subtraction
        // cannot go below zero: `fits` has checked the pick alone, and the test above has checked
        // pick and head together.
        const auto add = [&](const Fragment& f) {
            selected.push_back(f);
            selected_ids.insert(f.id);
            interval_index_insert(index, f.id);
            remaining -= f.token_count;
        };
        add(*pick);
        if (head) add(*head->fragment);
    }
}

}  // namespace quarvel
