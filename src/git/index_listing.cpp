#include "git/index_listing.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "util/pool.hpp"
#include "util/types.hpp"

namespace quarvel::git {

namespace {

namespace fs = std::filesystem;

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


// The index file git reads for the work tree at `root`: in its ".git" folder, or in the folder a ".git" file
// names (a linked work tree). None when `root` holds no ".git".
std::optional<fs::path> index_file_of(std::string_view root) {
    const fs::path dot_git = fs::path(std::string(root)) / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return dot_git / "index";
    if (!S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
    std::ifstream in(dot_git, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || !line.starts_with("gitdir: ")) return std::nullopt;
    fs::path dir(line.substr(8));
    if (dir.empty()) return std::nullopt;
    return (dir.is_relative() ? fs::path(std::string(root)) / dir : dir) / "index";
}

// What the index file is: its device, inode, size and both times, or nothing there.
std::optional<std::array<int64_t, 7>> index_file_stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return std::array<int64_t, 7>{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), st.st_size,
                                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<IndexListing> list_index(const GitRun& git, std::string_view root) {
    const std::optional<fs::path> index = index_file_of(root);
    const auto before = index ? index_file_stamp(*index) : std::nullopt;
    // Cached entries with their stage ("-s"), assume-unchanged ones in lower case ("-v"), each followed by its
    // stat data ("--debug"); beside it, the files git's stat check finds modified (the check looks at the files
    // on several threads).
    const std::vector<std::string> listing_args{"ls-files", "-c", "-s", "-v", "--debug", "-z"};
    const std::vector<std::string> modified_args{"-c", "core.checkStat=default", "-c", "core.trustCtime=true",
                                                 "diff-files", "--name-only", "-z"};
    std::optional<GitResult<std::string>> listed;
    std::optional<GitResult<std::vector<std::string>>> modified;
    pool::invoke([&] { listed = run_git_bytes(git, root, listing_args); },
                 [&] { modified = run_git_nul_separated(git, root, modified_args); });
    if (!listed->ok() || !modified->ok()) return std::nullopt;
    IndexListing out;
    out.settled = before && index_file_stamp(*index) == before;
    out.text = std::move(listed->value());
    std::optional<std::vector<IndexEntry>> entries = parse_index_listing(out.text);
    if (!entries) return std::nullopt;
    out.entries = std::move(*entries);
    StringSet names;
    for (const std::string& name : modified->value()) names.insert(name);
    for (IndexEntry& e : out.entries)
        if (names.contains(e.path)) e.modified = true;
    return out;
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
