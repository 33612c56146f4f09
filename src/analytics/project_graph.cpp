#include "project_graph.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
    pool::return_freed_memory_later();
    return Error("project graph build cancelled");
}

// Frees the texts and identifier sets of the fragments (see the build). False when `run` said stop meanwhile.
bool free_texts_and_identifiers(std::vector<Fragment>& fragments, StopToken& run) {
    // A symbol too long to be held in place was allocated beside its fragment's text as the file was parsed:
    // left there, the symbols keep many of the parse's pages from going back to the system. They are copied,
    // all of them before any is freed (a free's place would take the next copy), and the scattered ones freed.
    constexpr uint64_t SYMBOL_POLL_STRIDE = 4096;
    const size_t in_place = std::string().capacity();
    std::vector<std::pair<uint32_t, std::string>> copies;
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (!run_not_cancelled(run, i, SYMBOL_POLL_STRIDE)) {
            pool::release_later_moved(std::move(copies));
            return false;
        }
        const std::optional<std::string>& symbol = fragments[i].symbol;
        if (symbol && symbol->capacity() > in_place) copies.emplace_back(static_cast<uint32_t>(i), *symbol);
    }
    for (auto& [position, copy] : copies) *fragments[position].symbol = std::move(copy);
    pool::release_later_moved(std::move(copies));

    // Freed side by side on the pool (one thread alone took some fifteen seconds over them at kernel scale).
    // What a cancel leaves unfreed goes with the fragments.
    constexpr size_t FREE_GRAIN = 4096;
    std::atomic<bool> stopped{false};
    pool::parallel_chunks(fragments.size(), FREE_GRAIN, [&](size_t begin, size_t end) {
        if (stopped.load(std::memory_order_relaxed) || !run_not_cancelled(run, 0, 1)) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        for (size_t i = begin; i < end; ++i) {
            fragments[i].content = nullptr;
            fragments[i].identifiers = SharedIdentifiers{};
        }
    });
    return !stopped.load(std::memory_order_relaxed);
}

}  // namespace

const Fragment* ProjectGraph::fragment_at_node(size_t node) const noexcept {
    if (node >= node_fragments.size() || node_fragments[node] == NO_FRAGMENT) return nullptr;
    return &fragments[node_fragments[node]];
}

const Fragment* ProjectGraph::fragment_by_id(const FragmentId& id) const {
    auto it = graph.node_index.find(id);
    return it == graph.node_index.end() ? nullptr : fragment_at_node(it->second);
}

bool link_node_fragments(ProjectGraph& project, StopToken* run) {
    // Millions of fragments take a while to file: a cancel meanwhile is answered within a stride of them.
    constexpr uint64_t LINK_POLL_STRIDE = 4096;
    project.node_fragments.assign(project.graph.nodes.size(), ProjectGraph::NO_FRAGMENT);
    const auto& index = project.graph.node_index;
    for (size_t p = 0; p < project.fragments.size(); ++p) {
        if (run != nullptr && !run_not_cancelled(*run, p + 1, LINK_POLL_STRIDE)) {
            project.node_fragments = {};
            return false;
        }
        if (auto it = index.find(project.fragments[p].id); it != index.end())
            project.node_fragments[it->second] = static_cast<uint32_t>(p);
    }
    return true;
}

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
        // The analytics and exports read a fragment's id, symbol, kind and token count. Its text and its
        // identifier set, most of what a fragment holds, are for the edge builders: they go as soon as the
        // builders are done, before the edges are merged and pruned, so that their memory is not held while the
        // assembly and the graph take their own.
        const auto free_texts = [&] {
            // What the parse and the builders freed is kept by the allocator for later allocations; the
            // assembly and the graph take far less, so the rest goes back to the system.
            if (free_texts_and_identifiers(fragments, run->stop)) pool::return_freed_memory_later();
        };
        AssembledEdges assembled = edges::build_all_edges(fragments, root_text,
                                                          edges::skips_history_and_similarity(fragments.size()),
                                                          run->stop, run->services, free_texts);
        if (cancelled(*run)) return cancelled_error(std::move(fragments), std::move(assembled));
        project.graph = build_fragment_graph(fragments, std::move(assembled), run->stop);
        // The graph build stops on a cancellation too, with the nodes and no edges: not a graph to hand out.
        if (cancelled(*run)) return cancelled_error(std::move(fragments), std::move(project));
    }

    project.fragments = std::move(fragments);
    {
        RequestPtr run = unlimited_stage_context();
        if (!link_node_fragments(project, &run->stop)) return cancelled_error(std::move(project));
    }
    project.root_dir = std::move(root);
    // The graph build's own working sets are freed too: the graph handed out is all the build holds.
    pool::return_freed_memory_later();
    return project;
}

}  // namespace quarvel
