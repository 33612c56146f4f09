/*
 * Builds Io errors from system codes and turns an Error into display text or into a cause of
 * another. The payload is stored bare and worded only in message(), so context() keeps that
 * wording but not the wrapped kind or numbers.
 */
#include "util/result.hpp"

#include "types.hpp"

namespace quarvel {

Error Error::io(int errno_value) {
    return {ErrorKind::Io, std::generic_category().message(errno_value), 0, errno_value};
}

Error Error::io(const std::error_code& ec) {
    // A code of another category keeps its message but gets 0 here, since its value is not an
    // errno.
    int err = ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
    return {ErrorKind::Io, ec.message(), 0, err};
}

std::string Error::message() const {
    switch (kind_) {
        case ErrorKind::CommandFailed: return text_;
        case ErrorKind::NotARepo: return "not a git repository: " + utf8_lossy(text_);
        case ErrorKind::InvalidRange: return "invalid diff range: " + text_;
        case ErrorKind::InvalidDuration:
            return "invalid duration '" + text_ +
                   "': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m";
        case ErrorKind::InvalidPath:
            return "invalid path '" + text_ + "': paths must stay inside the repository and carry no pathspec magic";
        case ErrorKind::Io: return "io error: " + text_;
        case ErrorKind::Timeout: return "timeout after " + std::to_string(number_) + "s";
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::Protocol: return "cat-file protocol: " + text_;
        case ErrorKind::MissingObject: return "Path not found: " + text_;
        case ErrorKind::BlobTooLarge:
            return "cat-file: blob too large (" + std::to_string(number_) + " bytes): " + text_;
        case ErrorKind::SymbolMalformed:
        case ErrorKind::SymbolNotFound:
        case ErrorKind::Other: return text_;
    }
    // Reached only if kind_ holds no listed enumerator; without a default, compilers can warn
    // about an unhandled kind.
    return text_;
}

Error Error::context(std::string outer) const {
    Error e(std::move(outer));
    e.causes_.reserve(causes_.size() + 1);
    // Outermost first: timeout(30) wrapped by "fetch", then by "sync", has causes "fetch",
    // "timeout after 30s".
    e.causes_.push_back(message());
    e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
    return e;
}

}  // namespace quarvel
