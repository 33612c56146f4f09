// The configuration family, in its fixed order. To add a builder, include its header and give it a row
// with make_builder<Type>.
#include "edges/config_edges/buildsystem.hpp"
#include "edges/config_edges/cicd.hpp"
#include "edges/config_edges/configtocode.hpp"
#include "edges/config_edges/docker.hpp"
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
