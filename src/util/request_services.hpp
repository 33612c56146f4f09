// The services of one request, handed to the stages that read through them: where its file text comes
// from (a snapshot of a revision, else the working tree under its root), the include targets it already
// holds, the revision its history is read at, the git answers it keeps for its own life and the object
// folders its git children read, and the environment it read when it started. And the request itself: its
// stop token, its services and the counters its report states, owned together by what starts the request,
// which passes each down by reference.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stop_token.hpp"
#include "util/environment.hpp"

namespace quarvel {

// Opaque here: a snapshot of the file text of one revision (defined with the git object reader), and the
// include targets a request already holds (defined with the edge builders).
class SourceSnapshot;
namespace edges {
class IncludeLookup;
}

// An answer a request keeps for its own life so that it asks each question once: a finished child's exit
// status and its output texts.
struct RememberedAnswer {
    int status = 0;
    std::string out;
    std::string err;
};
using RememberedAnswerPtr = std::shared_ptr<const RememberedAnswer>;

// A folder of git objects that a request's git children read besides the repository's own store (the
// private folder its staged tree was written to), with the owner that keeps the folder while the request
// holds it.
struct ObjectFolder {
    std::string path;
    std::shared_ptr<const void> owner;
};

// What all the answers one request keeps may hold, in bytes; past it answers are no longer kept.
inline constexpr size_t REMEMBERED_ANSWER_BYTES = size_t{256} << 20;

// Every member may be read and set from any of the request's threads.
class RequestServices {
public:
    // The environment is the one installed on the thread that makes the services (none outside any request).
    RequestServices() : environment_(installed_environment()) {}
    RequestServices(const RequestServices&) = delete;
    RequestServices& operator=(const RequestServices&) = delete;

    // The request's environment (none when it was made outside any request: its readers then see the process
    // environment as it is at each read).
    [[nodiscard]] const EnvironmentSnapshot* environment() const noexcept {
        return environment_ ? &*environment_ : nullptr;
    }

    // Where file text comes from: the snapshot (none: the working tree), and the canonical root of the
    // repository whose working tree is read (empty when none was named), so that working-tree reads stay
    // inside it.
    void set_source(std::shared_ptr<SourceSnapshot> snapshot);
    [[nodiscard]] std::shared_ptr<SourceSnapshot> source() const;
    void set_working_root(std::string canonical_root);
    [[nodiscard]] std::string working_root() const;

    // The include targets the request already holds (none: every file is read).
    void set_include_lookup(std::shared_ptr<const edges::IncludeLookup> lookup);
    [[nodiscard]] std::shared_ptr<const edges::IncludeLookup> include_lookup() const;

    // The revision the request's history is read at (none: HEAD).
    void set_history_revision(std::optional<std::string> revision);
    [[nodiscard]] std::optional<std::string> history_revision() const;

    // The object folders of the request, in the order they were added (a folder added again is kept
    // once); each is kept until the services end.
    void add_object_folder(ObjectFolder folder);
    [[nodiscard]] std::vector<ObjectFolder> object_folders() const;

    // Lets go, on the calling thread, of what the services keep that runs git or holds its files: the
    // source (whose readers' children then end) and the object folders (removed with their last owner).
    // A request calls it before it answers, when nothing of it asks git again, so that nothing it started
    // outlives its answer, however late what else it built is freed.
    void end_git_work() noexcept;

    // The answer to the question `key` (the whole question, e.g. a git command line): the one the request
    // already has, else what `ask` returns, kept for the rest of the request when it is an answer (not
    // null) within REMEMBERED_ANSWER_BYTES in all (a quarter of it for one answer). A thread that asks
    // while another is asking the same question waits for that answer (and asks itself when none came); a
    // task taking turns on a thread (util/fibers.hpp) waits giving up its turn, since the asker may be
    // another task of the same thread. A task that may not give up its turn where it asks never waits for
    // an asker of its own thread (that asker could not run again until it stopped waiting): it asks itself,
    // as does a waiter whose request `stop` stops meanwhile, so that no wait here outlasts the request.
    // Answers are never shared between requests, so none is staler than the request.
    RememberedAnswerPtr answer_once(std::string_view key, const std::function<RememberedAnswerPtr()>& ask,
                                    const StopToken* stop = nullptr) const;

private:
    struct AnswerSlot {
        bool ready = false;
        RememberedAnswerPtr answer;
        std::thread::id asker = std::this_thread::get_id();
    };

    const std::optional<EnvironmentSnapshot> environment_;
    mutable std::mutex mu_;
    std::shared_ptr<SourceSnapshot> source_;
    std::string working_root_;
    std::shared_ptr<const edges::IncludeLookup> include_lookup_;
    std::optional<std::string> history_revision_;
    std::vector<ObjectFolder> object_folders_;

    // The remembered answers (a cache of the request: kept behind their own lock, filled by const readers).
    mutable std::mutex answers_mu_;
    mutable std::condition_variable answers_cv_;
    mutable std::map<std::string, std::shared_ptr<AnswerSlot>, std::less<>> answers_;
    mutable size_t answer_bytes_ = 0;
};

// What a request counts for its report besides what its stop token counts: the candidate files it listed,
// the edges its graph kept, and the distinct paths it examined and withheld. Any of its threads may count.
class RequestCounters {
public:
    void set_candidate_files(uint64_t count) noexcept { candidate_files_.store(count, std::memory_order_relaxed); }
    void set_final_edges(uint64_t count) noexcept { final_edges_.store(count, std::memory_order_relaxed); }
    void record_withheld_paths(const std::vector<std::string>& paths);
    [[nodiscard]] size_t withheld_path_count() const;
    // The stop token's counters with these.
    [[nodiscard]] ResourceCounters snapshot(const StopToken& stop) const;

private:
    std::atomic<uint64_t> candidate_files_{0};
    std::atomic<uint64_t> final_edges_{0};
    mutable std::mutex mu_;
    std::set<std::string> withheld_paths_;
};

// One request: its stop token and its services, made together by what starts the request and kept for
// its life (a scored state keeps its request, so that selection and assembly record into the same one).
// The stages take `stop` and `services` by reference; nothing finds a request but through them.
struct Request {
    Request(const ResourceLimits& limits, const StopBounds& bounds, CancelStatePtr cancel_state)
        : stop(limits, bounds, std::move(cancel_state)) {}
    Request(const ResourceLimits& limits, std::optional<Instant> deadline, std::optional<Instant> child_deadline,
            std::optional<uint64_t> poll_allowance, CancelStatePtr cancel_state,
            uint64_t git_timeout_secs = DEFAULT_GIT_TIMEOUT_SECS)
        : stop(limits, deadline, child_deadline, poll_allowance, std::move(cancel_state), git_timeout_secs) {}
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    StopToken stop;
    RequestServices services;
    RequestCounters counters;
};
using RequestPtr = std::shared_ptr<Request>;

// `request`, or an unlimited one when none is named: the run of work that was handed none.
[[nodiscard]] RequestPtr request_or_unlimited(const RequestPtr& request);

// The stop token of a request that may be absent (none: nothing stops the work).
[[nodiscard]] inline StopToken* stop_of(const RequestPtr& request) noexcept {
    return request ? &request->stop : nullptr;
}

// The factories take the thread's cancel state (a fresh one when none is installed).
//
// A request under `limits` whose git children may each run child_timeout_secs (see stop_bounds).
[[nodiscard]] RequestPtr new_request(const ResourceLimits& limits, uint64_t child_timeout_secs);
// read_resource_limits(timeout) then new_request(limits, timeout).
[[nodiscard]] RequestPtr request_for_timeout(uint64_t timeout_secs);
// A request that only runs git: every limit lifted, no deadline, and each git child may run
// `git_timeout_secs`.
[[nodiscard]] RequestPtr git_request(uint64_t git_timeout_secs);
// Every limit lifted and no deadline (for itself or its git children): the run of work that was handed none.
[[nodiscard]] RequestPtr unlimited_request();

// Installs the environment `request` started with on the calling thread for the scope's life (nothing for
// none, or for a request made outside any request), so that a stage run by a later call of the module, and
// the work it hands to the pool, read the knobs of the request whose state it carries on.
class RequestEnvironmentScope {
public:
    explicit RequestEnvironmentScope(const RequestPtr& request) {
        if (request && request->services.environment() != nullptr) scope_.emplace(*request->services.environment());
    }

private:
    std::optional<EnvironmentScope> scope_;
};

// The request's environment, else (services made outside any request) the process environment read now.
[[nodiscard]] EnvironmentSnapshot environment_of(const RequestServices& services);

// A request made inside another reads what that one wrote: `inner` gets the object folders of `outer`.
void share_object_folders(const RequestServices& outer, RequestServices& inner);

}  // namespace quarvel
