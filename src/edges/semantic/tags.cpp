#include "edges/semantic/tags.hpp"

#include <vector>

#include "edges/file_index.hpp"
#include "resource.hpp"
#include "vocabularies.hpp"

namespace quarvel::edges {

EdgeDict TagsEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
    EdgeDict edges;
    // Identifier -> the fragments holding it, in list order. Lists longer than the ceiling are only counted.
    struct Occurrences {
        std::vector<const Fragment*> fragments;
        size_t count = 0;
    };
    StringMap<Occurrences> occurrences;
    uint64_t polls = 0;
    for (const Fragment& f : fragments) {
        if (!poll_run_context(polls++, BUILDER_POLL_STRIDE, 0)) return edges;
        const bool code = CODE_EXTENSIONS().contains(lowercase_dot_extension(f.path()));
        for (const std::string& x : f.identifiers) {
            if (x.size() < 3) continue;
            if (code && CODE_STOP_TOKENS().contains(unicode_lower(x))) continue;
            Occurrences& o = occurrences[x];
            if (++o.count <= TAGS_MAX_OCCURRENCES) o.fragments.push_back(&f);
        }
    }
    for (const auto& [identifier, o] : occurrences) {
        if (!poll_run_context(polls++, BUILDER_POLL_STRIDE, 0)) break;
        if (o.count < 2 || o.count > TAGS_MAX_OCCURRENCES) continue;
        const auto& list = o.fragments;
        bool several_files = false;
        for (size_t i = 1; i < list.size() && !several_files; ++i) several_files = list[i]->path() != list[0]->path();
        if (!several_files) continue;
        for (size_t i = 0; i < list.size(); ++i) {
            for (size_t k = i + 1; k < list.size(); ++k) {
                if (list[i]->path() != list[k]->path()) {
                    add_edge_pair(edges, list[i]->id, list[k]->id, TAGS_WEIGHT, TAGS_REVERSE_FACTOR);
                }
            }
        }
    }
    return edges;
}

}  // namespace quarvel::edges
