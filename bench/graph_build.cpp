// Fragment graph benchmark (plain main). Usage: graph_build [EDGES...] (default: 1000000 2000000)
//
// For each edge count E: makes E assembled edge records over E / 8 fragments of 2000 files (a fixed
// pseudo-random draw, a sixteenth of the records repeating a pair, a sixty-fourth with a weight the graph
// drops), then measures
//   - build_fragment_graph: the sorted triples and both row sets;
//   - personalised PageRank on the forward rows from 64 seeds: one run with the default knobs (its push
//     budget bounds it), one with epsilon 1e-7 and no budget (it reaches the whole graph);
// each with its wall time, the time per edge, and the peak of heap bytes in use during the step per edge
// (the step's input included: for the build, the records it takes over). Heap bytes are counted by this
// program's operator new. Doubling E should leave every per-edge figure about the same.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "edges/graph.hpp"
#include "scoring/pagerank.hpp"
#include "util/request_services.hpp"

namespace {

std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

void note_alloc(size_t n) {
    const size_t now = g_in_use.fetch_add(n, std::memory_order_relaxed) + n;
    size_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Every allocation carries its size in a 16-byte header, so the count stays exact across frees.
void* operator new(size_t n) {
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    note_alloc(n);
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - 16;
    g_in_use.fetch_sub(*reinterpret_cast<size_t*>(base), std::memory_order_relaxed);
    std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using quarvel::AssembledEdges;
using quarvel::EdgeCategory;
using quarvel::EdgeRecord;
using quarvel::Fragment;
using quarvel::FragmentId;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(size_t edges) {
    const size_t nodes = edges / 8;
    std::vector<Fragment> fragments(nodes);
    std::vector<quarvel::SharedString> paths;
    for (size_t f = 0; f < 2000; ++f) {
        paths.push_back(quarvel::make_shared_string("src/pkg" + std::to_string(f % 50) + "/file" + std::to_string(f) +
                                                    ".py"));
    }
    for (size_t i = 0; i < nodes; ++i) {
        const auto line = static_cast<uint32_t>(10 * (i / paths.size()) + 1);
        fragments[i].id = quarvel::fragment_id_for(paths[i % paths.size()], line, line + 8);
    }

    // The request the build polls: nothing stops it.
    const quarvel::RequestPtr request = quarvel::unlimited_request();
    const size_t before_records = g_in_use.load();
    AssembledEdges assembled;
    for (const auto& f : fragments) assembled.nodes.push_back(f.id);
    std::sort(assembled.nodes.begin(), assembled.nodes.end());
    for (size_t i = 0; i < nodes; ++i) assembled.node_index.emplace(assembled.nodes[i], static_cast<uint32_t>(i));
    std::mt19937_64 rng(42);
    assembled.records.reserve(edges);
    for (size_t e = 0; e < edges; ++e) {
        EdgeRecord r;
        if (e % 16 == 15 && !assembled.records.empty()) {
            r = assembled.records[rng() % assembled.records.size()];
        } else {
            r.source = static_cast<uint32_t>(rng() % nodes);
            r.target = static_cast<uint32_t>(rng() % nodes);
            r.weight = 0.05 + static_cast<double>(rng() % 1000) / 1000.0;
            r.category = static_cast<EdgeCategory>(rng() % quarvel::EDGE_CATEGORY_COUNT);
        }
        if (e % 64 == 7) r.weight = 0.0;
        assembled.records.push_back(r);
    }

    const size_t base = g_in_use.load();
    g_peak.store(base);
    auto t0 = std::chrono::steady_clock::now();
    quarvel::FragmentGraph graph = quarvel::build_fragment_graph(fragments, std::move(assembled), request->stop);
    const double build_s = seconds_since(t0);
    const size_t build_peak = g_peak.load();
    const size_t graph_bytes = g_in_use.load();

    quarvel::FragmentIdSet seeds;
    for (size_t s = 0; s < 64; ++s) seeds.insert(graph.nodes[(s * 7919) % nodes]);
    const double e = static_cast<double>(edges);
    std::printf("edges %zu (kept %zu), nodes %zu\n", edges, static_cast<size_t>(graph.edge_count()), nodes);
    std::printf("  build_fragment_graph:   %7.3f s  %6.1f ns/edge  peak %6.1f B/edge (graph alone %6.1f B/edge)\n",
                build_s, build_s * 1e9 / e, static_cast<double>(build_peak - before_records) / e,
                static_cast<double>(graph_bytes - before_records) / e);

    const auto& params = quarvel::ppr_params();
    // The default knobs, then a fine epsilon and no budget, so the run spreads over the whole graph.
    quarvel::PprParams unbounded = params;
    unbounded.max_pushes = UINT64_MAX;
    unbounded.push_budget_per_node = UINT64_MAX;
    for (const auto& [label, epsilon, knobs] :
         {std::tuple{"default knobs", params.epsilon, params}, std::tuple{"epsilon 1e-7 ", 1e-7, unbounded}}) {
        g_peak.store(g_in_use.load());
        const size_t before_ppr = g_in_use.load();
        t0 = std::chrono::steady_clock::now();
        auto result =
            quarvel::personalized_pagerank(*graph.forward, seeds, nullptr, params.alpha, epsilon, nullptr, knobs);
        const double ppr_s = seconds_since(t0);
        const size_t ppr_peak = g_peak.load() - before_ppr;
        std::printf("  pagerank, %s: %7.3f s  %6.1f ns/edge  peak %6.1f B/edge  pushes %llu (%.1f per node)%s\n",
                    label, ppr_s, ppr_s * 1e9 / e, static_cast<double>(ppr_peak) / e,
                    static_cast<unsigned long long>(result.pushes),
                    static_cast<double>(result.pushes) / static_cast<double>(nodes),
                    result.truncated ? " (truncated)" : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1000000, 2000000};
    for (size_t edges : sizes) run(edges);
    return 0;
}
