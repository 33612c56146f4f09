#include "edges/semantic/php.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/lines.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;

const util::Regex& class_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:abstract\s+)?(?:class|interface|trait|enum)\s+([A-Z]\w*))");
    return p;
}
// The indentation is the line's own white space (a run of blank lines is not read again from each of its
// lines) and the white space after a modifier is taken whole, so that a match reads each line once; what it
// captures is what "^\s*(?:modifier)?\s*" captured.
const util::Regex& function_pattern() {
    static const util::Regex p(R"((?m)^[^\S\n]*+(?:(?:public|protected|private|static)\s*+)?function\s+([a-zA-Z_]\w*))");
    return p;
}
const util::Regex& use_pattern() {
    static const util::Regex p(R"((?m)^\s*use\s+([\w\\]+))");
    return p;
}
const util::Regex& require_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:require_once|require|include_once|include)\s+['"]([^'"]+)['"])");
    return p;
}
const util::Regex& inheritance_pattern() {
    static const util::Regex p(R"((?:extends|implements)\s+([\w\\,\s]+))");
    return p;
}
const util::Regex& type_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w*)\b)");
    return p;
}
// A second keyword inside one inheritance list ("B implements C").
const util::Regex& keyword_split_pattern() {
    static const util::Regex p(R"(\s+(?:extends|implements)\s+)");
    return p;
}

bool is_php_file(std::string_view path) { return PHP_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

StringSet defined_names(std::string_view text) {
    StringSet out = script::group_set(class_pattern(), text);
    script::add_group(out, function_pattern(), text);
    return out;
}

std::string_view after_backslash(std::string_view name) { return script::last_segment(name, "\\"); }

// The names a use statement imports: the statement runs from its keyword to the first ";" or "{" (to the
// line end when neither comes), and each comma-separated item names the part after its last backslash,
// an alias (" as X") and a leading "function" or "const" left out. A group use ("App\Models\{...}")
// names nothing of its own.
StringSet use_names(std::string_view text) {
    StringSet out;
    use_pattern().for_each(text, [&](const util::Match& m) {
        const size_t begin = m.groups[1]->begin;
        size_t end = text.find_first_of(";{", begin);
        if (end == std::string_view::npos) end = util::line_end(text, begin);
        std::string_view list = text.substr(begin, end - begin);
        while (!list.empty()) {
            const size_t comma = list.find(',');
            std::string_view item = trim_unicode_white_space(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            for (std::string_view kw : {"function ", "const "})
                if (item.starts_with(kw)) item = trim_unicode_white_space(item.substr(kw.size()));
            if (const size_t as = item.find(" as "); as != std::string_view::npos) item = item.substr(0, as);
            item = after_backslash(trim_unicode_white_space(item));
            if (!item.empty()) out.emplace(item);
        }
        return true;
    });
    return out;
}

// The classes and interfaces a text's declarations extend and implement, by the part after their last backslash.
StringSet inheritance_parents(std::string_view text) {
    StringSet parents;
    inheritance_pattern().for_each(text, [&](const util::Match& m) {
        std::string_view list = m.str(text, 1);
        while (true) {
            const size_t comma = list.find(',');
            const std::string_view piece = list.substr(0, comma);
            // "B implements C" is cut at the keyword so that B and C both count.
            size_t from = 0;
            auto take = [&](std::string_view part) {
                const std::string_view name = trim_unicode_white_space(after_backslash(trim_unicode_white_space(part)));
                if (!name.empty()) parents.emplace(name);
            };
            keyword_split_pattern().for_each(piece, [&](const util::Match& k) {
                take(piece.substr(from, k.whole().begin - from));
                from = k.whole().end;
                return true;
            });
            take(piece.substr(from));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return true;
    });
    return parents;
}

// A parent of the same namespace is named without a use statement: the file of its name is as related as an
// imported one's.
void discovery_names(std::string_view text, StringSet& out) {
    script::add_group(out, require_pattern(), text);
    for (const auto& name : use_names(text)) out.insert(name);
    for (const auto& name : inheritance_parents(text)) out.insert(name);
}

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

// Kinds: 0 php_use, 1 php_require, 2 php_inheritance, 3 php_type.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    for (const auto& path : script::group_set(require_pattern(), text))
        link_reference(f.id, path, ctx.files, ctx.edges, ctx.weight[1], ctx.r());
    for (const auto& name : use_names(text)) ctx.link_defined(f.id, name, ctx.weight[0]);

    const StringSet parents = inheritance_parents(text);
    for (const auto& name : parents) ctx.link_defined(f.id, name, ctx.weight[2]);
    for (const auto& name : script::group_set(type_pattern(), text))
        ctx.link_defined_unless_own(f.id, name, own, ctx.weight[3]);
}

const script::Language& php() {
    static const script::Language lang{
        .is_file = is_php_file,
        .kinds = {"php_use", "php_require", "php_inheritance", "php_type"},
        .define = define,
        .link = link,
        .discovery_names = discovery_names,
    };
    return lang;
}

}  // namespace

BuiltEdges PhpEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(php(), fragments, root, run);
}

std::vector<DiscoveredPath> PhpEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root, const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    return script::discover_files(php(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
