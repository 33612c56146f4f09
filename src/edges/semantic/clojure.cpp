/*
 * Finds links between Clojure fragments by patterns over their text, without parsing the forms.
 * The shared script driver gets a table of hooks: define files a fragment under its namespace and
 * its defined names, and link looks up imports and called names in those tables. A link by
 * namespace or definition reaches only what define has already filed, so definitions have to be in
 * place first. Discovery of related files uses the imported names and leaves definitions and calls
 * aside.
 */
#include "edges/semantic/clojure.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"
#include "util/text.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


// The list runs from the opening bracket to the first closing one, so the captured text never
// holds a "]". As in the other pattern functions here, the static is built on the first call and
// then reused.
const util::Regex& require_pattern() {
    static const util::Regex p(R"(:require\s*\[([^\]]+)\])");
    return p;
}
const util::Regex& use_pattern() {
    static const util::Regex p(R"(:use\s*\[([^\]]+)\])");
    return p;
}
const util::Regex& import_pattern() {
    static const util::Regex p(R"(:import\s*\[([^\]]+)\])");
    return p;
}
// An alias is taken into the same match so that it is not read as a name of its own: "app.db :as
// store" gives one item, "app.db", with "store" in group 2.
const util::Regex& item_pattern() {
    static const util::Regex p(R"(\[?([\w.\-]+)(?:\s+:as\s+(\w+))?)");
    return p;
}
const util::Regex& namespace_pattern() {
    static const util::Regex p(R"(\(ns\s+([\w.\-]+))");
    return p;
}
// A defmethod yields the name of its multimethod, so fragments holding the methods count as
// definers beside the one with the defmulti.
const util::Regex& definition_pattern() {
    static const util::Regex p(
        R"((?m)^\s*\((?:defn-?|def|defmacro|defprotocol|defrecord|deftype|defmulti|defmethod|defonce)\s+([\w\-!?*+<>=]+))");
    return p;
}
const util::Regex& qualified_call_pattern() {
    static const util::Regex p(R"(\(([\w.\-]+/[\w\-!?*+<>=]+))");
    return p;
}

const StaticStrSet& special_forms() {
    // The blank at the end of a literal keeps words apart where adjacent literals are joined:
    // without it "use" and "import" would become one word.
    static const StaticStrSet words = str_set_from_words(
        "if do let fn def defn defmacro when cond case loop recur throw try catch finally quote var ns require use "
        "import in-ns refer nil true false println pr prn str first rest cons conj assoc dissoc get count map filter "
        "reduce apply partial comp identity not ");
    return words;
}

bool is_clojure_file(std::string_view path) { return util::path_of(path, {LanguageId::clojure}); }

// A piece of an import list without the characters other than letters, digits and "." at its ends.
std::string_view trim_import_piece(std::string_view piece) {
    // Reads one character at the chosen end and returns whether it may stay, with its width in
    // bytes, so that a multi-byte character is cut off whole.
    auto keeps = [](std::string_view s, bool from_end) {
        size_t i = from_end ? s.size() : 0;
        const char32_t c = from_end ? previous_char(s, i) : next_char(s, i);
        const bool keep = c == '.' || is_unicode_alphanumeric(c);
        return std::make_pair(keep, from_end ? s.size() - i : i);
    };
    // Both loops stop at the first character that may stay, so inner ones such as "-" survive:
    // "(java.util" becomes "java.util", and a lone "(" becomes empty.
    while (!piece.empty()) {
        const auto [keep, width] = keeps(piece, false);
        if (keep) break;
        piece.remove_prefix(width);
    }
    while (!piece.empty()) {
        const auto [keep, width] = keeps(piece, true);
        if (keep) break;
        piece.remove_suffix(width);
    }
    return piece;
}

StringSet imported_names(std::string_view text) {
    StringSet out;
    require_pattern().for_each(text, [&](const util::Match& list_match) {
        const std::string_view list = list_match.str(text, 1);
        item_pattern().for_each(list, [&](const util::Match& m) {
            const size_t at = m.groups[1]->begin;
            // A word right after ":" is an option, not a name. In "app.db :refer [find" the item
            // "refer" is passed over, while "app.db" and "find" are recorded.
            if (at > 0 && list[at - 1] == ':') return true;
            const std::string_view name = m.str(list, 1);
            out.emplace(name);
            out.emplace(script::last_segment(name, "."));
            return true;
        });
        return true;
    });
    use_pattern().for_each(text, [&](const util::Match& list_match) {
        script::add_group(out, item_pattern(), list_match.str(text, 1));
        return true;
    });
    import_pattern().for_each(text, [&](const util::Match& list_match) {
        for (std::string_view word : split_unicode_white_space(list_match.str(text, 1))) {
            const std::string_view piece = trim_import_piece(word);
            // A piece made of punctuation alone is empty after trimming and must not become a
            // name.
            if (!piece.empty()) out.emplace(piece);
        }
        return true;
    });
    return out;
}

StringSet defined_names(std::string_view text) { return script::group_set(definition_pattern(), text); }

void discovery_names(std::string_view text, StringSet& out) {
    for (const auto& name : imported_names(text)) out.insert(name);
}

void define(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    // Only the first ns form counts; a fragment without one still has its definitions indexed
    // below.
    if (const auto m = namespace_pattern().find(text)) {
        const std::string_view ns = m->str(text, 1);
        // Filed in lower case under the last segment and under the full name: "App.Db" goes under
        // "db" and "app.db". link asks by the last segment.
        map_slot(ctx.modules, unicode_lower(script::last_segment(ns, "."))).push_back(f.id);
        map_slot(ctx.modules, unicode_lower(ns)).push_back(f.id);
    }
    index_defined_names(ctx.defs, defined_names(text), f.id);
}

// Kinds: 0 clojure_require, 1 clojure_fn.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    for (const auto& name : imported_names(text)) {
        const std::string key = unicode_lower(script::last_segment(name, "."));
        // A known namespace wins. Only when no fragment declares that last segment is the import
        // resolved as a reference to a file, with the name as written.
        if (ctx.modules.contains(key)) {
            ctx.link_listed(ctx.modules, key, f.id, ctx.weight[0]);
        } else {
            link_reference(f.id, name, ctx.files, ctx.edges, ctx.weight[0], ctx.r());
        }
    }
    auto link_call = [&](std::string_view name) {
        // Names the fragment defines itself and the common core words would give links that say
        // nothing about other files.
        if (!own.contains(name) && !special_forms().contains(name)) ctx.link_defined(f.id, name, ctx.weight[1]);
    };
    // In "(store/find" the part before the slash is dropped, so the call is looked up as "find"
    // whatever alias it came through.
    qualified_call_pattern().for_each(text, [&](const util::Match& m) {
        link_call(script::last_segment(m.str(text, 1), "/"));
        return true;
    });
    for (const auto& ident : f.identifiers) link_call(ident);
}

const script::Language& clojure() {
    // The order of kinds has to agree with the weight indexes in link, which uses the first two.
    static const script::Language lang{
        .is_file = is_clojure_file,
        .kinds = {"clojure_require", "clojure_fn", "", ""},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
    };
    return lang;
}

}  // namespace

BuiltEdges ClojureEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(clojure(), fragments, root, run);
}

std::vector<DiscoveredPath> ClojureEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                       std::span<const std::string> candidates,
                                                                       RepoRoot root,
                                                                       const FileTextCache* file_cache,
                                                                       StopToken& run, RequestServices& services) const {
    return script::discover_files(clojure(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
