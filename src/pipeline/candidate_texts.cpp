#include "pipeline/candidate_texts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "git/pool.hpp"
#include "git/source.hpp"
#include "pipeline/path_filters.hpp"
#include "util/path_compare.hpp"
#include "util/resource.hpp"

namespace quarvel {

namespace {

// Files read in parallel before their texts are counted against the budget.
constexpr size_t READ_BATCH_FILES = 512;

}  // namespace

size_t preload_candidate_texts(const SourceSnapshotPtr& snapshot, std::span<const std::string> candidates,
                               RunContext& run) {
    if (!snapshot || candidates.empty() || !run_is_live(run)) return 0;
    auto listed = list_tree_entries(snapshot, {});
    if (!listed.ok() || !listed.value()) return 0;
    PathSet wanted;
    for (const std::string& c : candidates) wanted.insert(c);
    std::vector<TreeEntry> entries;
    for (TreeEntry& e : **listed)
        if (wanted.contains(e.path)) entries.push_back(std::move(e));
    return preload_source_blobs(*snapshot, entries, CANDIDATE_PRELOAD_BUDGET_BYTES);
}

StringMap<std::string> load_candidate_texts(std::span<const std::string> candidates) {
    return pipeline_detail::load_candidate_texts(candidates, CANDIDATE_TEXT_BUDGET_BYTES);
}

StringMap<std::string> pipeline_detail::load_candidate_texts(std::span<const std::string> candidates,
                                                             uint64_t budget_bytes) {
    const SourceSnapshotPtr source = current_source();
    std::vector<std::string_view> sorted(candidates.begin(), candidates.end());
    std::stable_sort(sorted.begin(), sorted.end(), path_component_less);
    const uint64_t per_file_cap = fixed_limits().max_file_bytes;
    auto read_one = [&](std::string_view path) -> std::optional<std::string> {
        if (!source) {
            struct stat st {};
            if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
            if (static_cast<uint64_t>(st.st_size) > per_file_cap) return std::nullopt;
        }
        auto bytes = read_source_bytes(source, path);
        if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
        return bytes;
    };
    // Batches are read in parallel and taken in path order, so the texts kept are those of a reading one
    // file after another: the budget check comes before each file, the file that passes it is kept.
    StringMap<std::string> texts;
    uint64_t total = 0;
    std::vector<std::optional<std::string>> batch;
    uint64_t batches = 0;
    for (size_t begin = 0; begin < sorted.size() && total <= budget_bytes; begin += READ_BATCH_FILES) {
        // A stopped request reads no further batch: it keeps the texts read so far.
        if (!poll_run_context(batches++, 1, 0)) break;
        const size_t end = std::min(sorted.size(), begin + READ_BATCH_FILES);
        batch.assign(end - begin, std::nullopt);
        pool::parallel_for(end - begin, [&](size_t i) { batch[i] = read_one(sorted[begin + i]); });
        for (size_t i = 0; i < batch.size(); ++i) {
            if (total > budget_bytes) break;
            if (!batch[i]) continue;
            total += batch[i]->size();
            texts.insert_or_assign(std::string(sorted[begin + i]), std::move(*batch[i]));
        }
    }
    return texts;
}

}  // namespace quarvel
