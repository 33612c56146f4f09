#include "git/index_listing.hpp"

#include <charconv>

namespace quarvel::git {

namespace {

// Reads `text` from the front of a listing, its fields one by one.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const { return text_.empty(); }
    // Skips `word` when the text begins with it.
    bool skip(std::string_view word) {
        if (!text_.starts_with(word)) return false;
        text_.remove_prefix(word.size());
        return true;
    }
    // The text up to the next `end`, which is skipped.
    std::optional<std::string_view> until(char end) {
        const size_t at = text_.find(end);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view piece = text_.substr(0, at);
        text_.remove_prefix(at + 1);
        return piece;
    }
    // A decimal (or, with `base` 16, hexadecimal) number of 32 bits.
    bool number(uint32_t& out, int base = 10) {
        const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out, base);
        if (ec != std::errc{} || end == text_.data()) return false;
        text_.remove_prefix(static_cast<size_t>(end - text_.data()));
        return true;
    }

private:
    std::string_view text_;
};

// The lines git's "--debug" adds after an entry: "  ctime: S:NS", "  mtime: S:NS", "  dev: D\tino: I",
// "  uid: U\tgid: G", "  size: Z\tflags: F" (hexadecimal).
bool read_stat(Cursor& in, IndexStat& st) {
    uint32_t ignored = 0;
    return in.skip("  ctime: ") && in.number(st.ctime_s) && in.skip(":") && in.number(st.ctime_ns) &&
           in.skip("\n  mtime: ") && in.number(st.mtime_s) && in.skip(":") && in.number(st.mtime_ns) &&
           in.skip("\n  dev: ") && in.number(st.dev) && in.skip("\tino: ") && in.number(st.ino) &&
           in.skip("\n  uid: ") && in.number(ignored) && in.skip("\tgid: ") && in.number(ignored) &&
           in.skip("\n  size: ") && in.number(st.size) && in.skip("\tflags: ") && in.number(ignored, 16) &&
           in.skip("\n");
}

}  // namespace

std::vector<std::string> index_listing_args() {
    // Cached entries with their stage ("-s"), assume-unchanged ones in lower case ("-v"), each modified one
    // listed again ("-m", tag "C"), every entry followed by its stat data ("--debug").
    return {"-c", "core.checkStat=default", "-c", "core.trustCtime=true", "ls-files", "-c", "-m", "-s", "-v",
            "--debug", "-z"};
}

std::optional<std::vector<IndexEntry>> parse_index_listing(std::string_view text) {
    std::vector<IndexEntry> entries;
    Cursor in(text);
    while (!in.at_end()) {
        const std::optional<std::string_view> head = in.until('\t');
        const std::optional<std::string_view> path = head ? in.until('\0') : std::nullopt;
        if (!path || head->size() < 2 || (*head)[1] != ' ') return std::nullopt;
        IndexEntry e;
        if (!read_stat(in, e.stat)) return std::nullopt;
        // "<tag> <mode> <id> <stage>"
        const char tag = (*head)[0];
        const std::string_view fields = head->substr(2);
        const size_t first = fields.find(' ');
        const size_t second = first == std::string_view::npos ? first : fields.find(' ', first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        e.mode = fields.substr(0, first);
        e.id = fields.substr(first + 1, second - first - 1);
        const std::string_view stage = fields.substr(second + 1);
        if (stage.size() != 1 || stage[0] < '0' || stage[0] > '3') return std::nullopt;
        e.stage = static_cast<uint32_t>(stage[0] - '0');
        e.path = *path;
        switch (tag) {
            case 'C':
            case 'c':
                // Git lists a modified entry again right after the entry itself.
                if (entries.empty() || entries.back().path != e.path || entries.back().stage != e.stage)
                    return std::nullopt;
                entries.back().modified = true;
                continue;
            case 'H':  // cached
            case 'M':  // unmerged (a stage other than 0)
                break;
            case 'h':  // assume-unchanged
            case 'm':
            case 'S':  // skip-worktree
            case 's':
                e.flagged = true;
                break;
            default:
                return std::nullopt;
        }
        entries.push_back(e);
    }
    return entries;
}

}  // namespace quarvel::git
