// The whole-file road: every changed file of a range parsed and presented whole, without scoring,
// selection, provenance or stage timings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_result.hpp"
#include "git/error.hpp"
#include "pipeline/change_notes.hpp"
#include "util/repo_path.hpp"
#include "util/result.hpp"

namespace quarvel {

// The context of `diff_range` (none: the working tree) with every changed file (by name or untracked,
// less removed, secret and ignored paths) presented whole. One request (deadline
// `timeout` seconds from the call) bounds the whole road, so every git child and every parse
// stops at the same deadline; the result's coverage says what was cut short.
[[nodiscard]] git::GitResult<DiffContextResult> whole_file_context(std::string_view root_dir,
                                                                   std::optional<std::string_view> diff_range,
                                                                   std::span<const std::string> paths,
                                                                   bool no_content, uint64_t timeout);

// Copies of the fragments of the given paths, ordered by path bytes and then start line (stable).
[[nodiscard]] std::vector<Fragment> fragments_of_paths(std::span<const Fragment> fragments,
                                                       std::span<const AbsPath> paths);

// Fills the token count of every fragment that has none, in parallel.
void count_fragment_tokens(std::span<Fragment> fragments);

}  // namespace quarvel
