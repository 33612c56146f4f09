/*
 * Gathers the files that a session's edit tools named and sorts changed paths into the session's
 * own and the rest. The main transcript and those of the subagents are read in turn into one set,
 * drawing on one byte budget. A transcript that cannot be opened or read, or that exceeds what is
 * left of the budget, makes the whole answer unknown, never a shorter set. Edited paths are
 * canonicalised as they are stored, so a lookup has to start from a canonical root too.
 */
#include "hook/transcript.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "git/runner.hpp"
#include "util/lines.hpp"

namespace quarvel::hook {
namespace {

namespace fs = std::filesystem;

const boost::json::value* member(const boost::json::value& v, std::string_view key) {
    const auto* obj = v.if_object();
    if (obj == nullptr) return nullptr;
    return obj->if_contains(key);
}

// Returns `&out` on success and null otherwise, leaving `out` untouched on failure. The view
// points into the JSON value, so it is good only while that value lives.
const std::string_view* string_member(const boost::json::value& v, std::string_view key, std::string_view& out) {
    const auto* m = member(v, key);
    if (m == nullptr || !m->is_string()) return nullptr;
    out = m->get_string();
    return &out;
}

bool is_edit_tool(std::string_view name) {
    return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// The edited file of one content element, when it is an edit tool's use.
std::optional<std::string> edited_path(const boost::json::value& element) {
    std::string_view type;
    std::string_view name;
    if (!string_member(element, "type", type) || type != "tool_use") return std::nullopt;
    if (!string_member(element, "name", name) || !is_edit_tool(name)) return std::nullopt;
    const auto* input = member(element, "input");
    if (input == nullptr) return std::nullopt;
    std::string_view path;
    if (string_member(*input, "file_path", path) || string_member(*input, "notebook_path", path)) {
        return std::string(path);
    }
    return std::nullopt;
}

// A cheap text search that spares most lines the JSON parse. The quotes are part of each needle,
// so "MultiEdit" does not match the search for "Edit". A false hit, such as a message quoting
// these words, is sorted out later by edited_path.
bool worth_parsing(std::string_view line) {
    if (line.find("\"tool_use\"") == std::string_view::npos) return false;
    return line.find("\"Edit\"") != std::string_view::npos || line.find("\"Write\"") != std::string_view::npos ||
           line.find("\"MultiEdit\"") != std::string_view::npos ||
           line.find("\"NotebookEdit\"") != std::string_view::npos;
}

// A line that is not UTF-8, does not parse or has another shape adds nothing, but does not make
// the edits unknown.
void add_edits_of_line(std::string_view line, StringSet& edits) {
    if (!is_valid_utf8(line) || !worth_parsing(line)) return;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    if (ec) return;
    const auto* message = member(v, "message");
    const auto* content = message ? member(*message, "content") : nullptr;
    if (content == nullptr || !content->is_array()) return;
    for (const auto& element : content->get_array()) {
        if (auto path = edited_path(element)) edits.insert(canonicalize_lenient(fs::path(*path)).string());
    }
}

// Reads one transcript line by line within the shared budget; false when the edits become unknown.
bool read_transcript(const fs::path& path, uint64_t& budget, StringSet& edits) {
    // Non-blocking open and a regular-file check: a FIFO or device named as the transcript must not hang
    // the agent.
    git::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string line;
    char buf[8192];
    // The extra byte tells a file that just fits from one that is too long. With a budget of 10, a
    // 10-byte file ends in a read of 0 and passes, while an 11-byte file yields 11 bytes and fails
    // the size check.
    uint64_t allowed = budget + 1;  // read no further than the budget and one byte
    auto finish_line = [&]() -> bool {
        if (line.size() > budget) return false;
        // The line is charged with its newline, before that is stripped, so the budget counts the
        // bytes read.
        budget -= line.size();
        std::string_view text = line;
        if (text.ends_with('\n')) text.remove_suffix(1);
        add_edits_of_line(text, edits);
        line.clear();
        return true;
    };
    while (allowed > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, allowed));
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        allowed -= static_cast<uint64_t>(n);
        // A line that the chunk does not finish waits in `line` for the next chunk.
        const std::string_view chunk(buf, static_cast<size_t>(n));
        for (const std::string_view piece : util::split_terminated_lines(chunk)) {
            line.append(piece);
            if (piece.ends_with('\n') && !finish_line()) return false;
        }
        // Once `allowed` is used up, one byte more than the budget has been read, so this check or
        // the one in finish_line has failed by then: the loop never ends quietly on a cut file.
        if (line.size() > budget) return false;
    }
    // The last line may lack its newline and still counts.
    if (!line.empty() && !finish_line()) return false;
    return true;
}

// For /x/abc.jsonl the folder searched is /x/abc/subagents. Where it cannot be opened, the main
// transcript stands alone.
std::vector<fs::path> transcript_files(const fs::path& main) {
    std::vector<fs::path> files{main};
    fs::path sub = main;
    sub.replace_extension();
    sub /= "subagents";
    std::error_code ec;
    fs::directory_iterator it(sub, ec);
    if (ec) return files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "jsonl") files.push_back(it->path());
    }
    return files;
}

}  // namespace

// A deleted file has no canonical path of its own, but its folder may: with /link pointing to
// /data, a removed /link/a.txt still becomes /data/a.txt.
fs::path canonicalize_lenient(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
    const fs::path name = path.filename();
    if (!name.empty() && name != "." && name != "..") {
        fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
        if (!ec) return parent / name;
    }
    return path;
}

// An empty set means that the transcripts were read and hold no edits; none means that this could
// not be established. Callers must keep the two apart.
std::optional<StringSet> read_session_edits(const boost::json::value& event) {
    std::string_view main;
    if (!string_member(event, "transcript_path", main)) return std::nullopt;
    StringSet edits;
    uint64_t budget = TRANSCRIPT_READ_BUDGET;
    for (const fs::path& file : transcript_files(fs::path(std::string(main)))) {
        if (!read_transcript(file, budget, edits)) return std::nullopt;
    }
    return edits;
}

std::optional<std::pair<std::vector<std::string>, uint64_t>> split_by_session_edits(const boost::json::value& event,
                                                                                    const fs::path& root,
                                                                                    std::span<const std::string> paths) {
    const auto edits = read_session_edits(event);
    if (!edits) return std::nullopt;
    const fs::path base = canonicalize_lenient(root);
    std::vector<std::string> edited;
    uint64_t foreign = 0;
    for (const std::string& p : paths) {
        // The changed path is joined to the canonical root to match the stored form: under a root
        // /link that points to /data, src/a.cpp is looked up as /data/src/a.cpp.
        if (edits->contains((base / p).lexically_normal().string())) edited.push_back(p);
        else ++foreign;
    }
    return std::make_pair(std::move(edited), foreign);
}

}  // namespace quarvel::hook
