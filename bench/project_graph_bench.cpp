// Whole-repository graph benchmark (plain main) on real repositories.
// Usage: project_graph_bench REPO...   (make them with scripts/make_project_graph_bench_repos.sh)
//
// For each repository: build_project_graph (candidate listing, parse, token counts, every edge builder,
// the fragment graph), then every analytic and export the Python module offers on it: quotient graphs at
// the three levels, Mermaid text of the directory quotient, the summary at the three levels, coupling
// metrics at the directory and file levels, hotspots, and the JSON and GraphML exports at the three levels.
// Prints each step's wall time, the counts, the pool's thread count and the process's peak resident
// memory. Run under `taskset -c 0,1` to measure on two cores.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "analytics/coupling.hpp"
#include "analytics/hotspots.hpp"
#include "analytics/mermaid.hpp"
#include "analytics/quotient.hpp"
#include "analytics/summary.hpp"
#include "analytics/graph_export.hpp"
#include "analytics/graphml.hpp"
#include "analytics/project_graph.hpp"
#include "util/pool.hpp"

namespace {

using namespace quarvel;
using bench::Clock;

using bench::ms_since;
using bench::status_kib;

template <class F>
void step(const char* name, F&& fn) {
    const auto t0 = Clock::now();
    const size_t size = fn();
    std::printf("  %-30s %9.1f ms  (%zu)\n", name, ms_since(t0), size);
}

const char* level_word(QuotientLevel level) {
    switch (level) {
        case QuotientLevel::Fragment: return "fragment";
        case QuotientLevel::File: return "file";
        case QuotientLevel::Directory: return "directory";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REPO...\n", argv[0]);
        return 2;
    }
    std::printf("pool threads %zu, hardware threads %u\n", pool::concurrency(), std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        const auto all = Clock::now();
        const auto t0 = Clock::now();
        Result<ProjectGraph> built = build_project_graph(argv[i]);
        if (!built.ok()) {
            std::fprintf(stderr, "%s: %s\n", argv[i], built.error().message().c_str());
            return 1;
        }
        const ProjectGraph& p = built.value();
        const double build_ms = ms_since(t0);
        std::printf("%s\n  build_project_graph %9.1f ms: %llu files, %zu fragments, %llu nodes, %llu edges\n",
                    argv[i], build_ms, static_cast<unsigned long long>(count_distinct_paths(p.graph.nodes)),
                    p.fragments.size(), static_cast<unsigned long long>(p.graph.node_count()),
                    static_cast<unsigned long long>(p.graph.edge_count()));
        const auto analytics = Clock::now();
        for (auto level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
            const std::string name = std::string("quotient ") + level_word(level);
            step(name.c_str(), [&] {
                return build_quotient_graph(p.graph, p.fragments, level, project_root_text(p), std::nullopt, nullptr)
                    .edges.size();
            });
        }
        step("mermaid directory top 50", [&] {
            return to_mermaid(build_quotient_graph(p.graph, p.fragments, QuotientLevel::Directory,
                                                   project_root_text(p), std::nullopt, nullptr),
                              50, nullptr)
                .size();
        });
        for (auto level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
            const std::string name = std::string("summary ") + level_word(level);
            step(name.c_str(), [&] { return graph_summary(p, 10, level, nullptr).top_in_degree.size(); });
        }
        step("coupling directory",
             [&] { return coupling_metrics(p, QuotientLevel::Directory, std::nullopt, nullptr).size(); });
        step("coupling file",
             [&] { return coupling_metrics(p, QuotientLevel::File, std::nullopt, nullptr).size(); });
        step("hotspots top 10", [&] { return hotspots(p, 10, std::nullopt, nullptr).size(); });
        for (const char* level : {"fragment", "file", "directory"}) {
            const std::string json_name = std::string("json ") + level;
            step(json_name.c_str(),
                 [&] { return graph_export_json(build_graph_export(p, level, nullptr).value()).size(); });
            const std::string graphml_name = std::string("graphml ") + level;
            step(graphml_name.c_str(),
                 [&] { return write_graphml(build_graph_export(p, level, nullptr).value()).size(); });
        }
        std::printf("  analytics and exports %9.1f ms; build plus all %9.1f ms; peak resident %ld KiB\n",
                    ms_since(analytics), ms_since(all), status_kib("VmHWM:"));
    }
    return 0;
}
