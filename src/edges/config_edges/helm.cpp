/*
 * Scores links between the fragments of Helm charts in two stages. The build first indexes the key
 * paths of values fragments by chart root, and template names by their define actions, then walks
 * the templates and looks up their value references, includes and chart files. The sides meet on
 * the path key of the chart root, so templates, values files and chart files must all derive that
 * root in matching ways. Discovery reuses the same root walk but reads no references: it picks
 * files by role and by lying below the chart root of a changed file.
 */
#include "edges/config_edges/helm.hpp"

#include <algorithm>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {
namespace {

constexpr double REVERSE = 0.45;
// Given to a single fragment per reference, the first one indexed under the longest known key
// path. The weaker top weight goes to all fragments that define the reference's first segment.
constexpr double W_VALUE_PATH = 0.7;
// Computed, not written as 0.56: the product rounds one unit below it.
const double W_VALUE_TOP = 0.7 * 0.8;
constexpr double W_NAMED_TEMPLATE = 0.63;
constexpr double W_CHART = 0.35;
// Key paths deeper than this are not indexed.
constexpr size_t MAX_KEY_DEPTH = 4;
// The file's directory and this many ancestors are searched for the chart file.
constexpr int CHART_ROOT_LEVELS = 5;

// The key must directly follow the leading white space, so a list item such as "- name:" yields no
// key. The length of group 1 serves as the nesting indent when the build rebuilds key paths.
const util::Regex& yaml_key_pattern() {
    static const util::Regex p(R"re((?m)^(\s*)([a-zA-Z_][a-zA-Z0-9_-]*):)re");
    return p;
}
const util::Regex& define_pattern() {
    static const util::Regex p(R"re(\{\{-?\s*define\s+"([^"]+)")re");
    return p;
}
const util::Regex& include_pattern() {
    static const util::Regex p(R"re(\{\{\s*(?:include|template)\s+"([^"]+)")re");
    return p;
}
// The reference has to open the action: "{{ .Values.image.tag }}" captures "image.tag", while "{{
// if .Values.debug }}" captures nothing.
const util::Regex& values_ref_pattern() {
    static const util::Regex p(R"re(\{\{-?\s*\.Values\.([a-zA-Z0-9_.]+))re");
    return p;
}

std::string directory_text(std::string_view path) { return std::string(util::directory_of(path)); }

// The chart root of a file, else the role's fallback directory.
std::string chart_root_or(const git::GitRun& git, std::string_view path, RepoRoot root, std::string fallback) {
    // The fallback keeps a chart's files grouped when no chart file can be read. For
    // chart/values.yaml the caller passes the file's own directory, for chart/templates/a.yaml the
    // directory above that, and both come to "chart".
    if (auto r = find_chart_root(git, path, root)) return *r;
    return fallback;
}

bool chart_file_readable(const git::GitRun& git, const std::string& dir, RepoRoot root) {
    const std::string_view r = root.value_or(std::string_view{});
    for (const char* name : {"Chart.yaml", "chart.yaml"}) {
        if (read_source_bytes(git, join_path_text(dir, name), r)) return true;
    }
    return false;
}

}  // namespace

// This is a substring test on the relative path, so "app/mytemplates/a.yaml" qualifies as well as
// "app/templates/a.yaml". Taking the path relative to the root keeps a repository that itself sits
// in a "templates" directory from turning all its YAML into templates.
bool is_helm_template(std::string_view path, RepoRoot root) {
    if (!path_file_name_of(path)) return false;
    if (!util::path_of(path, {LanguageId::yaml, LanguageId::go_template})) return false;
    return path_relative_to_root(path, root).find("templates") != std::string::npos;
}

bool is_values_file(std::string_view path) {
    const auto name = lower_file_name(path);
    if (!name) return false;
    return *name == "values.yaml" || *name == "values.yml" || name->starts_with("values-") ||
           name->starts_with("values_");
}

bool is_chart_file(std::string_view path) {
    const auto name = lower_file_name(path);
    return name && (*name == "chart.yaml" || *name == "chart.yml");
}

std::optional<std::string> find_chart_root(const git::GitRun& git, std::string_view path, RepoRoot root) {
    auto dir = util::parent_directory(path);
    if (!dir) return std::nullopt;
    std::string current(*dir);
    // For a/b/c/d/e/f/x.yaml the directories tried are those ending in f, e, d, c and b; a chart
    // file in "a" is out of reach. The chart test comes before the root test, so a chart file in
    // the repository root itself is still found.
    for (int level = 0; level < CHART_ROOT_LEVELS; ++level) {
        if (chart_file_readable(git, current, root)) return current;
        // The repository root is the last directory examined.
        if (root && same_path(current, *root)) return std::nullopt;
        const auto parent = util::parent_directory(current);
        // A directory that is its own parent is the top of the file system, and going on would
        // only read the same place again.
        if (!parent || same_path(*parent, current)) return std::nullopt;
        current = std::string(*parent);
    }
    return std::nullopt;
}

BuiltEdges HelmEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    const git::GitRun git{run, services};
    EdgeDict edges;
    ChargingPoll poll{run};
    if (!poll(0, 1, edges)) return edges;
    const std::vector<const Fragment*> templates =
        fragments_of_files_where(fragments, [&](std::string_view p) { return is_helm_template(p, root); });
    const std::vector<const Fragment*> values =
        fragments_of_files_where(fragments, [](std::string_view p) { return is_values_file(p); });
    // Templates alone are enough to continue, because include and chart links need no values file.
    if (templates.empty() && values.empty()) return edges;
    const std::vector<const Fragment*> charts =
        fragments_of_files_where(fragments, [](std::string_view p) { return is_chart_file(p); });

    // Chart root -> key -> defining values fragments.
    StringMap<StringMap<std::vector<FragmentId>>> index;
    for (const Fragment* v : values) {
        const std::string chart = path_key(chart_root_or(git, v->path(), root, directory_text(v->path())));
        const std::string_view text = v->content_view();
        // Holds the chain of open keys, outermost first; a key closes those at its own indent or
        // deeper. "image:" followed by an indented "repo:" and "tag:" yields image, image.repo,
        // repo, image.tag and tag. The stack starts empty for each fragment, so a path begins at
        // the outermost key that the fragment itself holds.
        std::vector<std::pair<size_t, std::string_view>> stack;
        StringSet names;
        yaml_key_pattern().for_each(text, [&](const util::Match& m) {
            const size_t indent = m.groups[1]->size();
            const std::string_view key = m.str(text, 2);
            while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
            stack.emplace_back(indent, key);
            // Deeper keys still go on the stack, since later keys need the true depth, but neither
            // their path nor their bare name is indexed.
            if (stack.size() <= MAX_KEY_DEPTH) {
                std::string joined;
                for (const auto& [i, k] : stack) {
                    if (!joined.empty()) joined.push_back('.');
                    joined.append(k);
                }
                names.insert(std::move(joined));
                names.emplace(key);
            }
            return true;
        });
        auto& keys = map_slot(index, chart);
        for (const std::string& name : names) {
            auto& list = map_slot(keys, name);
            if (list.empty() || !(list.back() == v->id)) list.push_back(v->id);
        }
    }

    // Unlike the values index, this one is not split by chart: an include reaches every template
    // fragment that defines the name, whichever chart it belongs to.
    StringMap<std::vector<FragmentId>> defines;
    for (const Fragment* t : templates) {
        for (const std::string& name : collect_capture_group1(define_pattern(), t->content_view()))
            map_slot(defines, name).push_back(t->id);
    }

    // Runs parallel to charts, entry i being the root of charts[i]. Working the roots out once
    // spares the template loop a directory walk for every pair of template and chart.
    std::vector<std::string> chart_roots;
    for (const Fragment* c : charts) chart_roots.push_back(path_key(chart_root_or(git, c->path(), root, directory_text(c->path()))));

    uint64_t counter = 0;
    const StringMap<std::vector<FragmentId>> no_keys;
    bool stopped = false;
    for (const Fragment* t : templates) {
        if (stopped || !poll(counter++, BUILDER_POLL_STRIDE, edges)) break;
        const std::string fallback = directory_text(directory_text(t->path()));
        const std::string chart = path_key(chart_root_or(git, t->path(), root, fallback));
        const auto found = index.find(chart);
        const StringMap<std::vector<FragmentId>>& keys = found == index.end() ? no_keys : found->second;
        const std::string_view text = t->content_view();
        if (!keys.empty()) {
            values_ref_pattern().for_each(text, [&](const util::Match& m) {
                const std::string_view key_path = m.str(text, 1);
                std::vector<std::string_view> segments;
                size_t start = 0;
                while (true) {
                    const size_t dot = key_path.find('.', start);
                    segments.push_back(key_path.substr(start, dot == std::string_view::npos ? dot : dot - start));
                    if (dot == std::string_view::npos) break;
                    start = dot + 1;
                }
                // Tries ever shorter prefixes and stops at the first that is indexed. For
                // "image.tag" the lengths are 9 and then 5, giving "image.tag" and "image". The
                // segments are views into key_path, which is what makes the pointer subtraction
                // valid.
                for (size_t n = segments.size(); n >= 1; --n) {
                    const size_t len = static_cast<size_t>(segments[n - 1].data() + segments[n - 1].size() - key_path.data());
                    const auto it = keys.find(key_path.substr(0, len));
                    if (it != keys.end() && !it->second.empty()) {
                        add_edge_pair(edges, t->id, it->second.front(), W_VALUE_PATH, REVERSE);
                        break;
                    }
                }
                if (const auto it = keys.find(segments.front()); it != keys.end()) {
                    for (const FragmentId& f : it->second) add_edge_pair(edges, t->id, f, W_VALUE_TOP, REVERSE);
                }
                // Returning false ends only the matching within this text, so the flag carries the
                // stop out to the head of the template loop.
                stopped = !poll.after_adds(edges);
                return !stopped;
            });
        }
        for (const std::string& name : collect_capture_group1(include_pattern(), text)) {
            const auto it = defines.find(name);
            if (it == defines.end()) continue;
            for (const FragmentId& d : it->second) {
                if (!(d == t->id)) add_edge_pair(edges, t->id, d, W_NAMED_TEMPLATE, REVERSE);
                if (!poll.after_adds(edges)) return edges;
            }
        }
        for (size_t i = 0; i < charts.size(); ++i) {
            if (chart_roots[i] == chart) add_edge_pair(edges, t->id, charts[i]->id, W_CHART, REVERSE);
            if (!poll(counter++, BUILDER_POLL_STRIDE, edges)) return edges;
        }
    }
    return edges;
}

std::vector<DiscoveredPath> HelmEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root, const FileTextCache*,
                                                                    StopToken& run, RequestServices& services) const {
    const git::GitRun git{run, services};
    std::vector<const std::string*> seeds;
    // Templates and values files act as seeds; a changed chart file on its own brings in nothing.
    for (const std::string& p : changed)
        if (is_helm_template(p, root)) seeds.push_back(&p);
    for (const std::string& p : changed)
        if (is_values_file(p)) seeds.push_back(&p);
    if (seeds.empty()) return {};
    std::vector<std::string> roots;
    for (const std::string* seed : seeds) {
        // There is no fallback directory here, so a seed without a readable chart file adds no
        // root. Several seeds of one chart share a single entry.
        if (auto r = find_chart_root(git, *seed, root)) {
            if (std::none_of(roots.begin(), roots.end(), [&](const std::string& x) { return same_path(x, *r); }))
                roots.push_back(std::move(*r));
        }
    }
    if (roots.empty()) return {};
    std::vector<std::string> changed_keys;
    for (const std::string& p : changed) changed_keys.push_back(path_key(p));
    std::vector<std::string> out;
    for (const std::string& candidate : candidates) {
        if (std::find(changed_keys.begin(), changed_keys.end(), path_key(candidate)) != changed_keys.end()) continue;
        if (!is_helm_template(candidate, root) && !is_values_file(candidate) && !is_chart_file(candidate)) continue;
        // Only the path prefix counts, so files of a chart nested below a root are taken too.
        if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_starts_with(candidate, r); }))
            out.push_back(candidate);
    }
    return in_path_order(std::move(out), Evidence::Indirect);
}

}  // namespace quarvel::edges
