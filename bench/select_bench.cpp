// Selection benchmark (plain main). Usage: select_bench [MAX_FRAGMENTS [MIN_FRAGMENTS]]
//
// Generates a scored change of N candidate fragments (default sizes 12500 .. 100000, doubling): files of
// 25 fragments in nested directories, symbols and identifiers drawn from a skewed vocabulary of 20000
// names, a signature for one definition in ten, scores for most fragments, 40 core fragments, 4000
// needs (the default cap) and an admission set of half the files. It then runs the whole selection stage
// (core phase, lazy-greedy loop, single-fragment alternatives, coherence and rescue) with a fixed budget
// of 32000 tokens and with a budget that grows with the input (2 tokens per fragment), the latter also over
// files whose every definition has a signature and is larger than the budget (the signatures are shown alone
// and their definitions wait for room to the end), and reports the
// best of seven runs per size, the time ratio of each doubling, and the doubling ratio of a least-squares
// fit of log time against log size over the whole series (target: at most 2.2).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "select/mod.hpp"

namespace {

using namespace quarvel;

struct Scenario {
    std::vector<Fragment> fragments;
    ScoreMap scores;
    FragmentIdSet core;
    std::vector<Need> needs;
    StringSet admitted;
    FragmentIdMap<Fragment> excerpts;
    ScoreMap order_scores;
    FileRanks ranks;
};

// `oversized`: every definition has a signature and is larger than any budget, so that the signatures are
// shown alone while their definitions wait for room that never comes.
Scenario make_scenario(size_t n, uint32_t seed, bool oversized = false) {
    std::mt19937_64 rng(seed);
    auto uniform = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    // Skewed pick from the vocabulary: a few names are common, most are rare.
    auto word = [&] {
        double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        return "name" + std::to_string(static_cast<uint64_t>(std::pow(u, 3.0) * 20000));
    };
    Scenario s;
    const size_t per_file = 25;
    const size_t files = (n + per_file - 1) / per_file;
    for (size_t file = 0; file < files && s.fragments.size() < n; ++file) {
        auto path = make_shared_string("src/pkg" + std::to_string(file % 40) + "/mod" + std::to_string(file / 40 % 25) +
                                       "/file" + std::to_string(file) + ".py");
        if (file % 2 == 0) s.admitted.insert(*path);
        uint32_t line = 1;
        for (size_t k = 0; k < per_file && s.fragments.size() < n; ++k) {
            uint32_t span = static_cast<uint32_t>(uniform(5, 60));
            Fragment f;
            f.id = fragment_id_for(path, line, line + span - 1);
            f.symbol = "fn_" + std::to_string(file) + "_" + std::to_string(k);
            IdentifierSet identifiers;
            for (int i = 0; i < 8; ++i) identifiers.insert(word());
            f.identifiers = identifiers;
            f.content = make_shared_string("def f():\n    pass\n");
            f.token_count = static_cast<uint32_t>(oversized ? uniform(400000, 500000) : uniform(40, 400));
            f.kind = FragmentKind::Function;
            if (uniform(0, 9) < 6) s.scores[f.id] = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            if ((oversized || k % 10 == 3) && s.fragments.size() + 1 < n) {
                Fragment sig = f;
                sig.id = fragment_id_for(path, line, line + 1);
                sig.kind = FragmentKind::FunctionSignature;
                sig.token_count = 45;
                s.fragments.push_back(std::move(sig));
            }
            s.fragments.push_back(std::move(f));
            line += span;
        }
    }
    for (size_t i = 0; i < 40; ++i) {
        const Fragment& f = s.fragments[uniform(0, s.fragments.size() - 1)];
        s.core.insert(f.id);
        s.order_scores[f.id] = static_cast<double>(uniform(1, 20));
        s.needs.push_back(Need{"impact", unicode_lower(*f.symbol), f.id.path, 0.8});
    }
    StringSet names;
    while (s.needs.size() < 4000) {
        std::string w = word();
        if (!names.insert(w).second) continue;
        static const char* kinds[] = {"definition", "signature", "background", "test", "invariant"};
        s.needs.push_back(Need{kinds[uniform(0, 4)], w, nullptr, 0.3 + 0.1 * static_cast<double>(uniform(0, 7))});
    }
    return s;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_of(const Scenario& s, uint32_t budget, size_t* selected, double* wall) {
    const std::vector<Fragment>& fs = s.fragments;
    double best = 1e300;
    *wall = 1e300;
    for (int run = 0; run < 7; ++run) {
        double c0 = thread_cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        SelectionStageResult r = run_selection_stage(SelectionStageInput{
            fs, nullptr, s.scores, &s.admitted, nullptr, fs, s.core, s.needs, s.excerpts, s.order_scores, false,
            std::nullopt, budget, s.ranks});
        *wall = std::min(*wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        best = std::min(best, thread_cpu_seconds() - c0);
        *selected = r.selected.size();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    size_t max_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    size_t min_n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 12500;
    std::printf("selection stage, lazy-greedy objective, best of 7 runs\n");
    static const char* const SERIES[] = {"budget 32000 tokens", "budget 2 tokens per fragment",
                                         "budget 2 tokens per fragment, every definition larger than the budget"};
    for (int series = 0; series < 3; ++series) {
        std::printf("%s\n", SERIES[series]);
        std::printf("%10s %10s %10s %12s %12s %8s\n", "fragments", "budget", "selected", "cpu seconds", "wall seconds",
                    "ratio");
        double previous = 0.0;
        std::vector<std::pair<double, double>> points;  // (log2 size, log2 seconds)
        for (size_t n = std::max<size_t>(min_n, 1); n <= max_n; n *= 2) {
            Scenario s = make_scenario(n, 42, series == 2);
            uint32_t budget = series == 0 ? 32000 : static_cast<uint32_t>(2 * n);
            size_t selected = 0;
            double wall = 0.0;
            double secs = seconds_of(s, budget, &selected, &wall);
            double ratio = previous > 0.0 ? secs / previous : 0.0;
            points.emplace_back(std::log2(static_cast<double>(n)), std::log2(secs));
            std::printf("%10zu %10u %10zu %12.4f %12.4f %8s\n", s.fragments.size(), budget, selected, secs, wall,
                        previous > 0.0 ? std::to_string(ratio).substr(0, 5).c_str() : "-");
            previous = secs;
        }
        double mx = 0.0, my = 0.0;
        for (auto [x, y] : points) mx += x, my += y;
        mx /= static_cast<double>(points.size());
        my /= static_cast<double>(points.size());
        double sxy = 0.0, sxx = 0.0;
        for (auto [x, y] : points) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
        double fitted = sxx > 0.0 ? std::exp2(sxy / sxx) : 0.0;
        std::printf("fitted doubling ratio %.3f (target at most 2.2): %s\n", fitted, fitted <= 2.2 ? "yes" : "NO");
    }
    return 0;
}
