#include "git/error.hpp"

#include <cstring>

namespace quarvel::git {

GitError GitError::command_failed(std::string text) { return {GitErrorKind::CommandFailed, std::move(text)}; }
GitError GitError::not_a_repo(std::string path_bytes) { return {GitErrorKind::NotARepo, std::move(path_bytes)}; }
GitError GitError::invalid_range(std::string text) { return {GitErrorKind::InvalidRange, std::move(text)}; }
GitError GitError::invalid_duration(std::string text) { return {GitErrorKind::InvalidDuration, std::move(text)}; }
GitError GitError::invalid_path(std::string text) { return {GitErrorKind::InvalidPath, std::move(text)}; }

GitError GitError::io(int errno_value) {
    return {GitErrorKind::Io, std::generic_category().message(errno_value), 0, errno_value};
}

GitError GitError::io(const std::error_code& ec) {
    int err = ec.category() == std::generic_category() || ec.category() == std::system_category() ? ec.value() : 0;
    return {GitErrorKind::Io, ec.message(), 0, err};
}

GitError GitError::io_message(std::string description) { return {GitErrorKind::Io, std::move(description)}; }
GitError GitError::timeout(uint64_t seconds) { return {GitErrorKind::Timeout, {}, seconds}; }
GitError GitError::cancelled() { return {GitErrorKind::Cancelled, {}}; }
GitError GitError::protocol(std::string text) { return {GitErrorKind::Protocol, std::move(text)}; }
GitError GitError::missing_object(std::string text) { return {GitErrorKind::MissingObject, std::move(text)}; }
GitError GitError::blob_too_large(uint64_t size, std::string spec) {
    return {GitErrorKind::BlobTooLarge, std::move(spec), size};
}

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
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}
}  // namespace

std::string GitError::debug() const {
    std::string name(git_error_kind_name(kind_));
    switch (kind_) {
        case GitErrorKind::Cancelled: return name;
        case GitErrorKind::Timeout: return name + "(" + std::to_string(number_) + ")";
        case GitErrorKind::BlobTooLarge:
            return name + " { size: " + std::to_string(number_) + ", spec: " + quoted(text_) + " }";
        case GitErrorKind::NotARepo: return name + "(" + quoted(utf8_lossy(text_)) + ")";
        default: return name + "(" + quoted(text_) + ")";
    }
}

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

std::string utf8_lossy(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            // Copy a run of ASCII at once.
            size_t j = i + 1;
            while (j < n && s[j] < 0x80) ++j;
            out.append(in.data() + i, j - i);
            i = j;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b == 0xE0) {
            len = 3, lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            len = 3;
        } else if (b == 0xED) {
            len = 3, hi = 0x9F;
        } else if (b == 0xF0) {
            len = 4, lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            len = 4;
        } else if (b == 0xF4) {
            len = 4, hi = 0x8F;
        } else {
            out.append(kReplacement, 3);
            ++i;
            continue;
        }
        size_t k = 1;
        bool ok = true;
        for (; k < len; ++k) {
            if (i + k >= n) {
                ok = false;
                break;
            }
            unsigned char c = s[i + k];
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(in.data() + i, len);
            i += len;
        } else {
            out.append(kReplacement, 3);
            i += k;
        }
    }
    return out;
}

}  // namespace quarvel::git
