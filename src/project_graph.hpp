// The whole-repository graph: every parsed fragment of a repository and the fragment graph over them.
#pragma once

#include <filesystem>
#include <vector>

#include "graph.hpp"
#include "types.hpp"

namespace quarvel {

struct ProjectGraph {
    std::filesystem::path root_dir;
    std::vector<Fragment> fragments;           // in parse order
    FragmentIdMap<Fragment> fragments_by_id;   // a later fragment with an equal id replaces the earlier one
    FragmentGraph graph;                       // built from `fragments`
};

}  // namespace quarvel
