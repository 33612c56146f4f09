// Configuration and infrastructure builders over real trees (plain main).
// Usage: config_edges_driver [--runs R] DIR...
//
// Each DIR (a package source tree: charts, manifests, workflows, Terraform and HCL files) is walked; every
// regular file up to the size cap is parsed into fragments as a run parses it. Then, under a run context
// with the request limits of the environment (default time-out 300 s), the eight configuration and
// infrastructure builders run one by one; for each the best of R runs (default 3) is reported with its edge
// count, followed by the builder's discovery with every file of its kind as the changed set. A crash, a
// sanitizer report or a run that hits a limit shows here. scripts/fetch_config_edges_corpus.sh fetches the
// trees into a cache outside the work tree.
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

#include "edges/mod.hpp"
#include "parsers/mod.hpp"
#include "resource.hpp"
#include "tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace quarvel;

constexpr std::string_view BUILDERS[] = {"configtocode", "cicd",   "docker",    "buildsystem",
                                         "helm",         "kubernetes", "terraform", "ansible"};

std::vector<Fragment> parse_tree(const fs::path& dir, std::vector<std::string>& files) {
    std::vector<Fragment> out;
    const uint64_t cap = fixed_limits().max_file_bytes;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink() || !it->is_regular_file() || it->file_size() > cap) continue;
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        if (!is_valid_utf8(text)) continue;
        std::vector<Fragment> parsed = parsers::parse_with_registry(make_shared_string(p.string()), text);
        count_fragment_tokens_leaf(parsed);
        files.push_back(p.string());
        for (Fragment& f : parsed) out.push_back(std::move(f));
    }
    return out;
}

const edges::EdgeBuilder* find_builder(const edges::BuilderList& all, std::string_view name) {
    for (const auto& b : all)
        if (b->name() == name) return b.get();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else dirs.emplace_back(argv[i]);
    }
    if (dirs.empty()) {
        std::fprintf(stderr, "usage: config_edges_driver [--runs R] DIR...\n");
        return 2;
    }
    edges::BuilderList all = edges::config_builders();
    for (auto& b : edges::semantic_builders()) all.push_back(std::move(b));
    for (const std::string& dir : dirs) {
        std::vector<std::string> files;
        const std::vector<Fragment> fragments = parse_tree(dir, files);
        std::printf("%s: %zu files, %zu fragments\n", dir.c_str(), files.size(), fragments.size());
        for (std::string_view name : BUILDERS) {
            const edges::EdgeBuilder* builder = find_builder(all, name);
            if (builder == nullptr) continue;
            double best = 1e300;
            size_t count = 0;
            std::vector<std::string> reasons;
            for (int r = 0; r < runs; ++r) {
                RunContextPtr ctx = run_context_for_timeout(300);
                RunContextGuard guard(ctx);
                const auto t0 = Clock::now();
                const edges::EdgeDict e = builder->build(fragments, std::string_view(dir));
                best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                count = e.size();
                reasons.clear();
                for (LimitReason reason : ctx->reasons_snapshot()) reasons.emplace_back(limit_reason_name(reason));
            }
            // Discovery with every file as a candidate and a sample of files as the changed set.
            std::vector<std::string> changed;
            for (size_t i = 0; i < files.size(); i += std::max<size_t>(1, files.size() / 16)) changed.push_back(files[i]);
            RunContextPtr ctx = run_context_for_timeout(300);
            RunContextGuard guard(ctx);
            const auto t0 = Clock::now();
            const auto found = builder->discover_related_files(changed, files, std::string_view(dir), nullptr);
            const double discover_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            std::string joined;
            for (const auto& r : reasons) joined += " " + r;
            std::printf("  %-12s build %9.2f ms %7zu edges | discovery %8.2f ms %5zu paths%s%s\n",
                        std::string(name).c_str(), best, count, discover_ms, found.size(),
                        reasons.empty() ? "" : " | limits:", joined.c_str());
        }
    }
    return 0;
}
