/*
 * Links fragments of files that changed together in git history. One git log call yields a text
 * that is split into the path lists of the commits; each two paths sharing a commit are counted,
 * and pairs reaching the minimum count become weighted edges between the files' representative
 * fragments. The parsed paths are views into the git output, so that output must stay alive until
 * the last look-up. A missing root, a rejected revision, a failed git call or a stop during
 * counting gives no edges.
 */
#include "edges/history/cochange.hpp"

#include <algorithm>
#include <cmath>

#include <boost/unordered/unordered_flat_map.hpp>

#include "edges/file_index.hpp"
#include "edges/weights.hpp"
#include "git/range.hpp"   // validate_revision
#include "git/runner.hpp"
#include "util/repo_path.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

const CochangeParams& cochange_params() {
    static const CochangeParams params{};
    return params;
}

std::vector<std::string> cochange_git_args(std::string_view revision) {
    // The format puts a 0x1e byte ahead of each commit's paths, which the parser splits on. The
    // closing "--" makes git take the revision as a revision, not a path.
    return {"log",
            "--name-only",
            "-z",
            "--format=%x1e",
            "-n" + std::to_string(cochange_params().max_commits),
            "--end-of-options",
            std::string(revision),
            "--"};
}

// Empty pieces are dropped at both levels: 0x1e, newline, "a.c", NUL, "b.c", NUL gives one commit
// with two paths, and a commit without paths leaves no entry.
std::vector<std::vector<std::string_view>> parse_cochange_log(std::string_view output) {
    std::vector<std::vector<std::string_view>> commits;
    size_t pos = 0;
    while (pos <= output.size()) {
        size_t end = output.find('\x1e', pos);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view piece = output.substr(pos, end - pos);
        std::vector<std::string_view> paths;
        size_t i = 0;
        while (i <= piece.size()) {
            // The explicit length 2 keeps the NUL in the separator set; a plain literal would end
            // before it.
            size_t j = piece.find_first_of(std::string_view("\n\0", 2), i);
            if (j == std::string_view::npos) j = piece.size();
            if (j > i) paths.push_back(piece.substr(i, j - i));
            i = j + 1;
        }
        if (!paths.empty()) commits.push_back(std::move(paths));
        pos = end + 1;
    }
    return commits;
}

BuiltEdges CochangeEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    if (!root) return edges;
    uint64_t polls = 0;
    if (!poll_run(run, polls++, 1, 0)) return edges;
    const EdgeWeight& kind = edge_weight("cochange");
    const CochangeParams& params = cochange_params();

    const std::string revision = services.history_revision().value_or("HEAD");
    // A revision that is not a plain revision text is never handed to git.
    if (!git::validate_revision(revision).ok()) return edges;
    const std::vector<std::string> args = cochange_git_args(revision);
    auto output = git::run_git({run, services}, *root, args);
    if (!output.ok()) return edges;
    const std::vector<std::vector<std::string_view>> commits = parse_cochange_log(*output);

    // Pair counts over interned paths; a pair is (smaller path, larger path) by bytes.
    StringMap<uint32_t> path_ids;
    std::vector<std::string_view> path_texts;
    auto intern = [&](std::string_view p) {
        auto it = path_ids.find(p);
        if (it != path_ids.end()) return it->second;
        const auto id = static_cast<uint32_t>(path_texts.size());
        path_ids.emplace(std::string(p), id);
        path_texts.push_back(p);
        return id;
    };
    boost::unordered_flat_map<uint64_t, uint64_t> counts;
    std::vector<uint32_t> ids;
    for (const auto& commit : commits) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) return edges;
        // One path makes no pair, and pairs grow with the square of the list: 20 paths already
        // make 190.
        if (commit.size() < 2 || commit.size() > params.max_files_per_commit) continue;
        ids.clear();
        for (std::string_view p : commit) ids.push_back(intern(p));
        for (size_t i = 0; i < ids.size(); ++i) {
            for (size_t j = i + 1; j < ids.size(); ++j) {
                uint32_t a = ids[i];
                uint32_t b = ids[j];
                // Ordering by text gives both listing orders of a pair the same key, with the
                // smaller path's id in the upper 32 bits.
                if (path_texts[b] < path_texts[a]) std::swap(a, b);
                ++counts[static_cast<uint64_t>(a) << 32 | b];
            }
        }
    }

    // Representatives by repository-relative path.
    StringMap<FragmentId> by_relative;
    for (auto& [path, id] : representative_fragments_by_path(fragments)) {
        if (path.starts_with('/')) {
            auto rel = relative_to_root(*root, path);
            // Log paths are relative, so absolute ones are cut to match; those without a relative
            // form are skipped.
            if (!rel) continue;
            by_relative.insert_or_assign(rel->bytes(), id);
        } else {
            by_relative.insert_or_assign(path, id);
        }
    }

    for (const auto& [key, count] : counts) {
        if (count < params.min_pair_count) continue;
        // A stop here keeps the edges added so far.
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) break;
        auto a = by_relative.find(path_texts[key >> 32]);
        auto b = by_relative.find(path_texts[key & 0xffffffffu]);
        // The equal-fragment test also drops a path paired with itself.
        if (a == by_relative.end() || b == by_relative.end() || a->second == b->second) continue;
        // Growth is logarithmic up to the cap: count 3 gives ln 4, count 15 gives ln 16, just
        // twice as much.
        const double w = std::min(params.weight_scale * std::log(1.0 + static_cast<double>(count)), kind.weight);
        add_edge_pair(edges, a->second, b->second, w, kind.reverse_factor);
    }
    return edges;
}

}  // namespace quarvel::edges
