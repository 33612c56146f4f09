#include "project_graph.hpp"

#include <system_error>
#include <utility>

#include "edges/mod.hpp"
#include "git/work_tree.hpp"
#include "pipeline/candidate_files.hpp"
#include "pipeline/fragmentation.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {

namespace {

// A stage's own context: nothing limited, no deadline for the stage or its git children.
RequestPtr unlimited_stage_context() { return new_request(ResourceLimits::unlimited(), NO_LIMIT); }

bool cancelled(Request& run) { return run.stop.is_cancelled() || run.stop.has_reason(LimitReason::Cancelled); }

// The failure of a cancelled build. What it had built is handed to the pool to be freed there, so that the
// caller's cancel is answered at once (freeing millions of fragments and edge sets takes seconds).
template <class... Built>
Error cancelled_error(Built&&... built) {
    (pool::release_later_moved(std::move(built)), ...);
    return Error("project graph build cancelled");
}

}  // namespace

Result<ProjectGraph> build_project_graph(std::string_view root_dir) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(std::filesystem::path(std::string(root_dir)), ec);
    if (ec) return Error("failed to canonicalize root_dir '" + std::string(root_dir) + "'");
    const std::string root_text = root.native();
    // A plain folder is walked; inside a repository the root must be one a request may read. A root in git's
    // own folder (a bare repository, a ".git" folder) has no work tree, and the walk reads nothing of git's
    // own: its graph is empty.
    if (auto repo = git::find_work_tree(git::git_of(*unlimited_stage_context()), root_text); !repo.ok()) {
        // Git that cannot answer is no empty repository.
        if (repo.error().kind() != git::GitErrorKind::NotARepo) return std::move(repo).error();
        auto in_git_dir = git::inside_git_dir(git::git_of(*unlimited_stage_context()), root_text);
        if (!in_git_dir.ok() || !in_git_dir.value()) return std::move(repo).error();
        ProjectGraph empty;
        empty.root_dir = std::move(root);
        return empty;
    }

    std::vector<std::string> files;
    {
        RequestPtr run = unlimited_stage_context();
        CandidateListing listing = list_candidates_unexcluded(root_text, {}, *run);
        if (cancelled(*run)) return cancelled_error();
        // A listing git could not make, or whose ignored files git could not tell (every file then counts
        // as withheld), fails the graph: it is not the repository's.
        if (listing.error) return std::move(*listing.error);
        if (listing.failure) return git::GitError::io_message("git could not list the repository's files");
        files = finish_candidate_listing(std::move(listing), root_text, PathSet{}, {}, *run);
        if (cancelled(*run)) return cancelled_error();
        if (run->stop.has_reason(LimitReason::ReadFailed))
            return git::GitError::io_message("git could not tell which of the repository's files it ignores");
    }

    std::vector<Fragment> fragments;
    {
        RequestPtr run = unlimited_stage_context();
        FragmentIdSet seen;
        fragments = parse_files_within_budget(files, root_text, {}, seen, nullptr, false, *run,
                                              std::span<const HunkLines>{});
        if (cancelled(*run)) return cancelled_error(std::move(fragments), std::move(seen), std::move(files));
    }
    pool::release_later_moved(std::move(files));
    count_fragment_tokens_leaf(fragments);

    ProjectGraph project;
    {
        RequestPtr run = unlimited_stage_context();
        AssembledEdges assembled = edges::build_all_edges(
            fragments, root_text, edges::skips_history_and_similarity(fragments.size()), run->stop, run->services);
        if (cancelled(*run)) return cancelled_error(std::move(fragments), std::move(assembled));
        {
            // The analytics and exports read a fragment's id, symbol, kind and token count. Its text and its
            // identifier set, most of what a fragment holds, were for the edge builders: they go before the graph
            // is built, freed on the pool, so that their memory is not held while the graph takes its own.
            std::vector<SharedString> texts;
            std::vector<SharedIdentifiers> identifiers;
            texts.reserve(fragments.size());
            identifiers.reserve(fragments.size());
            for (Fragment& f : fragments) {
                texts.push_back(std::exchange(f.content, nullptr));
                identifiers.push_back(std::exchange(f.identifiers, SharedIdentifiers{}));
            }
            pool::release_later_moved(std::move(texts));
            pool::release_later_moved(std::move(identifiers));
        }
        project.graph = build_fragment_graph(fragments, std::move(assembled), run->stop);
        // The graph build stops on a cancellation too, with the nodes and no edges: not a graph to hand out.
        if (cancelled(*run)) return cancelled_error(std::move(fragments), std::move(project));
    }

    {
        // Millions of fragments take a while to map: a cancel meanwhile is answered within a stride of them.
        constexpr uint64_t MAP_POLL_STRIDE = 4096;
        RequestPtr run = unlimited_stage_context();
        uint64_t step = 0;
        project.fragments_by_id.reserve(fragments.size());
        for (const Fragment& f : fragments) {
            if (!run_not_cancelled(run->stop, ++step, MAP_POLL_STRIDE))
                return cancelled_error(std::move(fragments), std::move(project));
            project.fragments_by_id.insert_or_assign(f.id, f);
        }
    }
    project.root_dir = std::move(root);
    project.fragments = std::move(fragments);
    return project;
}

}  // namespace quarvel
