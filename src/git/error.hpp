// GitError: the error of the whole repository layer. Eleven variants, each with a fixed display text;
// the display text is what the user finally sees (the Python layer raises its GitError with it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "types.hpp"
#include "util/result.hpp"

namespace quarvel::git {

// Variant order is stable.
enum class GitErrorKind : uint8_t {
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
};

class GitError {
public:
    static GitError command_failed(std::string text);
    static GitError not_a_repo(std::string path_bytes);
    static GitError invalid_range(std::string text);
    static GitError invalid_duration(std::string text);
    static GitError invalid_path(std::string text);
    // Io from an operating-system error number (the description is the system's).
    static GitError io(int errno_value);
    static GitError io(const std::error_code& ec);
    // Io with a description of its own (e.g. "git pipe reader thread panicked", "write zero").
    static GitError io_message(std::string description);
    static GitError timeout(uint64_t seconds);
    static GitError cancelled();
    static GitError protocol(std::string text);
    static GitError missing_object(std::string text);
    static GitError blob_too_large(uint64_t size, std::string spec);

    [[nodiscard]] GitErrorKind kind() const noexcept { return kind_; }
    // The payload text: the command-failed text, the path, the range, the duration text, the path, the
    // I/O description, the protocol text, the missing object, or the spec of a blob that is too large.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // Timeout seconds, or the size of a blob that is too large; 0 otherwise.
    [[nodiscard]] uint64_t number() const noexcept { return number_; }
    // The operating-system error number of an Io error built from one; 0 otherwise.
    [[nodiscard]] int os_error() const noexcept { return errno_; }

    // The fixed display text of the variant.
    [[nodiscard]] std::string message() const;
    // Debug rendering with the variant names, e.g. Timeout(60), BlobTooLarge { size: 3, spec: "x" }.
    [[nodiscard]] std::string debug() const;
    // The same message as an engine error value.
    [[nodiscard]] Error to_error() const { return Error(message()); }

    friend bool operator==(const GitError&, const GitError&) = default;

private:
    GitError(GitErrorKind kind, std::string text, uint64_t number = 0, int err = 0)
        : kind_(kind), text_(std::move(text)), number_(number), errno_(err) {}
    GitErrorKind kind_;
    std::string text_;
    uint64_t number_ = 0;
    int errno_ = 0;
};

template <class T>
using GitResult = Result<T, GitError>;
using GitStatus = Result<Unit, GitError>;

[[nodiscard]] std::string_view git_error_kind_name(GitErrorKind kind);

// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD (maximal-subpart rule).
using quarvel::utf8_lossy;

}  // namespace quarvel::git
