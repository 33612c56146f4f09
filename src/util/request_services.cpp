#include "request_services.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/fibers.hpp"

namespace quarvel {

void RequestServices::set_source(std::shared_ptr<SourceSnapshot> snapshot) {
    std::shared_ptr<SourceSnapshot> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(source_, std::move(snapshot));
    }
    // `old` is released here, outside the lock.
}

std::shared_ptr<SourceSnapshot> RequestServices::source() const {
    std::lock_guard lock(mu_);
    return source_;
}

void RequestServices::set_working_root(std::string canonical_root) {
    std::lock_guard lock(mu_);
    working_root_ = std::move(canonical_root);
}

std::string RequestServices::working_root() const {
    std::lock_guard lock(mu_);
    return working_root_;
}

void RequestServices::set_include_lookup(std::shared_ptr<const edges::IncludeLookup> lookup) {
    std::shared_ptr<const edges::IncludeLookup> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(include_lookup_, std::move(lookup));
    }
}

std::shared_ptr<const edges::IncludeLookup> RequestServices::include_lookup() const {
    std::lock_guard lock(mu_);
    return include_lookup_;
}

void RequestServices::set_history_revision(std::optional<std::string> revision) {
    std::lock_guard lock(mu_);
    history_revision_ = std::move(revision);
}

std::optional<std::string> RequestServices::history_revision() const {
    std::lock_guard lock(mu_);
    return history_revision_;
}

void RequestServices::add_object_folder(ObjectFolder folder) {
    std::lock_guard lock(mu_);
    if (std::none_of(object_folders_.begin(), object_folders_.end(),
                     [&](const ObjectFolder& f) { return f.path == folder.path; }))
        object_folders_.push_back(std::move(folder));
}

std::vector<ObjectFolder> RequestServices::object_folders() const {
    std::lock_guard lock(mu_);
    return object_folders_;
}

void RequestServices::end_git_work() noexcept {
    std::shared_ptr<SourceSnapshot> source;
    std::vector<ObjectFolder> folders;
    {
        std::lock_guard lock(mu_);
        source = std::move(source_);
        source_.reset();
        folders.swap(object_folders_);
    }
    // Freed here, outside the lock: a source's readers end their children as they go.
}

RememberedAnswerPtr RequestServices::answer_once(std::string_view key,
                                                 const std::function<RememberedAnswerPtr()>& ask,
                                                 const StopToken* stop) const {
    std::shared_ptr<AnswerSlot> slot;
    {
        std::unique_lock lock(answers_mu_);
        for (;;) {
            auto it = answers_.find(key);
            if (it == answers_.end()) break;
            if (it->second->ready) return it->second->answer;
            // A stopped request asks itself (its own question ends at once), whatever the asker still does.
            if (stop != nullptr && stop->stop_due()) break;
            if (fibers::may_give_turn()) {
                // The asker may be another task of this very thread: it gets the thread meanwhile.
                lock.unlock();
                (void)fibers::wait_ready({}, std::chrono::milliseconds(1));
                lock.lock();
                continue;
            }
            // A task of this thread asks: it runs again only once this one waits where it may give up its
            // turn, so waiting here for it would never end.
            if (it->second->asker == std::this_thread::get_id()) break;
            answers_cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (answers_.find(key) == answers_.end()) {
            slot = std::make_shared<AnswerSlot>();
            answers_.emplace(std::string(key), slot);
        }
    }
    if (!slot) return ask();  // asked beside the asker, without its slot
    // The slot is settled on every way out: kept, or removed so that a waiting thread asks itself.
    RememberedAnswerPtr answer;
    auto settle = [&] {
        std::lock_guard lock(answers_mu_);
        const size_t bytes = answer ? key.size() + answer->out.size() + answer->err.size() : 0;
        auto it = answers_.find(key);
        // One very long answer (a huge patch) is not worth its copy: such a question is rarely asked twice.
        if (answer && bytes <= REMEMBERED_ANSWER_BYTES / 4 && bytes <= REMEMBERED_ANSWER_BYTES - answer_bytes_) {
            answer_bytes_ += bytes;
            slot->answer = answer;
            slot->ready = true;
        } else if (it != answers_.end() && it->second == slot) {
            answers_.erase(it);
        }
        answers_cv_.notify_all();
    };
    try {
        answer = ask();
    } catch (...) {
        answer = nullptr;
        settle();
        throw;
    }
    settle();
    return answer;
}

// ---------------------------------------------------------------------------------------------

void RequestCounters::record_withheld_paths(const std::vector<std::string>& paths) {
    std::lock_guard lock(mu_);
    withheld_paths_.insert(paths.begin(), paths.end());
}

size_t RequestCounters::withheld_path_count() const {
    std::lock_guard lock(mu_);
    return withheld_paths_.size();
}

ResourceCounters RequestCounters::snapshot(const StopToken& stop) const {
    ResourceCounters out;
    out.source_bytes = stop.source_bytes();
    out.parsed_files = stop.parsed_files();
    out.candidate_files = candidate_files_.load(std::memory_order_relaxed);
    out.final_edges = final_edges_.load(std::memory_order_relaxed);
    out.edge_contributions = stop.edge_contributions();
    return out;
}

// ---------------------------------------------------------------------------------------------

RequestPtr new_request(const ResourceLimits& limits, uint64_t child_timeout_secs) {
    return std::make_shared<Request>(limits, stop_bounds(limits, child_timeout_secs), current_or_fresh_cancel_state());
}

RequestPtr request_for_timeout(uint64_t timeout_secs) {
    return new_request(read_resource_limits(timeout_secs), timeout_secs);
}

RequestPtr git_request(uint64_t git_timeout_secs) {
    return std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, std::nullopt,
                                     current_or_fresh_cancel_state(), git_timeout_secs);
}

RequestPtr unlimited_request() { return new_request(ResourceLimits::unlimited(), NO_LIMIT); }

RequestPtr request_or_unlimited(const RequestPtr& request) { return request ? request : unlimited_request(); }

EnvironmentSnapshot environment_of(const RequestServices& services) {
    if (const EnvironmentSnapshot* environment = services.environment()) return *environment;
    return EnvironmentSnapshot::capture();
}

void share_object_folders(const RequestServices& outer, RequestServices& inner) {
    for (ObjectFolder& f : outer.object_folders()) inner.add_object_folder(std::move(f));
}

}  // namespace quarvel
