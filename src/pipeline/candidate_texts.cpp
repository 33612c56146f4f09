#include "pipeline/candidate_texts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "pipeline/path_filters.hpp"
#include "resource.hpp"
#include "source.hpp"

namespace quarvel {

StringMap<std::string> load_candidate_texts(std::span<const std::string> candidates) {
    return pipeline_detail::load_candidate_texts(candidates, CANDIDATE_TEXT_BUDGET_BYTES);
}

StringMap<std::string> pipeline_detail::load_candidate_texts(std::span<const std::string> candidates,
                                                             uint64_t budget_bytes) {
    const SourceSnapshotPtr source = current_source();
    std::vector<std::string_view> sorted(candidates.begin(), candidates.end());
    std::stable_sort(sorted.begin(), sorted.end(), path_component_less);
    const uint64_t per_file_cap = fixed_limits().max_file_bytes;
    StringMap<std::string> texts;
    uint64_t total = 0;
    for (std::string_view path : sorted) {
        if (total > budget_bytes) break;
        if (!source) {
            struct stat st {};
            if (::stat(std::string(path).c_str(), &st) != 0) continue;
            if (static_cast<uint64_t>(st.st_size) > per_file_cap) continue;
        }
        auto bytes = read_source_bytes(source, path);
        if (!bytes || !is_valid_utf8(*bytes)) continue;
        total += bytes->size();
        texts.insert_or_assign(std::string(path), std::move(*bytes));
    }
    return texts;
}

}  // namespace quarvel
