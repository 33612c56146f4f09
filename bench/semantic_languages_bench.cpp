// Semantic builders over real package sources (plain main). Usage: semantic_languages_bench [--runs R] CORPUS
//
// CORPUS is what scripts/fetch_semantic_bench_corpus.sh prints: a folder with one sub-folder per builder
// (jvm, cfamily, dotnet, swift, dart), each holding package source trees. For each builder it parses every
// file of its folder into fragments as a run does, then reports, the best of R runs (default 3), the
// builder's `build` over all those fragments (fragments, edges, seconds, edges per second) and its
// related-file discovery for 16 of the files it linked (the first by path) against all files as candidates.
// The Kotlin package (jvm/kotlinx-coroutines, a git repository of released versions) is also run alone as
// its own repository, once without a root (no name binding) and once with it (Kotlin references bound by
// the resolver), so the cost of the binding step shows in edges per second.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "edges/base.hpp"
#include "edges/mod.hpp"
#include "util/request_services.hpp"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

using bench::best_seconds;

struct Parsed {
    std::vector<std::string> files;
    std::vector<Fragment> fragments;
};

Parsed parse_tree(const std::string& root) {
    Parsed p;
    p.files = bench::corpus_files(root, bench::Listing::Walk);
    p.fragments = bench::all_fragments(bench::parse_corpus(root, p.files));
    return p;
}

// One row: the builder over every fragment of the tree, then its discovery for 16 of the linked files.
void report_row(const char* label, const edges::EdgeBuilder& builder, const Parsed& parsed, edges::RepoRoot root,
                int runs) {
    RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    edges::EdgeDict edges;
    const double build_s = best_seconds(runs, [&] {
        edges = builder.build(parsed.fragments, root, ctx->stop, ctx->services).by_id(parsed.fragments);
    });
    const size_t edge_count = edges.size();
    std::vector<std::string> changed;
    for (const auto& [key, weight] : edges) changed.emplace_back(key.source.path_view());
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    if (changed.size() > 16) changed.resize(16);
    size_t found = 0;
    const double discover_s =
        best_seconds(runs, [&] {
            found = builder.discover_related_files(changed, parsed.files, root, nullptr, ctx->stop, ctx->services).size();
        });
    std::printf("%-18s %8zu %10zu %10zu %10.3f %12.0f %12.3f %8zu\n", label, parsed.files.size(),
                parsed.fragments.size(), edge_count, build_s, static_cast<double>(edge_count) / build_s, discover_s,
                found);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--runs"});
    const int runs = args.runs();
    const std::string corpus = args.last_positional();
    if (corpus.empty()) {
        std::fprintf(stderr, "usage: semantic_languages_bench [--runs R] CORPUS\n");
        return 2;
    }
    std::printf("%-18s %8s %10s %10s %10s %12s %12s %8s\n", "builder", "files", "fragments", "edges", "build s",
                "edges/s", "discover s", "found");
    const edges::BuilderList all = edges::semantic_builders();
    auto find_builder = [&](std::string_view name) { return bench::find_builder(all, name); };
    for (const char* name : {"jvm", "cfamily", "dotnet", "swift", "dart"}) {
        const std::string dir = corpus + "/" + name;
        if (!fs::is_directory(dir)) {
            std::printf("%-18s (no folder %s)\n", name, dir.c_str());
            continue;
        }
        const edges::EdgeBuilder* builder = find_builder(name);
        if (builder == nullptr) {
            std::printf("%-18s (not registered)\n", name);
            continue;
        }
        report_row(name, *builder, parse_tree(dir), std::string_view(dir), runs);
    }
    const std::string kotlin = corpus + "/jvm/kotlinx-coroutines";
    if (const edges::EdgeBuilder* jvm = find_builder("jvm"); jvm != nullptr && fs::is_directory(kotlin + "/.git")) {
        const Parsed parsed = parse_tree(kotlin);
        report_row("kotlin, no root", *jvm, parsed, std::nullopt, runs);
        report_row("kotlin, bound", *jvm, parsed, std::string_view(kotlin), runs);
    }
    return 0;
}
