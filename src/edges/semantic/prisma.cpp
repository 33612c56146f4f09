/*
 * Reads schema declarations and their uses with regular expressions rather than a parser, and
 * turns the matches into weighted edges between fragments. The steps of build depend on their
 * order: the declared names of the schema fragments are indexed first, and that index then serves
 * both the links between schema fragments and, for large requests, the links from client scripts.
 * One poll counter runs through the loops, and a refused poll returns the edges gathered so far.
 * Discovery applies the same word pattern to the texts of changed schema files to choose among
 * candidate paths.
 */
#include "edges/semantic/prisma.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// The keyword must come first on its line: an indented `model User {` gives User, while `// model
// User` gives nothing.
const util::Regex& model_pattern() {
    static const util::Regex pattern(R"((?m)^\s*model\s+(\w+))");
    return pattern;
}
const util::Regex& enum_pattern() {
    static const util::Regex pattern(R"((?m)^\s*enum\s+(\w+))");
    return pattern;
}
// Matches capitalised words of two or more characters anywhere in the text, so `author User?`
// gives User.
const util::Regex& type_word_pattern() {
    static const util::Regex pattern(R"(\b([A-Z]\w+)\b)");
    return pattern;
}
const util::Regex& client_pattern() {
    static const util::Regex pattern(R"((?:prisma\.\w+|@prisma/client))");
    return pattern;
}

// Built-in field types are capitalised like models, so without this set they would pass for
// references and become search names in discovery.
const StringSet& scalar_types() {
    static const StringSet names = [] {
        StringSet s;
        for (std::string_view n :
             {"String", "Int", "Float", "Boolean", "DateTime", "Json", "Bytes", "BigInt", "Decimal"})
            s.emplace(n);
        return s;
    }();
    return names;
}

bool is_prisma_file(std::string_view path) { return util::path_of(path, {LanguageId::prisma}); }

bool is_client_script(std::string_view path) {
    return util::path_has_mark(path, Mark::client_script);
}

StringSet declared_names(std::string_view text) {
    StringSet out;
    for (auto& n : collect_capture_group1(model_pattern(), text)) out.insert(std::move(n));
    for (auto& n : collect_capture_group1(enum_pattern(), text)) out.insert(std::move(n));
    return out;
}

// The result still holds the names the text itself declares. build skips those, while discovery
// keeps them, so a changed file's own models are among the names searched for.
StringSet type_names(std::string_view text) {
    StringSet out;
    for (auto& n : collect_capture_group1(type_word_pattern(), text))
        if (!scalar_types().contains(n)) out.insert(std::move(n));
    return out;
}

}  // namespace

std::vector<DiscoveredPath> PrismaEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                      std::span<const std::string> candidates,
                                                                      RepoRoot root,
                                                                      const FileTextCache* file_cache,
                                                                      StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> kept;
    for (const auto& p : changed)
        if (is_prisma_file(p)) kept.push_back(&p);
    // Only a changed schema starts a search here; a changed client script alone finds nothing
    // through this builder.
    if (kept.empty()) return {};
    StringSet names;
    for (const std::string* path : kept) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text) continue;
        extend_name_set_from_sets(names, type_names(*text), {});
        // Joins the search names once any schema text has been read, even one that mentions no
        // models.
        names.emplace("prisma");
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

BuiltEdges PrismaEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_prisma_file(p); });
    if (kept.empty()) return edges;

    const EdgeWeight w_schema = edge_weight("prisma_schema");
    const EdgeWeight w_client = edge_weight("prisma_client");

    uint64_t polled = 0;
    ChargingPoll poll{run};
    DefinedNames definitions;
    // Every declaration is indexed before any link is made, so a model can refer to one declared
    // in a later fragment.
    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        index_defined_names(definitions, declared_names(f->content_view()), f->id);
    }

    for (const Fragment* f : kept) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        const StringSet own = declared_names(text);
        // For `model Post { author User }` the words are Post and User; Post is the fragment's
        // own, so only User is looked up, as "user".
        for (const auto& name : type_names(text)) {
            if (own.contains(name)) continue;
            const auto it = definitions.find(unicode_lower(name));
            if (it == definitions.end()) continue;
            for (const FragmentId& t : it->second) {
                // The check on own compares exact case but the look-up is in lower case, so a
                // fragment that declares `user` and mentions `User` can still find itself here.
                if (!(t == f->id)) add_edge_pair(edges, f->id, t, w_schema.weight, w_schema.reverse_factor);
                if (!poll.after_adds(edges)) return edges;
            }
        }
    }

    // Client code links to every schema fragment while the product of the client and schema fragments stays
    // within MAX_PRODUCT_PAIRS. Past it, a client fragment links to the declarations of the models and enums
    // it names (prisma.user names User) and to the representative of every schema file it names none of, so
    // that it still reaches each schema while the edges grow with what it uses rather than with the schema.
    std::vector<const Fragment*> clients;
    for (const Fragment& c : fragments) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        // The path test comes first, so the pattern runs only over the text of client scripts.
        if (is_client_script(c.path()) && client_pattern().is_match(c.content_view())) clients.push_back(&c);
    }
    if (product_within_bound(clients.size(), kept.size())) {
        for (const Fragment* c : clients) {
            if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
            for (const Fragment* schema : kept)
                if (!(c->id == schema->id))
                    add_edge_pair(edges, c->id, schema->id, w_client.weight, w_client.reverse_factor);
            if (!poll.after_adds(edges)) return edges;
        }
        return edges;
    }
    const StringMap<FragmentId> schema_files = representative_fragments_by_path_refs(kept);
    // The views and pointers refer into schema_files, which must stay alive and unchanged while
    // this list is used.
    std::vector<std::pair<std::string_view, const FragmentId*>> schema_reps;
    for (const auto& [path, rep] : schema_files) schema_reps.emplace_back(path, &rep);
    // Ordering by path keeps the order of the links independent of the map's iteration order.
    // Paths are unique keys, so the pointers never decide a comparison.
    std::sort(schema_reps.begin(), schema_reps.end());
    StringSet reached;
    for (const Fragment* client : clients) {
        const Fragment& c = *client;
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        reached.clear();
        for (const std::string_view word : c.identifiers) {
            const auto it = definitions.find(word);
            if (it == definitions.end()) continue;
            for (const FragmentId& s : it->second) {
                // The path is recorded before the self check, so a file counts as reached even
                // when no edge is added for this declaration.
                reached.emplace(s.path_view());
                if (!(c.id == s)) add_edge_pair(edges, c.id, s, w_client.weight, w_client.reverse_factor);
            }
            if (!poll.after_adds(edges)) return edges;
        }
        // With schema files A and B and a client that names only a model of A, A is skipped here
        // and B's representative gets the edge.
        for (const auto& [path, rep] : schema_reps) {
            if (!reached.contains(path) && !(c.id == *rep))
                add_edge_pair(edges, c.id, *rep, w_client.weight, w_client.reverse_factor);
            if (!poll.after_adds(edges)) return edges;
        }
    }
    return edges;
}

}  // namespace quarvel::edges
