// The whole-repository graph: every parsed fragment of a repository and the fragment graph over them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "edges/graph.hpp"
#include "util/result.hpp"
#include "util/types.hpp"

namespace quarvel {

struct ProjectGraph {
    static constexpr uint32_t NO_FRAGMENT = UINT32_MAX;

    std::filesystem::path root_dir;
    std::vector<Fragment> fragments;  // in parse order; once built, without their text and identifiers
    FragmentGraph graph;              // built from `fragments`
    // Per node of `graph`: the position in `fragments` of the last fragment with the node's id (a later
    // fragment with an equal id stands for it), NO_FRAGMENT when none has it. Filled by link_node_fragments.
    std::vector<uint32_t> node_fragments;

    // The fragment standing for node `node` of the graph, or for `id`; null when there is none.
    [[nodiscard]] const Fragment* fragment_at_node(size_t node) const noexcept;
    [[nodiscard]] const Fragment* fragment_by_id(const FragmentId& id) const;
};

// Fills `node_fragments` of a project whose graph is built: each fragment is filed at its id's node, a later one
// over an earlier one. False, with the positions cleared, when `run` (none: never stops) says stop meanwhile.
bool link_node_fragments(ProjectGraph& project, StopToken* run);

// The graph of every candidate file of the repository at `root_dir` (a folder in no repository fails with the
// repository layer's error; one inside git's own folder has an empty graph), with every resource limit lifted and
// no deadline: candidates listed, parsed, token-counted, every enabled edge builder run (history and similarity
// left out above 2000 fragments) and the fragment graph built. Each stage runs under a fresh unlimited request that
// takes the thread's cancel state. Fails when the root cannot be canonicalised ("failed to canonicalize root_dir
// '<root_dir>'"), when the build was cancelled (a cut-short graph is never handed out as the repository's graph),
// and with the repository layer's error when git cannot list the files or tell which of them it ignores (a graph of
// none is not the repository's).
[[nodiscard]] Result<ProjectGraph> build_project_graph(std::string_view root_dir);

}  // namespace quarvel
