// The commit texts of a range: its messages (newest first, at most 20, each cut at 2000 characters), the
// number of its commits, and one commit's subject. None of these fails: a bad revision or a git failure
// gives an empty answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/runner.hpp"

namespace quarvel {

// (base, head): the commits reachable from head and not from base.
using CommitRange = std::pair<std::string, std::string>;

inline constexpr size_t MAX_RANGE_COMMIT_MESSAGES = 20;
inline constexpr size_t MAX_COMMIT_MESSAGE_CHARS = 2000;

// The range's messages in git's order, trimmed, blank ones skipped, each over 2000 characters cut to
// 2000 (right-trimmed) plus "…"; none when a revision is invalid or git fails. Messages are read
// NUL-separated, so any character a message holds stays inside it.
[[nodiscard]] std::optional<std::vector<std::string>> commit_messages_in_range(const git::GitRun& git, std::string_view root,
                                                                              const CommitRange& range);

// The number of commits in the range; 0 without a range, for an invalid revision or on any failure.
[[nodiscard]] uint64_t count_commits_in_range(const git::GitRun& git, const std::optional<CommitRange>& range, std::string_view root);

// The first line (split at "\n", a "\r" before it dropped) that is not empty after trimming, trimmed.
[[nodiscard]] std::optional<std::string> first_nonempty_line(std::string_view text);

// What a request asks git about the commits of its change: the message of one commit (its head, or the
// base of a staged tree) and the commits of its range, each when it has one.
struct CommitQuestions {
    std::optional<std::string> message_revision;
    std::optional<CommitRange> range;
};

// Asks git the questions side by side, so that the readings above find the answers kept in the thread's
// run. Nothing is reported.
void ask_commit_texts_ahead(const git::GitRun& git, std::string_view root, const CommitQuestions& questions);

// Subject and body of one commit (possibly empty).
[[nodiscard]] std::optional<std::string> commit_message_of(const git::GitRun& git, std::string_view root, std::string_view revision);

}  // namespace quarvel
