/*
 * Links Ansible files through three signals: references in their text, roles listed under
 * "roles:", and membership of the same role directory. Edge building and discovery read text with
 * the same two functions, ansible_references and role_list_names, so a change to either shifts
 * both. build resolves the names through a FileIndex into edges, then pairs up the files of each
 * role; discover_related_files turns the names into candidate matches instead. When polling says
 * stop, build returns the edges gathered so far.
 */
#include "edges/semantic/ansible.hpp"

#include <algorithm>
#include <map>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/structural/sibling.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {
namespace {

// Same-role files are linked at this share of the include weight.
constexpr double SAME_ROLE_SHARE = 0.6;

struct Patterns {
    util::Regex vars_file{R"re((?m)^\s*(?:include_vars|vars_files)\s*:\s*["']?([^\s"']{1,300})["']?)re"};
    util::Regex include{
        R"re((?m)^\s*(?:include_tasks|import_tasks|include_role|import_role|import_playbook)\s*:\s*["']?([^\s"']{1,300})["']?)re"};
    // Template sources count only with the endings ".j2", ".jinja" or ".jinja2"; "src: app.conf"
    // is ignored.
    util::Regex template_src{R"re((?m)^\s*src\s*:\s*["']?([^\s"']{1,300}\.j(?:2|inja2?))["']?)re"};
    // The quotes are required: `- "vars/db.yml"` is taken, the same item without them is not.
    util::Regex yaml_item{R"re((?m)^\s*-\s+["']([^"']{1,300}\.ya?ml)["'])re"};
    util::Regex role_item{R"re((?m)^\s*-\s+(?:role:\s*)?([a-zA-Z_][\w.\-]{0,200})\s*$)re"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// The reference without trailing slashes, after its last slash, lower-cased.
std::string last_segment(std::string_view ref) {
    while (ref.ends_with('/')) ref.remove_suffix(1);
    if (const size_t slash = ref.rfind('/'); slash != std::string_view::npos) ref.remove_prefix(slash + 1);
    return unicode_lower(ref);
}

}  // namespace

// Only the language of the path decides, so YAML with no tie to a playbook passes too and simply
// adds what its text happens to match.
bool is_ansible_file(std::string_view path) {
    return util::path_of(path, {LanguageId::yaml, LanguageId::jinja});
}

std::optional<std::string> role_name_of_path(std::string_view path) {
    std::vector<std::string_view> parts;
    for (const std::string_view c : util::walker_components(path))
        if (is_valid_utf8(c)) parts.push_back(c);
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == "roles") return std::string(parts[i + 1]);
    return std::nullopt;
}

StringSet ansible_references(std::string_view text, std::string_view path) {
    const Patterns& p = patterns();
    StringSet out;
    for (const util::Regex* pattern : {&p.vars_file, &p.include, &p.template_src, &p.yaml_item})
        for (std::string& s : collect_capture_group1(*pattern, text)) out.insert(std::move(s));
    // Ansible loads a role's handlers and looks in its template and file directories without being
    // told, so a task file gets these references although its text does not name them.
    if (const auto role = role_name_of_path(path); role && path.find("/tasks/") != std::string_view::npos) {
        out.insert("roles/" + *role + "/handlers/main.yml");
        out.insert("roles/" + *role + "/templates/");
        out.insert("roles/" + *role + "/files/");
    }
    return out;
}

StringSet role_list_names(std::string_view text) {
    StringSet out;
    bool inside = false;
    util::LineReader reader(text, util::LineCr::AtLineEnd);
    for (std::string_view raw; reader.next(raw);) {
        const std::string_view line = trim_unicode_white_space(raw);
        if (!inside) {
            if (line.starts_with("roles:")) inside = true;
            continue;
        }
        // These lines leave the list open; they must be sorted out before the colon test, which
        // would otherwise end it at a comment such as "# note: x".
        if (line.empty() || line.starts_with("roles:") || line.starts_with('#')) continue;
        if (line.starts_with("- ")) {
            if (const auto m = patterns().role_item.find(line)) out.emplace(m->str(line, 1));
            continue;
        }
        // A line with a colon that is no item, such as "tasks:", closes the list. Searching then
        // goes on, so a second play's "roles:" in the same file is read as well.
        if (line.find(':') != std::string_view::npos) inside = false;
    }
    return out;
}

BuiltEdges AnsibleEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> ansible = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_ansible_file(p); });
    if (ansible.empty()) return edges;
    const EdgeWeight& include = edge_weight("ansible_include");
    const double wi = include.weight;
    const double r = include.reverse_factor;
    const double wr = edge_weight("ansible_role").weight;
    const double wm = SAME_ROLE_SHARE * wi;
    // The index covers all fragments, so an Ansible file can link to files of other languages.
    const FileIndex index = build_file_index(fragments, root, &run);

    uint64_t counter = 0;
    ChargingPoll poll{run};
    for (const Fragment* f : ansible) {
        if (!poll(counter++, BUILDER_POLL_STRIDE, edges)) return edges;
        const std::string_view text = f->content_view();
        // Roles are read from the path inside the repository: a checkout under a folder named "roles"
        // does not make every file part of a role.
        for (const std::string& s : ansible_references(text, path_relative_to_root(f->path(), root))) {
            // Both lookups are needed. With nine or more files called "main.yml" the bare name is
            // ambiguous and links nothing, while the full "roles/web/handlers/main.yml" can still
            // single out one file.
            link_reference(f->id, last_segment(s), index, edges, wi, r);
            link_path_reference(f->id, s, index, edges, wi, r);
        }
        for (const std::string& role : role_list_names(text)) {
            for (const char* part : {"tasks", "handlers", "templates"})
                link_path_reference(f->id, "roles/" + role + "/" + part, index, edges, wr, r);
        }
    }

    // Files of one role, linked pairwise in path order.
    const StringMap<FragmentId> reps = representative_fragments_by_path_refs(ansible);
    std::map<std::string, std::vector<FragmentId>> groups;
    for (const auto& [path, id] : reps) {
        if (auto role = role_name_of_path(path_relative_to_root(path, root))) groups[*role].push_back(id);
    }
    for (auto& [role, members] : groups) {
        // n files make n(n-1)/2 pairs, so the size limit bounds the work and the number of edges
        // per role.
        if (members.size() < 2 || members.size() > MAX_GROUP_SIZE) continue;
        // Sorting fixes which file of a pair is the source, whatever order the map gave them in.
        std::sort(members.begin(), members.end());
        for (size_t i = 0; i < members.size(); ++i) {
            if (!poll(counter++, 1, edges)) return edges;
            for (size_t j = i + 1; j < members.size(); ++j) add_edge_pair(edges, members[i], members[j], wm, r);
        }
    }
    return edges;
}

std::vector<DiscoveredPath> AnsibleEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                       std::span<const std::string> candidates,
                                                                       RepoRoot root,
                                                                       const FileTextCache* file_cache,
                                                                       StopToken& run, RequestServices& services) const {
    StringSet names;
    StringSet roles;
    bool any = false;
    for (const std::string& path : changed) {
        if (!is_ansible_file(path)) continue;
        any = true;
        if (const auto text = related_file_text({run, services}, file_cache, path, root)) {
            for (const std::string& s : ansible_references(*text, path_relative_to_root(path, root))) {
                names.insert(last_segment(s));
                names.insert(s);
            }
            for (const std::string& role : role_list_names(*text)) roles.insert(role);
        }
        // Outside the text check, so a changed role file counts towards its role even when its
        // text cannot be had.
        if (auto role = role_name_of_path(path_relative_to_root(path, root))) roles.insert(std::move(*role));
    }
    if (!any) return {};
    for (const std::string& role : roles) {
        // A changed playbook listing "web" thus asks for "roles/web/tasks/main.yml" and its
        // handlers, the files Ansible starts a role from.
        names.insert("roles/" + role + "/tasks/main.yml");
        names.insert("roles/" + role + "/handlers/main.yml");
        names.insert("roles/" + role + "/templates/");
    }
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

}  // namespace quarvel::edges
