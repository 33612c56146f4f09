/*
 * Finds with regular expressions, not a syntax tree, what Julia text defines and what it refers
 * to, and hands both to the shared script-language code. The table from julia() carries the
 * callbacks, and edge building and file discovery both pass that same table on. Definitions go
 * into ctx.defs, while link turns import targets, capitalised words and identifiers into
 * references weighted by kind. imported_names serves linking and discovery alike, so a change to
 * its parsing moves both results.
 */
#include "edges/semantic/julia.hpp"

#include <algorithm>

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;

// The class leaves out the colon, so `using Foo: bar` captures just `Foo`. It does admit line
// breaks, which lets a list continue after a comma but also overruns the statement; statement_list
// cuts the excess.
const util::Regex& using_pattern() {
    static const util::Regex p(R"((?m)^\s*using\s+([\w.,\s]+))");
    return p;
}
const util::Regex& import_pattern() {
    static const util::Regex p(R"((?m)^\s*import\s+([\w.,:\s]+))");
    return p;
}
// Takes a quoted literal straight after the parenthesis; a computed path such as
// `include(joinpath(d, "a.jl"))` does not match.
const util::Regex& include_pattern() {
    static const util::Regex p(R"((?m)^\s*include\s*\(\s*['"]([^'"]+)['"])");
    return p;
}
const util::Regex& struct_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:mutable\s+)?struct\s+(\w+))");
    return p;
}
const util::Regex& abstract_type_pattern() {
    static const util::Regex p(R"((?m)^\s*abstract\s+type\s+(\w+))");
    return p;
}
const util::Regex& function_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:function|macro)\s+(\w+))");
    return p;
}
// No leading white space is allowed, unlike in the patterns above: `area(r) = 3r` at the start of
// a line defines `area`, but the same text indented does not.
const util::Regex& short_form_pattern() {
    static const util::Regex p(R"((?m)^(\w+)\s*\(.*\)\s*=)");
    return p;
}
// Needs at least two characters, so a one-letter type parameter such as `T` is not taken for a
// type name.
const util::Regex& capitalised_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w+)\b)");
    return p;
}

bool is_julia_file(std::string_view path) { return util::path_of(path, {LanguageId::julia}); }

// A using or import list ends with its line unless the line ends in a comma, so the list never runs
// into the statement on the next line.
std::string_view statement_list(std::string_view list) {
    for (size_t end = util::line_end(list, 0); end < list.size(); end = util::line_end(list, end + 1)) {
        // Trims the whole text so far, not just its last line, so a blank line after a comma does
        // not end the list. For "A,\n B\nfoo" the first line ends in a comma and the second does
        // not, giving "A,\n B".
        if (!trim_end_unicode_white_space(list.substr(0, end)).ends_with(',')) return list.substr(0, end);
    }
    return list;
}

// Imported names, each with whether an include captured it.
StringMap<bool> imported_names(std::string_view text) {
    StringMap<bool> out;
    for (const auto* pattern : {&using_pattern(), &import_pattern()}) {
        // The scan resumes where the list was cut, so a statement on the next line is read too.
        for (size_t pos = 0; pos <= text.size();) {
            const auto m = pattern->find(text, pos);
            if (!m) break;
            std::string_view list = statement_list(m->str(text, 1));
            // The position ends up past the start of the match even when the list was cut to
            // nothing, so the loop must finish.
            pos = std::max(m->groups[1]->begin + list.size(), m->whole().begin + 1);
            while (true) {
                const size_t comma = list.find(',');
                std::string_view piece = list.substr(0, comma);
                // Drops a selection after a colon: `import Foo: bar` yields `Foo`.
                piece = trim_unicode_white_space(piece.substr(0, piece.find(':')));
                if (!piece.empty()) out.try_emplace(std::string(piece), false);
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
    }
    include_pattern().for_each(text, [&](const util::Match& m) {
        // Overwrites where the loop above only adds, so a name found both ways counts as an
        // include and link gives it the include weight.
        out.insert_or_assign(std::string(m.str(text, 1)), true);
        return true;
    });
    return out;
}

StringSet defined_names(std::string_view text) {
    StringSet out = script::group_set(struct_pattern(), text);
    script::add_group(out, abstract_type_pattern(), text);
    script::add_group(out, function_pattern(), text);
    script::add_group(out, short_form_pattern(), text);
    return out;
}

void discovery_names(std::string_view text, StringSet& out) {
    for (const auto& [name, is_include] : imported_names(text)) out.insert(name);
}

// An included file is evaluated inside the including file's module.
void included_files(std::string_view text, StringSet& out) { script::add_group(out, include_pattern(), text); }

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

// Kinds: 0 julia_using, 1 julia_include, 2 julia_type, 3 julia_fn.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    for (const auto& [name, is_include] : imported_names(text))
        link_reference(f.id, name, ctx.files, ctx.edges, is_include ? ctx.weight[1] : ctx.weight[0], ctx.r());
    // A capitalised identifier can go through this loop and the next, once with the type weight
    // and once with the function weight.
    for (const auto& name : script::group_set(capitalised_pattern(), text))
        ctx.link_defined_unless_own(f.id, name, own, ctx.weight[2]);
    for (const auto& ident : f.identifiers) ctx.link_defined_unless_own(f.id, ident, own, ctx.weight[3]);
}

const script::Language& julia() {
    static const script::Language lang{
        .is_file = is_julia_file,
        .kinds = {"julia_using", "julia_include", "julia_type", "julia_fn"},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
        .same_scope_references = included_files,
    };
    return lang;
}

}  // namespace

BuiltEdges JuliaEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(julia(), fragments, root, run);
}

std::vector<DiscoveredPath> JuliaEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root, const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    return script::discover_files(julia(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
