// Error values: a message and a chain of causes, carried between stages instead of exceptions.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> chain)
        : message(std::move(msg)), causes(std::move(chain)) {}

    // Wraps this error under a new message; the old message becomes the first cause.
    [[nodiscard]] Error context(std::string outer) const {
        Error e(std::move(outer));
        e.causes.reserve(causes.size() + 1);
        e.causes.push_back(message);
        e.causes.insert(e.causes.end(), causes.begin(), causes.end());
        return e;
    }
};

// A value or an error. Deliberately small: ok(), value(), error(), and moves.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result of an operation with no value.
struct Unit {};
template <class E = Error>
using Status = Result<Unit, E>;

}  // namespace quarvel
