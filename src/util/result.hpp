// Error values: the engine's one error type and the Result that carries a value or an error between
// stages instead of exceptions. The Python bridge maps an Error to an exception in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel {

// What went wrong. The first eleven are the repository layer's (git) errors, in a stable order, each with
// a fixed display text; the Python layer raises its GitError with that text. The symbol-query kinds
// become ValueError and LookupError, everything else RuntimeError.
enum class ErrorKind : uint8_t {
    CommandFailed = 0,
    NotARepo = 1,
    InvalidRange = 2,
    InvalidDuration = 3,
    InvalidPath = 4,
    Io = 5,
    Timeout = 6,
    Cancelled = 7,
    Protocol = 8,
    MissingObject = 9,
    BlobTooLarge = 10,
    SymbolMalformed = 11,  // a symbol query that cannot be parsed
    SymbolNotFound = 12,   // a symbol query that names nothing
    Other = 13,
};

class Error {
public:
    // An engine failure described by its message (kind Other).
    Error() : kind_(ErrorKind::Other) {}
    explicit Error(std::string message) : kind_(ErrorKind::Other), text_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : kind_(ErrorKind::Other), text_(std::move(message)), causes_(std::move(causes)) {}

    // The repository layer's errors.
    static Error command_failed(std::string text) { return {ErrorKind::CommandFailed, std::move(text)}; }
    static Error not_a_repo(std::string path_bytes) { return {ErrorKind::NotARepo, std::move(path_bytes)}; }
    static Error invalid_range(std::string text) { return {ErrorKind::InvalidRange, std::move(text)}; }
    static Error invalid_duration(std::string text) { return {ErrorKind::InvalidDuration, std::move(text)}; }
    static Error invalid_path(std::string text) { return {ErrorKind::InvalidPath, std::move(text)}; }
    // Io from an operating-system error number (the description is the system's).
    static Error io(int errno_value);
    static Error io(const std::error_code& ec);
    // Io with a description of its own (e.g. "write zero").
    static Error io_message(std::string description) { return {ErrorKind::Io, std::move(description)}; }
    static Error timeout(uint64_t seconds) { return {ErrorKind::Timeout, {}, seconds}; }
    static Error cancelled() { return {ErrorKind::Cancelled, {}}; }
    static Error protocol(std::string text) { return {ErrorKind::Protocol, std::move(text)}; }
    static Error missing_object(std::string text) { return {ErrorKind::MissingObject, std::move(text)}; }
    static Error blob_too_large(uint64_t size, std::string spec) {
        return {ErrorKind::BlobTooLarge, std::move(spec), size};
    }
    // Symbol queries.
    static Error symbol_malformed(std::string message) { return {ErrorKind::SymbolMalformed, std::move(message)}; }
    static Error symbol_not_found(std::string message) { return {ErrorKind::SymbolNotFound, std::move(message)}; }

    [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
    // True for the repository layer's kinds.
    [[nodiscard]] bool is_git() const noexcept { return kind_ <= ErrorKind::BlobTooLarge; }
    // The payload text: the message of an engine failure or a symbol query, the command-failed text, the
    // path, the range, the duration text, the I/O description, the protocol text, the missing object, or
    // the spec of a blob that is too large.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // Timeout seconds, or the size of a blob that is too large; 0 otherwise.
    [[nodiscard]] uint64_t number() const noexcept { return number_; }
    // The operating-system error number of an Io error built from one; 0 otherwise.
    [[nodiscard]] int os_error() const noexcept { return errno_; }
    // The causes attached beneath this error, outermost first.
    [[nodiscard]] const std::vector<std::string>& causes() const noexcept { return causes_; }

    // The display text: the fixed text of a repository-layer kind, else the message itself (the causes
    // are not appended).
    [[nodiscard]] std::string message() const;

    // Wraps this error under a new message (kind Other); its display text becomes the first cause.
    [[nodiscard]] Error context(std::string outer) const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(ErrorKind kind, std::string text, uint64_t number = 0, int err = 0)
        : kind_(kind), text_(std::move(text)), number_(number), errno_(err) {}
    ErrorKind kind_;
    std::string text_;
    uint64_t number_ = 0;
    int errno_ = 0;
    std::vector<std::string> causes_;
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
