#include "select/heads.hpp"

#include <algorithm>
#include <cstdint>

namespace quarvel {

HeadIndex::HeadIndex(std::span<const Fragment> candidates, std::span<const Fragment> state_fragments) {
    // Only a chunk of the candidates asks for its head: the files without one are passed over.
    struct InFile {
        std::vector<const Fragment*> signatures;
        std::vector<const Fragment*> definitions;
    };
    boost::unordered_flat_map<std::string_view, InFile, StringHash, StringEq> in_file;
    for (const Fragment& f : candidates) {
        if (f.kind == FragmentKind::Chunk) in_file.try_emplace(f.path());
    }
    if (in_file.empty()) return;
    // The fragments of a file mostly come one after another, sharing its path's text: the file is looked
    // up once for each run of them.
    const char* last_path = nullptr;
    size_t last_size = SIZE_MAX;
    InFile* last = nullptr;
    const auto file_under = [&](const Fragment& f) {
        if (f.kind == FragmentKind::Chunk || f.kind == FragmentKind::Excerpt) return;
        const std::string_view path = f.path();
        if (path.data() != last_path || path.size() != last_size) {
            auto it = in_file.find(path);
            last = it == in_file.end() ? nullptr : &it->second;
            last_path = path.data();
            last_size = path.size();
        }
        if (last != nullptr) (is_signature_kind(f.kind) ? last->signatures : last->definitions).push_back(&f);
    };
    for (const Fragment& f : candidates) file_under(f);
    for (const Fragment& f : state_fragments) file_under(f);
    const auto by_start = [](const Fragment* a, const Fragment* b) { return a->start_line() < b->start_line(); };
    for (auto& [path, found] : in_file) {
        // The first signature met at a first line is the one found there.
        std::stable_sort(found.signatures.begin(), found.signatures.end(), by_start);
        std::vector<Head> heads;
        for (const Fragment* d : found.definitions) {
            auto sig = std::lower_bound(found.signatures.begin(), found.signatures.end(), d, by_start);
            if (sig == found.signatures.end() || (*sig)->start_line() != d->start_line() ||
                d->end_line() <= (*sig)->end_line())
                continue;
            heads.push_back(Head{d, *sig});
        }
        if (heads.empty()) continue;
        std::stable_sort(heads.begin(), heads.end(), [](const Head& a, const Head& b) {
            if (a.definition->start_line() != b.definition->start_line())
                return a.definition->start_line() < b.definition->start_line();
            return a.definition->end_line() > b.definition->end_line();
        });
        by_path_.emplace(path, std::move(heads));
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
           interval_index_covers(index, d.path(), d.start_line(), d.start_line());
}

}  // namespace quarvel
