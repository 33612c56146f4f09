#pragma once
// The hook's two worker threads: the impact review of a change, and the per-symbol impact texts behind a
// search hint. Each sends exactly one reply over its channel; the dispatcher waits for it only until the
// event's budget ends (run_worker).

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "hook/channel.hpp"
#include "hook/git_classify.hpp"
#include "util/engine_thread.hpp"
#include "util/request_services.hpp"

namespace quarvel::hook {

struct ReviewText {
    std::string text;    // the context text for the agent
    std::string record;  // the header line of the review, stored as the review record
    bool partial = false;
};
using ReviewReply = std::variant<ReviewText, std::string_view>;  // or an error tag

struct SearchTexts {
    std::map<std::string, std::string> texts;  // symbol -> what references it
    std::set<std::string> layout_only;         // symbols edited only in comments, formatting or position
    bool partial = false;
};
using SearchReply = std::variant<SearchTexts, std::string_view>;  // or an error tag

// A worker is handed the services of the event it answers: the runs it starts read the event's object
// folders (what the event wrote for git, a staged tree's objects).
using ReviewWorker = std::function<void(OneShot<ReviewReply>::Sender, const RequestServices& event, std::string root,
                                        std::string range, ReviewTarget target, bool is_post)>;
using SearchWorker = std::function<void(OneShot<SearchReply>::Sender, const RequestServices& event, std::string root)>;

void hook_review_worker(OneShot<ReviewReply>::Sender sender, const RequestServices& event, std::string root,
                        std::string range, ReviewTarget target, bool is_post);
void hook_search_worker(OneShot<SearchReply>::Sender sender, const RequestServices& event, std::string root);

// The opening sentence of a review for its target and event kind.
[[nodiscard]] std::string review_opening_sentence(const ReviewTarget& target, bool is_post);
// The symbol of a layout-only entry "{path}::{symbol} ({lines})"; none for other shapes.
[[nodiscard]] std::optional<std::string> layout_only_symbol(std::string_view entry);

// How long the dispatcher waits, from the event's start, for a worker's reply.
inline constexpr std::chrono::seconds HOOK_WAIT{30};

// How often the wait for a worker looks at the event's cancellation, and how long it then still waits for
// the worker's partial reply. The worker stops at its next poll, but killing its git child, finishing what
// it gathered and writing the text take a few hundred milliseconds on a busy machine: a shorter grace
// drops a partial review that was almost there and answers nothing instead.
inline constexpr std::chrono::milliseconds HOOK_CANCEL_CHECK{25};
inline constexpr std::chrono::milliseconds HOOK_CANCEL_GRACE{1000};

// Starts `worker` on a detached thread with the sending end of a fresh channel and waits for its reply
// until HOOK_WAIT after `start`: the reply, or the tag "timeout", "cancelled" or "error:panic". The worker
// observes the event's cancellation (`cancel`, none: never cancelled): a cancelled event's analysis stops and
// says so; the worker's thread takes it as its cancel state and the caller's environment as its own, so the
// requests made inside observe both. The worker is handed the services of the event's run (`event`, kept
// until the worker ends), so that the runs it starts read the object folders of the event. The wait looks at the cancellation too, and once it is set gives the
// worker HOOK_CANCEL_GRACE to reply with what it has.
template <class Reply, class Worker, class... Args>
std::variant<Reply, std::string_view> run_worker(std::chrono::steady_clock::time_point start, CancelStatePtr cancel,
                                                 RequestPtr event, const Worker& worker, Args... args) {
    auto [sender, receiver] = OneShot<Reply>::make();
    // A failure on the worker's thread (a failed allocation, any throw) ends it without a reply: the receiver
    // sees the channel close.
    start_detached([worker, cancel, event = std::move(event), environment = installed_environment(),
                    sender = std::move(sender), ... args = std::move(args)]() mutable {
        const CancelStateGuard observed(cancel);
        std::optional<EnvironmentScope> request_environment;
        if (environment) request_environment.emplace(std::move(*environment));
        worker(std::move(sender), event->services, std::move(args)...);
    });
    auto until = start + HOOK_WAIT;
    bool cancelled = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (!cancelled && cancel && cancel->is_cancelled()) {
            cancelled = true;
            until = std::min(until, now + HOOK_CANCEL_GRACE);
        }
        auto got = receiver.receive(std::max(now, std::min(until, now + HOOK_CANCEL_CHECK)));
        if (auto* failure = std::get_if<ReceiveFailure>(&got)) {
            if (*failure == ReceiveFailure::Timeout && std::chrono::steady_clock::now() < until) continue;
            if (cancelled) return std::string_view("cancelled");
            return std::string_view(*failure == ReceiveFailure::Timeout ? "timeout" : "error:panic");
        }
        return std::move(std::get<Reply>(got));
    }
}

}  // namespace quarvel::hook
