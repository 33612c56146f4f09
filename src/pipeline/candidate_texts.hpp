// The texts of the candidate files, read once before discovery and shared by every strategy.
// (Also the read-ahead of a revision's candidates into its source snapshot.)
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "git/source.hpp"
#include "util/types.hpp"

namespace quarvel {

// Bytes of candidate text read for one request; the file that passes the total is still read.
inline constexpr uint64_t CANDIDATE_TEXT_BUDGET_BYTES = 209715200;

// Path -> text of the candidates, taken in path order through the thread's current source until the total
// passes the budget (read in parallel batches). Working-tree files larger than the per-file cap are skipped unread; missing files and
// texts that are not valid UTF-8 are skipped.
[[nodiscard]] StringMap<std::string> load_candidate_texts(std::span<const std::string> candidates);

// Candidates of a revision whose sizes add up to at most this many bytes are read ahead in one go.
inline constexpr uint64_t CANDIDATE_PRELOAD_BUDGET_BYTES = 67108864;

// Reads the candidates of the snapshot's revision ahead, all in one git child, when their sizes add up to
// at most the preload budget: discovery's strategies and the parse then read them from memory instead of
// asking git for each file again and again. Nothing without a snapshot, or for a run that has stopped.
// Returns how many files were read ahead.
size_t preload_candidate_texts(const SourceSnapshotPtr& snapshot, std::span<const std::string> candidates,
                               RunContext& run);

namespace pipeline_detail {
// The same with another byte budget.
[[nodiscard]] StringMap<std::string> load_candidate_texts(std::span<const std::string> candidates,
                                                          uint64_t budget_bytes);
}  // namespace pipeline_detail

}  // namespace quarvel
