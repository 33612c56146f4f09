// Edge driver benchmark (plain main). Usage: edge_driver [--threads N] [--runs R] REPO
//
// Parses every file of a git repository (its tracked files that fit the size cap and have a parser) into
// fragments as a run does, then reports, each figure the best of R runs (default 3):
//   - the whole edge build as the scorers call it (similarity and history left out above 2000 fragments)
//     and with all six families, in fragments per second, with the edge counts;
//   - the lexical similarity builder and the sibling builder alone over growing prefixes of the file list
//     (1/8, 1/4, 1/2, all), in microseconds per fragment: a flat column means the pair list and the
//     sibling pass grow linearly with the input;
//   - the peak resident memory after parsing, after the edge builds and at the end.
// scripts/make_bench_repo.sh builds repositories of registry package sources with real history
// (`QV_BENCH_PROFILE=large scripts/make_bench_repo.sh` gives one of more than 10,000 files).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "bench_support.hpp"
#include "edges/mod.hpp"
#include "edges/similarity/lexical.hpp"
#include "edges/structural/sibling.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quarvel;

using bench::best_seconds;
using bench::peak_rss_mib;

struct Parsed {
    std::vector<std::string> files;  // absolute, sorted
    std::vector<Fragment> fragments;  // in file order
    std::vector<size_t> file_end;     // per file: the end of its fragments in `fragments`
    size_t bytes = 0;
};

Parsed parse_repository(const std::string& root) {
    Parsed p;
    for (bench::FileFragments& f : bench::parse_corpus(root, bench::corpus_files(root, bench::Listing::Tracked))) {
        p.bytes += f.bytes;
        p.files.push_back(std::move(f.path));
        for (Fragment& fragment : f.fragments) p.fragments.push_back(std::move(fragment));
        p.file_end.push_back(p.fragments.size());
        std::vector<Fragment>().swap(f.fragments);
    }
    return p;
}

// The fragments of the first `files` files.
std::span<const Fragment> first_files(const Parsed& p, size_t files) {
    const size_t end = files == 0 ? 0 : p.file_end[std::min(files, p.file_end.size()) - 1];
    return std::span<const Fragment>(p.fragments.data(), end);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Args args(argc, argv, {"--threads", "--runs"});
    const size_t threads = args.count("--threads", 0);
    const int runs = args.runs();
    const std::string root = args.last_positional();
    if (root.empty()) {
        std::fprintf(stderr, "usage: edge_driver [--threads N] [--runs R] REPO\n");
        return 2;
    }
    std::optional<tbb::global_control> limit;
    if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);

    const auto parse_start = Clock::now();
    const Parsed parsed = parse_repository(root);
    const std::span<const Fragment> all = parsed.fragments;
    std::printf("repository %s: %zu files, %.1f MiB, %zu fragments (parsed in %.1f s on %zu threads)\n", root.c_str(),
                parsed.files.size(), static_cast<double>(parsed.bytes) / 1048576.0, all.size(),
                std::chrono::duration<double>(Clock::now() - parse_start).count(), pool::concurrency());
    const double rss_parsed = peak_rss_mib();
    std::printf("peak memory after parsing: %.0f MiB\n\n", rss_parsed);

    for (bool skip : {edges::skips_history_and_similarity(all.size()), false}) {
        AssembledEdges result;
        const double s = best_seconds(runs, [&] {
            RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
            result = edges::build_all_edges(all, root, skip, ctx->stop, ctx->services);
        });
        uint64_t raw = 0;
        for (const CategoryEmission& e : result.stats.emissions) raw += e.raw;
        std::printf("build_all_edges (%s): %.2f s, %.0f fragments/s; %llu builder edges, %llu pairs, %zu final edges\n",
                    skip ? "as scored: similarity and history left out" : "all six families", s,
                    static_cast<double>(all.size()) / s, static_cast<unsigned long long>(raw),
                    static_cast<unsigned long long>(result.stats.edges_before_cap), result.records.size());
        for (const CategoryEmission& e : result.stats.emissions) {
            std::printf("    %-15s raw %10llu  deduped %10llu\n", std::string(edge_category_name(e.category)).c_str(),
                        static_cast<unsigned long long>(e.raw), static_cast<unsigned long long>(e.deduped));
        }
        if (!skip) break;
    }

    std::printf("peak memory after the edge builds: %.0f MiB\n", peak_rss_mib());

    std::printf("\nscaling over prefixes of the file list (us per fragment; flat = linear):\n");
    std::printf("  %8s %10s %12s %12s %12s %12s\n", "files", "fragments", "lexical", "lex edges", "sibling", "sib edges");
    const edges::LexicalEdgeBuilder lexical;
    const edges::SiblingEdgeBuilder sibling;
    for (size_t div : {8u, 4u, 2u, 1u}) {
        const size_t files = parsed.files.size() / div;
        const std::span<const Fragment> part = first_files(parsed, files);
        RequestPtr ctx = new_request(ResourceLimits::unlimited(), NO_LIMIT);
        size_t lex_edges = 0, sib_edges = 0;
        const double lex = best_seconds(runs, [&] {
            lex_edges = lexical.build(part, root, ctx->stop, ctx->services).by_id(part).size();
        });
        const double sib = best_seconds(runs, [&] {
            sib_edges = sibling.build(part, root, ctx->stop, ctx->services).by_id(part).size();
        });
        const double n = static_cast<double>(std::max<size_t>(part.size(), 1));
        std::printf("  %8zu %10zu %12.2f %12zu %12.2f %12zu\n", files, part.size(), lex * 1e6 / n, lex_edges,
                    sib * 1e6 / n, sib_edges);
    }
    std::printf("\npeak memory at the end: %.0f MiB (%.0f MiB above the parsed fragments)\n", peak_rss_mib(),
                peak_rss_mib() - rss_parsed);
    return 0;
}
