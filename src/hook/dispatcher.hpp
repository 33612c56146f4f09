#pragma once
// The answer to one tool event of a coding agent: the search hint after a search, the record of the
// repository state before a landing command, the impact gate before a commit or pull request, and the
// review of what landed or was inspected. Never fails: every failure is silence with an outcome tag.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "hook/outcome.hpp"
#include "hook/workers.hpp"
#include "resource.hpp"

namespace quarvel::hook {

// How long the dispatcher waits, from the event's start, for a worker's reply.
inline constexpr std::chrono::seconds HOOK_WAIT{30};

struct HookWorkers {
    ReviewWorker review = hook_review_worker;
    SearchWorker search = hook_search_worker;
};

[[nodiscard]] HookResult respond_to_hook_event(bool is_post, std::string_view stdin_text, bool gate,
                                               std::chrono::steady_clock::time_point start, HookOutcome& outcome,
                                               const HookWorkers& workers = {});

// No path: the directory; an absolute path unchanged; any other path joined to the directory.
[[nodiscard]] std::string path_in_dir(std::string_view dir, const std::optional<std::string>& path);

// Starts `worker` on a detached thread with the sending end of a fresh channel and waits for its reply
// until HOOK_WAIT after `start`: the reply, or the tag "timeout" or "error:panic". The worker observes the
// event's cancellation: a cancelled event's analysis stops and says so.
template <class Reply, class Worker, class... Args>
std::variant<Reply, std::string_view> run_worker(std::chrono::steady_clock::time_point start, const Worker& worker,
                                                 Args... args) {
    auto [sender, receiver] = OneShot<Reply>::make();
    CancelStatePtr cancel = current_cancel_state();
    if (const RunContextPtr event = current_run_context()) cancel = event->cancel_state();
    std::thread([worker, cancel = std::move(cancel), sender = std::move(sender), ... args = std::move(args)]() mutable {
        const CancelStateGuard observed(std::move(cancel));
        // A failure inside the worker ends the thread without a reply; the receiver sees the channel close.
        try {
            worker(std::move(sender), std::move(args)...);
        } catch (...) {
        }
    }).detach();
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - start;
    const auto remaining = elapsed >= HOOK_WAIT ? std::chrono::steady_clock::duration::zero() : HOOK_WAIT - elapsed;
    auto got = receiver.receive(now + remaining);
    if (auto* failure = std::get_if<ReceiveFailure>(&got)) {
        return std::string_view(*failure == ReceiveFailure::Timeout ? "timeout" : "error:panic");
    }
    return std::move(std::get<Reply>(got));
}

}  // namespace quarvel::hook
