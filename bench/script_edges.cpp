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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edges/file_index.hpp"
#include "edges/mod.hpp"
#include "parsers/mod.hpp"
#include "tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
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

const edges::EdgeBuilder* find_builder(const edges::BuilderList& list, std::string_view name) {
    for (const auto& b : list)
        if (b->name() == name) return b.get();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            corpus = argv[i];
        }
    }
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
        const edges::EdgeBuilder* builder = find_builder(builders, lang.builder);
        if (builder == nullptr || !fs::is_directory(dir)) {
            std::printf("%-8s (no %s)\n", lang.folder, builder == nullptr ? "builder" : "corpus");
            continue;
        }
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            std::error_code ec;
            if (entry.is_symlink(ec) || !entry.is_regular_file(ec) || entry.file_size(ec) > MAX_FILE_BYTES) continue;
            files.push_back(entry.path().string());
        }
        std::sort(files.begin(), files.end());
        std::vector<Fragment> fragments;
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            std::vector<Fragment> parsed = parsers::parse_with_registry(make_shared_string(path), text.str());
            count_fragment_tokens_leaf(parsed);
            for (Fragment& f : parsed) fragments.push_back(std::move(f));
        }
        const std::string root = dir.string();
        size_t edge_count = 0;
        const double seconds = best_seconds(runs, [&] { edge_count = builder->build(fragments, root).size(); });
        std::vector<std::string> changed;
        const std::string wanted = std::string(" ") + lang.extensions + " ";
        for (const auto& path : files) {
            if (changed.size() == 50) break;
            const std::string ext = edges::lowercase_dot_extension(path);
            if (!ext.empty() && wanted.find(" " + ext + " ") != std::string::npos) changed.push_back(path);
        }
        const size_t discovered = builder->discover_related_files(changed, files, root, nullptr).size();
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
