// Semantic builders over real package sources (plain main). Usage: semantic_languages_bench [--runs R] CORPUS
//
// CORPUS is what scripts/fetch_semantic_bench_corpus.sh prints: a folder with one sub-folder per builder
// (jvm, cfamily, dotnet, swift, dart), each holding package source trees. For each builder it parses every
// file of its folder into fragments as a run does, then reports, the best of R runs (default 3), the
// builder's `build` over all those fragments (fragments, edges, seconds, edges per second) and its
// related-file discovery for 16 of the files it linked (the first by path) against all files as candidates.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edges/base.hpp"
#include "edges/mod.hpp"
#include "fragmentation.hpp"
#include "pool.hpp"
#include "resource.hpp"
#include "source.hpp"
#include "tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quarvel;
namespace fs = std::filesystem;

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

struct Parsed {
    std::vector<std::string> files;
    std::vector<Fragment> fragments;
};

Parsed parse_tree(const std::string& root) {
    Parsed p;
    const uint64_t cap = fixed_limits().max_file_bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.file_size() == 0 || entry.file_size() > cap) continue;
        p.files.push_back(entry.path().string());
    }
    std::sort(p.files.begin(), p.files.end());
    std::vector<std::vector<Fragment>> by_file(p.files.size());
    RunContextPtr ctx = new_run_context(ResourceLimits::unlimited(), NO_LIMIT);
    pool::parallel_for(p.files.size(), [&](size_t i) {
        std::ifstream in(p.files[i], std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string bytes = ss.str();
        if (has_nul_prefix(bytes)) return;
        const DecodedText text = decode_source_text(bytes);
        by_file[i] = parse_one_file(p.files[i], text.text, root, false, {}, *ctx);
        count_fragment_tokens_leaf(by_file[i]);
    });
    for (auto& list : by_file)
        for (Fragment& f : list) p.fragments.push_back(std::move(f));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else corpus = argv[i];
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "usage: semantic_languages_bench [--runs R] CORPUS\n");
        return 2;
    }
    std::printf("%-8s %8s %10s %10s %10s %12s %12s %8s\n", "builder", "files", "fragments", "edges", "build s",
                "edges/s", "discover s", "found");
    for (const char* name : {"jvm", "cfamily", "dotnet", "swift", "dart"}) {
        const std::string dir = corpus + "/" + name;
        if (!fs::is_directory(dir)) {
            std::printf("%-8s (no folder %s)\n", name, dir.c_str());
            continue;
        }
        const edges::EdgeBuilder* builder = nullptr;
        const edges::BuilderList all = edges::semantic_builders();
        for (const auto& b : all)
            if (b->name() == name) builder = b.get();
        if (builder == nullptr) {
            std::printf("%-8s (not registered)\n", name);
            continue;
        }
        const Parsed parsed = parse_tree(dir);
        RunContextPtr ctx = new_run_context(ResourceLimits::unlimited(), NO_LIMIT);
        RunContextGuard guard(ctx);
        edges::EdgeDict edges;
        const double build_s = best_seconds(runs, [&] { edges = builder->build(parsed.fragments, std::string_view(dir)); });
        const size_t edge_count = edges.size();
        std::vector<std::string> changed;
        for (const auto& [key, weight] : edges) changed.emplace_back(key.source.path_view());
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        if (changed.size() > 16) changed.resize(16);
        size_t found = 0;
        const double discover_s = best_seconds(runs, [&] {
            found = builder->discover_related_files(changed, parsed.files, std::string_view(dir), nullptr).size();
        });
        std::printf("%-8s %8zu %10zu %10zu %10.3f %12.0f %12.3f %8zu\n", name, parsed.files.size(),
                    parsed.fragments.size(), edge_count, build_s, static_cast<double>(edge_count) / build_s,
                    discover_s, found);
    }
    return 0;
}
