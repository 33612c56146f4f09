// A thread's own long-lived object (a table or a buffer it reuses from call to call): made on the thread's
// first use and freed when the thread ends. While it lives, a process-wide list holds it as well as the
// thread's own storage: a leak check reads a thread's storage only where it stopped the thread, and would
// report what a thread it missed keeps (an idle pool worker's tables, found by a host's check or by the
// check as the process ends) as leaked.
#pragma once

#include <cstdint>
#include <memory>

namespace quarvel::util {

namespace thread_owned_detail {
void list(const void* object);            // from now on the list holds it
void unlist(std::uintptr_t object) noexcept;  // the list holds the object at this address no more
}  // namespace thread_owned_detail

// Declared thread_local; get() makes the object on a thread's first call.
template <class T>
class ThreadOwned {
public:
    ThreadOwned() = default;
    ThreadOwned(const ThreadOwned&) = delete;
    ThreadOwned& operator=(const ThreadOwned&) = delete;
    ~ThreadOwned() {
        if (!object_) return;
        // Freed first, then taken off the list: it is never held by this thread's storage alone.
        const auto was = reinterpret_cast<std::uintptr_t>(object_.get());
        object_.reset();
        thread_owned_detail::unlist(was);
    }

    T& get() {
        if (!object_) {
            auto made = std::make_unique<T>();
            thread_owned_detail::list(made.get());
            object_ = std::move(made);
        }
        return *object_;
    }

private:
    std::unique_ptr<T> object_;
};

}  // namespace quarvel::util
