/*
 * Works out token budgets for a request and sorts its changed files into tiers. The figures that
 * tune the sums come from one shared budget_settings object, and sums that could overflow are
 * widened or saturated. change_header_tokens prices the message and path lists, and
 * commit_message_allowance takes such a price as header_tokens, adds the history and per-file
 * headers, and leaves the rest for selection.
 */
#include "pipeline/budget.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {

// Built on the first call and shared read-only afterwards, so the returned reference stays valid
// while the program runs.
const BudgetSettings& budget_settings() {
    static const BudgetSettings settings;
    return settings;
}

uint32_t default_budget(std::span<const Fragment> fragments, const FragmentIdSet& core) {
    const BudgetSettings& s = budget_settings();
    uint64_t sum = 0;
    bool any = false;
    for (const Fragment& f : fragments) {
        if (!core.contains(f.id)) continue;
        any = true;
        // The cap keeps one huge core fragment from dominating the sum: with a cap of 500,
        // fragments of 80 and 3000 tokens add 580.
        sum += std::min(f.token_count, s.per_fragment_cap);
    }
    if (!any) return s.min_budget;
    double scaled = static_cast<double>(sum) * s.default_budget_factor;
    // Converting a double outside the uint32_t range is undefined, so the value is limited before
    // the cast; the configured minimum and maximum apply afterwards.
    scaled = std::clamp(scaled, 0.0, 4294967295.0);
    const auto truncated = static_cast<uint32_t>(scaled);
    return std::clamp(truncated, s.min_budget, s.max_budget);
}

uint32_t change_header_tokens(std::string_view root, std::span<const AbsPath> changed_files,
                              std::span<const RepoPath> deleted_files,
                              std::span<const RepoPath> lockfile_changes,
                              std::span<const RepoPath> ignored_paths,
                              std::span<const git::RenamePair> renamed_files,
                              const std::optional<std::string>& commit_message) {
    const BudgetSettings& s = budget_settings();
    std::string text;
    if (commit_message) {
        text += *commit_message;
        text.push_back('\n');
    }
    // Counts path lines only, since each carries a surcharge on top of its text; the commit
    // message is appended directly and pays for its text alone. A rename puts both paths on one
    // line and counts once.
    uint64_t lines = 0;
    auto line = [&](std::string_view l) {
        text += l;
        text.push_back('\n');
        ++lines;
    };
    for (const AbsPath& f : changed_files) line(f.relative_text(root));
    for (const RepoPath& f : deleted_files) line(f.text());
    for (const RepoPath& f : lockfile_changes) line(f.text());
    for (const RepoPath& f : ignored_paths) line(f.text());
    for (const git::RenamePair& r : renamed_files) line(r.from.bytes() + " " + r.to.bytes());
    return sat_add(sat_add(estimate_tokens(text), lines * s.header_line_tokens), s.header_fixed_tokens);
}

std::string commit_subject(std::string_view message) {
    return std::string(trim_unicode_white_space(util::first_line(message, util::LineCr::BeforeNewline)));
}

// Works in two passes. Each message first gets its subject, even if the subjects alone exceed the
// allowance; then whole messages replace subjects in list order while the total fits in a tenth of
// the budget. With a budget of 1000 and three subjects of 9 tokens, used starts at 30; a first
// message of 49 tokens raises it to 70, a second of 49 would reach 110, so the second and third
// stay subjects.
CommitAllowance commit_message_allowance(std::span<const std::string> commit_messages,
                                         const std::optional<std::string>& commit_message, uint32_t header_tokens,
                                         size_t changed_file_count, uint32_t budget) {
    CommitAllowance out;
    std::vector<uint32_t> subject_tokens;
    out.kept.reserve(commit_messages.size());
    uint32_t used = 0;
    for (const auto& m : commit_messages) {
        out.kept.push_back(commit_subject(m));
        subject_tokens.push_back(estimate_tokens(out.kept.back()));
        // The extra token stands for the newline that joins the messages.
        used = sat_add(used, uint64_t{subject_tokens.back()} + 1);
    }
    const uint32_t allowance = budget / 10;
    for (size_t i = 0; i < commit_messages.size(); ++i) {
        const std::string_view whole = trim_unicode_white_space(commit_messages[i]);
        if (whole == out.kept[i]) continue;
        used = sat_add(used, sat_sub(estimate_tokens(commit_messages[i]), subject_tokens[i]));
        // Stops at the first message that does not fit, so a shorter one further on is not
        // expanded in its place.
        if (used > allowance) break;
        out.kept[i] = std::string(whole);
    }
    std::string joined;
    for (size_t i = 0; i < out.kept.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += out.kept[i];
    }
    const uint32_t message_tokens = commit_message ? estimate_tokens(*commit_message) : 0;
    // A header_tokens figure computed with the same commit_message already includes that text, so
    // its tokens are taken off here to avoid charging twice; the difference stops at zero.
    uint32_t cost = sat_sub(estimate_tokens(joined), message_tokens);
    cost = sat_add(cost, header_tokens);
    cost = sat_add(cost, uint64_t{CHANGED_FILE_HEADER_TOKENS} * changed_file_count);
    out.header_cost = cost;
    // Zero when the headers alone use up the budget.
    out.selection_budget = sat_sub(budget, cost);
    return out;
}

StringMap<uint8_t> change_tiers(std::span<const AbsPath> changed_files, std::span<const ChangeNote> notes) {
    StringMap<uint8_t> tiers;
    // Files and notes are paired by index, so both lists must be in the same order; entries past
    // the shorter list get no tier.
    const size_t n = std::min(changed_files.size(), notes.size());
    for (size_t i = 0; i < n; ++i) {
        const ChangeNote& note = notes[i];
        uint8_t tier = 0;
        const uint8_t cls = note.change.number;
        // The change class outranks the path: a generated file in a test directory gets 4, not 1.
        // Likewise a test path outranks its extension, and whatever matches no case keeps 0.
        if (cls == CHANGE_CLASS_MECHANICAL || cls == CHANGE_CLASS_LAYOUT) {
            tier = 3;
        } else if (cls == CHANGE_CLASS_GENERATED) {
            tier = 4;
        } else if (is_test_path(std::filesystem::path(note.path))) {
            tier = 1;
        } else {
            // Configuration and documentation.
            const std::string ext = util::lowercase_dot_extension(note.path);
            if (extension_has_mark(ext, Mark::config) || extension_has_mark(ext, Mark::doc)) tier = 2;
        }
        tiers.insert_or_assign(changed_files[i].bytes(), tier);
    }
    return tiers;
}

}  // namespace quarvel
