/*
 * Builds the git errors and turns them into text. Each factory stores bare data by position: kind,
 * text, number, errno. The wording is added later, by message() for the user and by debug() for a
 * structured form that starts with the kind's name. The number holds seconds for a timeout and
 * bytes for an oversized blob, so its meaning depends on the kind. A new kind therefore needs a
 * look at message(), debug() and git_error_kind_name() together.
 */
#include "git/error.hpp"

#include <cstring>

namespace quarvel::git {

// message() returns this text with no prefix, so it must make sense by itself.
GitError GitError::command_failed(std::string text) { return {GitErrorKind::CommandFailed, std::move(text)}; }
// The path is kept as raw bytes and decoded only for printing, so bytes that are not UTF-8 survive
// in the error.
GitError GitError::not_a_repo(std::string path_bytes) { return {GitErrorKind::NotARepo, std::move(path_bytes)}; }
GitError GitError::invalid_range(std::string text) { return {GitErrorKind::InvalidRange, std::move(text)}; }
GitError GitError::invalid_duration(std::string text) { return {GitErrorKind::InvalidDuration, std::move(text)}; }
GitError GitError::invalid_path(std::string text) { return {GitErrorKind::InvalidPath, std::move(text)}; }

// The 0 fills the number slot, which message() does not use for this kind, so that the errno lands
// in the fourth.
GitError GitError::io(int errno_value) {
    return {GitErrorKind::Io, std::generic_category().message(errno_value), 0, errno_value};
}

GitError GitError::io(const std::error_code& ec) {
    // Only values of these two categories are taken as errno numbers. A code of another category
    // keeps its message but stores 0, so its value cannot be mistaken for an errno.
    int err = ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
    return {GitErrorKind::Io, ec.message(), 0, err};
}

GitError GitError::io_message(std::string description) { return {GitErrorKind::Io, std::move(description)}; }
GitError GitError::timeout(uint64_t seconds) { return {GitErrorKind::Timeout, {}, seconds}; }
GitError GitError::cancelled() { return {GitErrorKind::Cancelled, {}}; }
GitError GitError::protocol(std::string text) { return {GitErrorKind::Protocol, std::move(text)}; }
GitError GitError::missing_object(std::string text) { return {GitErrorKind::MissingObject, std::move(text)}; }
// The parameters come in the other order than the fields: `spec` goes to the text and `size` to
// the number.
GitError GitError::blob_too_large(uint64_t size, std::string spec) {
    return {GitErrorKind::BlobTooLarge, std::move(spec), size};
}

// The factories' data gets its wording here: timeout(30) reads "timeout after 30s". A kind without
// a case falls through to the plain text.
std::string GitError::message() const {
    switch (kind_) {
        case GitErrorKind::CommandFailed: return text_;
        case GitErrorKind::NotARepo: return "not a git repository: " + utf8_lossy(text_);
        case GitErrorKind::InvalidRange: return "invalid diff range: " + text_;
        case GitErrorKind::InvalidDuration:
            return "invalid duration '" + text_ +
                   "': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m";
        case GitErrorKind::InvalidPath:
            return "invalid path '" + text_ + "': paths must stay inside the repository and carry no pathspec magic";
        case GitErrorKind::Io: return "io error: " + text_;
        case GitErrorKind::Timeout: return "timeout after " + std::to_string(number_) + "s";
        case GitErrorKind::Cancelled: return "cancelled";
        case GitErrorKind::Protocol: return "cat-file protocol: " + text_;
        case GitErrorKind::MissingObject: return "Path not found: " + text_;
        case GitErrorKind::BlobTooLarge:
            return "cat-file: blob too large (" + std::to_string(number_) + " bytes): " + text_;
    }
    return text_;
}

namespace {
// Escapes just the quote and the backslash, so a"b becomes "a\"b"; control characters pass through
// unchanged.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
}  // namespace

// The form follows the data of the kind: blob_too_large(5, "HEAD:x") gives BlobTooLarge { size: 5,
// spec: "HEAD:x" }.
std::string GitError::debug() const {
    std::string name(git_error_kind_name(kind_));
    switch (kind_) {
        case GitErrorKind::Cancelled: return name;
        case GitErrorKind::Timeout: return name + "(" + std::to_string(number_) + ")";
        case GitErrorKind::BlobTooLarge:
            return name + " { size: " + std::to_string(number_) + ", spec: " + debug_quoted(text_) + " }";
        case GitErrorKind::NotARepo: return name + "(" + debug_quoted(utf8_lossy(text_)) + ")";
        // Prints the text only, so a kind that also carries a number needs its own case or the
        // number is lost. The errno of an Io error is not shown.
        default: return name + "(" + debug_quoted(text_) + ")";
    }
}

// The views point at string literals and stay valid for the whole run. "Unknown" answers a kind
// that has no case here.
std::string_view git_error_kind_name(GitErrorKind kind) {
    switch (kind) {
        case GitErrorKind::CommandFailed: return "CommandFailed";
        case GitErrorKind::NotARepo: return "NotARepo";
        case GitErrorKind::InvalidRange: return "InvalidRange";
        case GitErrorKind::InvalidDuration: return "InvalidDuration";
        case GitErrorKind::InvalidPath: return "InvalidPath";
        case GitErrorKind::Io: return "Io";
        case GitErrorKind::Timeout: return "Timeout";
        case GitErrorKind::Cancelled: return "Cancelled";
        case GitErrorKind::Protocol: return "Protocol";
        case GitErrorKind::MissingObject: return "MissingObject";
        case GitErrorKind::BlobTooLarge: return "BlobTooLarge";
    }
    return "Unknown";
}

}  // namespace quarvel::git
