// The texts of the candidate files, read once before discovery and shared by every strategy.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/types.hpp"

namespace quarvel {

// Bytes of candidate text read for one request; the file that passes the total is still read.
inline constexpr uint64_t CANDIDATE_TEXT_BUDGET_BYTES = 209715200;

// Path -> text of the candidates, taken in path order through the thread's current source until the total
// passes the budget (read in parallel batches). Working-tree files larger than the per-file cap are skipped unread; missing files and
// texts that are not valid UTF-8 are skipped.
[[nodiscard]] StringMap<std::string> load_candidate_texts(std::span<const std::string> candidates);

namespace pipeline_detail {
// The same with another byte budget.
[[nodiscard]] StringMap<std::string> load_candidate_texts(std::span<const std::string> candidates,
                                                          uint64_t budget_bytes);
}  // namespace pipeline_detail

}  // namespace quarvel
