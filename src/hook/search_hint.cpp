/*
 * Answers a search the agent makes for a name that the pending change edits. The event gives a
 * pattern and a path, the pattern is cut down to symbol words, and those are kept only if an
 * edited definition bears the name and this session has no fresh record of it. What is left goes
 * to the search worker, whose reply becomes one hint per symbol. State files keyed by the change's
 * identity and the session hold the hints already given and the number of tries, so the order of
 * reading, writing and removing them matters.
 */
#include "hook/search_hint.hpp"

#include <algorithm>
#include <array>

#include "hook/answers.hpp"
#include "hook/review_target.hpp"
#include "hook/shell_parse.hpp"
#include "hook/snapshot.hpp"
#include "hook/state.hpp"
#include "pipeline/changed_files.hpp"
#include "pipeline/fragmentation.hpp"
#include "util/markdown.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"
#include "util/types.hpp"

namespace quarvel::hook {
namespace {

constexpr size_t MAX_SEARCH_SYMBOLS = 8;

// Words that stand beside a name in a declaration. Skipping them lets "class Parser" count as a
// search for the one word "Parser".
constexpr std::array<std::string_view, 24> SYMBOL_STOP_WORDS{
    "def",   "class", "fn",  "func",   "function", "struct", "enum",   "trait",  "impl", "interface", "type",   "let",
    "const", "var",   "pub", "async",  "static",   "export", "import", "from",   "new",  "self",      "this",   "return"};

// Options whose value is the next word. shell_search steps over both, so that in "grep -A 3 run"
// the 3 is not taken for the pattern; joined forms such as "-A3" are skipped as plain options.
constexpr std::array<std::string_view, 23> GREP_VALUE_OPTIONS{
    "-f",  "--file",      "-A",       "-B",     "-C",          "--context",     "--after-context", "--before-context",
    "-m",  "--max-count", "-g",       "--glob", "--iglob",     "-t",            "--type",          "-T",
    "--type-not", "-j",   "--threads", "-M",    "--max-columns", "-d",          "--max-depth"};

template <size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Empty pieces are kept, so n separators give n + 1 pieces. The separator must not be empty, or
// the scan would not advance; the pieces are views into the text.
std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + sep.size();
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

// Letters, digits, "." and "_" stay; a backslash and the character after it become one space; every other
// character becomes a space.
std::string clean_alternative(std::string_view alt) {
    std::string out;
    for (size_t i = 0; i < alt.size();) {
        const size_t at = i;
        const char32_t c = next_char(alt, i);
        if (c == '\\') {
            // The escaped character goes with its backslash: "\bfoo" must give "foo", not "bfoo".
            if (i < alt.size()) (void)next_char(alt, i);
            out.push_back(' ');
        } else if (c == '.' || is_word_char(c)) {
            out.append(alt.substr(at, i - at));
        } else {
            out.push_back(' ');
        }
    }
    return out;
}

// The retained symbol words of a cleaned alternative.
std::vector<std::string> symbol_words(std::string_view cleaned) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < cleaned.size()) {
        while (i < cleaned.size() && cleaned[i] == ' ') ++i;
        size_t j = i;
        while (j < cleaned.size() && cleaned[j] != ' ') ++j;
        std::string_view word = cleaned.substr(i, j - i);
        // Advanced before the checks below, whose "continue" would otherwise meet the same word
        // again.
        i = j;
        while (!word.empty() && word.back() == '.') word.remove_suffix(1);
        if (word.empty()) continue;
        const size_t dot = word.rfind('.');
        // Only the last component of a dotted name is kept, so "self.cache.load" gives "load". The
        // checks that follow apply to that component.
        if (dot != std::string_view::npos) word = word.substr(dot + 1);
        if (word.size() < 2 || (word[0] >= '0' && word[0] <= '9') || one_of(word, SYMBOL_STOP_WORDS)) continue;
        words.emplace_back(word);
    }
    return words;
}

std::optional<std::pair<std::string, std::optional<std::string>>> shell_search(std::string_view command) {
    for (const ShellCommand& rec : parse_shell_command(command)) {
        if ((rec.name != "grep" && rec.name != "git grep") || rec.dir_unresolved) continue;
        std::optional<std::string> pattern;
        std::optional<std::string> path_word;
        // For git grep a bare word after the pattern may be a revision, so a path counts only
        // after "--": "git grep run HEAD -- src" gives "src".
        bool path_allowed = rec.name == "grep";
        for (size_t i = 0; i < rec.args.size(); ++i) {
            const std::string& w = rec.args[i];
            if (rec.name == "git grep" && w == "--") {
                path_allowed = true;
            } else if (w == "-e" || w == "--regexp") {
                // An option at the end of the command, with no word after it, leaves no pattern.
                pattern = i + 1 < rec.args.size() ? std::optional<std::string>(rec.args[i + 1]) : std::nullopt;
                ++i;
            } else if (w.starts_with("--regexp=")) {
                pattern = w.substr(9);
            } else if (one_of(w, GREP_VALUE_OPTIONS)) {
                ++i;
            } else if (w.starts_with('-')) {
                continue;
            } else if (!pattern) {
                pattern = w;
            } else if (path_allowed) {
                path_word = w;
                break;
            }
        }
        if (!pattern) return std::nullopt;
        // The folder the command runs in is the default. With folder "lib", the word "src" gives
        // "lib/src", while "$OUT" cannot be resolved here and leaves "lib".
        std::optional<std::string> path = rec.dir;
        if (path_word) {
            if (auto word = drop_shell_expansion(expand_tilde(*path_word))) path = join_command_dir(rec.dir, *word);
        }
        return std::make_pair(std::move(*pattern), std::move(path));
    }
    return std::nullopt;
}

std::string hint_for(const std::string& symbol, const SearchTexts& reply) {
    const std::string name = util::code_span(symbol);
    if (auto found = reply.texts.find(symbol); found != reply.texts.end()) {
        return "You searched for " + name + ", which the pending change edits; quarvel already analysed what "
               "references it:\n" + found->second;
    }
    if (reply.layout_only.contains(symbol)) {
        return "quarvel: " + name + " is edited by the pending change only in comments, formatting or position, "
               "which no caller sees, so its callers were not traced; " +
               util::code_span("quarvel . --symbol " + symbol) + " lists them.";
    }
    // An incomplete analysis cannot support the claim below that no caller was found. The empty
    // text makes respond_to_search skip the symbol without recording it, so a later search may ask
    // again.
    if (reply.partial) return {};
    return "quarvel: " + name + " is edited by the pending change, and no resolved static caller outside the "
           "diff was found in the analysed scope.";
}

}  // namespace

std::optional<std::string> drop_shell_expansion(std::optional<std::string> word) {
    if (!word) return std::nullopt;
    // Callers expand the tilde first, so a "~" still in front is one that could not be resolved.
    // The whole word is dropped, as a path with a part unknown names no folder.
    if (word->find('$') != std::string::npos || word->find('`') != std::string::npos || word->starts_with('~')) {
        return std::nullopt;
    }
    return word;
}

std::optional<std::pair<std::string, std::optional<std::string>>> search_of_event(const boost::json::value& event) {
    // A missing or non-string tool name compares unequal and falls through to the shell command.
    if (json_string_at(event, {"tool_name"}) == std::optional<std::string_view>("Grep")) {
        auto pattern = json_string_at(event, {"tool_input", "pattern"});
        if (!pattern) return std::nullopt;
        std::optional<std::string> path;
        if (auto p = json_string_at(event, {"tool_input", "path"})) path = std::string(*p);
        return std::make_pair(std::string(*pattern), std::move(path));
    }
    auto command = json_string_at(event, {"tool_input", "command"});
    if (!command) return std::nullopt;
    return shell_search(*command);
}

// Each alternative gives at most one symbol. For "class Foo\|bar::baz|test_x" the pieces give
// "Foo", then "baz" from "bar.baz", and "test_x" is dropped as a test name.
std::vector<std::string> search_symbols(std::string_view pattern) {
    std::vector<std::string> symbols;
    for (std::string_view piece : split_all(pattern, "\\|")) {
        for (std::string_view alt : split_all(piece, "|")) {
            // Done before the cleaning, which would turn "\." and "::" into spaces and so split
            // "os\.path" into two words.
            const std::string dotted = replace_all(replace_all(alt, "\\.", "."), "::", ".");
            const auto words = symbol_words(clean_alternative(dotted));
            // Several words left make a phrase or an expression, not a search for one name.
            if (words.size() != 1) continue;
            const std::string& w = words.front();
            if (w == "test" || w == "tests" || w.starts_with("test_")) continue;
            if (std::find(symbols.begin(), symbols.end(), w) == symbols.end()) symbols.push_back(w);
        }
    }
    // Cut after duplicates are gone, so repeats do not use up places and the earliest names stay.
    if (symbols.size() > MAX_SEARCH_SYMBOLS) symbols.resize(MAX_SEARCH_SYMBOLS);
    return symbols;
}

std::vector<std::string> pending_change_definitions(const git::GitRun& git, std::string_view root) {
    const std::string base = working_tree_base(git, root);
    auto changed = changed_files_with_hunks(git, root, std::string_view(base), {}, true, nullptr);
    if (!changed) return {};
    const std::vector<git::Hunk>& hunks = changed->hunks;
    std::vector<std::string> files;
    for (const git::Hunk& h : hunks) files.emplace_back(*h.path);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());

    // Only the touched files are parsed, with every resource limit lifted.
    RequestPtr context = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    FragmentIdSet seen;
    const std::vector<Fragment> fragments =
        parse_files_within_budget(files, root, {}, seen, nullptr, true, *context, std::span<const HunkLines>{});
    // The pointers lead into the fragments vector, which must stay alive and unchanged while they
    // are used.
    StringMap<std::vector<const Fragment*>> by_path;
    for (const Fragment& f : fragments) {
        if (is_definition_kind(f.kind) && f.symbol) by_path[std::string(f.path())].push_back(&f);
    }
    std::vector<std::string> symbols;
    for (const git::Hunk& h : hunks) {
        const auto found = by_path.find(std::string_view(*h.path));
        if (found == by_path.end()) continue;
        const uint32_t start = h.new_start;
        // The last line is inclusive: start 10 and count 3 give 12. A pure deletion has count 0
        // and is placed at its start line, where the subtraction would give the line before, or
        // wrap round at 0.
        const uint32_t last = h.new_count == 0 ? start : start + h.new_count - 1;
        std::vector<const Fragment*> matches;
        for (const Fragment* f : found->second) {
            if (f->start_line() <= last && f->end_line() >= start) matches.push_back(f);
        }
        for (const Fragment* m : matches) {
            const bool holds_another = std::any_of(matches.begin(), matches.end(), [&](const Fragment* o) {
                return o != m && o->start_line() >= m->start_line() && o->end_line() <= m->end_line();
            });
            if (!holds_another) symbols.push_back(*m->symbol);
        }
    }
    // respond_to_search looks names up by binary search, which needs this order.
    std::sort(symbols.begin(), symbols.end());
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    return symbols;
}

// The checks run from the pattern alone to git, then to the state files, and the worker comes
// last. Each early return carries a tag with its reason, and outcome is filled along the way, so
// it shows how far the request came; its session_id must be set beforehand.
HookResult respond_to_search(std::string_view pattern, const std::optional<std::string>& path,
                             const boost::json::value& event, std::chrono::steady_clock::time_point start,
                             const CancelStatePtr& cancel, const RequestPtr& event_run, HookOutcome& outcome,
                             const SearchWorker& worker) {
    const git::GitRun git = git::git_of(*event_run);
    outcome.trigger = "grep";
    std::vector<std::string> symbols = search_symbols(pattern);
    if (symbols.empty()) return HookSilence{"no-symbol"};
    const auto root = repo_root_for_path(git, event, path);
    if (!root) return HookSilence{"not-git"};
    outcome.root = *root;
    outcome.base = "HEAD";
    const auto identity = snapshot_pending_change(git, *root, "HEAD");
    if (!identity) return HookSilence{"clean"};
    const auto edited = pending_change_definitions(git, *root);
    std::erase_if(symbols, [&](const std::string& s) { return !std::binary_search(edited.begin(), edited.end(), s); });
    if (symbols.empty()) return HookSilence{"no-symbol"};
    auto record_name = [&](const std::string& symbol) {
        return session_state_key("id-" + *identity + "." + symbol, outcome.session_id);
    };
    std::erase_if(symbols, [&](const std::string& s) { return read_review_record(record_name(s), STATE_FRESH_SECS).has_value(); });
    if (symbols.empty()) return HookSilence{"seen"};
    // Unlike the records, this counter names no symbol: all searches on the same change in a
    // session share it.
    const std::string retry_name = session_state_key("try-" + *identity + ".search", outcome.session_id);
    const uint32_t tries = read_retry_counter(retry_name);
    if (tries >= 2) return HookSilence{"retry-exhausted"};
    // Counted before the worker starts, so a run that fails or is cut off still uses up a try.
    // From 0, two such runs leave the count at 2 and the third search stops above.
    write_state_file(retry_name, std::to_string(tries + 1));

    auto got = run_worker<SearchReply>(start, cancel, event_run, worker, *root);
    // The tag here comes from run_worker itself, the next one from the worker's own reply. Both
    // return before the counter is removed.
    if (const auto* tag = std::get_if<std::string_view>(&got)) return HookSilence{*tag};
    const SearchReply& reply = std::get<SearchReply>(got);
    if (const auto* tag = std::get_if<std::string_view>(&reply)) return HookSilence{*tag};
    const SearchTexts& texts = std::get<SearchTexts>(reply);
    remove_state_file(retry_name);
    std::string joined;
    for (const std::string& symbol : symbols) {
        const std::string hint = hint_for(symbol, texts);
        if (hint.empty()) continue;
        // The record is what makes a later search for the symbol end as "seen".
        write_review_record(record_name(symbol), hint, texts.partial);
        if (!joined.empty()) joined.push_back('\n');
        joined += hint;
    }
    // Reached when hint_for gave nothing for each symbol, which it does only for a partial
    // analysis. No record was written and the counter is gone, so the next search starts afresh.
    if (joined.empty()) return HookSilence{"partial"};
    return HookAnswerText{write_hook_answer(true, joined, false)};
}

}  // namespace quarvel::hook
