#include "hook/commit_options.hpp"

#include <array>
#include <cstdint>

namespace quarvel::hook {
namespace {

enum class Arg : uint8_t { None, Required, Optional };

// What an option changes of the commit's reading; the others only shape its message or output.
enum class Effect : uint8_t { None, Amend, DryRun, All, Include, Only, Interactive, Patch, PathspecFromFile };

struct LongOption {
    std::string_view name;
    Arg arg = Arg::None;
    bool negatable = true;
    Effect effect = Effect::None;
};

// `git commit --git-completion-helper-all` of git 2.39, in git's order (hidden options included).
constexpr std::array<LongOption, 38> LONG_OPTIONS{{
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

struct ShortOption {
    char letter;
    Arg arg = Arg::None;
    Effect effect = Effect::None;
};

constexpr std::array<ShortOption, 17> SHORT_OPTIONS{{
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
Match match_long(std::string_view word) {
    const std::string_view head = word.substr(0, word.find('='));
    const std::optional<std::string_view> head_value =
        head.size() < word.size() ? std::optional<std::string_view>(word.substr(head.size() + 1)) : std::nullopt;
    Match abbreviation;
    bool ambiguous = false;
    auto abbreviates = [&](const LongOption& option, bool negated, std::optional<std::string_view> value) {
        if (abbreviation.option != nullptr) ambiguous = true;
        abbreviation = Match{&option, negated, false, value};
    };
    for (const LongOption& option : LONG_OPTIONS) {
        std::string_view name = option.name;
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

struct Reading {
    std::array<bool, 9> effects{};  // by Effect
    bool paths = false;
    bool ambiguous = false;

    void apply(Effect effect, bool on) { effects[static_cast<size_t>(effect)] = on; }
    [[nodiscard]] bool holds(Effect effect) const { return effects[static_cast<size_t>(effect)]; }
};

const ShortOption* short_option(char letter) {
    for (const ShortOption& option : SHORT_OPTIONS) {
        if (option.letter == letter) return &option;
    }
    return nullptr;
}

}  // namespace

LongOptionMatch match_commit_long_option(std::string_view word) {
    const Match m = match_long(word);
    return LongOptionMatch{m.option != nullptr ? m.option->name : std::string_view(), m.negated, m.ambiguous, m.value};
}

std::vector<std::string_view> commit_long_option_names() {
    std::vector<std::string_view> out;
    for (const LongOption& option : LONG_OPTIONS) out.push_back(option.name);
    return out;
}

CommitOptions read_commit_options(std::span<const std::string> args) {
    Reading r;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (word == "--" || word == "--end-of-options") {
            r.paths = r.paths || i + 1 < args.size();
            break;
        }
        if (word.size() > 2 && word.starts_with("--")) {
            const Match m = match_long(word.substr(2));
            if (m.ambiguous) r.ambiguous = true;
            // An option git does not know makes it refuse the command: nothing is committed.
            if (m.option == nullptr) continue;
            if (m.option->arg == Arg::Required && !m.negated && !m.value) ++i;  // its value is the next word
            r.apply(m.option->effect, !m.negated);
            continue;
        }
        if (word.size() < 2 || word.front() != '-') {
            r.paths = true;  // also "-"
            continue;
        }
        for (size_t k = 1; k < word.size(); ++k) {
            const ShortOption* option = short_option(word[k]);
            // An unknown letter makes git refuse the command; the rest is read all the same.
            if (option == nullptr) continue;
            if (option->arg == Arg::Required && k + 1 == word.size()) ++i;
            if (option->arg != Arg::None) break;  // the rest of the word, if any, is its value
            r.apply(option->effect, true);
        }
    }
    CommitOptions out;
    out.amend = r.holds(Effect::Amend);
    out.dry_run = r.holds(Effect::DryRun);
    out.stages_itself = r.paths || r.ambiguous || r.holds(Effect::All) || r.holds(Effect::Include) ||
                        r.holds(Effect::Only) || r.holds(Effect::Interactive) || r.holds(Effect::Patch) ||
                        r.holds(Effect::PathspecFromFile);
    return out;
}

}  // namespace quarvel::hook
