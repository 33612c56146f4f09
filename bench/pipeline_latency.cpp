// Latency of the context road (scoring pass, selection, assembly) over the commits of a benchmark
// repository: every commit whose parent exists is one request "parent..commit". Each request runs once cold
// (a fresh cache directory, no parses kept in the process) and then again warm (its caches as the cold run
// left them); reports p50 and p95 of both and the process's peak resident set.
//
// Usage: pipeline_latency REPO [MODE] [TIMEOUT_SECS]
//   REPO: e.g. the output of scripts/make_bench_repo.sh with QV_BENCH_PROFILE=pipeline
//   MODE: ppr, ego, bm25, rrf or pit (default ego)
// With QV_BENCH_PLAIN_SCORER=1 a stand-in scorer (every fragment a candidate, changed ones first) replaces the
// mode's scorer: the figures are then those of the pass, selection and assembly without the scoring itself.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../tests/cpp/support/plain_scorer.hpp"
#include "bench_support.hpp"
#include "git/runner.hpp"
#include "git/temp_files.hpp"
#include "pipeline/parse_cache.hpp"
#include "pipeline/result_assembly.hpp"
#include "pipeline/score_stage.hpp"
#include "pipeline/scoring_pass.hpp"
#include "util/scoring_mode.hpp"

using namespace quarvel;

namespace {

using bench::commit_ranges;
using bench::percentile;
using quarvel::testing::PlainScorer;

long available_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return ::sysconf(_SC_NPROCESSORS_ONLN);
}

struct Run {
    double ms = 0.0;
    size_t fragments = 0;
    size_t changed = 0;
    std::string status;
    std::string stages;
};

Run one(const std::string& repo, const std::string& range, ScoringMode mode, uint64_t timeout) {
    const auto t0 = std::chrono::steady_clock::now();
    auto state = compute_scored_state_pass(repo, AnalysisTarget::diff_range(range), {}, 0.6, mode, timeout, false);
    Run r;
    if (!state.ok()) {
        r.status = "error: " + state.error().message();
    } else {
        DiffContextResult result = state->scored.fragments.empty()
                                       ? assemble_without_selection(state.value())
                                       : select_and_assemble(state.value(), std::nullopt, std::nullopt, false);
        r.fragments = result.fragments.size();
        r.changed = result.changed_files.size();
        r.status = result.coverage ? result.coverage->status : "complete";
        if (result.coverage)
            for (LimitReason reason : result.coverage->limit_reasons) r.status += " " + std::string(limit_reason_name(reason));
        const StageTimings& t = state.value().timings;
        char buf[256];
        std::snprintf(buf, sizeof buf, "pre %.0f parse %.0f walk %.0f disc %.0f pdisc %.0f tok %.0f score %.0f sel %.0f",
                      t.pre_phase_ms, t.parse_changed_ms, t.universe_walk_ms, t.discovery_ms, t.parse_discovered_ms,
                      t.tokenization_ms, t.graph_build_ms + t.scoring_ms,
                      result.latency ? result.latency->selection_ms : 0.0);
        r.stages = buf;
    }
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s REPO [MODE] [TIMEOUT_SECS]\n", argv[0]);
        return 2;
    }
    const std::string repo = std::filesystem::canonical(argv[1]).string();
    ScoringMode mode = ScoringMode::Ego;
    if (argc > 2) {
        auto m = scoring_mode_from_name(argv[2]);
        if (!m) {
            std::fprintf(stderr, "unknown mode %s\n", argv[2]);
            return 2;
        }
        mode = *m;
    }
    const uint64_t timeout = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 300;
    std::optional<pipeline_detail::ScorerOverride> plain;
    const char* plain_env = std::getenv("QV_BENCH_PLAIN_SCORER");
    if (plain_env && std::string(plain_env) == "1")
        plain.emplace([](const ScoringOptions&) { return std::make_unique<PlainScorer>(); });
    const std::vector<std::string> ranges = commit_ranges(repo);
    if (ranges.empty()) {
        std::fprintf(stderr, "no commit with a parent in %s\n", repo.c_str());
        return 1;
    }
    // Each range has a cache directory of its own: its cold request starts from an empty one with no parses
    // kept in the process, and its warm request runs on what the cold one left.
    std::string tmpl = (quarvel::git::temp_directory() / "quarvel-bench-cache-XXXXXX").string();
    const char* cache = ::mkdtemp(tmpl.data());
    if (cache == nullptr) return 1;

    std::printf("repository %s, %zu ranges, mode %s%s, %ld cores available\n", repo.c_str(), ranges.size(),
                std::string(scoring_mode_name(mode)).c_str(), plain ? " (stand-in scorer)" : "",
                available_cores());
    std::vector<double> cold, warm;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < ranges.size(); ++i) {
            const std::string& range = ranges[i];
            const std::string dir = std::string(cache) + "/" + std::to_string(i);
            ::setenv("QUARVEL_TOKEN_CACHE_DIR", dir.c_str(), 1);
            if (pass == 0) parse_cache_detail::clear_memory();
            Run r = one(repo, range, mode, timeout);
            (pass == 0 ? cold : warm).push_back(r.ms);
            std::printf("%s %s %9.1f ms  changed %4zu  fragments %4zu  %s  [%s]\n", pass == 0 ? "cold" : "warm",
                        range.substr(0, 7).c_str(), r.ms, r.changed, r.fragments, r.stages.c_str(),
                        r.status.c_str());
        }
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("cold: p50 %.1f ms, p95 %.1f ms\n", percentile(cold, 0.5), percentile(cold, 0.95));
    std::printf("warm: p50 %.1f ms, p95 %.1f ms\n", percentile(warm, 0.5), percentile(warm, 0.95));
    std::printf("peak rss: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::filesystem::remove_all(cache);
    return 0;
}
