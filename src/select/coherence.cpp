#include "select/coherence.hpp"

#include <algorithm>
#include <string>

#include "util/interval.hpp"

namespace quarvel {

void coherence_pass(std::vector<Fragment>& selected, std::span<const Fragment> candidates, const FragmentGraph* graph,
                    const StringSet* admitted_paths, uint32_t budget) {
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
    if (!selected.empty() && graph != nullptr && graph->forward && !graph->forward->node_index.empty()) {
        FragmentIdMap<const Fragment*> candidate_by_id;
        for (const Fragment& f : candidates) candidate_by_id.try_emplace(f.id, &f);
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
                std::string name = unicode_lower(*cand->second->symbol);
                if (seen.insert(name).second) wanted.push_back(std::move(name));
            }
        }
    }
    if (wanted.empty()) return;
    std::sort(wanted.begin(), wanted.end());

    // The candidates bearing each wanted name, in candidate order.
    StringMap<std::vector<const Fragment*>> symbol_index;
    for (const std::string& name : wanted) symbol_index.try_emplace(name);
    std::string lowered;
    for (const Fragment& f : candidates) {
        if (!f.symbol) continue;
        unicode_lower_into(*f.symbol, lowered);
        auto it = symbol_index.find(lowered);
        if (it != symbol_index.end()) it->second.push_back(&f);
    }

    for (const std::string& name : wanted) {
        const auto& bearers = symbol_index.find(name)->second;
        const Fragment* pick = nullptr;
        for (const Fragment* f : bearers) {
            if (selected_ids.contains(f->id)) continue;
            if (pick == nullptr) pick = f;
            if (!is_signature_kind(f->kind)) {
                pick = f;
                break;
            }
        }
        if (pick == nullptr) continue;
        if (pick->token_count > remaining || interval_index_overlaps(index, pick->id)) continue;
        if (admitted_paths != nullptr && !selected_paths.contains(pick->path()) &&
            !admitted_paths->contains(pick->path()))
            continue;
        selected.push_back(*pick);
        selected_ids.insert(pick->id);
        interval_index_insert(index, pick->id);
        remaining -= pick->token_count;
    }
}

}  // namespace quarvel
