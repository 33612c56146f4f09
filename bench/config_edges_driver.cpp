// Configuration and infrastructure builders over real trees (plain main).
// Usage: config_edges_driver [--runs R] DIR...
//
// Each DIR (a package source tree: charts, manifests, workflows, Terraform and HCL files) is walked; every
// regular file up to the size cap is parsed into fragments as a run parses it. Then, under a request
// with the request limits of the environment (default time-out 300 s), the eight configuration and
// infrastructure builders run one by one; for each the best of R runs (default 3) is reported with its edge
// count, followed by the builder's discovery with every file of its kind as the changed set. A crash, a
// sanitizer report or a run that hits a limit shows here. scripts/fetch_config_edges_corpus.sh fetches the
// trees into a cache outside the work tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "edges/mod.hpp"
#include "util/request_services.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quarvel;

constexpr std::string_view BUILDERS[] = {"configtocode", "cicd",   "docker",    "buildsystem",
                                         "helm",         "kubernetes", "terraform", "ansible"};

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--runs"});
    const int runs = args.runs();
    const std::vector<std::string>& dirs = args.positional();
    if (dirs.empty()) {
        std::fprintf(stderr, "usage: config_edges_driver [--runs R] DIR...\n");
        return 2;
    }
    edges::BuilderList all = edges::config_builders();
    for (auto& b : edges::semantic_builders()) all.push_back(std::move(b));
    for (const std::string& dir : dirs) {
        const std::vector<std::string> files = bench::corpus_files(dir, bench::Listing::Walk);
        const std::vector<Fragment> fragments = bench::all_fragments(bench::parse_corpus(dir, files));
        std::printf("%s: %zu files, %zu fragments\n", dir.c_str(), files.size(), fragments.size());
        for (std::string_view name : BUILDERS) {
            const edges::EdgeBuilder* builder = bench::find_builder(all, name);
            if (builder == nullptr) continue;
            double best = 1e300;
            size_t count = 0;
            std::vector<std::string> reasons;
            for (int r = 0; r < runs; ++r) {
                RequestPtr ctx = request_for_timeout(300);
                const auto t0 = Clock::now();
                const edges::EdgeDict e =
                    builder->build(fragments, std::string_view(dir), ctx->stop, ctx->services).by_id(fragments);
                best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                count = e.size();
                reasons.clear();
                for (LimitReason reason : ctx->stop.reasons_snapshot()) reasons.emplace_back(limit_reason_name(reason));
            }
            // Discovery with every file as a candidate and a sample of files as the changed set.
            std::vector<std::string> changed;
            for (size_t i = 0; i < files.size(); i += std::max<size_t>(1, files.size() / 16)) changed.push_back(files[i]);
            RequestPtr ctx = request_for_timeout(300);
            const auto t0 = Clock::now();
            const auto found = builder->discover_related_files(changed, files, std::string_view(dir), nullptr, ctx->stop,
                                                               ctx->services);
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
