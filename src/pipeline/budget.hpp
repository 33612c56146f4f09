// The token arithmetic around a selection: the default budget, the change header's cost (commit
// message and path lists), how far commit messages are carried whole within a tenth of the budget, and
// the change tier of every changed file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/changes.hpp"
#include "pipeline/change_notes.hpp"
#include "pipeline/token_math.hpp"
#include "util/repo_path.hpp"
#include "util/types.hpp"

namespace quarvel {

// Budget constants, fixed for the process.
struct BudgetSettings {
    double default_budget_factor = 3.0;
    uint32_t per_fragment_cap = 1500;
    uint32_t min_budget = 8000;
    uint32_t max_budget = 48000;
    uint32_t header_line_tokens = 4;
    uint32_t header_fixed_tokens = 24;
};
[[nodiscard]] const BudgetSettings& budget_settings();

// Tokens charged per changed file in the header cost of a selection.
inline constexpr uint32_t CHANGED_FILE_HEADER_TOKENS = 8;

// 3.0 x the core fragments' token counts (each capped at 1500), clamped to 8000..48000; 8000 without
// core fragments.
[[nodiscard]] uint32_t default_budget(std::span<const Fragment> fragments, const FragmentIdSet& core);

// The token cost of a change header: 4 per line (changed files relative to the root, deleted files, lock
// files, ignored files, renames as "from to") plus the tokens of the commit message and the lines, plus 24.
[[nodiscard]] uint32_t change_header_tokens(std::string_view root, std::span<const AbsPath> changed_files,
                                            std::span<const RepoPath> deleted_files,
                                            std::span<const RepoPath> lockfile_changes,
                                            std::span<const RepoPath> ignored_paths,
                                            std::span<const git::RenamePair> renamed_files,
                                            const std::optional<std::string>& commit_message);

// A commit message's subject: its first line, trimmed.
[[nodiscard]] std::string commit_subject(std::string_view message);

struct CommitAllowance {
    std::vector<std::string> kept;  // per message: the whole message (trimmed) or its subject
    uint32_t header_cost = 0;       // tokens the header takes from the budget
    uint32_t selection_budget = 0;  // what is left for fragments
};

// Carries commit messages whole, in order, while the running cost stays within budget / 10 (the
// subjects always count), and charges the header: the kept texts beyond the commit message, the change
// header's tokens and 8 per changed file.
[[nodiscard]] CommitAllowance commit_message_allowance(std::span<const std::string> commit_messages,
                                                       const std::optional<std::string>& commit_message,
                                                       uint32_t header_tokens, size_t changed_file_count,
                                                       uint32_t budget);

// Tier per changed file (by its path, as fragments name it): 4 generated, 3 mechanical or layout, 1 test file, 2
// configuration or text file, else 0; only for the files that have a note (same position).
[[nodiscard]] StringMap<uint8_t> change_tiers(std::span<const AbsPath> changed_files,
                                              std::span<const ChangeNote> notes);

}  // namespace quarvel
