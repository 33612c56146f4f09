/*
 * Links Dockerfiles and compose files to the files they name, and Dockerfiles also to env files
 * and to compose files in the same directory. File-name tests sort the fragments, two reference
 * functions pull names out of the text, and a file index turns those names into weighted edges.
 * Discovery uses the same tests and reference functions, but matches the names against candidate
 * paths instead. When the run stops, building returns the edges made so far.
 */
#include "edges/config_edges/docker.hpp"

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel::edges {
namespace {

// A source named in a COPY or ADD line weighs most and a build context least, since a context
// names a directory and not one file. REVERSE goes with every pair made here.
constexpr double REVERSE = 0.4;
constexpr double W_COPY = 0.65;
constexpr double W_ENV = 0.55;
constexpr double W_BESIDE = 0.5;
constexpr double W_COMPOSE_REF = 0.5;
constexpr double W_CONTEXT = 0.35;

const util::Regex& copy_pattern() {
    static const util::Regex p(R"re((?mi)^(?:COPY|ADD)\s+(?:--[^\s]+\s+)*(.+))re");
    return p;
}
const util::Regex& arg_pattern() {
    static const util::Regex p(R"re((?mi)^ARG\s+(\w+))re");
    return p;
}
const util::Regex& env_pattern() {
    static const util::Regex p(R"re((?mi)^ENV\s+(\w+))re");
    return p;
}
const util::Regex& compose_build_pattern() {
    static const util::Regex p(R"re((?m)^\s+build:\s*['"]?([^'"#\n]+))re");
    return p;
}
// Takes the part before the colon of a list item, and only when it starts with "." or "/": "-
// ./src:/app" gives "./src", while the named volume in "- data:/var/lib" is passed over.
const util::Regex& compose_path_item_pattern() {
    static const util::Regex p(R"re((?m)^\s+-\s*['"]?([./][^:'"\n]+):)re");
    return p;
}
const util::Regex& compose_context_pattern() {
    static const util::Regex p(R"re((?m)^\s+context:\s*['"]?([^'"#\n]+))re");
    return p;
}

// Repeated prefixes all go, so "././a" becomes "a", but "../a" is left alone. A bare "./" becomes
// empty, which callers must check for.
std::string_view strip_dot_slash(std::string_view s) {
    while (s.starts_with("./")) s.remove_prefix(2);
    return s;
}

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_dockerfile(std::string_view path) {
    const auto name = lower_file_name(path);
    if (!name) return false;
    if (*name == "dockerfile") return true;
    // "dockerfile" itself has 10 bytes, so only longer names get here, such as "dockerfile.dev".
    // The name is already lower-cased, so case does not matter.
    return name->size() > 10 && (name->starts_with("dockerfile.") || ends_with_extension_of(*name, LanguageId::dockerfile));
}

bool is_compose_file(std::string_view path) {
    const auto name = lower_file_name(path);
    return name && (*name == "compose.yml" || *name == "compose.yaml" || *name == "docker-compose.yml" ||
                    *name == "docker-compose.yaml");
}

bool is_env_file(std::string_view path) {
    const auto name = lower_file_name(path);
    if (!name) return false;
    // Covers ".env" itself and names such as ".env.local"; other names are left to the language
    // table.
    if (name->starts_with(".env")) return true;
    return util::path_of(path, {LanguageId::dotenv});
}

// The last token of a COPY or ADD line is the destination and is left out: "COPY --chown=app
// ./a.txt b.txt /app/" gives "a.txt" and "b.txt". A line with a single token names no source. A
// token starting with "$" is skipped because its value is not in the text.
StringSet dockerfile_references(std::string_view text) {
    StringSet out;
    copy_pattern().for_each(text, [&](const util::Match& m) {
        const std::vector<std::string_view> tokens = split_unicode_white_space(m.str(text, 1));
        if (tokens.size() < 2) return true;
        for (size_t i = 0; i + 1 < tokens.size(); ++i) {
            const std::string_view token = tokens[i];
            if (token.starts_with("--") || token.starts_with('$')) continue;
            const std::string_view source = strip_dot_slash(trim_quotes(trim_unicode_white_space(token)));
            if (!source.empty()) out.emplace(source);
        }
        return true;
    });
    return out;
}

StringSet compose_references(std::string_view text) {
    StringSet out;
    for (const util::Regex* pattern : {&compose_build_pattern(), &compose_path_item_pattern()}) {
        pattern->for_each(text, [&](const util::Match& m) {
            const std::string_view value = strip_dot_slash(trim_unicode_white_space(m.str(text, 1)));
            if (!value.empty()) out.emplace(value);
            return true;
        });
    }
    return out;
}

BuiltEdges DockerEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    ChargingPoll poll{run};
    if (!poll(0, 1, edges)) return edges;
    const std::vector<const Fragment*> dockerfiles =
        fragments_of_files_where(fragments, [](std::string_view p) { return is_dockerfile(p); });
    const std::vector<const Fragment*> composes =
        fragments_of_files_where(fragments, [](std::string_view p) { return is_compose_file(p); });
    // Env files alone make no edges, so the index is not built for them.
    if (dockerfiles.empty() && composes.empty()) return edges;
    const std::vector<const Fragment*> env_files =
        fragments_of_files_where(fragments, [](std::string_view p) { return is_env_file(p); });
    const FileIndex index = build_file_index(fragments, root, &run);

    // Shared by both outer loops and the inner pair loop, so the polling stride runs on across
    // them.
    uint64_t counter = 0;
    for (const Fragment* d : dockerfiles) {
        if (!poll(counter++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = d->content_view();
        for (const std::string& ref : dockerfile_references(text)) link_reference(d->id, ref, index, edges, W_COPY, REVERSE);
        // No variable names are compared: one ENV or ARG line is enough to link the Dockerfile to
        // every env file among the fragments.
        if (env_pattern().is_match(text) || arg_pattern().is_match(text)) {
            for (const Fragment* e : env_files) {
                // A name can pass both file tests, so a fragment must be kept from linking to
                // itself.
                if (!(e->id == d->id)) add_edge_pair(edges, d->id, e->id, W_ENV, REVERSE);
                if (!poll.after_adds(edges)) return edges;
            }
        }
    }
    for (const Fragment* c : composes) {
        if (!poll(counter++, BUILDER_POLL_STRIDE, edges)) return edges;
        const auto compose_dir = util::parent_directory(c->path());
        for (const Fragment* d : dockerfiles) {
            const auto dir = util::parent_directory(d->path());
            // Being in the same directory is enough here, whether or not the compose text mentions
            // the Dockerfile.
            if (compose_dir && dir && same_path(*compose_dir, *dir)) add_edge_pair(edges, c->id, d->id, W_BESIDE, REVERSE);
            // Polled for each pair, because many compose files times many Dockerfiles can make
            // this loop long.
            if (!poll(counter++, BUILDER_POLL_STRIDE, edges)) return edges;
        }
        const std::string_view text = c->content_view();
        for (const std::string& ref : compose_references(text))
            link_reference(c->id, ref, index, edges, W_COMPOSE_REF, REVERSE);
        const std::string rel = path_relative_to_root(c->path(), root);
        const std::string rel_dir(util::directory_of(rel));
        compose_context_pattern().for_each(text, [&](const util::Match& m) {
            std::string_view context = trim_unicode_white_space(m.str(text, 1));
            // Returning true moves on to the next context entry; false would end the search
            // through this file.
            if (context.empty() || context.starts_with('$')) return true;
            context = strip_dot_slash(context);
            while (context.starts_with('/')) context.remove_prefix(1);
            while (context.ends_with('/')) context.remove_suffix(1);
            // A context is read from the compose file's own directory, while the target is written
            // from the root. For "deploy/compose.yml", "./api" becomes "deploy/api" and "."
            // becomes "deploy"; for a compose file at the root, "./api" becomes just "api".
            std::string target;
            if (context.empty() || context == ".") target = rel_dir;
            else if (!rel_dir.empty()) target = rel_dir + "/" + std::string(context);
            else target = std::string(context);
            link_path_reference(c->id, target, index, edges, W_CONTEXT, REVERSE);
            return true;
        });
    }
    return edges;
}

std::vector<DiscoveredPath> DockerEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                      std::span<const std::string> candidates,
                                                                      RepoRoot root,
                                                                      const FileTextCache* file_cache,
                                                                      StopToken& run, RequestServices& services) const {
    StringSet names;
    // Tells whether a Dockerfile or compose file was among the changed paths at all, even if its
    // text could not be had or named nothing.
    bool any = false;
    for (const std::string& path : changed) {
        const bool docker = is_dockerfile(path);
        if (!docker && !is_compose_file(path)) continue;
        any = true;
        const auto text = related_file_text({run, services}, file_cache, path, root);
        if (!text) continue;
        // The names of all changed files go into one set, so a file named by several of them is
        // looked for once. The context pattern is not run here, and env files are not added as
        // they are when building.
        for (const std::string& n : docker ? dockerfile_references(*text) : compose_references(*text)) names.insert(n);
    }
    if (!any) return {};
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

}  // namespace quarvel::edges
