// Parse driver benchmark (plain main). Usage: parse_driver [--threads N] DIR...
//
// Takes every file under the directories that has a grammar row and fits the driver's size cap for
// files that are not changed, holds the texts in memory, and reports:
//   - the bare tree-sitter parse of every file on one thread (parser per thread, tree deleted);
//   - the parse driver on a one-thread arena (strategy choice, syntax-tree walk, fragments with their
//     identifiers, caps, de-duplication) and its cost relative to the bare parse (target: at most 1.5);
//   - the parse driver on an N-thread arena (default: the machine's processors) and its speed-up over
//     one thread (target: at least 0.7 x N), and for comparison the same with a look-ahead of one
//     batch (every batch parsed before the next one is read).
// Every driver run starts from no kept parses (memory cleared, no disk store) except the last figure, the
// driver over parses kept in memory from the run before (a repeated request). Token counting is part of the
// driver's work. Each figure is the best of three runs. Last, the speed-up that the driver's batch schedule allows on
// idle workers, computed from the measured per-file costs (a check when the machine is shared). scripts/fetch_parse_bench_corpus.sh fetches a mixed-language
// corpus of registry package sources into a temporary directory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "git/temp_files.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/language_specs.hpp"
#include "pipeline/fragmentation.hpp"
#include "pipeline/parse_cache.hpp"
#include "util/request_services.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Corpus {
    std::vector<std::string> paths;
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, std::pair<size_t, size_t>> per_language;  // files, bytes
    size_t bytes = 0;
};

Corpus load_corpus(const std::vector<std::string>& dirs) {
    Corpus corpus;
    const uint64_t cap = quarvel::fixed_limits().max_file_bytes;
    std::vector<std::string> paths;
    for (const auto& d : dirs) {
        for (const auto& e : fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied)) {
            if (!e.is_regular_file() || e.is_symlink()) continue;
            if (e.file_size() > cap || e.file_size() == 0) continue;
            const auto* spec = quarvel::language_spec_for_path(e.path().string());
            if (spec == nullptr || quarvel::grammar_language(spec->name) == nullptr) continue;
            paths.push_back(e.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        if (text.find('\0') != std::string::npos) continue;
        const auto* spec = quarvel::language_spec_for_path(p);
        auto& lang = corpus.per_language[std::string(spec->name)];
        ++lang.first;
        lang.second += text.size();
        corpus.bytes += text.size();
        corpus.paths.push_back(p);
        corpus.texts.emplace(p, std::move(text));
    }
    return corpus;
}

template <class F>
double best_of_three(F&& run) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

size_t driver_run(const Corpus& corpus, int threads, size_t window = quarvel::PARSE_WINDOW_BATCHES,
                  bool keep = false) {
    if (!keep) quarvel::parse_cache_detail::clear_memory();
    size_t fragments = 0;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        auto context = quarvel::new_request(quarvel::ResourceLimits::unlimited(), quarvel::NO_LIMIT);
        quarvel::FragmentIdSet seen;
        quarvel::SourceLoader loader = [&](std::string_view path) {
            quarvel::LoadedText t;
            t.kind = quarvel::LoadedText::Kind::Text;
            t.text = corpus.texts.find(path)->second;
            return t;
        };
        auto out = quarvel::fragmentation_detail::parse_files_windowed(corpus.paths, "/", seen, false, *context, {},
                                                                         loader, window);
        fragments = out.size();
    });
    return fragments;
}

// Per-file single-thread cost of parse_one_file, in seconds, in corpus order.
std::vector<double> per_file_costs(const Corpus& corpus) {
    std::vector<double> costs;
    auto context = quarvel::new_request(quarvel::ResourceLimits::unlimited(), quarvel::NO_LIMIT);
    for (const auto& path : corpus.paths) {
        auto t0 = Clock::now();
        auto fragments = quarvel::parse_one_file(path, corpus.texts.find(path)->second, "/", false, {}, *context);
        costs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return costs;
}

// The driver's schedule on `threads` idle workers from per-file costs: batches of `threads` files, a
// batch read once the batch `window` places back is done, each file on the first free worker.
double scheduled_speedup(const std::vector<double>& costs, int threads, size_t window) {
    std::vector<double> workers(static_cast<size_t>(threads), 0.0);
    std::vector<double> finish;
    double total = 0;
    for (size_t start = 0; start < costs.size(); start += static_cast<size_t>(threads)) {
        const size_t k = finish.size();
        const double gate = k >= window ? finish[k - window] : 0.0;
        double end = gate;
        for (size_t i = start; i < std::min(costs.size(), start + static_cast<size_t>(threads)); ++i) {
            auto w = std::min_element(workers.begin(), workers.end());
            *w = std::max(*w, gate) + costs[i];
            end = std::max(end, *w);
            total += costs[i];
        }
        finish.push_back(end);
    }
    const double makespan = finish.empty() ? 0.0 : *std::max_element(finish.begin(), finish.end());
    return makespan > 0 ? total / makespan : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else {
            dirs.emplace_back(argv[i]);
        }
    }
    if (dirs.empty() || threads < 1) {
        std::fprintf(stderr, "usage: parse_driver [--threads N] DIR...\n");
        return 2;
    }
    // No disk store: its directory is a symbolic link, which the store refuses.
    std::string base_template = (quarvel::git::temp_directory() / "parse-driver-bench-XXXXXX").string();
    const char* base = ::mkdtemp(base_template.data());
    if (base == nullptr) return 1;
    fs::create_directory_symlink("/nonexistent", fs::path(base) / "fragments-v2");
    ::setenv("QUARVEL_TOKEN_CACHE_DIR", base, 1);
    Corpus corpus = load_corpus(dirs);
    std::printf("corpus: %zu files, %.1f MB\n", corpus.paths.size(), static_cast<double>(corpus.bytes) / 1e6);
    for (const auto& [lang, fb] : corpus.per_language) {
        std::printf("  %-12s %6zu files %8.2f MB\n", lang.c_str(), fb.first, static_cast<double>(fb.second) / 1e6);
    }

    // Warm the per-thread parsers and the process-wide tables once.
    (void)driver_run(corpus, 1);

    size_t timeouts = 0;
    double bare = best_of_three([&] {
        timeouts = 0;
        for (const auto& path : corpus.paths) {
            const auto* spec = quarvel::language_spec_for_path(path);
            auto tree = quarvel::parse_with_deadline(spec->name, quarvel::grammar_language(spec->name),
                                                     corpus.texts.find(path)->second);
            if (!tree) ++timeouts;
        }
    });
    // The machine's own scaling: the same bare parses spread over N threads with no batching at all.
    double bare_parallel = best_of_three([&] {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            tbb::parallel_for(size_t{0}, corpus.paths.size(), [&](size_t i) {
                const auto& path = corpus.paths[i];
                const auto* spec = quarvel::language_spec_for_path(path);
                (void)quarvel::parse_with_deadline(spec->name, quarvel::grammar_language(spec->name),
                                                   corpus.texts.find(path)->second);
            });
        });
    });
    size_t fragments = 0;
    double single = best_of_three([&] { fragments = driver_run(corpus, 1); });
    double parallel = best_of_three([&] { (void)driver_run(corpus, threads); });
    double lockstep = best_of_three([&] { (void)driver_run(corpus, threads, 1); });
    (void)driver_run(corpus, threads);
    double kept = best_of_three([&] { (void)driver_run(corpus, threads, quarvel::PARSE_WINDOW_BATCHES, true); });

    const auto costs = per_file_costs(corpus);
    const double mb = static_cast<double>(corpus.bytes) / 1e6;
    std::printf("bare tree-sitter parse, 1 thread: %8.3f s  (%6.1f MB/s, %zu timed out)\n", bare, mb / bare, timeouts);
    std::printf("bare tree-sitter parse, %2d threads: %6.3f s  (speed-up %.2f: the machine's own scaling)\n",
                threads, bare_parallel, bare / bare_parallel);
    std::printf("parse driver, 1 thread:           %8.3f s  (%6.1f MB/s, %zu fragments)\n", single, mb / single,
                fragments);
    std::printf("parse driver, %2d threads:         %8.3f s  (%6.1f MB/s)\n", threads, parallel, mb / parallel);
    std::printf("  same, each batch parsed before the next is read: %8.3f s (speed-up %.2f)\n", lockstep,
                single / lockstep);
    std::printf("parse driver, %2d threads, parses kept in memory: %8.3f s\n", threads, kept);
    std::printf("fragmenting cost / bare parse:    %8.2f   (target <= 1.5)\n", single / bare);
    std::printf("speed-up on %2d threads:           %8.2f   (target >= %.1f)\n", threads, single / parallel,
                0.7 * threads);
    std::printf("schedule bound on %2d idle threads:", threads);
    for (size_t window : {size_t{1}, size_t{2}, size_t{4}, size_t{8}, size_t{16}}) {
        std::printf(" %.2f (look-ahead %zu)%s", scheduled_speedup(costs, threads, window), window,
                    window == quarvel::PARSE_WINDOW_BATCHES ? "*" : "");
    }
    std::printf("\n");
    fs::remove_all(base);
    return 0;
}
