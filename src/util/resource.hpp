// Transitional: the run context as a stop token with the request's services and the counters of upper
// layers, and the thread's current one.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "request_services.hpp"
#include "stop_token.hpp"

namespace quarvel {

class RunContext;
using RunContextPtr = std::shared_ptr<RunContext>;

class RunContext : public StopToken {
public:
    using StopToken::StopToken;

    RequestServices services;

    void set_final_edges(uint64_t final_edges) noexcept { final_edges_.store(final_edges, std::memory_order_relaxed); }
    [[nodiscard]] size_t examined_paths_count() const;
    void set_history_revision(std::optional<std::string> revision) { services.set_history_revision(std::move(revision)); }
    [[nodiscard]] std::optional<std::string> history_revision() const { return services.history_revision(); }
    void set_source_snapshot(std::shared_ptr<SourceSnapshot> snapshot) { services.set_source(std::move(snapshot)); }
    [[nodiscard]] std::shared_ptr<SourceSnapshot> source_snapshot() const { return services.source(); }
    void add_object_folder(ObjectFolder folder) { services.add_object_folder(std::move(folder)); }
    [[nodiscard]] std::vector<ObjectFolder> object_folders() const { return services.object_folders(); }
    RememberedAnswerPtr answer_once(std::string_view key, const std::function<RememberedAnswerPtr()>& ask) const {
        return services.answer_once(key, ask);
    }

private:
    friend void set_candidate_count(RunContext& context, uint64_t count);
    friend void record_context_paths(RunContext& context, const std::vector<std::string>& paths);
    friend ResourceCounters resource_counters_snapshot(const RunContext& context);

    std::atomic<uint64_t> candidate_files_{0};
    std::atomic<uint64_t> final_edges_{0};
    mutable std::mutex records_mu_;
    std::set<std::string> examined_paths_;
};

[[nodiscard]] RunContextPtr new_run_context(const ResourceLimits& limits, uint64_t child_timeout_secs);
[[nodiscard]] RunContextPtr git_run_context(uint64_t git_timeout_secs);
[[nodiscard]] RunContextPtr run_context_for_timeout(uint64_t timeout_secs);
[[nodiscard]] RunContextPtr unlimited_run_context();

void set_candidate_count(RunContext& context, uint64_t count);
void record_context_paths(RunContext& context, const std::vector<std::string>& paths);
[[nodiscard]] ResourceCounters resource_counters_snapshot(const RunContext& context);

[[nodiscard]] RunContextPtr current_run_context();
[[nodiscard]] RunContextPtr install_run_context(RunContextPtr context);
void restore_run_context(RunContextPtr previous);

class RunContextGuard {
public:
    explicit RunContextGuard(RunContextPtr context) : previous_(install_run_context(std::move(context))) {}
    ~RunContextGuard() { restore_run_context(std::move(previous_)); }
    RunContextGuard(const RunContextGuard&) = delete;
    RunContextGuard& operator=(const RunContextGuard&) = delete;

private:
    RunContextPtr previous_;
};


[[nodiscard]] inline bool poll_run(RunContext* context, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (context == nullptr || (stride > 1 && counter % stride != 0)) return true;
    return detail::poll_due(*context, contributions);
}
[[nodiscard]] inline bool poll_run(RunContext& context, uint64_t counter, uint64_t stride, uint64_t contributions = 0) {
    if (stride > 1 && counter % stride != 0) return true;
    return detail::poll_due(context, contributions);
}
[[nodiscard]] bool poll_run_context(uint64_t counter, uint64_t stride, uint64_t contributions);


}  // namespace quarvel
