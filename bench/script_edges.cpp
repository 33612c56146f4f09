// Semantic edges of the scripting and functional languages over real released packages (plain main).
// Usage: script_edges [--runs R] CORPUS
//
// CORPUS is the folder scripts/fetch_script_corpus.sh fills: one sub-folder per language (ruby, perl, php,
// shell, lua, r, julia, haskell, ocaml, clojure, elixir, erlang, nim, zig) holding unpacked packages.
// Every regular file of a language's folder up to 1 MiB is parsed into fragments as a run parses it;
// then the language's builder runs over all of them (the folder is the repository root), and its
// discovery with the language's first 50 files as the changed files and every file as a candidate.
// Reported per language, each time the best of R runs (default 3): files, fragments, edges, build time
// and edges per second, discovered paths; then the family's edges per second over all languages.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "edges/file_index.hpp"
#include "edges/mod.hpp"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

struct Language {
    const char* folder;
    const char* builder;
    const char* extensions;  // of the files discovery starts from, space-separated
};

constexpr Language LANGUAGES[] = {
    {"ruby", "ruby", ".rb"},           {"perl", "perl", ".pm .pl .t"},     {"php", "php", ".php"},
    {"shell", "shell", ".sh .bash"},   {"lua", "lua", ".lua"},             {"r", "rlang", ".r .rmd"},
    {"julia", "julia", ".jl"},         {"haskell", "haskell", ".hs .lhs"}, {"ocaml", "ocaml", ".ml .mli"},
    {"clojure", "clojure", ".clj"},    {"elixir", "elixir", ".ex .exs"},   {"erlang", "erlang", ".erl .hrl"},
    {"nim", "nim", ".nim"},            {"zig", "zig", ".zig"},
};

constexpr uintmax_t MAX_FILE_BYTES = 1 << 20;

using bench::best_seconds;

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--runs"});
    const int runs = args.runs();
    const std::string corpus = args.last_positional();
    if (corpus.empty()) {
        std::fprintf(stderr, "usage: script_edges [--runs R] CORPUS (see scripts/fetch_script_corpus.sh)\n");
        return 2;
    }
    const edges::BuilderList builders = edges::semantic_builders();
    std::printf("%-8s %7s %9s %9s %10s %12s %9s\n", "language", "files", "fragments", "edges", "build ms",
                "edges/s", "discovered");
    size_t total_edges = 0;
    double total_seconds = 0;
    for (const Language& lang : LANGUAGES) {
        const fs::path dir = fs::path(corpus) / lang.folder;
        const edges::EdgeBuilder* builder = bench::find_builder(builders, lang.builder);
        if (builder == nullptr || !fs::is_directory(dir)) {
            std::printf("%-8s (no %s)\n", lang.folder, builder == nullptr ? "builder" : "corpus");
            continue;
        }
        const std::string root = dir.string();
        const std::vector<std::string> files = bench::corpus_files(root, bench::Listing::Walk, MAX_FILE_BYTES);
        const std::vector<Fragment> fragments = bench::all_fragments(bench::parse_corpus(root, files));
        size_t edge_count = 0;
        const double seconds = best_seconds(runs, [&] {
            const RequestPtr request = unlimited_request();
            edge_count = builder->build(fragments, root, request->stop, request->services).by_id(fragments).size();
        });
        std::vector<std::string> changed;
        const std::string wanted = std::string(" ") + lang.extensions + " ";
        for (const auto& path : files) {
            if (changed.size() == 50) break;
            const std::string ext = util::lowercase_dot_extension(path);
            if (!ext.empty() && wanted.find(" " + ext + " ") != std::string::npos) changed.push_back(path);
        }
        const RequestPtr request = unlimited_request();
        const size_t discovered =
            builder->discover_related_files(changed, files, root, nullptr, request->stop, request->services).size();
        total_edges += edge_count;
        total_seconds += seconds;
        std::printf("%-8s %7zu %9zu %9zu %10.2f %12.0f %9zu\n", lang.folder, files.size(), fragments.size(),
                    edge_count, seconds * 1e3, seconds > 0 ? static_cast<double>(edge_count) / seconds : 0.0,
                    discovered);
    }
    std::printf("family: %zu edges in %.2f ms, %.0f edges/s\n", total_edges, total_seconds * 1e3,
                total_seconds > 0 ? static_cast<double>(total_edges) / total_seconds : 0.0);
    return 0;
}
