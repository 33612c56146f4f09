// Ego walk benchmark (plain main). Usage: ego_walk_bench [MAX_NODES [MIN_NODES]]
//
// Generates a fragment graph of N nodes (default sizes 200000 .. 1600000, doubling, every one past the
// per-core caches): files of 8 fragments, every node with 4 out-edges of random weight, half to fragments
// of nearby files and half anywhere, so a walk of depth 2 reaches about a hundred nodes whatever the size. One node in 50 is a seed. It times, best
// of seven runs per size, the walks alone (one per seed on the pool, each in its worker's scratch space) and
// the scorer's whole propagation step (the walks, their summation in seed order and the score map), and
// reports the time ratio of each doubling and the doubling ratio of a least-squares fit of log time against
// log size. Target for the walks: at most 2.2, since the seeds grow with the graph and each walk costs what
// it reaches, not what the graph holds. Each size is timed on one thread (its processor time: the work
// itself, steady on a busy machine) and on the pool (wall time). The score map grows with the graph, so the whole step's ratio is shown for
// information.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "edges/graph.hpp"
#include "scoring/ego_walk.hpp"
#include "scoring/ego.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace {

using namespace quarvel;

struct Scenario {
    size_t nodes = 0;
    FragmentGraph graph;
    ScoreMap seeds;
};

Scenario make_scenario(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    Scenario s;
    s.nodes = n;
    std::vector<Fragment> fragments(n);
    SharedString path;
    for (size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) path = make_shared_string("/repo/d" + std::to_string(i / 512) + "/f" + std::to_string(i / 8) + ".py");
        fragments[i].id = fragment_id_for(path, static_cast<uint32_t>(20 * (i % 8) + 1),
                                          static_cast<uint32_t>(20 * (i % 8) + 10));
        fragments[i].token_count = 10;
    }
    AssembledEdges a;
    for (const Fragment& f : fragments) a.nodes.push_back(f.id);
    std::sort(a.nodes.begin(), a.nodes.end());
    for (size_t i = 0; i < n; ++i) a.node_index.emplace(a.nodes[i], static_cast<uint32_t>(i));
    std::uniform_real_distribution<double> weight(0.1, 1.0);
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            const size_t j = k < 2 ? (i + 1 + rng() % 64) % n : rng() % n;
            if (j == i) continue;
            a.records.push_back(EdgeRecord{weight(rng), static_cast<uint32_t>(i), static_cast<uint32_t>(j),
                                           EdgeCategory::Semantic, false});
        }
    }
    s.graph = build_fragment_graph(fragments, std::move(a), unlimited_request()->stop);
    for (size_t i = 0; i < n; i += 50) s.seeds.insert_or_assign(fragments[i].id, 1.0);
    return s;
}

struct Timing {
    double walks = 1e300;
    double step = 1e300;
    size_t scored = 0;
};

template <class Clock>
Timing time_runs(const Scenario& s, Clock now) {
    std::vector<std::pair<uint32_t, double>> seed_nodes;
    for (const auto& [id, w] : s.seeds) seed_nodes.emplace_back(s.graph.forward->node_index.at(id), w);
    std::sort(seed_nodes.begin(), seed_nodes.end());
    Timing t;
    for (int run = 0; run < 7; ++run) {
        const double t0 = now();
        const auto walks = propagate_ego_scores(seed_nodes, *s.graph.forward, s.graph.reverse, 2, nullptr);
        const double t1 = now();
        const ScoreMap scores = ego_propagation_scores(s.graph, s.seeds, 2, 0.5, nullptr);
        const double t2 = now();
        t.walks = std::min(t.walks, t1 - t0);
        t.step = std::min(t.step, t2 - t1);
        t.scored = scores.size();
    }
    return t;
}

// Seconds of the calling thread's processor time.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best of seven runs. With `one_thread`, the runs go to an arena of one thread, which is the calling thread,
// and its processor time is taken: the work itself, steady on a busy machine. Otherwise the wall time on the
// pool.
Timing time_scenario(const Scenario& s, bool one_thread) {
    if (one_thread) {
        tbb::task_arena arena(1);
        return arena.execute([&] { return time_runs(s, thread_seconds); });
    }
    return time_runs(s, wall_seconds);
}

double fitted_doubling(const std::vector<std::pair<double, double>>& points) {
    double mx = 0.0, my = 0.0;
    for (auto [x, y] : points) mx += x, my += y;
    mx /= static_cast<double>(points.size());
    my /= static_cast<double>(points.size());
    double sxy = 0.0, sxx = 0.0;
    for (auto [x, y] : points) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    return sxx > 0.0 ? std::exp2(sxy / sxx) : 0.0;
}

std::string ratio_text(double now, double before) {
    return before > 0.0 ? std::to_string(now / before).substr(0, 5) : std::string("-");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t max_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1600000;
    const size_t min_n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
    struct Row {
        size_t nodes;
        size_t seeds;
        Timing timing[2];  // one thread, the pool
    };
    std::vector<Row> rows;
    for (size_t n = std::max<size_t>(min_n, 64); n <= max_n; n *= 2) {
        const Scenario s = make_scenario(n, 42);
        rows.push_back(Row{n, s.seeds.size(), {time_scenario(s, true), time_scenario(s, false)}});
    }
    for (int mode = 0; mode < 2; ++mode) {
        std::printf("ego propagation, depth 2, one seed in 50 nodes, %s, best of 7 runs\n",
                    mode == 0 ? "1 thread, its processor seconds" : "the pool, wall seconds");
        std::printf("%10s %8s %10s %12s %8s %12s %8s\n", "nodes", "seeds", "scored", "walks s", "ratio", "step s",
                    "ratio");
        std::vector<std::pair<double, double>> walk_points;  // (log2 size, log2 seconds)
        std::vector<std::pair<double, double>> step_points;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Timing& t = rows[i].timing[mode];
            const double x = std::log2(static_cast<double>(rows[i].nodes));
            walk_points.emplace_back(x, std::log2(t.walks));
            step_points.emplace_back(x, std::log2(t.step));
            const Timing* before = i > 0 ? &rows[i - 1].timing[mode] : nullptr;
            std::printf("%10zu %8zu %10zu %12.4f %8s %12.4f %8s\n", rows[i].nodes, rows[i].seeds, t.scored, t.walks,
                        before ? ratio_text(t.walks, before->walks).c_str() : "-", t.step,
                        before ? ratio_text(t.step, before->step).c_str() : "-");
        }
        const double walks = fitted_doubling(walk_points);
        std::printf("fitted doubling ratio of the walks %.3f (target at most 2.2): %s\n", walks,
                    walks <= 2.2 ? "yes" : "NO");
        std::printf("fitted doubling ratio of the whole step %.3f\n\n", fitted_doubling(step_points));
    }
    return 0;
}
