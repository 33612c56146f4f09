#pragma once
// A channel that carries one message from a worker thread to the thread that started it. The receiver
// waits with a deadline and notices a sender that ended without sending (the worker failed).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quarvel::hook {

enum class ReceiveFailure { Timeout, Closed };

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool closed = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // Delivers the message; a second send, or one after the receiver gave up, is dropped.
        void send(T value) {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->value && !state_->closed) state_->value = std::move(value);
            }
            close();
        }

    private:
        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
            }
            state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        // The message, or why there is none: the deadline passed, or the sender ended without sending.
        // Without a deadline the wait is unbounded.
        std::variant<T, ReceiveFailure> receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
            std::unique_lock lock(state_->mutex);
            auto done = [&] { return state_->value.has_value() || state_->closed; };
            if (deadline) {
                if (!state_->ready.wait_until(lock, *deadline, done)) return ReceiveFailure::Timeout;
            } else {
                state_->ready.wait(lock, done);
            }
            if (state_->value) return std::move(*state_->value);
            return ReceiveFailure::Closed;
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace quarvel::hook
