// Whole-repository analytics benchmark (plain main). Usage: analytics_bench [FILES...] (default: 2000 20000)
//
// For each file count F: a project graph of F files in F / 20 directories, 8 fragments per file and about
// 6 edges per fragment (half inside the file's directory, half to a pseudo-random file, all nine categories
// drawn), built by build_fragment_graph from assembled records; then every analytic on it: the quotient
// graph at the file and directory levels, Mermaid text of the directory quotient, the graph summary at the
// three levels, coupling metrics at the directory level and hotspots. Prints each step's wall time and the
// peak resident memory above what was resident before the graph was made.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "analytics/coupling.hpp"
#include "analytics/hotspots.hpp"
#include "analytics/mermaid.hpp"
#include "analytics/quotient.hpp"
#include "analytics/summary.hpp"
#include "edges/graph.hpp"
#include "analytics/project_graph.hpp"
#include "util/request_services.hpp"

namespace {

using namespace quarvel;
using bench::Clock;

using bench::ms_since;
using bench::status_kib;

ProjectGraph make_project(size_t files) {
    constexpr uint32_t kPerFile = 8;
    constexpr size_t kPerDir = 20;
    ProjectGraph p;
    p.root_dir = "/bench/repo";
    std::mt19937_64 rng(42);
    for (size_t f = 0; f < files; ++f) {
        const auto path = make_shared_string("/bench/repo/pkg" + std::to_string(f / kPerDir) + "/sub/m" +
                                             std::to_string(f) + ".py");
        for (uint32_t i = 0; i < kPerFile; ++i) {
            Fragment fr;
            fr.id = fragment_id_for(path, 10 * i + 1, 10 * i + 8);
            fr.content = make_shared_string("def f():\n    pass\n");
            fr.kind = FragmentKind::Function;
            fr.token_count = 40 + i;
            fr.symbol = "f" + std::to_string(i);
            p.fragments.push_back(std::move(fr));
        }
    }
    AssembledEdges a;
    for (const auto& f : p.fragments) a.nodes.push_back(f.id);
    std::sort(a.nodes.begin(), a.nodes.end());
    for (size_t i = 0; i < a.nodes.size(); ++i) a.node_index.emplace(a.nodes[i], static_cast<uint32_t>(i));
    const size_t n = p.fragments.size();
    const size_t per_dir_frags = kPerDir * kPerFile;
    for (size_t u = 0; u < n; ++u) {
        const uint32_t su = a.node_index.at(p.fragments[u].id);
        for (int k = 0; k < 6; ++k) {
            size_t v;
            if (k < 3) {
                const size_t base = u / per_dir_frags * per_dir_frags;
                v = std::min(n - 1, base + rng() % per_dir_frags);
            } else {
                v = rng() % n;
            }
            if (v == u) continue;
            a.records.push_back(EdgeRecord{0.1 + static_cast<double>(rng() % 100) / 100.0, su,
                                           a.node_index.at(p.fragments[v].id),
                                           static_cast<EdgeCategory>(rng() % (EDGE_CATEGORY_COUNT - 1)), false});
        }
    }
    p.graph = build_fragment_graph(p.fragments, std::move(a), unlimited_request()->stop);
    link_node_fragments(p, nullptr);
    return p;
}

size_t fold_size(const ProjectGraph& p, QuotientLevel level) {
    return build_quotient_graph(p.graph, p.fragments, level, project_root_text(p), std::nullopt, nullptr).edges.size();
}

template <class F>
void step(const char* name, F&& fn) {
    const auto t0 = Clock::now();
    const size_t size = fn();
    std::printf("  %-34s %9.1f ms  (%zu)\n", name, ms_since(t0), size);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {2000, 20000};
    for (size_t files : sizes) {
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = status_kib("VmRSS:");
        const auto all = Clock::now();
        auto t0 = Clock::now();
        ProjectGraph p = make_project(files);
        std::printf("%zu files, %zu fragments, %llu edges: graph made in %.1f ms\n", files, p.fragments.size(),
                    static_cast<unsigned long long>(p.graph.edge_count()), ms_since(t0));
        const auto analytics = Clock::now();
        step("quotient file", [&] { return fold_size(p, QuotientLevel::File); });
        step("quotient directory", [&] { return fold_size(p, QuotientLevel::Directory); });
        step("mermaid directory top 50", [&] {
            return to_mermaid(build_quotient_graph(p.graph, p.fragments, QuotientLevel::Directory,
                                                   project_root_text(p), std::nullopt, nullptr),
                              50, nullptr)
                .size();
        });
        for (auto level : {QuotientLevel::Fragment, QuotientLevel::File, QuotientLevel::Directory}) {
            step(level == QuotientLevel::Fragment ? "summary fragment"
                 : level == QuotientLevel::File   ? "summary file"
                                                  : "summary directory",
                 [&] { return graph_summary(p, 10, level, nullptr).top_in_degree.size(); });
        }
        step("coupling directory",
             [&] { return coupling_metrics(p, QuotientLevel::Directory, std::nullopt, nullptr).size(); });
        step("coupling file",
             [&] { return coupling_metrics(p, QuotientLevel::File, std::nullopt, nullptr).size(); });
        step("hotspots top 10", [&] { return hotspots(p, 10, std::nullopt, nullptr).size(); });
        std::printf("  every analytic: %.1f ms; graph and analytics: %.1f ms; peak resident +%ld KiB\n",
                    ms_since(analytics), ms_since(all), status_kib("VmHWM:") - before);
    }
}
