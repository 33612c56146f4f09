// Semantic builders benchmark (plain main). Usage: semantic_builders [--runs R] REPO
//
// Parses every tracked file of a git repository into fragments as a run does, then, for the Python,
// JavaScript/TypeScript, Go and Rust builders, each over the fragments of its own language:
//   - `build` over growing prefixes of that language's file list (1/4, 1/2, all), in edges per second and
//     microseconds per fragment (a flat column means the builder grows linearly with its input), the best
//     of R runs (default 3), with the process's peak resident memory during the builds (the peak is reset
//     before each builder);
//   Each build runs under the engine's default limits without a deadline, so a builder that reaches the
//   edge-contribution budget stops there, as in a run;
//   - `discover_related_files` for the language's first file as the change, every file of the repository
//     as a candidate.
// `QV_BENCH_PROFILE=semantic scripts/make_bench_repo.sh` builds a repository of one large released package
// of each of these languages, with the history of four releases.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "edges/mod.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/python.hpp"
#include "edges/semantic/rust.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quarvel;

using bench::best_seconds;
using bench::FileFragments;
using bench::peak_rss_mib;
using bench::reset_peak_rss;

struct Subject {
    const char* label;
    const edges::EdgeBuilder* builder;
    bool (*member)(std::string_view);
};

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--runs"});
    const int runs = args.runs();
    const std::string root = args.last_positional();
    if (root.empty()) {
        std::fprintf(stderr, "usage: semantic_builders [--runs R] REPO\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto parse_start = Clock::now();
    const std::vector<FileFragments> files =
        bench::parse_corpus(root, bench::corpus_files(root, bench::Listing::Tracked));
    std::vector<std::string> all_paths;
    for (const auto& f : files) all_paths.push_back(f.path);
    std::printf("repository %s: %zu files (parsed in %.1f s, %zu threads)\n", root.c_str(), files.size(),
                std::chrono::duration<double>(Clock::now() - parse_start).count(), pool::concurrency());

    const edges::PythonEdgeBuilder python;
    const edges::JavaScriptEdgeBuilder javascript;
    const edges::GoEdgeBuilder go;
    const edges::RustEdgeBuilder rust;
    const Subject subjects[] = {
        {"python", &python, edges::is_python_path},
        {"javascript", &javascript, edges::is_js_family_path},
        {"go", &go, edges::is_go_path},
        {"rust", &rust, edges::is_rust_path},
    };
    for (const Subject& s : subjects) {
        std::vector<const FileFragments*> own;
        for (const auto& f : files)
            if (s.member(f.path) && !f.fragments.empty()) own.push_back(&f);
        std::printf("\n%s: %zu files\n", s.label, own.size());
        if (own.empty()) continue;
        std::printf("  %8s %10s %12s %12s %14s %12s\n", "files", "fragments", "edges", "seconds", "edges/s", "us/fragment");
        reset_peak_rss();
        const double base = peak_rss_mib();
        for (size_t div : {4u, 2u, 1u}) {
            const size_t count = std::max<size_t>(own.size() / div, 1);
            std::vector<Fragment> part;
            for (size_t i = 0; i < count; ++i)
                for (const Fragment& f : own[i]->fragments) part.push_back(f);
            size_t made = 0;
            bool budget_hit = false;
            const double secs = best_seconds(runs, [&] {
                // A fresh run with the engine's default limits (no deadline): the edge budget applies.
                RequestPtr ctx = new_request(read_resource_limits(NO_LIMIT), NO_LIMIT);
                made = s.builder->build(part, root, ctx->stop, ctx->services).by_id(part).size();
                budget_hit = ctx->stop.has_reason(LimitReason::EdgeContributionLimit);
            });
            std::printf("  %8zu %10zu %12zu %12.3f %14.0f %12.2f%s\n", count, part.size(), made, secs,
                        static_cast<double>(made) / std::max(secs, 1e-9),
                        secs * 1e6 / static_cast<double>(std::max<size_t>(part.size(), 1)),
                        budget_hit ? "  (stopped by the edge budget)" : "");
        }
        std::printf("  peak memory during the builds: %.0f MiB (%.0f MiB above the parsed repository)\n", peak_rss_mib(),
                    peak_rss_mib() - base);
        RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
        const std::vector<std::string> changed = {own.front()->path};
        std::vector<DiscoveredPath> found;
        const double secs = best_seconds(1, [&] {
            found = s.builder->discover_related_files(changed, all_paths, root, nullptr, ctx->stop, ctx->services);
        });
        std::printf("  discovery from %s: %zu files in %.3f s\n", own.front()->path.c_str() + root.size() + 1, found.size(), secs);
    }
    return 0;
}
