/*
 * Links SQL fragments that use a named object to the fragments that create it, working on text
 * patterns alone. Names are lower-cased and stripped of their schema prefix on both sides, so the
 * two meet in one map. The build first files every kept fragment under the names it creates, then
 * looks up the names each fragment uses. Discovery collects the names used by the changed SQL
 * files and matches the candidates against them.
 */
#include "edges/semantic/sql.hpp"

#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// The optional prefix swallows everything up to the last dot, so "CREATE TABLE IF NOT EXISTS
// app.users" gives users.
const util::Regex& create_pattern() {
    static const util::Regex pattern(
        R"((?mi)^\s*CREATE\s+(?:OR\s+REPLACE\s+)?(?:TABLE|VIEW|FUNCTION|PROCEDURE|TYPE|INDEX|TRIGGER|SEQUENCE|SCHEMA)\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:[\w.]+\.)?(\w+))");
    return pattern;
}
// The keywords stand as whole words: the tail of a name such as valid_from is not FROM.
const util::Regex& table_reference_pattern() {
    static const util::Regex pattern(
        R"((?mi)\b(?:FROM|JOIN|INTO|UPDATE|DELETE\s+FROM|ALTER\s+TABLE|DROP\s+TABLE|TRUNCATE\s+TABLE|INSERT\s+INTO)\s+(?:[\w.]+\.)?(\w+))");
    return pattern;
}
// Kept apart from the other uses because build runs it alone to tell foreign-key targets from
// plain table references.
const util::Regex& references_pattern() {
    static const util::Regex pattern(R"((?mi)\bREFERENCES\s+(?:[\w.]+\.)?(\w+))");
    return pattern;
}

// Words the patterns can capture where a name would stand: "ON CONFLICT DO UPDATE SET x = 1"
// captures SET after UPDATE. Entries must be lower-case, since add_names lower-cases before it
// looks here.
const StringSet& sql_keywords() {
    static const StringSet words = [] {
        StringSet s;
        for (std::string_view w :
             {"select", "from",  "where", "and",    "or",    "not",   "in",    "exists", "null",     "true",
              "false",  "set",   "values", "as",    "on",    "using", "left",  "right",  "inner",    "outer",
              "cross",  "group", "order", "by",     "having", "limit", "offset", "union", "all",      "distinct",
              "case",   "when",  "then",  "else",   "end",   "if",    "begin", "declare", "returns", "return"})
            s.emplace(w);
        return s;
    }();
    return words;
}

bool is_sql_file(std::string_view path) { return util::path_of(path, {LanguageId::sql}); }

// Adds to out without clearing it, which lets sql_referenced_names merge two patterns into one
// set.
void add_names(StringSet& out, const util::Regex& pattern, std::string_view text) {
    for (const auto& name : collect_capture_group1(pattern, text)) {
        std::string lower = unicode_lower(name);
        if (!sql_keywords().contains(lower)) out.insert(std::move(lower));
    }
}

StringSet sql_defined_names(std::string_view text) {
    StringSet out;
    add_names(out, create_pattern(), text);
    return out;
}

StringSet sql_referenced_names(std::string_view text) {
    StringSet out;
    add_names(out, table_reference_pattern(), text);
    add_names(out, references_pattern(), text);
    return out;
}

}  // namespace

std::vector<DiscoveredPath> SqlEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root,
                                                                   const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    // The pointers refer into changed, whose strings must stay in place for the length of the
    // call.
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_sql_file(p)) kept.push_back(&p);
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        // A file whose text cannot be had adds no names; the others still count.
        if (text) extend_name_set_from_sets(names, sql_referenced_names(*text), {});
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges SqlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_sql_file(p); });
    if (kept.empty()) return edges;

    const double w_fk = edge_weight("sql_fk").weight;
    const double w_ref = edge_weight("sql_table_ref").weight;
    // This one reverse factor goes with both weights below.
    const double r = edge_weight("sql_fk").reverse_factor;

    uint64_t polled = 0;
    ChargingPoll poll{run};
    // One name can have several creators, such as a table created in two migrations, and a use
    // links to each of them. A fragment is listed once per name because its names come as a set.
    StringMap<std::vector<FragmentId>> creators;
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        for (const auto& name : sql_defined_names(f->content_view())) creators[name].push_back(f->id);
    }

    // A second pass, because a use may come earlier in the list than the fragment that creates the
    // name.
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        const StringSet own = sql_defined_names(text);
        StringSet fk_targets;
        // Keywords are not filtered out here; the set is only asked about names that already
        // passed the filter.
        for (const auto& name : collect_capture_group1(references_pattern(), text)) fk_targets.insert(unicode_lower(name));
        for (const auto& name : sql_referenced_names(text)) {
            // A fragment that creates a table and then fills it is taken to mean its own table, so
            // it gets no edge for that name even where another fragment creates it too.
            if (own.contains(name)) continue;
            const auto it = creators.find(name);
            if (it == creators.end()) continue;
            // The foreign key wins when a name is used both ways: with "REFERENCES users(id)" and
            // "FROM users" in one fragment, users gets w_fk.
            const double w = fk_targets.contains(name) ? w_fk : w_ref;
            for (const FragmentId& t : it->second) {
                if (!(t == f->id)) add_edge_pair(edges, f->id, t, w, r);
                if (!poll.after_adds(edges)) return edges;
            }
        }
    }
    return edges;
}

}  // namespace quarvel::edges
