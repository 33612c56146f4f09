/*
 * Helpers that judge a file by its path or first bytes and turn its raw bytes into valid UTF-8 for
 * parsing. They keep no state between calls beyond two constant tables built on first use, so no
 * call has to come before another. path_extension_lower returns extensions in the form
 * binary_extensions holds, dot included, so one can be looked up in the other directly.
 */
#include "source.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace quarvel {

const TextSniffLimits& text_sniff_limits() {
    static const TextSniffLimits limits{};
    return limits;
}

const std::unordered_set<std::string_view>& binary_extensions() {
    static const std::unordered_set<std::string_view> set{
        ".png", ".jpg",  ".jpeg", ".gif",  ".bmp",    ".ico", ".svg",  ".webp", ".mp3",  ".mp4", ".wav",
        ".ogg", ".flac", ".avi",  ".mkv",  ".mov",    ".zip", ".gz",   ".tar",  ".bz2",  ".xz",  ".7z",
        ".rar", ".jar",  ".war",  ".ear",  ".class",  ".pyc", ".pyo",  ".o",    ".a",    ".so",  ".dylib",
        ".dll", ".exe",  ".bin",  ".dat",  ".db",     ".sqlite", ".pdf", ".doc", ".docx", ".xls", ".xlsx",
        ".ppt", ".pptx", ".woff", ".woff2", ".ttf",   ".otf", ".eot"};
    return set;
}

std::string unicode_lower(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative and pass for ASCII.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string valid = utf8_lossy(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // The root locale keeps the result the same on every machine; Turkish rules, for one, would
    // lower "I" to a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

DecodedText decode_source_text(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    DecodedText out;
    if (is_valid_utf8(bytes)) {
        out.text.assign(bytes);
    } else {
        out.text = utf8_lossy(bytes);
        out.non_utf8 = true;
    }
    if (out.text.find("\r\n") != std::string::npos) {
        std::string converted;
        converted.reserve(out.text.size());
        const std::string& t = out.text;
        for (size_t i = 0; i < t.size(); ++i) {
            // Only a CR directly before an LF goes: "a\r\r\nb" becomes "a\r\nb", and a lone CR
            // stays.
            if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
            converted.push_back(t[i]);
        }
        out.text = std::move(converted);
    }
    return out;
}

bool has_nul_prefix(std::string_view bytes) {
    size_t n = std::min(bytes.size(), text_sniff_limits().binary_sniff_bytes);
    return bytes.substr(0, n).find('\0') != std::string_view::npos;
}

std::string path_extension_lower(std::string_view path) {
    // Last normal component: trailing separators and "." components are skipped.
    while (true) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        // For "src/Main.CPP/./" the first pass sees "." and cuts the path to "src/Main.CPP"; the
        // second finds "Main.CPP" and returns ".cpp".
        size_t slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == ".") {
            path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
            continue;
        }
        if (name.empty() || name == "..") return {};
        size_t dot = name.rfind('.');
        // A dot in front only marks a hidden file, so ".bashrc" has no extension, while "a.tar.gz"
        // gives ".gz".
        if (dot == std::string_view::npos || dot == 0) return {};
        return "." + unicode_lower(name.substr(dot + 1));
    }
}

}  // namespace quarvel
