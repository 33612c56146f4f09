// Candidate listing and token corpus benchmark (plain main). Usage: candidates_corpus [REPO] [--files N]
//
// REPO defaults to the repository scripts/make_discovery_bench_repo.sh builds (every release of several
// registry packages side by side, over 10,000 candidate files). For the working tree of REPO it reports:
//   - list_candidate_files (git's listing, per-file checks in parallel, the ignore query), kept to the
//     first N candidates (default 10000) as the pipeline keeps max_candidate_files;
//   - the token corpus of those candidates with an empty on-disk cache (cold: every file read, counted and
//     written to the cache), then again with the cache the cold run filled (warm: every entry read back),
//     and without any cache for comparison;
//   - the wall time of each step (best of three runs for the listing and the uncached corpus) and the
//     process's peak resident memory during each corpus build (the peak is reset before each one).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "discovery/mod.hpp"
#include "discovery/token_corpus.hpp"
#include "pipeline/candidate_files.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarvel;

using bench::ms_since;
using bench::peak_rss_mib;
using bench::reset_peak_rss;
using bench::rss_mib;

struct CorpusRun {
    double ms = 0;
    double base_mib = 0;  // resident before the build (heap kept from earlier runs included)
    double peak_mib = 0;
    size_t docs = 0;
    uint64_t tokens = 0;
};

CorpusRun corpus_run(const std::string& root, const std::vector<std::string>& candidates) {
    DiscoveryContext context;
    context.root = root;
    context.candidates = candidates;
    reset_peak_rss();
    CorpusRun run;
    run.base_mib = rss_mib();
    const auto start = Clock::now();
    const auto& docs = context.token_corpus();
    run.ms = ms_since(start);
    run.peak_mib = peak_rss_mib();
    run.docs = docs.size();
    for (const TokenCorpusDoc& d : docs) run.tokens += d.len;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--files"});
    const size_t keep = args.count("--files", 10000);
    const char* home = std::getenv("HOME");
    const std::string repo =
        args.last_positional(std::string(home ? home : "") + "/.cache/quarvel-bench/mixed-side-by-side");
    std::error_code ec;
    const std::string root = fs::canonical(repo, ec).string();
    if (ec) {
        std::fprintf(stderr, "no repository at %s (run scripts/make_discovery_bench_repo.sh)\n", repo.c_str());
        return 2;
    }

    const fs::path cache = fs::temp_directory_path() / ("quarvel-corpus-bench-" + std::to_string(::getpid()));
    ::setenv("QUARVEL_TOKEN_CACHE_DIR", cache.c_str(), 1);
    ::unsetenv("QUARVEL_TOKEN_CACHE_MAX_BYTES");

    RequestPtr run = request_for_timeout(300);
    std::printf("repository: %s\nthreads: %zu\n", root.c_str(), pool::concurrency());

    std::vector<std::string> candidates;
    double best_list = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        const auto start = Clock::now();
        candidates = list_candidate_files(root, PathSet(), {}, *run);
        best_list = std::min(best_list, ms_since(start));
    }
    const size_t listed = candidates.size();
    if (candidates.size() > keep) candidates.resize(keep);
    std::printf("candidates: %zu listed, %zu kept; list_candidate_files %.1f ms (best of 3)\n", listed,
                candidates.size(), best_list);

    const CorpusRun cold = corpus_run(root, candidates);
    const CorpusRun warm = corpus_run(root, candidates);
    ::setenv("QUARVEL_TOKEN_CACHE_DIR", "relative-means-no-cache", 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("HOME");
    CorpusRun uncached;
    uncached.ms = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        CorpusRun r = corpus_run(root, candidates);
        if (r.ms < uncached.ms) uncached = r;
    }

    uint64_t cache_bytes = 0, cache_files = 0;
    for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) cache_bytes += it->file_size(), ++cache_files;

    std::printf("corpus: %zu documents, %llu tokens\n", cold.docs, static_cast<unsigned long long>(cold.tokens));
    std::printf("  cold (empty cache, entries written): %8.1f ms  peak %.1f MiB (%.1f before)\n", cold.ms, cold.peak_mib, cold.base_mib);
    std::printf("  warm (every entry read back):        %8.1f ms  peak %.1f MiB (%.1f before)\n", warm.ms, warm.peak_mib, warm.base_mib);
    std::printf("  no cache (best of 3):                %8.1f ms  peak %.1f MiB (%.1f before)\n", uncached.ms, uncached.peak_mib,
                uncached.base_mib);
    std::printf("cache: %llu entries, %.1f MiB\n", static_cast<unsigned long long>(cache_files),
                static_cast<double>(cache_bytes) / (1024.0 * 1024.0));
    if (warm.docs != cold.docs || warm.tokens != cold.tokens) std::printf("MISMATCH between cold and warm corpus\n");
    fs::remove_all(cache, ec);
    return 0;
}
