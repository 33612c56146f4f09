#include "edges/semantic/rust.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "edges/weights.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"
#include "util/path_compare.hpp"
#include "util/pattern_text.hpp"
#include "util/lines.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

// Candidates per pool task when discovery reads their use paths and declared modules.
constexpr size_t RUST_READ_GRAIN = 16;

const StaticStrSet& rust_keywords() {
    static const StaticStrSet set = str_set_from_slice({
        "if", "else", "for", "while", "loop", "match", "return", "break", "continue", "let", "mut", "ref", "fn",
        "pub", "mod", "use", "struct", "enum", "trait", "impl", "type", "where", "as", "in", "self", "super",
        "crate", "extern", "async", "await", "move", "unsafe", "const", "static", "dyn", "box", "true", "false",
        "Some", "None", "Ok", "Err", "vec", "println", "eprintln", "format", "write", "writeln", "panic",
        "assert", "assert_eq", "assert_ne", "debug_assert", "todo", "unimplemented", "unreachable", "cfg",
        "derive", "allow", "deny", "warn",
    });
    return set;
}

std::string last_segment_lower(std::string_view path) {
    const size_t sep = path.rfind("::");
    return unicode_lower(sep == std::string_view::npos ? path : path.substr(sep + 2));
}

using NameUses = RustNameUses;

// Files a word that the type-reference or the call pattern matched ([s, e) for a call) into `uses`.
void note_type_ref(NameUses& uses, std::string_view name) {
    if (!rust_keywords().contains(name)) uses.type_refs.emplace(name);
}
void note_call(NameUses& uses, std::string_view text, size_t s, size_t e) {
    const std::string_view n = text.substr(s, e - s);
    if (rust_keywords().contains(n)) return;
    if (s >= 2 && text.substr(s - 2, 2) == "::") return;  // qualified: a path pair
    if (trim_end_unicode_white_space(text.substr(0, s)).ends_with("fn")) return;  // a definition
    if (s >= 1 && text[s - 1] == '.') uses.method_calls.emplace(n);
    else uses.calls.emplace(n);
}

using PairSet = boost::unordered_flat_set<std::pair<std::string, std::string>, boost::hash<std::pair<std::string, std::string>>>;

void note_path(NameUses& uses, PairSet& seen, std::string_view chain) {
    const std::vector<std::string_view> parts = util::split_at(chain, "::");
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        std::pair<std::string, std::string> pair(parts[k], parts[k + 1]);
        if (seen.insert(pair).second) uses.path_pairs.push_back(std::move(pair));
    }
}

// The uses from one reading of the text, word run by word run: `\b` falls exactly at a run's ends, so the
// type-reference pattern `\b([A-Z]\w*)\b`, the call pattern `\b([a-z_]\w+)\s*[(<]` and the path pattern
// `\b\w+(?:::\w+)+` reduce to tests of a run's first character and of what follows it.
NameUses read_name_uses(std::string_view text) {
    NameUses uses;
    PairSet seen;
    const util::PatternText t(text);
    size_t chain_end = 0;  // the end of the last "::" chain: chains do not overlap
    util::for_each_pattern_word(text, [&](size_t b, size_t e) {
        const char first = text[b];
        if (first >= 'A' && first <= 'Z') {
            note_type_ref(uses, text.substr(b, e - b));
        } else if ((first == '_' || (first >= 'a' && first <= 'z')) && e - b >= 2) {
            const size_t after = t.spaces_end(e);
            if (t.is(after, '(') || t.is(after, '<')) note_call(uses, text, b, e);
        }
        if (b >= chain_end) {
            size_t j = e;
            while (t.is(j, ':') && t.is(j + 1, ':') && t.word_at(j + 2)) j = t.word_end(j + 2);
            if (j != e) {
                note_path(uses, seen, text.substr(b, j - b));
                chain_end = j;
            }
        }
    });
    return uses;
}

// --- The line rules. Each rule is one of these patterns without its `(?m)^\s*`, tried at the first
// character that is not white space after a line's start; each returns where its match ends (NONE for none)
// and fills its captures:
//   type definitions  (?:pub(?:\([^)]*\))?\s+)?(?:struct|enum|trait|type|union)\s+([A-Z]\w*)
//   functions         (?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\s+([a-z_]\w*)
//   modules           (?:pub\s+)?mod\s+(\w+)\s*[;{]
//   implementations   impl(?:<[^>]*>)?\s+(\w+)\s+for\s+(\w+)
//   re-exports        pub\s+use\s+([\w:]+)
//   uses              use\s+([\w:]+(?:::\{[^}]+\})?)  (leftmost-first, the word-and-colon run already takes
//                     the "::" before a brace, so the brace part never takes part and `use a::{B, C};`
//                     gives "a::")

constexpr size_t NONE = util::PatternText::NONE;

// `pub(?:\([^)]*\))?\s+`: where the rest starts. A "(" right after `pub` must close, since plain white
// space cannot follow `pub` then.
size_t after_pub(const util::PatternText& t, size_t at, bool parenthesized) {
    size_t r = at + 3;
    if (parenthesized && t.is(r, '(')) {
        const size_t close = t.find_over_valid(r + 1, ')');
        if (close == NONE) return NONE;
        r = close + 1;
    }
    return t.space_run_end(r);
}

// A keyword, white space, then a word whose first character passes `first`: the word's span.
template <class First>
std::optional<std::pair<size_t, size_t>> keyword_then_word(const util::PatternText& t, size_t at,
                                                           std::string_view keyword, First&& first) {
    if (!t.has(at, keyword)) return std::nullopt;
    const size_t w = t.space_run_end(at + keyword.size());
    if (w == NONE || w >= t.size() || !first(t, w)) return std::nullopt;
    return std::make_pair(w, t.word_end(w));
}

bool is_upper(const util::PatternText& t, size_t at) { return t.text()[at] >= 'A' && t.text()[at] <= 'Z'; }
bool is_lower_or_underscore(const util::PatternText& t, size_t at) {
    const char c = t.text()[at];
    return c == '_' || (c >= 'a' && c <= 'z');
}
bool is_word(const util::PatternText& t, size_t at) { return t.word_at(at); }
bool is_path_char(const util::PatternText& t, size_t at) { return t.is(at, ':') || t.word_at(at); }

// `(?:pub(?:\([^)]*\))?\s+)?` at `at`: where the rest starts. Text starting with `pub` takes the rest only
// after it, as no rest starts with "pub".
size_t optional_pub(const util::PatternText& t, size_t at, bool parenthesized) {
    return t.has(at, "pub") ? after_pub(t, at, parenthesized) : at;
}

size_t type_definition_rule(const util::PatternText& t, size_t at, StringSet& out) {
    const size_t r = optional_pub(t, at, true);
    if (r == NONE) return NONE;
    for (std::string_view keyword : {"struct", "enum", "trait", "type", "union"})
        if (auto word = keyword_then_word(t, r, keyword, is_upper)) {
            out.emplace(t.text().substr(word->first, word->second - word->first));
            return word->second;
        }
    return NONE;
}

size_t function_definition_rule(const util::PatternText& t, size_t at, StringSet& out) {
    size_t r = optional_pub(t, at, true);
    if (r == NONE) return NONE;
    if (t.has(r, "async")) {
        r = t.space_run_end(r + 5);
        if (r == NONE) return NONE;
    }
    auto word = keyword_then_word(t, r, "fn", is_lower_or_underscore);
    if (!word) return NONE;
    out.emplace(t.text().substr(word->first, word->second - word->first));
    return word->second;
}

size_t module_rule(const util::PatternText& t, size_t at, StringSet& out) {
    const size_t r = optional_pub(t, at, false);
    if (r == NONE) return NONE;
    auto word = keyword_then_word(t, r, "mod", is_word);
    if (!word) return NONE;
    const size_t end = t.spaces_end(word->second);
    if (!t.is(end, ';') && !t.is(end, '{')) return NONE;
    out.emplace(t.text().substr(word->first, word->second - word->first));
    return end + 1;
}

size_t impl_rule(const util::PatternText& t, size_t at, std::vector<std::pair<std::string, std::string>>& out) {
    if (!t.has(at, "impl")) return NONE;
    size_t r = at + 4;
    if (t.is(r, '<')) {
        const size_t close = t.find_over_valid(r + 1, '>');
        if (close == NONE) return NONE;
        r = close + 1;
    }
    const size_t trait = t.space_run_end(r);
    if (trait == NONE || !t.word_at(trait)) return NONE;
    const size_t trait_end = t.word_end(trait);
    const size_t for_at = t.space_run_end(trait_end);
    if (for_at == NONE) return NONE;
    auto type = keyword_then_word(t, for_at, "for", is_word);
    if (!type) return NONE;
    out.emplace_back(t.text().substr(trait, trait_end - trait),
                     t.text().substr(type->first, type->second - type->first));
    return type->second;
}

// `use\s+([\w:]+)` at `at`: the path's span.
std::optional<std::pair<size_t, size_t>> use_path_at(const util::PatternText& t, size_t at) {
    auto path = keyword_then_word(t, at, "use", is_path_char);
    if (!path) return std::nullopt;
    size_t end = path->first;
    while (end < t.size() && is_path_char(t, end)) end = t.after(end);
    return std::make_pair(path->first, end);
}

size_t reexport_rule(const util::PatternText& t, size_t at, std::vector<std::string>& out) {
    if (!t.has(at, "pub")) return NONE;
    const size_t r = after_pub(t, at, false);
    if (r == NONE) return NONE;
    auto path = use_path_at(t, r);
    if (!path) return NONE;
    out.emplace_back(t.text().substr(path->first, path->second - path->first));
    return path->second;
}

size_t use_rule(const util::PatternText& t, size_t at, StringSet& out) {
    auto path = use_path_at(t, at);
    if (!path) return NONE;
    out.emplace(t.text().substr(path->first, path->second - path->first));
    return path->second;
}

// Every rule at every line start of a text. A rule matches where its pattern would: at the first character
// after a line start's white space, unless its previous match ends after every line start that leads there
// (the pattern's matches do not overlap).
RustLineFacts read_line_facts(std::string_view text) {
    RustLineFacts out;
    const util::PatternText t(text);
    enum Rule : size_t { TYPE, FN, MOD, IMPL, REEXPORT, USE, RULES };
    std::array<size_t, RULES> ends{};  // where each rule's last match ended
    const size_t n = text.size();
    for (size_t line = 0; line < n;) {
        // The line starts whose white space leads to `at`: from `line` to `last_line`.
        size_t last_line = line;
        size_t at = line;
        while (t.space_at(at)) {
            if (text[at] == '\n') last_line = at + 1;
            at = t.after(at);
        }
        if (at >= n) break;
        auto try_rule = [&](Rule rule, auto&& apply) {
            if (ends[rule] > last_line) return;
            if (const size_t end = apply(); end != NONE) ends[rule] = end;
        };
        switch (text[at]) {
            case 'p':
                try_rule(TYPE, [&] { return type_definition_rule(t, at, out.type_definitions); });
                try_rule(FN, [&] { return function_definition_rule(t, at, out.function_definitions); });
                try_rule(MOD, [&] { return module_rule(t, at, out.declared_modules); });
                try_rule(REEXPORT, [&] { return reexport_rule(t, at, out.reexports); });
                break;
            case 's': case 'e': case 't':
                try_rule(TYPE, [&] { return type_definition_rule(t, at, out.type_definitions); });
                break;
            case 'u':
                try_rule(TYPE, [&] { return type_definition_rule(t, at, out.type_definitions); });
                try_rule(USE, [&] { return use_rule(t, at, out.use_paths); });
                break;
            case 'a': case 'f':
                try_rule(FN, [&] { return function_definition_rule(t, at, out.function_definitions); });
                break;
            case 'm':
                try_rule(MOD, [&] { return module_rule(t, at, out.declared_modules); });
                break;
            case 'i':
                try_rule(IMPL, [&] { return impl_rule(t, at, out.impl_pairs); });
                break;
            default:
                break;
        }
        const size_t newline = text.find('\n', at);
        if (newline == NONE) break;
        line = newline + 1;
    }
    return out;
}

// Fragments per pool task when the builder reads their texts, and per window of planned links held at once.
constexpr size_t RUST_FRAGMENT_GRAIN = 32;
constexpr size_t RUST_USES_WINDOW = 2048;

}  // namespace

bool is_rust_path(std::string_view path) { return RUST_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

RustLineFacts rust_line_facts(std::string_view text) { return read_line_facts(text); }

RustNameUses rust_name_uses(std::string_view text) { return read_name_uses(text); }

StringSet rust_declared_modules(std::string_view text) { return rust_line_facts(text).declared_modules; }

StringSet rust_use_paths(std::string_view text) { return rust_line_facts(text).use_paths; }

std::string rust_module_name(std::string_view path) {
    std::string stem = unicode_lower(file_stem_string(path));
    if (stem != "mod" && stem != "lib") return stem;
    std::optional<std::string_view> parent = util::parent_directory(path);
    if (!parent) return stem;
    // The parent's last component, with separators and interior "." components passed over.
    std::string_view dir = *parent;
    for (;;) {
        while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
        if (dir.size() >= 2 && dir.ends_with("/.")) {
            dir.remove_suffix(2);
            continue;
        }
        break;
    }
    const size_t slash = dir.rfind('/');
    std::string_view last = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return stem;
    return unicode_lower(utf8_lossy(last));
}

namespace {

using script::BuildContext;

// Fragments of the list a build was given, listed by address.
using Fragments = std::vector<const Fragment*>;

// Where the edges go: a list by fragment position, which charges the run as it grows. Once the run says
// stop, no more links are made.
class RustEdges : public BuildContext {
public:
    RustEdges(StopToken& run, std::span<const Fragment> all) : BuildContext(run), all_(all) {}

    PositionedEdges list;  // the edges made so far

    // The poll of a pass before each of its fragments: false (and `stopped` set) once the run said stop.
    [[nodiscard]] bool live() {
        if (stopped) return false;
        stopped = !poll(polls++, BUILDER_POLL_STRIDE, list);
        return !stopped;
    }
    // As add_edge_pair with the reverse factor of the first kind.
    void add_pair(const Fragment& a, const Fragment& b, double w) { list.add_pair(position(a), position(b), w, r()); }
    // The poll after adds: false once the run said stop.
    [[nodiscard]] bool charged() { return poll.after_adds(list); }
    // Links `src` to every listed target that is not `src` itself (by id), charging as it goes.
    void link_all(const Fragment& src, const Fragments* targets, double w) {
        if (targets == nullptr || stopped) return;
        for (const Fragment* target : *targets) {
            if (!(target->id == src.id)) add_pair(src, *target, w);
            if (!charged()) {
                stopped = true;
                return;
            }
        }
    }

private:
    [[nodiscard]] uint32_t position(const Fragment& f) const { return static_cast<uint32_t>(&f - all_.data()); }

    std::span<const Fragment> all_;
};

// The kinds in the order of BuildContext's weights; every edge carries the reverse factor of the first.
constexpr std::array<EdgeKind, 5> RUST_KINDS = {"rust_mod", "rust_use", "rust_type", "rust_fn", "rust_same_crate"};
enum RustWeight : size_t { W_MOD, W_USE, W_TYPE, W_FN, W_CRATE };

// A definition keyed by its name and where it is (a file or a module), for the method and path rules;
// written into `key`, which it returns.
const std::string& qualified_key(std::string_view name, std::string_view where, std::string& key) {
    key.assign(name);
    key.push_back('\0');
    key.append(where);
    return key;
}

// What one fragment's text says, read on the pool before the passes, which take it in list order: its
// line facts, which the index and the re-export passes need for every fragment. Its name uses are read by
// the last pass, which plans their links on the pool a window of fragments at a time.
using RustReading = RustLineFacts;

using Readings = std::vector<RustReading>;

// Reads fragments [begin, end) into `out` by position on the pool (out[k - begin] = read(k)); false once
// the run says stop.
template <class Reading, class Read>
bool read_on_pool(size_t begin, size_t end, std::vector<Reading>& out, StopToken& run, Read&& read) {
    pool::parallel_chunks(end - begin, RUST_FRAGMENT_GRAIN, [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            if (!poll_run(run, k - from, BUILDER_POLL_STRIDE, 0)) return;
            out[k] = read(begin + k);
        }
    });
    return poll_run(run, 0, 1, 0);
}

// What the first pass learns of the Rust fragments (positions are those of the kept list).
struct RustIndex {
    StringMap<FragmentId> representatives;  // by path
    StringMap<StringSet> stem_files;
    StringMap<Fragments> stem_fragments;
    StringMap<StringSet> module_files;
    StringMap<Fragments> module_fragments;
    StringMap<StringSet> definition_files;
    StringMap<Fragments> type_definitions;
    StringMap<Fragments> function_definitions;
    // The same definitions by (name, file) and by (name, module of the file).
    StringMap<Fragments> definitions_in_file;
    StringMap<Fragments> functions_in_file;
    StringMap<Fragments> definitions_in_module;
    std::vector<std::pair<size_t, std::vector<std::pair<std::string, std::string>>>> impl_pairs;  // (trait, type)
    StringMap<std::string> module_of_path;
    std::vector<std::string> stems;
    std::string module;  // the module of the file whose fragments are being added
    // The representatives by directory, indexed when a lib or mod file first needs them.
    std::optional<StringMap<Fragments>> representatives_by_dir;
    const std::span<const Fragment* const> rs;

    explicit RustIndex(std::span<const Fragment* const> rs)
        : representatives(representative_fragments_by_path_refs(rs)), stems(rs.size()), rs(rs) {}

    [[nodiscard]] bool is_representative(const Fragment& f) const {
        auto it = representatives.find(f.path());
        return it != representatives.end() && it->second == f.id;
    }

    void add(size_t i, const Fragment& f, RustReading& read);
    [[nodiscard]] const Fragments* representatives_beside(std::string_view path);
};

void RustIndex::add(size_t i, const Fragment& f, RustReading& read) {
    const std::string_view p = f.path();
    const bool rep = is_representative(f);
    // A file's fragments come one after another: its stem and module are worked out, and its path filed
    // under them, at its first fragment (filing it again would change nothing).
    if (i > 0 && rs[i - 1]->path() == p) {
        stems[i] = stems[i - 1];
    } else {
        stems[i] = unicode_lower(file_stem_string(p));
        map_slot(stem_files, stems[i]).emplace(p);
        if (auto known = module_of_path.find(p); known != module_of_path.end()) {
            module = known->second;
        } else {
            module = rust_module_name(p);
            module_of_path.emplace(std::string(p), module);
        }
        map_slot(module_files, module).emplace(p);
    }
    if (rep) map_slot(stem_fragments, stems[i]).push_back(&f);
    if (rep) map_slot(module_fragments, module).push_back(&f);
    std::string n;
    std::string key;
    for (const std::string& name : read.type_definitions) {
        unicode_lower_into(name, n);
        map_slot(definition_files, n).emplace(p);
        map_slot(type_definitions, n).push_back(&f);
        map_slot(definitions_in_file, qualified_key(n, p, key)).push_back(&f);
        map_slot(definitions_in_module, qualified_key(n, module, key)).push_back(&f);
    }
    for (const std::string& name : read.function_definitions) {
        unicode_lower_into(name, n);
        map_slot(definition_files, n).emplace(p);
        map_slot(function_definitions, n).push_back(&f);
        map_slot(functions_in_file, qualified_key(n, p, key)).push_back(&f);
        map_slot(definitions_in_file, key).push_back(&f);
        map_slot(definitions_in_module, qualified_key(n, module, key)).push_back(&f);
    }
    for (const std::string& name : read.declared_modules) {
        unicode_lower_into(name, n);
        if (map_slot(module_files, n).emplace(p).second) map_slot(module_fragments, n).push_back(&f);
    }
    if (!read.impl_pairs.empty()) impl_pairs.emplace_back(i, std::move(read.impl_pairs));
}

const Fragments* RustIndex::representatives_beside(std::string_view path) {
    if (!representatives_by_dir) {
        // Each representative id as the first kept fragment that carries it.
        StringMap<const Fragment*> fragment_of;
        for (const Fragment* f : rs)
            if (is_representative(*f)) fragment_of.try_emplace(std::string(f->path()), f);
        representatives_by_dir.emplace();
        for (const auto& [q, rep] : representatives)
            if (const Fragment* const* f = find_in(fragment_of, q)) map_slot(*representatives_by_dir, parent_path_key(q)).push_back(*f);
    }
    return find_in(*representatives_by_dir, parent_path_key(path));
}

bool holds_other(const Fragments* list, const FragmentId& f) {
    if (list == nullptr) return false;
    return std::any_of(list->begin(), list->end(), [&](const Fragment* t) { return !(t->id == f); });
}

// A fragment re-exporting a type or function defined elsewhere stands in for a file of that name.
bool note_reexported_stems(std::span<const Fragment* const> rs, const Readings& read, RustIndex& ix, RustEdges& ctx) {
    std::vector<std::pair<std::string, const Fragment*>> noted;
    for (size_t i = 0; i < rs.size(); ++i) {
        const Fragment* f = rs[i];
        if (!ctx.live()) return false;
        for (const std::string& path : read[i].reexports) {
            std::string name = last_segment_lower(path);
            if (name.empty() || ix.stem_fragments.contains(name)) continue;
            if (holds_other(find_in(ix.type_definitions, name), f->id) ||
                holds_other(find_in(ix.function_definitions, name), f->id))
                noted.emplace_back(std::move(name), f);
        }
    }
    for (auto& [name, f] : noted) map_slot(ix.stem_fragments, name).push_back(f);
    return true;
}

// Trait implementations reach the trait's definitions.
bool link_trait_impls(std::span<const Fragment* const> rs, const RustIndex& ix, RustEdges& ctx) {
    for (const auto& [i, pairs] : ix.impl_pairs) {
        if (!ctx.live()) return false;
        for (const auto& [trait, type] : pairs)
            ctx.link_all(*rs[i], find_in(ix.type_definitions, unicode_lower(trait)), ctx.weight[W_TYPE]);
    }
    return true;
}

// A re-export reaches the definitions of the name it re-exports.
void link_reexports(const Fragment& f, const RustReading& read, const RustIndex& ix, RustEdges& ctx) {
    for (const std::string& path : read.reexports) {
        const std::string name = last_segment_lower(path);
        ctx.link_all(f, find_in(ix.type_definitions, name), ctx.weight[W_USE]);
        ctx.link_all(f, find_in(ix.function_definitions, name), ctx.weight[W_USE]);
    }
}

// The links a fragment's uses make, in the order they are made: each reaches every listed fragment but
// the source itself. Planned on the pool against the finished index; made in list order afterwards.
struct Link {
    const Fragments* targets;
    double weight;
};
using LinkPlan = std::vector<Link>;
using Weights = std::array<double, script::MAX_KINDS>;

void plan(LinkPlan& out, const Fragments* targets, double weight) {
    if (targets != nullptr && !targets->empty()) out.push_back(Link{targets, weight});
}

// Use lines reach the modules and files named by their segments; module declarations the files they name.
void plan_uses_and_modules(LinkPlan& out, const RustReading& read, const RustIndex& ix, const Weights& weight) {
    std::string n;
    for (const std::string& path : read.use_paths) {
        for (std::string_view segment : util::split_at(path, "::")) {
            if (segment.empty()) continue;
            unicode_lower_into(segment, n);
            if (set_size(ix.module_files, n) <= RUST_MAX_NAME_FILES) plan(out, find_in(ix.module_fragments, n), weight[W_USE]);
            if (set_size(ix.stem_files, n) <= RUST_MAX_NAME_FILES) plan(out, find_in(ix.stem_fragments, n), weight[W_USE]);
        }
    }
    for (const std::string& name : read.declared_modules) {
        unicode_lower_into(name, n);
        plan(out, find_in(ix.stem_fragments, n), weight[W_MOD]);
    }
}

// Type references and calls reach definitions of names few files define; method calls reach definitions
// in the caller's own file only.
void plan_names(LinkPlan& out, const Fragment& f, const NameUses& uses, const RustIndex& ix, const Weights& weight) {
    std::string n;
    for (const std::string& name : uses.type_refs) {
        unicode_lower_into(name, n);
        if (set_size(ix.definition_files, n) > RUST_MAX_NAME_FILES) continue;
        plan(out, find_in(ix.type_definitions, n), weight[W_TYPE]);
    }
    for (const std::string& name : uses.calls) {
        unicode_lower_into(name, n);
        if (set_size(ix.definition_files, n) > RUST_MAX_NAME_FILES) continue;
        plan(out, find_in(ix.function_definitions, n), weight[W_FN]);
    }
    std::string key;
    for (const std::string& name : uses.method_calls) {
        unicode_lower_into(name, n);
        plan(out, find_in(ix.functions_in_file, qualified_key(n, f.path(), key)), weight[W_FN]);
    }
}

// q::r reaches r defined in the file itself (q self or super), in files of module q, or, when q is the
// caller's own module, in the caller's file; failing all of those, the fragments of module q.
void plan_path_pairs(LinkPlan& out, const Fragment& f, const NameUses& uses, const RustIndex& ix,
                     const Weights& weight) {
    const std::string_view p = f.path();
    const std::string& own = ix.module_of_path.find(p)->second;
    std::string ql;
    std::string rl;
    std::string key;
    for (const auto& [q, rname] : uses.path_pairs) {
        unicode_lower_into(q, ql);
        unicode_lower_into(rname, rl);
        const size_t planned = out.size();
        if (ql == "self" || ql == "super") {
            plan(out, find_in(ix.definitions_in_file, qualified_key(rl, p, key)), weight[W_USE]);
        } else {
            plan(out, find_in(ix.definitions_in_module, qualified_key(rl, ql, key)), weight[W_USE]);
            if (ql == own) plan(out, find_in(ix.definitions_in_file, qualified_key(rl, p, key)), weight[W_USE]);
        }
        if (out.size() == planned) plan(out, find_in(ix.module_fragments, ql), weight[W_USE]);
    }
}

// A crate root or module file (lib.rs, mod.rs) ties to the representatives of its directory. False once
// the run says stop.
bool link_crate_root(size_t i, const Fragment& f, RustIndex& ix, RustEdges& ctx) {
    if ((ix.stems[i] != "lib" && ix.stems[i] != "mod") || !ix.is_representative(f)) return true;
    if (const auto* beside = ix.representatives_beside(f.path()))
        for (const Fragment* rep : *beside) {
            if (!(rep->id == f.id)) ctx.add_pair(f, *rep, ctx.weight[W_CRATE]);
            if (!ctx.charged()) return false;
        }
    return true;
}

}  // namespace

// The passes in order: indexes, re-exported stems, trait implementations, re-exports, references. Every
// pass polls; linking charges as it adds, and once the run says stop no pass adds more.
BuiltEdges RustEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    const Fragments rs = fragments_of_files_where(fragments, [](std::string_view p) { return is_rust_path(p); });
    if (rs.empty()) return {};

    RustEdges ctx{run, fragments};
    ctx.load_weights(RUST_KINDS);
    Readings read(rs.size());
    if (!read_on_pool(0, rs.size(), read, run, [&](size_t i) { return rust_line_facts(rs[i]->content_view()); }))
        return std::move(ctx.list);
    RustIndex ix(rs);
    for (size_t i = 0; i < rs.size(); ++i) {
        if (!ctx.live()) return std::move(ctx.list);
        ix.add(i, *rs[i], read[i]);
    }
    if (!note_reexported_stems(rs, read, ix, ctx) || !link_trait_impls(rs, ix, ctx)) return std::move(ctx.list);
    for (size_t i = 0; i < rs.size(); ++i) {
        if (!ctx.live()) return std::move(ctx.list);
        link_reexports(*rs[i], read[i], ix, ctx);
    }
    // The uses, read and planned on the pool a window of fragments at a time, then linked in list order.
    const Weights& weight = ctx.weight;
    std::vector<LinkPlan> plans;
    for (size_t i = 0; i < rs.size(); ++i) {
        if (i % RUST_USES_WINDOW == 0) {
            const size_t end = std::min(rs.size(), i + RUST_USES_WINDOW);
            plans.assign(end - i, LinkPlan{});
            const bool planned_all = read_on_pool(i, end, plans, run, [&](size_t k) {
                const Fragment& f = *rs[k];
                const NameUses uses = rust_name_uses(f.content_view());
                LinkPlan out;
                plan_uses_and_modules(out, read[k], ix, weight);
                plan_names(out, f, uses, ix, weight);
                plan_path_pairs(out, f, uses, ix, weight);
                read[k] = RustReading{};
                return out;
            });
            if (!planned_all) return std::move(ctx.list);
        }
        const Fragment& f = *rs[i];
        if (!ctx.live()) return std::move(ctx.list);
        for (const Link& link : plans[i % RUST_USES_WINDOW]) ctx.link_all(f, link.targets, link.weight);
        if (!link_crate_root(i, f, ix, ctx)) return std::move(ctx.list);
    }
    return std::move(ctx.list);
}

std::vector<DiscoveredPath> RustEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root,
                                                                    const FileTextCache* file_cache,
                                                                    StopToken& run, RequestServices& services) const {
    return graded_by_hop(related_by_hop(changed, candidates, root, file_cache, run, services));
}

std::vector<RelatedFile> RustEdgeBuilder::related_by_hop(
    std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
    const FileTextCache* file_cache, StopToken& run, RequestServices& services) const {
    std::vector<std::string_view> rust_changed;
    for (const std::string& p : changed)
        if (is_rust_path(p)) rust_changed.push_back(p);
    if (rust_changed.empty()) return {};

    std::vector<std::string_view> rust_candidates;
    for (const std::string& c : candidates)
        if (is_rust_path(c)) rust_candidates.push_back(c);

    struct Names {
        StringSet use_paths;
        StringSet declared;
    };
    StringMap<std::vector<std::string_view>> module_index;
    StringMap<Names> names_by_path;  // by path key
    // Every candidate is read and scanned side by side on the pool, by position, and taken in listed order;
    // a stop leaves the candidates from the first one not read out.
    std::vector<std::optional<Names>> scanned(rust_candidates.size());
    std::vector<char> read(rust_candidates.size(), 0);
    pool::parallel_chunks(rust_candidates.size(), RUST_READ_GRAIN, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
            if (!poll_run(run, k - begin, BUILDER_POLL_STRIDE, 0)) return;
            if (auto text = related_file_text({run, services}, file_cache, rust_candidates[k], root)) {
                RustLineFacts facts = rust_line_facts(*text);
                scanned[k] = Names{std::move(facts.use_paths), std::move(facts.declared_modules)};
            }
            read[k] = 1;
        }
    });
    for (size_t k = 0; k < rust_candidates.size() && read[k]; ++k) {
        const std::string_view c = rust_candidates[k];
        map_slot(module_index, rust_module_name(c)).push_back(c);
        if (scanned[k]) names_by_path.insert_or_assign(path_key(c), std::move(*scanned[k]));
    }

    StringSet changed_keys;
    for (const std::string& p : changed) changed_keys.insert(path_key(p));
    StringSet discovered_keys;
    std::vector<RelatedFile> discovered;
    std::vector<std::string_view> frontier = rust_changed;
    for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
        auto known = [&](const std::string& key) { return changed_keys.contains(key) || discovered_keys.contains(key); };
        StringSet frontier_modules;
        StringMap<uint32_t> referenced;  // module name -> frontier files naming it
        for (std::string_view p : frontier) {
            frontier_modules.insert(rust_module_name(p));
            const Names* names = find_in(names_by_path, path_key(p));
            if (names == nullptr) continue;
            StringSet named;
            for (const std::string& use : names->use_paths)
                for (std::string_view segment : util::split_at(use, "::")) named.insert(unicode_lower(segment));
            for (const std::string& m : names->declared) named.insert(unicode_lower(m));
            for (const std::string& m : named) ++referenced.try_emplace(m, 0).first->second;
        }
        // The modules the frontier names, those more of its files name first, then by name.
        std::vector<std::pair<std::string_view, uint32_t>> by_strength(referenced.begin(), referenced.end());
        std::sort(by_strength.begin(), by_strength.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        StringSet next_keys;
        std::vector<std::string_view> next;
        auto take = [&](std::string_view q) {
            std::string key = path_key(q);
            if (known(key) || next_keys.contains(key)) return;
            next_keys.insert(std::move(key));
            next.push_back(q);
        };
        for (const auto& named_by : by_strength)
            if (const auto* paths = find_in(module_index, named_by.first)) for (std::string_view q : *paths) take(q);
        // The files of the first hop that name a changed module (also when a changed file names theirs).
        StringSet importer_keys;
        for (std::string_view c : rust_candidates) {
            std::string key = path_key(c);
            // A file already taken is looked at again only at the first hop, to learn whether it names a
            // changed module.
            if (known(key) || (hop != 0 && next_keys.contains(key))) continue;
            const Names* names = find_in(names_by_path, key);
            if (names == nullptr) continue;
            bool hit = std::any_of(names->declared.begin(), names->declared.end(),
                                   [&](const std::string& m) { return frontier_modules.contains(m); });
            for (auto it = names->use_paths.begin(); !hit && it != names->use_paths.end(); ++it)
                for (std::string_view segment : util::split_at(*it, "::"))
                    if (frontier_modules.contains(unicode_lower(segment))) {
                        hit = true;
                        break;
                    }
            if (!hit) continue;
            if (hop == 0) importer_keys.insert(std::move(key));
            take(c);
        }
        for (std::string_view q : next) {
            std::string key = path_key(q);
            // A file naming a changed file's module at the first hop imports the changed module.
            const bool imports_changed = hop == 0 && importer_keys.contains(key);
            discovered_keys.insert(std::move(key));
            discovered.push_back(RelatedFile{std::string(q), static_cast<uint8_t>(hop + 1), imports_changed});
        }
        frontier = std::move(next);
    }
    return discovered;
}

}  // namespace quarvel::edges
