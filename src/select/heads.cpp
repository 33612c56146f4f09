#include "select/heads.hpp"

#include <algorithm>

#include "select/place_key.hpp"

namespace quarvel {

HeadIndex::HeadIndex(std::span<const Fragment> candidates, std::span<const Fragment> state_fragments) {
    const auto each = [&](auto&& visit) {
        for (const Fragment& f : candidates) visit(f);
        for (const Fragment& f : state_fragments) visit(f);
    };
    PlaceMap<const Fragment*> signature_at;
    each([&](const Fragment& f) {
        if (is_signature_kind(f.kind)) signature_at.try_emplace(place_of(f), &f);
    });
    if (signature_at.empty()) return;
    each([&](const Fragment& f) {
        if (is_signature_kind(f.kind) || f.kind == FragmentKind::Chunk || f.kind == FragmentKind::Excerpt) return;
        auto sig = signature_at.find(place_of(f));
        if (sig == signature_at.end() || f.end_line() <= sig->second->end_line()) return;
        by_path_[f.path()].push_back(Head{&f, sig->second});
    });
    for (auto& [path, heads] : by_path_) {
        std::stable_sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) {
            if (a.definition->start_line() != b.definition->start_line())
                return a.definition->start_line() < b.definition->start_line();
            return a.definition->end_line() > b.definition->end_line();
        });
    }
}

std::optional<HeadIndex::Head> HeadIndex::head_of(const Fragment& piece) const {
    if (piece.kind != FragmentKind::Chunk) return std::nullopt;
    auto it = by_path_.find(piece.path());
    if (it == by_path_.end()) return std::nullopt;
    const std::vector<Head>& heads = it->second;
    // Walking back from the last definition that starts above the piece, the first one that holds it is the
    // innermost: a definition nested in it would start later.
    auto at = std::partition_point(heads.begin(), heads.end(), [&](const Head& h) {
        return h.definition->start_line() < piece.start_line();
    });
    while (at != heads.begin()) {
        --at;
        if (at->definition->end_line() >= piece.end_line()) return *at;
    }
    return std::nullopt;
}

bool HeadIndex::shown(const Head& head, const IntervalIndex& index) {
    const Fragment& d = *head.definition;
    return interval_index_overlaps(index, head.signature->id) ||
           interval_index_covers(index, fragment_id_for(d.id.path, d.start_line(), d.start_line()));
}

}  // namespace quarvel
