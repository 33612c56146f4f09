#include "hook/git_options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quarvel::hook {
namespace {

// ---------------------------------------------------------------------------------------------------
// Option tables of the commands whose options the gate reads in full.

enum class Arg : uint8_t { None, Required, Optional };

// What an option changes of the gate's reading of its command; the others only shape its output.
enum class Effect : uint8_t {
    None,
    Amend,
    DryRun,
    All,
    Include,
    Only,
    Interactive,
    Patch,
    PathspecFromFile,
    Continue,
    Repo,
    Listing,         // a diff shows something else than the patch: a stat, names, raw lines, a summary, nothing
    Quiet,           // … nothing (negatable)
    CompactSummary,  // … a stat with a summary (negatable)
    Cached,
    Output,
    Base,
    Head,
    Count,
};

struct LongOption {
    std::string_view name;
    Arg arg = Arg::None;
    bool negatable = true;
    Effect effect = Effect::None;
};

struct ShortOption {
    char letter;
    Arg arg = Arg::None;
    Effect effect = Effect::None;
};

struct OptionTable {
    std::string_view command;
    std::span<const LongOption> longs;
    std::span<const ShortOption> shorts;
    // A long option may be written as a unique prefix of its name, or of its "no-" form (git's parse-options);
    // otherwise only in full (what git reads past the options it does not know itself, and gh).
    bool abbreviations = true;
};

// `git commit --git-completion-helper-all` of git 2.39, in git's order (hidden options included).
constexpr std::array<LongOption, 38> COMMIT_LONG{{
    {"quiet"},
    {"verbose"},
    {"file", Arg::Required},
    {"author", Arg::Required},
    {"date", Arg::Required},
    {"message", Arg::Required},
    {"reedit-message", Arg::Required},
    {"reuse-message", Arg::Required},
    {"fixup", Arg::Required},
    {"squash", Arg::Required},
    {"reset-author"},
    {"trailer", Arg::Required, false},
    {"signoff"},
    {"template", Arg::Required},
    {"edit"},
    {"cleanup", Arg::Required},
    {"status"},
    {"gpg-sign", Arg::Optional},
    {"all", Arg::None, true, Effect::All},
    {"include", Arg::None, true, Effect::Include},
    {"interactive", Arg::None, true, Effect::Interactive},
    {"patch", Arg::None, true, Effect::Patch},
    {"only", Arg::None, true, Effect::Only},
    {"no-verify"},
    {"dry-run", Arg::None, true, Effect::DryRun},
    {"short"},
    {"branch"},
    {"ahead-behind"},
    {"porcelain"},
    {"long"},
    {"null"},
    {"amend", Arg::None, true, Effect::Amend},
    {"no-post-rewrite"},
    {"untracked-files", Arg::Optional},
    {"pathspec-from-file", Arg::Required, true, Effect::PathspecFromFile},
    {"pathspec-file-nul"},
    {"allow-empty"},
    {"allow-empty-message"},
}};

constexpr std::array<ShortOption, 17> COMMIT_SHORT{{
    {'q'},
    {'v'},
    {'F', Arg::Required},
    {'m', Arg::Required},
    {'c', Arg::Required},
    {'C', Arg::Required},
    {'s'},
    {'t', Arg::Required},
    {'e'},
    {'S', Arg::Optional},
    {'a', Arg::None, Effect::All},
    {'i', Arg::None, Effect::Include},
    {'p', Arg::None, Effect::Patch},
    {'o', Arg::None, Effect::Only},
    {'n'},
    {'z'},
    {'u', Arg::Optional},
}};

// `git merge --git-completion-helper-all` of git 2.39.
constexpr auto MERGE_LONG = std::to_array<LongOption>({
    {"stat"},
    {"summary"},
    {"log", Arg::Optional},
    {"squash"},
    {"commit"},
    {"edit"},
    {"cleanup", Arg::Required},
    {"ff"},
    {"ff-only"},
    {"rerere-autoupdate"},
    {"verify-signatures"},
    {"strategy", Arg::Required},
    {"strategy-option", Arg::Required},
    {"message", Arg::Required},
    {"file", Arg::Required},
    {"into-name", Arg::Required},
    {"verbose"},
    {"quiet"},
    {"abort"},
    {"quit"},
    {"continue", Arg::None, true, Effect::Continue},
    {"allow-unrelated-histories"},
    {"progress"},
    {"gpg-sign", Arg::Optional},
    {"autostash"},
    {"overwrite-ignore"},
    {"signoff"},
    {"no-verify"},
});

constexpr auto MERGE_SHORT = std::to_array<ShortOption>({
    {'n'},
    {'e'},
    {'s', Arg::Required},
    {'X', Arg::Required},
    {'m', Arg::Required},
    {'F', Arg::Required},
    {'v'},
    {'q'},
    {'S', Arg::Optional},
});

// `git cherry-pick --git-completion-helper-all` of git 2.39.
constexpr auto CHERRY_PICK_LONG = std::to_array<LongOption>({
    {"quit"},
    {"continue", Arg::None, true, Effect::Continue},
    {"abort"},
    {"skip"},
    {"cleanup", Arg::Required},
    {"no-commit"},
    {"edit"},
    {"signoff"},
    {"mainline", Arg::Required},
    {"rerere-autoupdate"},
    {"strategy", Arg::Required},
    {"strategy-option", Arg::Required},
    {"gpg-sign", Arg::Optional},
    {"ff"},
    {"allow-empty"},
    {"allow-empty-message"},
    {"keep-redundant-commits"},
});

constexpr auto CHERRY_PICK_SHORT = std::to_array<ShortOption>({
    {'n'},
    {'e'},
    {'s'},
    {'m', Arg::Required},
    {'X', Arg::Required},
    {'S', Arg::Optional},
    {'x'},
});

// `git revert --git-completion-helper-all` of git 2.39.
constexpr auto REVERT_LONG = std::to_array<LongOption>({
    {"quit"},
    {"continue", Arg::None, true, Effect::Continue},
    {"abort"},
    {"skip"},
    {"cleanup", Arg::Required},
    {"no-commit"},
    {"edit"},
    {"signoff"},
    {"mainline", Arg::Required},
    {"rerere-autoupdate"},
    {"strategy", Arg::Required},
    {"strategy-option", Arg::Required},
    {"gpg-sign", Arg::Optional},
    {"reference"},
});

// `git push --git-completion-helper-all` of git 2.39.
constexpr auto PUSH_LONG = std::to_array<LongOption>({
    {"verbose"},
    {"quiet"},
    {"repo", Arg::Required, true, Effect::Repo},
    {"all"},
    {"mirror"},
    {"delete"},
    {"tags"},
    {"dry-run"},
    {"porcelain"},
    {"force"},
    {"force-with-lease", Arg::Optional},
    {"force-if-includes"},
    {"recurse-submodules", Arg::Required},
    {"thin"},
    {"receive-pack", Arg::Required},
    {"exec", Arg::Required},
    {"set-upstream"},
    {"progress"},
    {"prune"},
    {"no-verify"},
    {"follow-tags"},
    {"signed", Arg::Optional},
    {"atomic"},
    {"push-option", Arg::Required},
    {"ipv4"},
    {"ipv6"},
});

constexpr auto PUSH_SHORT = std::to_array<ShortOption>({
    {'v'},
    {'q'},
    {'d'},
    {'n'},
    {'f'},
    {'u'},
    {'o', Arg::Required},
    {'4'},
    {'6'},
});

// `git diff --git-completion-helper-all` of git 2.39 (the negatable ones are those it lists negated), then the
// options diff reads itself and the revision options it takes with a value. git reads them in full only (an
// abbreviation is an unknown option); a value of an option listed with "=" may be the next word. An option
// missing here is read as one that takes no value, as most revision options are.
constexpr auto DIFF_LONG = std::to_array<LongOption>({
    {"patch", Arg::None, false, Effect::Patch},
    {"no-patch", Arg::None, false, Effect::Listing},
    {"unified", Arg::Optional, false, Effect::Patch},
    {"function-context"},
    {"raw", Arg::None, false, Effect::Listing},
    {"patch-with-raw", Arg::None, false, Effect::Patch},
    {"patch-with-stat", Arg::None, false, Effect::Patch},
    {"numstat", Arg::None, false, Effect::Listing},
    {"shortstat", Arg::None, false, Effect::Listing},
    {"dirstat", Arg::Optional, false, Effect::Listing},
    {"cumulative", Arg::None, false, Effect::Listing},
    {"dirstat-by-file", Arg::Optional, false, Effect::Listing},
    {"check", Arg::None, false, Effect::Listing},
    {"summary", Arg::None, false, Effect::Listing},
    {"name-only", Arg::None, false, Effect::Listing},
    {"name-status", Arg::None, false, Effect::Listing},
    {"stat", Arg::Optional, false, Effect::Listing},
    {"stat-width", Arg::Required, false},
    {"stat-name-width", Arg::Required, false},
    {"stat-graph-width", Arg::Required, false},
    {"stat-count", Arg::Required, false},
    {"compact-summary", Arg::None, true, Effect::CompactSummary},
    {"binary", Arg::None, false, Effect::Patch},
    {"full-index"},
    {"color", Arg::Optional},
    {"ws-error-highlight", Arg::Required, false},
    {"abbrev", Arg::Optional},
    {"src-prefix", Arg::Required, false},
    {"dst-prefix", Arg::Required, false},
    {"line-prefix", Arg::Required, false},
    {"no-prefix", Arg::None, false},
    {"inter-hunk-context", Arg::Required, false},
    {"output-indicator-new", Arg::Required, false},
    {"output-indicator-old", Arg::Required, false},
    {"output-indicator-context", Arg::Required, false},
    {"break-rewrites", Arg::Optional, false},
    {"find-renames", Arg::Optional, false},
    {"irreversible-delete", Arg::None, false},
    {"find-copies", Arg::Optional, false},
    {"find-copies-harder"},
    {"no-renames", Arg::None, false},
    {"rename-empty"},
    {"follow"},
    {"minimal"},
    {"ignore-all-space", Arg::None, false},
    {"ignore-space-change", Arg::None, false},
    {"ignore-space-at-eol", Arg::None, false},
    {"ignore-cr-at-eol", Arg::None, false},
    {"ignore-blank-lines", Arg::None, false},
    {"ignore-matching-lines", Arg::Required},
    {"indent-heuristic"},
    {"patience", Arg::None, false},
    {"histogram", Arg::None, false},
    {"diff-algorithm", Arg::Required, false},
    {"anchored", Arg::Required, false},
    {"word-diff", Arg::Optional, false},
    {"word-diff-regex", Arg::Required, false},
    {"color-words", Arg::Optional, false},
    {"color-moved", Arg::Optional},
    {"color-moved-ws", Arg::Required},
    {"relative", Arg::Optional},
    {"text"},
    {"exit-code"},
    {"quiet", Arg::None, true, Effect::Quiet},
    {"ext-diff"},
    {"textconv"},
    {"ignore-submodules", Arg::Optional, false},
    {"submodule", Arg::Optional, false},
    {"ita-invisible-in-index", Arg::None, false},
    {"ita-visible-in-index", Arg::None, false},
    {"pickaxe-all", Arg::None, false},
    {"pickaxe-regex", Arg::None, false},
    {"rotate-to", Arg::Required, false},
    {"skip-to", Arg::Required, false},
    {"find-object", Arg::Required, false},
    {"diff-filter", Arg::Required, false},
    {"output", Arg::Required, false, Effect::Output},
    // Read by diff itself.
    {"cached", Arg::None, false, Effect::Cached},
    {"staged", Arg::None, false, Effect::Cached},
    {"merge-base", Arg::None, false},
    {"no-index", Arg::None, false},
    {"base", Arg::None, false},
    {"ours", Arg::None, false},
    {"theirs", Arg::None, false},
    // Revision options with a value.
    {"max-count", Arg::Required, false},
    {"skip", Arg::Required, false},
    {"since", Arg::Required, false},
    {"after", Arg::Required, false},
    {"until", Arg::Required, false},
    {"before", Arg::Required, false},
    {"author", Arg::Required, false},
    {"committer", Arg::Required, false},
    {"grep", Arg::Required, false},
    {"grep-reflog", Arg::Required, false},
    {"encoding", Arg::Required, false},
    {"exclude", Arg::Required, false},
    {"exclude-hidden", Arg::Required, false},
    {"glob", Arg::Required, false},
    {"date", Arg::Required, false},
    {"diff-merges", Arg::Required, false},
});

// The one-letter options of git 2.39's diff that take a value (the rest of the word, or for those that
// require one the next word) or change what it shows; the others take none.
constexpr auto DIFF_SHORT = std::to_array<ShortOption>({
    {'p', Arg::None, Effect::Patch},
    {'u', Arg::None, Effect::Patch},
    {'U', Arg::Optional, Effect::Patch},
    {'s', Arg::None, Effect::Listing},
    {'X', Arg::Optional, Effect::Listing},
    {'B', Arg::Optional},
    {'M', Arg::Optional},
    {'C', Arg::Optional},
    {'l', Arg::Required},
    {'n', Arg::Required},
    {'G', Arg::Required},
    {'I', Arg::Required},
    {'O', Arg::Required},
    {'S', Arg::Required},
});

constexpr std::array<OptionTable, 6> TABLES{{
    {"commit", COMMIT_LONG, COMMIT_SHORT},
    {"merge", MERGE_LONG, MERGE_SHORT},
    {"cherry-pick", CHERRY_PICK_LONG, CHERRY_PICK_SHORT},
    {"revert", REVERT_LONG, CHERRY_PICK_SHORT},
    {"push", PUSH_LONG, PUSH_SHORT},
    {"diff", DIFF_LONG, DIFF_SHORT, false},
}};

// gh's options are not git's: those of "gh pr create" (gh 2's own list, its inherited "--repo" included),
// read by the same reader under gh's rules (full names only, no negated form).
constexpr auto GH_PR_CREATE_LONG = std::to_array<LongOption>({
    {"assignee", Arg::Required, false},
    {"base", Arg::Required, false, Effect::Base},
    {"body", Arg::Required, false},
    {"body-file", Arg::Required, false},
    {"draft", Arg::None, false},
    {"dry-run", Arg::None, false},
    {"editor", Arg::None, false},
    {"fill", Arg::None, false},
    {"fill-first", Arg::None, false},
    {"fill-verbose", Arg::None, false},
    {"head", Arg::Required, false, Effect::Head},
    {"label", Arg::Required, false},
    {"milestone", Arg::Required, false},
    {"no-maintainer-edit", Arg::None, false},
    {"project", Arg::Required, false},
    {"recover", Arg::Required, false},
    {"repo", Arg::Required, false},
    {"reviewer", Arg::Required, false},
    {"template", Arg::Required, false},
    {"title", Arg::Required, false},
    {"web", Arg::None, false},
});

constexpr auto GH_PR_CREATE_SHORT = std::to_array<ShortOption>({
    {'B', Arg::Required, Effect::Base},
    {'H', Arg::Required, Effect::Head},
    {'F', Arg::Required},
    {'R', Arg::Required},
    {'T', Arg::Required},
    {'a', Arg::Required},
    {'b', Arg::Required},
    {'l', Arg::Required},
    {'m', Arg::Required},
    {'p', Arg::Required},
    {'r', Arg::Required},
    {'t', Arg::Required},
    {'d'},
    {'e'},
    {'f'},
    {'w'},
});

constexpr OptionTable GH_PR_CREATE{"gh pr create", GH_PR_CREATE_LONG, GH_PR_CREATE_SHORT, false};

const OptionTable* table_of(std::string_view command) {
    for (const OptionTable& t : TABLES) {
        if (t.command == command) return &t;
    }
    return nullptr;
}

struct Match {
    const LongOption* option = nullptr;
    bool negated = false;
    bool ambiguous = false;
    std::optional<std::string_view> value;
};

// The text after the option's name in the word, when the word is the name followed by nothing or "=".
std::optional<std::optional<std::string_view>> exact_rest(std::string_view word, std::string_view name) {
    if (!word.starts_with(name)) return std::nullopt;
    const std::string_view rest = word.substr(name.size());
    if (rest.empty()) return std::optional<std::string_view>();
    if (rest.front() == '=') return std::optional<std::string_view>(rest.substr(1));
    return std::nullopt;
}

// git's reading of a long option: an exact name (or its negation) wins at once; otherwise the options the
// word abbreviates, which must be exactly one. A negated abbreviation is matched on the whole word, "="
// included, as git does.
Match match_long(const OptionTable& table, std::string_view word) {
    if (!table.abbreviations) {
        for (const LongOption& option : table.longs) {
            if (auto rest = exact_rest(word, option.name)) return Match{&option, false, false, *rest};
            if (option.negatable && word.starts_with("no-")) {
                if (auto rest = exact_rest(word.substr(3), option.name)) return Match{&option, true, false, *rest};
            }
        }
        return Match{};
    }
    const std::string_view head = word.substr(0, word.find('='));
    const std::optional<std::string_view> head_value =
        head.size() < word.size() ? std::optional<std::string_view>(word.substr(head.size() + 1)) : std::nullopt;
    Match abbreviation;
    bool ambiguous = false;
    auto abbreviates = [&](const LongOption& option, bool negated, std::optional<std::string_view> value) {
        if (abbreviation.option != nullptr) ambiguous = true;
        abbreviation = Match{&option, negated, false, value};
    };
    for (const LongOption& option : table.longs) {
        std::string_view name = option.name;
        if (name.empty()) continue;
        bool name_negated = false;  // the plain form of an option named "no-…"
        for (;;) {
            if (word.starts_with(name)) {
                if (auto rest = exact_rest(word, name)) return Match{&option, name_negated, false, *rest};
                break;
            }
            if (name.starts_with(head)) {
                abbreviates(option, name_negated, head_value);
                break;
            }
            if (!option.negatable) break;
            if (std::string_view("no-").starts_with(word)) {
                abbreviates(option, !name_negated, std::nullopt);
                break;
            }
            if (!word.starts_with("no-")) {
                if (!name.starts_with("no-")) break;
                name.remove_prefix(3);
                name_negated = true;
                continue;
            }
            const std::string_view negated = word.substr(3);
            if (negated.starts_with(name)) {
                if (auto rest = exact_rest(negated, name)) return Match{&option, !name_negated, false, *rest};
            } else if (name.starts_with(negated)) {
                abbreviates(option, !name_negated, std::nullopt);
            }
            break;
        }
    }
    if (ambiguous) return Match{nullptr, false, true, std::nullopt};
    return abbreviation;
}

const ShortOption* short_option(const OptionTable& table, char letter) {
    for (const ShortOption& option : table.shorts) {
        if (option.letter == letter && letter != '\0') return &option;
    }
    return nullptr;
}

struct Reading {
    std::array<bool, static_cast<size_t>(Effect::Count)> effects{};
    std::array<std::optional<std::string_view>, static_cast<size_t>(Effect::Count)> values{};
    std::vector<std::string_view> operands;  // in order; those after "--" included
    size_t before_dashes = 0;                // how many operands come before "--"
    bool ambiguous = false;
    bool help = false;  // "-h": git shows the command's help and runs nothing

    void apply(Effect effect, bool on, std::optional<std::string_view> value) {
        effects[static_cast<size_t>(effect)] = on;
        values[static_cast<size_t>(effect)] = on ? value : std::nullopt;
    }
    [[nodiscard]] bool holds(Effect effect) const { return effects[static_cast<size_t>(effect)]; }
    [[nodiscard]] std::optional<std::string_view> value(Effect effect) const { return values[static_cast<size_t>(effect)]; }
};

// The arguments of a command as git reads them with its table.
Reading read_options(const OptionTable& table, std::span<const std::string> args) {
    Reading r;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (word == "--" || word == "--end-of-options") {
            r.before_dashes = r.operands.size();
            for (size_t k = i + 1; k < args.size(); ++k) r.operands.push_back(args[k]);
            return r;
        }
        if (word.size() > 2 && word.starts_with("--")) {
            const Match m = match_long(table, word.substr(2));
            if (m.ambiguous) r.ambiguous = true;
            // An option git does not know makes it refuse the command.
            if (m.option == nullptr) continue;
            std::optional<std::string_view> value = m.value;
            if (m.option->arg == Arg::Required && !m.negated && !value && i + 1 < args.size()) value = args[++i];
            r.apply(m.option->effect, !m.negated, value);
            continue;
        }
        if (word.size() < 2 || word.front() != '-') {
            r.operands.push_back(word);  // also "-" and the empty word
            continue;
        }
        for (size_t k = 1; k < word.size(); ++k) {
            if (word[k] == 'h') r.help = true;
            const ShortOption* option = short_option(table, word[k]);
            // An unknown letter makes git refuse the command; the rest is read all the same.
            if (option == nullptr) continue;
            std::optional<std::string_view> value;
            if (option->arg != Arg::None && k + 1 < word.size()) value = word.substr(k + 1);
            if (option->arg == Arg::Required && k + 1 == word.size() && i + 1 < args.size()) value = args[++i];
            r.apply(option->effect, true, value);
            if (option->arg != Arg::None) break;  // the rest of the word, if any, is its value
        }
    }
    r.before_dashes = r.operands.size();
    return r;
}

// ---------------------------------------------------------------------------------------------------
// The subcommands that record and move nothing.

// Which operands a command that records and moves nothing may be given.
enum class Operands : uint8_t {
    Any,            // any
    Listing,        // only while it lists (branch, tag: a name alone would create one)
    HeadThenPaths,  // no commit to move to: "HEAD" or nothing before the paths (reset)
    NoDestination,  // no refspec with a destination ("src:dst" would move a branch) (fetch)
    ConfigRead,     // the forms of config that read
    Verb,           // the first operand is one of `verbs` ("" for none)
};

// One command of the list. Its options are either any but those named in `running` and `writing` (long
// names; a word that is a prefix of one counts as it, as git would take it or refuse it as ambiguous), or,
// when `allowed_long` or `allowed_short` is given, only those (long names: a trailing "=" takes a value, in
// the word after "=" or in the next word; "?" a value only after "="; short letters: ":" after one takes a
// value, the rest of the word or the next word).
struct ReadOnlyCommand {
    std::string_view name;
    Operands operands = Operands::Any;
    std::string_view running_long = {};   // options that run a program
    std::string_view running_short = {};
    std::string_view writing_long = {};   // options that write a file
    std::string_view allowed_long = {};
    std::string_view allowed_short = {};
    std::string_view verbs = {};          // Operands::Verb: the first operands allowed, space separated
    std::string_view listing = {};        // Operands::Listing: the options (long or short) that make it list
};

constexpr std::string_view BRANCH_LONG =
    "all remotes verbose quiet list show-current ignore-case color? no-color column? no-column abbrev? no-abbrev "
    "sort= format= contains? no-contains? with? without? merged? no-merged? points-at=";
constexpr std::string_view TAG_LONG =
    "list verify ignore-case column? no-column color? sort= format= contains? no-contains? with? without? "
    "merged? no-merged? points-at?";
constexpr std::string_view FETCH_LONG =
    "quiet verbose all prune prune-tags tags no-tags depth= deepen= shallow-since= shallow-exclude= unshallow "
    "dry-run progress no-progress multiple jobs= recurse-submodules? no-recurse-submodules force keep ipv4 ipv6 "
    "filter= write-fetch-head no-write-fetch-head append atomic show-forced-updates no-show-forced-updates "
    "prefetch auto-maintenance no-auto-maintenance auto-gc no-auto-gc write-commit-graph no-write-commit-graph "
    "refetch";
constexpr std::string_view CHECKOUT_LONG =
    "quiet progress no-progress merge detach track? no-track force ours theirs patch guess no-guess overlay "
    "no-overlay recurse-submodules? no-recurse-submodules ignore-other-worktrees overwrite-ignore "
    "ignore-skip-worktree-bits conflict= pathspec-from-file= pathspec-file-nul";
constexpr std::string_view SWITCH_LONG =
    "create= detach guess no-guess discard-changes quiet merge conflict= progress no-progress track? no-track "
    "recurse-submodules? no-recurse-submodules ignore-other-worktrees force overwrite-ignore";
constexpr std::string_view RESET_LONG =
    "quiet mixed soft hard merge keep patch intent-to-add refresh no-refresh pathspec-from-file= "
    "pathspec-file-nul recurse-submodules? no-recurse-submodules";
constexpr std::string_view CONFIG_LONG =
    "global system local worktree file= blob= get get-all get-regexp get-urlmatch list type= bool int "
    "bool-or-int bool-or-str path expiry-date null name-only includes no-includes show-origin show-scope "
    "default= fixed-value get-color get-colorbool";

constexpr auto READ_ONLY = std::to_array<ReadOnlyCommand>({
    {"add"},
    {"annotate"},
    {"apply"},
    {"blame"},
    {"branch", Operands::Listing, {}, {}, {}, BRANCH_LONG, "arvqli", {},
     "list l contains no-contains with without merged no-merged points-at"},
    {"cat-file"},
    {"check-attr"},
    {"check-ignore"},
    {"check-mailmap"},
    {"check-ref-format"},
    {"checkout", Operands::Any, {}, {}, {}, CHECKOUT_LONG, "qmdfptb:"},
    {"cherry"},
    {"clean"},
    {"config", Operands::ConfigRead, {}, {}, {}, CONFIG_LONG, "lzf:"},
    {"count-objects"},
    {"describe"},
    {"diff", Operands::Any, {}, {}, "output"},
    {"diff-files", Operands::Any, {}, {}, "output"},
    {"diff-index", Operands::Any, {}, {}, "output"},
    {"diff-tree", Operands::Any, {}, {}, "output"},
    {"fetch", Operands::NoDestination, {}, {}, {}, FETCH_LONG, "qvpPtnfk46aj:"},
    {"for-each-ref"},
    {"grep", Operands::Any, "open-files-in-pager", "O"},
    {"help"},
    // The large-file filter's own command: the filter git runs and the hooks its install writes move files
    // between the work tree and its store, and record or move nothing of git's.
    {"lfs", Operands::Verb, {}, {}, {}, {}, {}, "filter-process clean smudge post-checkout post-commit post-merge"},
    {"log", Operands::Any, {}, {}, "output"},
    {"ls-files"},
    {"ls-remote", Operands::Any, "upload-pack"},
    {"ls-tree"},
    {"merge-base"},
    {"mv"},
    {"name-rev"},
    {"notes", Operands::Verb, {}, {}, {}, {}, {}, " list show"},
    {"range-diff", Operands::Any, {}, {}, "output"},
    {"reflog", Operands::Verb, {}, {}, {}, {}, {}, " show exists"},
    {"remote", Operands::Verb, {}, {}, {}, "verbose", "v", " show get-url"},
    {"reset", Operands::HeadThenPaths, {}, {}, {}, RESET_LONG, "qpN"},
    {"restore"},
    {"rev-list"},
    {"rev-parse"},
    {"rm"},
    {"shortlog"},
    {"show", Operands::Any, {}, {}, "output"},
    {"show-branch"},
    {"show-ref"},
    {"sparse-checkout", Operands::Verb, {}, {}, {}, {}, {}, "list"},
    {"stage"},
    {"stash", Operands::Verb, {}, {}, "output", {}, {}, "list show"},
    {"status"},
    {"submodule", Operands::Verb, {}, {}, {}, {}, {}, " status summary"},
    {"switch", Operands::Any, {}, {}, {}, SWITCH_LONG, "dqmftc:"},
    {"tag", Operands::Listing, {}, {}, {}, TAG_LONG, "lvin?", {},
     "list l verify v n contains no-contains with without merged no-merged points-at"},
    {"var"},
    {"verify-commit"},
    {"verify-tag"},
    {"version"},
    {"whatchanged", Operands::Any, {}, {}, "output"},
    {"worktree", Operands::Verb, {}, {}, {}, {}, {}, "list"},
});


// Whether the long option `name` (without "--", "=" and value) may stand for one of the listed options:
// it is a prefix of one (an abbreviation git takes, or refuses as ambiguous), or of its "no-" form.
bool may_name(std::string_view list, std::string_view name) {
    if (name.empty() || list.empty()) return false;
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = std::min(list.find(' ', at), list.size());
        const std::string_view option = list.substr(at, end - at);
        if (option.starts_with(name)) return true;
        at = end + 1;
    }
    return false;
}

// An operand whose text only a run could tell: it begins with an expansion, so it may become an option.
bool made_by_a_run(std::string_view word) { return word.starts_with('$') || word.starts_with('`'); }


// Whether `list` names the long option: its kind (' ' none, '=' a value, '?' a value only after "=").
std::optional<char> listed_long(std::string_view list, std::string_view name) {
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = std::min(list.find(' ', at), list.size());
        std::string_view option = list.substr(at, end - at);
        char kind = ' ';
        if (option.ends_with('=') || option.ends_with('?')) {
            kind = option.back();
            option.remove_suffix(1);
        }
        if (!option.empty() && option == name) return kind;
        at = end + 1;
    }
    return std::nullopt;
}

// Whether a command of the list writes, moves or removes files of the work tree with these arguments.
bool writes_work_tree(std::string_view name, std::span<const std::string> args) {
    const auto has = [&](std::initializer_list<std::string_view> options) {
        return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
            return std::any_of(options.begin(), options.end(), [&](std::string_view o) { return a == o || a.starts_with(std::string(o) + "="); });
        });
    };
    size_t operands = 0;
    for (const std::string& a : args) operands += a.starts_with('-') ? 0 : 1;
    if (name == "checkout" || name == "switch") {
        // Only a new branch where HEAD is: nothing is checked out.
        return !(has({"-b", "-B", "-c", "-C", "--create", "--force-create", "--orphan"}) && operands <= 1);
    }
    if (name == "restore") return !has({"-S", "--staged"}) || has({"-W", "--worktree"});
    if (name == "apply") return !has({"--stat", "--numstat", "--summary", "--check", "--cached"}) || has({"--apply"});
    if (name == "mv") return !has({"-n", "--dry-run"});
    if (name == "rm") return !has({"--cached", "-n", "--dry-run"});
    if (name == "clean") return !has({"-n", "--dry-run"});
    if (name == "reset") return has({"--hard", "--merge", "--keep"});
    return false;
}

GitCommandReading read_read_only(const ReadOnlyCommand& command, std::span<const std::string> args) {
    const GitCommandReading unread{GitCommandKind::Unread, false};
    GitCommandReading out{GitCommandKind::ReadOnly, false};
    out.writes_work_tree = writes_work_tree(command.name, args);
    const bool listed = !command.allowed_long.empty() || !command.allowed_short.empty();
    std::vector<std::string_view> operands;
    size_t before_dashes = 0;  // how many of the operands come before "--"
    std::vector<std::string_view> options;
    if (listed) {
        const std::array<OptionLists, 1> lists{{{command.allowed_long, command.allowed_short}}};
        ListedOptions r = read_option_lists(lists, args, {.git = true});
        if (!r.allowed) return unread;
        operands = std::move(r.operands);
        before_dashes = r.before_dashes;
        for (const ListedOption& o : r.options) options.push_back(o.name);
        if (std::any_of(operands.begin(), operands.end(), made_by_a_run)) return unread;
    } else {
        bool dashes = false;
        for (const std::string& arg : args) {
            const std::string_view word = arg;
            if (dashes) {
                operands.push_back(word);
                continue;
            }
            if (word == "--" || word == "--end-of-options") {
                dashes = true;
                before_dashes = operands.size();
                continue;
            }
            if (made_by_a_run(word)) {
                // A run may make it an option: never one that runs a program; one that writes a file, maybe.
                if (!command.running_long.empty() || !command.running_short.empty()) return unread;
                if (!command.writing_long.empty()) out.may_write = true;
            }
            if (word.size() > 2 && word.starts_with("--")) {
                const std::string_view name = word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2);
                if (may_name(command.running_long, name) || may_name(command.writing_long, name)) return unread;
                continue;
            }
            if (word.size() > 1 && word.front() == '-') {
                if (!command.running_short.empty() && word.find_first_of(command.running_short, 1) != std::string_view::npos) {
                    return unread;
                }
                continue;
            }
            operands.push_back(word);
        }
        if (!dashes) before_dashes = operands.size();
    }
    auto has_option = [&](std::string_view list) {
        return std::any_of(options.begin(), options.end(), [&](std::string_view o) { return in_word_list(list, o); });
    };
    const std::string_view first = operands.empty() ? std::string_view() : operands.front();
    switch (command.operands) {
    case Operands::Any:
        return out;
    case Operands::Listing:
        return operands.empty() || has_option(command.listing) ? out : unread;
    case Operands::HeadThenPaths:
        // Before "--" git takes the first operand for the commit to move to when it names one.
        return before_dashes == 0 || first == "HEAD" ? out : unread;
    case Operands::NoDestination:
        // The first operand is the repository; a refspec after it with a destination moves that ref.
        return std::none_of(operands.begin() + (operands.empty() ? 0 : 1), operands.end(),
                            [](std::string_view o) { return o.find(':') != std::string_view::npos; })
                   ? out
                   : unread;
    case Operands::ConfigRead:
        if (has_option("get get-all get-regexp get-urlmatch list l get-color get-colorbool")) return out;
        return operands.size() <= 1 ? out : unread;
    case Operands::Verb:
        return !made_by_a_run(first) && in_word_list(command.verbs, first) ? out : unread;
    }
    return unread;
}

}  // namespace

bool in_word_list(std::string_view list, std::string_view word) {
    size_t at = 0;
    while (at <= list.size()) {
        const size_t end = std::min(list.find(' ', at), list.size());
        if (list.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

ListedOptions read_option_lists(std::span<const OptionLists> lists, std::span<const std::string> args, OptionReading how) {
    ListedOptions r;
    auto finish_options = [&](size_t at) {
        r.options_end = at;
        r.before_dashes = r.operands.size();
        for (size_t k = at; k < args.size(); ++k) r.operands.push_back(args[k]);
    };
    size_t i = 0;
    for (; i < args.size() && r.allowed; ++i) {
        const std::string_view word = args[i];
        if (word == "--" || (how.git && word == "--end-of-options")) {
            finish_options(i + 1);
            return r;
        }
        if (word.size() > 2 && word.starts_with("--")) {
            const size_t eq = word.find('=');
            const std::string_view name = word.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
            std::optional<char> kind;
            size_t list = 0;
            for (; list < lists.size() && !kind; ++list) kind = listed_long(lists[list].longs, name);
            if (!kind || (*kind == ' ' && eq != std::string_view::npos)) {
                r.allowed = false;
                break;
            }
            std::optional<std::string_view> value;
            if (eq != std::string_view::npos) value = word.substr(eq + 1);
            if (*kind == '=' && eq == std::string_view::npos && i + 1 < args.size()) value = args[++i];
            else if (*kind == '=' && eq == std::string_view::npos) ++i;
            r.options.push_back({name, list - 1, value});
            continue;
        }
        if (word.size() < 2 || word.front() != '-') {
            if (how.options_first) {
                finish_options(i);
                return r;
            }
            r.operands.push_back(word);
            continue;
        }
        for (size_t k = 1; k < word.size(); ++k) {
            size_t list = 0;
            size_t at = std::string_view::npos;
            for (; list < lists.size(); ++list) {
                at = lists[list].shorts.find(word[k]);
                // A digit stands for a count where the letters hold "#" ("head -20").
                if (at == std::string_view::npos && word[k] >= '0' && word[k] <= '9') at = lists[list].shorts.find('#');
                if (at != std::string_view::npos && word[k] != ':' && word[k] != '?') break;
                at = std::string_view::npos;
            }
            if (at == std::string_view::npos) {
                r.allowed = false;
                break;
            }
            const std::string_view letters = lists[list].shorts;
            const char kind = at + 1 < letters.size() ? letters[at + 1] : ' ';
            std::optional<std::string_view> value;
            if ((kind == ':' || kind == '?') && k + 1 < word.size()) value = word.substr(k + 1);
            if (kind == ':' && k + 1 == word.size()) {
                if (i + 1 < args.size()) value = args[i + 1];
                ++i;
            }
            r.options.push_back({word.substr(k, 1), list, value});
            if (kind == ':' || kind == '?') break;
        }
    }
    r.options_end = std::min(i, args.size());
    r.before_dashes = r.operands.size();
    return r;
}
bool is_listed_program(std::string_view name) { return name == "lfs"; }

bool is_landing_subcommand(std::string_view name) {
    return name == "push" || name == "merge" || name == "commit" || name == "revert" || name == "cherry-pick";
}

GitCommandReading read_git_command(std::string_view subcommand, std::span<const std::string> args) {
    // "-h" alone: every command shows its help and runs nothing.
    if (args.size() == 1 && args.front() == "-h") return {GitCommandKind::ReadOnly, false};
    if (subcommand == "push") return {push_is_followed(args) ? GitCommandKind::Landing : GitCommandKind::Unread, false};
    if (is_landing_subcommand(subcommand)) return {GitCommandKind::Landing, false};
    const auto it = std::find_if(READ_ONLY.begin(), READ_ONLY.end(), [&](const ReadOnlyCommand& c) { return c.name == subcommand; });
    if (it == READ_ONLY.end()) return {GitCommandKind::Unread, false};
    return read_read_only(*it, args);
}

bool goes_on_after_a_stop(std::string_view subcommand, std::span<const std::string> args) {
    const OptionTable* table = table_of(subcommand);
    if (table == nullptr || subcommand == "commit" || subcommand == "push") return false;
    return read_options(*table, args).holds(Effect::Continue);
}

bool push_is_followed(std::span<const std::string> args) {
    const Reading r = read_options(*table_of("push"), args);
    std::optional<std::string_view> repository = r.operands.empty() ? r.value(Effect::Repo) : std::optional(r.operands.front());
    if (!repository) return true;  // the default remote
    const std::string_view name = *repository;
    // A path or a URL ("../origin.git", "file://…", "host:path"), or a name only a run could tell.
    return !name.empty() && name.find_first_of("/:\\$`~") == std::string_view::npos && name != "." && name != "..";
}

CommitOptions read_commit_options(std::span<const std::string> args) {
    const Reading r = read_options(*table_of("commit"), args);
    CommitOptions out;
    out.amend = r.holds(Effect::Amend);
    out.dry_run = r.holds(Effect::DryRun);
    out.refused = r.help;
    out.stages_itself = !r.operands.empty() || r.ambiguous || r.holds(Effect::All) || r.holds(Effect::Include) ||
                        r.holds(Effect::Only) || r.holds(Effect::Interactive) || r.holds(Effect::Patch) ||
                        r.holds(Effect::PathspecFromFile);
    return out;
}

DiffOptions read_diff_options(std::span<const std::string> args) {
    const Reading r = read_options(*table_of("diff"), args);
    DiffOptions out;
    out.operands = r.operands;
    out.before_dashes = r.before_dashes;
    out.patch = r.holds(Effect::Patch);
    out.listing = r.holds(Effect::Listing) || r.holds(Effect::Quiet) || r.holds(Effect::CompactSummary);
    out.cached = r.holds(Effect::Cached);
    out.output_file = r.holds(Effect::Output);
    out.refused = r.help;
    return out;
}

PrCreateOptions read_pr_create_options(std::span<const std::string> args) {
    const Reading r = read_options(GH_PR_CREATE, args);
    return PrCreateOptions{r.value(Effect::Base), r.value(Effect::Head), r.help};
}

LongOptionMatch match_commit_long_option(std::string_view word) {
    const Match m = match_long(*table_of("commit"), word);
    return LongOptionMatch{m.option != nullptr ? m.option->name : std::string_view(), m.negated, m.ambiguous, m.value};
}

std::vector<std::string_view> long_option_names(std::string_view subcommand) {
    std::vector<std::string_view> out;
    if (const OptionTable* table = table_of(subcommand)) {
        for (const LongOption& option : table->longs) {
            if (!option.name.empty()) out.push_back(option.name);
        }
    }
    return out;
}

}  // namespace quarvel::hook
