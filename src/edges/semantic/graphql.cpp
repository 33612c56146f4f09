#include "edges/semantic/graphql.hpp"

#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

const util::Regex& definition_pattern() {
    static const util::Regex pattern(R"((?m)^\s*(?:type|input|interface|enum|union|scalar)\s+(\w+))");
    return pattern;
}
const util::Regex& extension_pattern() {
    static const util::Regex pattern(R"((?m)^\s*extend\s+(?:type|input|interface|enum|union)\s+(\w+))");
    return pattern;
}
const util::Regex& field_type_pattern() {
    static const util::Regex pattern(R"(:\s*\[?([A-Z]\w+))");
    return pattern;
}
// Where a list of implemented interfaces or of union members opens; the list itself is read line by line.
const util::Regex& implements_opening() {
    static const util::Regex pattern(R"(implements\s+)");
    return pattern;
}
const util::Regex& union_opening() {
    static const util::Regex pattern(R"(union\s+\w+\s*=\s*)");
    return pattern;
}

const StringSet& builtin_scalars() {
    static const StringSet names = [] {
        StringSet s;
        for (std::string_view n : {"String", "Int", "Float", "Boolean", "ID"}) s.emplace(n);
        return s;
    }();
    return names;
}

bool is_graphql_file(std::string_view path) {
    return util::path_of(path, {LanguageId::graphql});
}

const util::Regex& union_list_run() {
    static const util::Regex pattern(R"([\w\s|]*)");
    return pattern;
}
const util::Regex& implements_list_run() {
    static const util::Regex pattern(R"([\w\s&]*)");
    return pattern;
}

// The names of a list separated by `separator` that begins at `begin` in `text`: the rest of its line, then
// every following line that opens with the separator (members written one per line, `| A`); blank and
// comment lines between them are passed over. A line is read up to the first character outside `run` (a
// brace or a directive ends the list; a comment ends only its line), and a line that does not open with the
// separator ends the list, so a list written last on a line does not take in the words of the next one.
// Returns where the reading stopped.
size_t add_list_pieces(StringSet& out, std::string_view text, size_t begin, const util::Regex& run,
                       char separator) {
    bool first = true;
    util::LineReader reader(text.substr(std::min(begin, text.size())), util::LineCr::Keep);
    for (std::string_view line;;) {
        const size_t line_start = begin + reader.offset();
        if (!reader.next(line)) break;
        const std::string_view trimmed = trim_unicode_white_space(line);
        if (!first && (trimmed.empty() || trimmed.front() == '#')) continue;
        if (!first && trimmed.front() != separator) return line_start;
        first = false;
        const auto m = run.match_at(line, 0);
        const std::string_view list = m ? m->str(line) : std::string_view{};
        for (size_t at = 0; at <= list.size();) {
            size_t end = list.find(separator, at);
            if (end == std::string_view::npos) end = list.size();
            const std::string_view piece = trim_unicode_white_space(list.substr(at, end - at));
            if (!piece.empty()) out.emplace(piece);
            at = end + 1;
        }
        if (list.size() < line.size() && line[list.size()] != '#') return line_start + list.size();
    }
    return text.size();
}

// Every list an opening starts; the search goes on where the list's reading stopped, so each part of the
// text is read once and an opening on the line after a list is still found.
void add_lists(StringSet& out, std::string_view text, const util::Regex& opening, const util::Regex& run,
               char separator) {
    for (size_t at = 0; at < text.size();) {
        const auto m = opening.find(text, at);
        if (!m) return;
        at = add_list_pieces(out, text, m->whole().end, run, separator);
    }
}

StringSet type_references(std::string_view text) {
    StringSet out;
    for (auto& name : collect_capture_group1(field_type_pattern(), text))
        if (!builtin_scalars().contains(name)) out.insert(std::move(name));
    add_lists(out, text, implements_opening(), implements_list_run(), '&');
    add_lists(out, text, union_opening(), union_list_run(), '|');
    return out;
}

}  // namespace

std::vector<DiscoveredPath> GraphqlEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                       std::span<const std::string> candidates,
                                                                       RepoRoot root,
                                                                       const FileTextCache* file_cache,
                                                                       StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_graphql_file(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text) continue;
        extend_name_set_from_sets(names, type_references(*text), capture_group1_set(extension_pattern(), *text));
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges GraphqlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_graphql_file(p); });
    if (kept.empty()) return edges;

    const double w_ref = edge_weight("graphql_type_ref").weight;
    const double w_extend = edge_weight("graphql_extend").weight;
    const double r = edge_weight("graphql_type_ref").reverse_factor;

    uint64_t polled = 0;
    ChargingPoll poll{run};
    DefinedNames definitions;
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        index_defined_names(definitions, capture_group1_set(definition_pattern(), f->content_view()), f->id);
    }

    // False once the run says stop.
    const auto link_definers = [&](const Fragment& f, const std::string& name, double w) {
        const auto it = definitions.find(unicode_lower(name));
        if (it == definitions.end()) return true;
        for (const FragmentId& t : it->second) {
            if (!(t == f.id)) add_edge_pair(edges, f.id, t, w, r);
            if (!poll.after_adds(edges)) return false;
        }
        return true;
    };
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        const StringSet own = capture_group1_set(definition_pattern(), text);
        for (const auto& extended : capture_group1_set(extension_pattern(), text))
            if (!link_definers(*f, extended, w_extend)) return edges;
        for (const auto& ref : type_references(text))
            if (!own.contains(ref) && !link_definers(*f, ref, w_ref)) return edges;
    }
    return edges;
}

}  // namespace quarvel::edges
