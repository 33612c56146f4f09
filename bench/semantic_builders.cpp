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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edges/mod.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/python.hpp"
#include "edges/semantic/rust_lang.hpp"
#include "fragmentation.hpp"
#include "git/runner.hpp"
#include "pool.hpp"
#include "resource.hpp"
#include "source.hpp"
#include "tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quarvel;

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}
void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

template <class F>
double best_seconds(int runs, F&& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

struct FileFragments {
    std::string path;
    std::vector<Fragment> fragments;
};

std::vector<FileFragments> parse_repository(const std::string& root) {
    auto listed = git::run_git_nul_separated(root, {"ls-files", "-z"});
    if (!listed.ok()) {
        std::fprintf(stderr, "git ls-files failed in %s\n", root.c_str());
        std::exit(1);
    }
    std::vector<FileFragments> files;
    const uint64_t cap = fixed_limits().max_file_bytes;
    for (const std::string& rel : *listed) {
        std::string abs = root + "/" + rel;
        std::ifstream in(abs, std::ios::binary);
        if (!in) continue;
        in.seekg(0, std::ios::end);
        const auto size = static_cast<uint64_t>(in.tellg());
        if (size == 0 || size > cap) continue;
        files.push_back({std::move(abs), {}});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    RunContextPtr ctx = new_run_context(ResourceLimits::unlimited(), NO_LIMIT);
    pool::parallel_for(files.size(), [&](size_t i) {
        std::ifstream in(files[i].path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string bytes = ss.str();
        if (has_nul_prefix(bytes)) return;
        const DecodedText text = decode_source_text(bytes);
        files[i].fragments = parse_one_file(files[i].path, text.text, root, false, {}, *ctx);
        count_fragment_tokens_leaf(files[i].fragments);
    });
    return files;
}

struct Subject {
    const char* label;
    const edges::EdgeBuilder* builder;
    bool (*member)(std::string_view);
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else root = argv[i];
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: semantic_builders [--runs R] REPO\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto parse_start = Clock::now();
    const std::vector<FileFragments> files = parse_repository(root);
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
                RunContextPtr ctx = new_run_context(read_resource_limits(NO_LIMIT), NO_LIMIT);
                RunContextGuard guard(ctx);
                made = s.builder->build(part, root).size();
                budget_hit = ctx->has_reason(LimitReason::EdgeContributionLimit);
            });
            std::printf("  %8zu %10zu %12zu %12.3f %14.0f %12.2f%s\n", count, part.size(), made, secs,
                        static_cast<double>(made) / std::max(secs, 1e-9),
                        secs * 1e6 / static_cast<double>(std::max<size_t>(part.size(), 1)),
                        budget_hit ? "  (stopped by the edge budget)" : "");
        }
        std::printf("  peak memory during the builds: %.0f MiB (%.0f MiB above the parsed repository)\n", peak_rss_mib(),
                    peak_rss_mib() - base);
        RunContextPtr ctx = new_run_context(ResourceLimits::unlimited(), NO_LIMIT);
        RunContextGuard guard(ctx);
        const std::vector<std::string> changed = {own.front()->path};
        std::vector<std::string> found;
        const double secs = best_seconds(1, [&] { found = s.builder->discover_related_files(changed, all_paths, root, nullptr); });
        std::printf("  discovery from %s: %zu files in %.3f s\n", own.front()->path.c_str() + root.size() + 1, found.size(), secs);
    }
    return 0;
}
