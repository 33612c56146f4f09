// The configuration family, in its fixed order. A builder that is not built yet has a null maker; to add
// one, include its header and put make_builder<Type> in its row.
#include "edges/config_edges/build_system.hpp"
#include "edges/config_edges/cicd.hpp"
#include "edges/config_edges/docker.hpp"
#include "edges/config_edges/generic.hpp"
#include "edges/config_edges/helm.hpp"
#include "edges/config_edges/kubernetes.hpp"
#include "edges/mod.hpp"

namespace quarvel::edges {

namespace {

const RegistryRow ROWS[] = {
    {"configtocode", make_builder<ConfigToCodeEdgeBuilder>},
    {"cicd",         make_builder<CICDEdgeBuilder>},
    {"docker",       make_builder<DockerEdgeBuilder>},
    {"buildsystem",  make_builder<BuildSystemEdgeBuilder>},
    {"helm",         make_builder<HelmEdgeBuilder>},
    {"kubernetes",   make_builder<KubernetesEdgeBuilder>},
};

}  // namespace

std::span<const RegistryRow> config_registry() { return ROWS; }

}  // namespace quarvel::edges
