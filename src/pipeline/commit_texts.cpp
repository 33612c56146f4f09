/*
 * Asks git for the commit texts and the commit count of a two-dot range, and turns a refused
 * revision or a failed command into nullopt or 0. ask_commit_texts_ahead goes through the same
 * calls as the later readers and discards what they return, so it gains something only when it
 * runs before them.
 */
#include "pipeline/commit_texts.hpp"

#include "git/changes.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/side_by_side.hpp"
#include "util/knobs.hpp"
#include "util/lines.hpp"
#include "util/text.hpp"

namespace quarvel {

std::optional<std::vector<std::string>> commit_messages_in_range(const git::GitRun& git, std::string_view root, const CommitRange& range) {
    if (!git::validate_revision(range.first).ok() || !git::validate_revision(range.second).ok()) return std::nullopt;
    const std::string spec = range.first + ".." + range.second;
    // "--end-of-options" keeps the spec from being read as an option and the closing "--" from
    // being read as a path. -z must stay paired with the '\0' given to the iterator.
    auto out = git::run_git(git, root, {"log", "--max-count=20", "-z", "--format=%B", "--end-of-options", spec, "--"});
    if (!out.ok()) return std::nullopt;
    std::vector<std::string> messages;
    git::CommitMessageIterator it(out.value(), '\0', MAX_COMMIT_MESSAGE_CHARS);
    while (auto m = it.next()) messages.push_back(std::move(*m));
    return messages;
}

uint64_t count_commits_in_range(const git::GitRun& git, const std::optional<CommitRange>& range, std::string_view root) {
    if (!range) return 0;
    if (!git::validate_revision(range->first).ok() || !git::validate_revision(range->second).ok()) return 0;
    const std::string spec = range->first + ".." + range->second;
    auto out = git::run_git(git, root, {"rev-list", "--count", "--end-of-options", spec, "--"});
    if (!out.ok()) return 0;
    // git ends the number with a line feed, so "12\n" is trimmed to "12" before parsing; text that
    // is no number counts as 0.
    return parse_u64_decimal(trim_unicode_white_space(out.value())).value_or(0);
}

std::optional<std::string> first_nonempty_line(std::string_view text) {
    for (std::string_view line : util::split_lines(text)) {
        std::string_view t = trim_unicode_white_space(line);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

void ask_commit_texts_ahead(const git::GitRun& git, std::string_view root, const CommitQuestions& questions) {
    // The lambdas capture the parameters by reference, so they must finish before this function
    // returns.
    std::vector<std::function<void()>> ahead;
    if (questions.message_revision)
        ahead.emplace_back([&] { (void)git::log_commit_message(git, root, *questions.message_revision); });
    if (questions.range) {
        ahead.emplace_back([&] { (void)count_commits_in_range(git, questions.range, root); });
        ahead.emplace_back([&] { (void)commit_messages_in_range(git, root, *questions.range); });
    }
    git::ask_side_by_side(ahead);
}

std::optional<std::string> commit_message_of(const git::GitRun& git, std::string_view root, std::string_view revision) {
    return git::log_commit_message(git, root, revision);
}

}  // namespace quarvel
