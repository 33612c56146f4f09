// The configuration family, in its fixed order. A builder that is not built yet has a null maker; to add
// one, include its header and put make_builder<Type> in its row.
#include "edges/mod.hpp"

namespace quarvel::edges {

namespace {

const RegistryRow ROWS[] = {
    {"configtocode", nullptr},  // ConfigToCodeEdgeBuilder, config_edges/generic
    {"cicd",         nullptr},  // CICDEdgeBuilder, config_edges/cicd
    {"docker",       nullptr},  // DockerEdgeBuilder, config_edges/docker
    {"buildsystem",  nullptr},  // BuildSystemEdgeBuilder, config_edges/build_system
    {"helm",         nullptr},  // HelmEdgeBuilder, config_edges/helm
    {"kubernetes",   nullptr},  // KubernetesEdgeBuilder, config_edges/kubernetes
};

}  // namespace

std::span<const RegistryRow> config_registry() { return ROWS; }

}  // namespace quarvel::edges
