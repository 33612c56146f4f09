// Ansible playbooks, task files, role files and templates linked to what they use: included and imported
// task files and playbooks, vars files, rendered templates, listed roles, and the other files of the same
// role.
#pragma once

#include "edges/base.hpp"

namespace quarvel::edges {

// A YAML or Jinja file (by the lower-cased extension): every YAML file counts, whatever it holds.
[[nodiscard]] bool is_ansible_file(std::string_view path);
// The file references of a text (and, for a task file of a role, the role's handlers, templates and files).
[[nodiscard]] StringSet ansible_references(std::string_view text, std::string_view path);
// The component after the first "roles" component that has a follower.
[[nodiscard]] std::optional<std::string> role_name_of_path(std::string_view path);
// The role names of the "roles:" lists of a text.
[[nodiscard]] StringSet role_list_names(std::string_view text);

class AnsibleEdgeBuilder final : public EdgeBuilder {
public:
    [[nodiscard]] BuiltEdges build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::vector<DiscoveredPath> discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root,
                                                                     const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const override;
    [[nodiscard]] std::optional<std::string_view> category() const override { return "semantic"; }
    [[nodiscard]] std::string name() const override { return builder_name("AnsibleEdgeBuilder"); }
};

}  // namespace quarvel::edges
