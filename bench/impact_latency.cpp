// Time and peak memory of the impact road (scoring pass with the impact flag, then the impact analysis)
// over the commits of a benchmark repository: every commit whose parent exists is one request
// "parent..commit". Reports per request the wall time, the definitions listed and their callers, and
// whether the run hit its deadline; then p50, p95, the maximum and the process's peak resident set.
//
// Usage: impact_latency REPO [TIMEOUT_SECS] [MODE]
//   REPO: e.g. the output of scripts/make_bench_repo.sh with QV_BENCH_PROFILE=pipeline (or large)
//   TIMEOUT_SECS: the request deadline (default 60); MODE: ego (default), ppr, bm25, rrf or pit
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/runner.hpp"
#include "impact/report.hpp"
#include "impact/run_impact.hpp"
#include "util/scoring_mode.hpp"

using namespace quarvel;

namespace {

using bench::commit_ranges;
using bench::percentile;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REPO [TIMEOUT_SECS] [MODE]\n", argv[0]);
        return 2;
    }
    const std::string repo = std::filesystem::canonical(argv[1]).string();
    const uint64_t timeout = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
    const std::optional<ScoringMode> mode = scoring_mode_from_name(argc > 3 ? argv[3] : "ego");
    if (!mode) {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    // QUARVEL_IMPACT_JSON_DIR=DIR writes each range's report there, to compare results across changes.
    const char* json_dir = std::getenv("QUARVEL_IMPACT_JSON_DIR");
    std::vector<double> times;
    int over_deadline = 0;
    double worst_overrun = 0.0;  // seconds past the deadline of the slowest request
    for (const std::string& range : commit_ranges(repo)) {
        const auto t0 = std::chrono::steady_clock::now();
        auto report = impact::run_impact(repo, range, {}, 0.6, *mode, timeout);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        times.push_back(secs);
        if (!report.ok()) {
            std::printf("%s error %s\n", range.c_str(), report.error().message().c_str());
            continue;
        }
        if (json_dir) {
            std::string file = range;
            std::replace(file.begin(), file.end(), '/', '_');
            std::ofstream(std::filesystem::path(json_dir) / (file + ".json")) << impact::write_impact_json(*report);
        }
        size_t callers = 0;
        for (const auto& d : report->changed) callers += d.callers.size();
        bool deadline = false;
        for (LimitReason r : report->limits) deadline = deadline || r == LimitReason::Deadline;
        over_deadline += secs > static_cast<double>(timeout);
        worst_overrun = std::max(worst_overrun, secs - static_cast<double>(timeout));
        std::printf("%s %.3fs changed=%zu callers=%zu traced=%llu layout_only=%zu limits=%zu%s\n", range.c_str(), secs,
                    report->changed.size(), callers, static_cast<unsigned long long>(report->traced_definitions),
                    report->layout_only.size(), report->limits.size(), deadline ? " (deadline)" : "");
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("requests=%zu p50=%.3fs p95=%.3fs max=%.3fs past_deadline=%d worst_overrun=%.3fs peak_rss=%.1fMiB\n",
                times.size(),
                percentile(times, 0.5), percentile(times, 0.95), times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()),
                over_deadline, worst_overrun, static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
