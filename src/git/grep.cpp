/*
 * Runs git grep and turns its NUL-separated output into file lists or line hits, leaving out paths
 * that must not be shown. Both searches share one course: run the command, walk the output with a
 * cursor, sort the distinct relative paths, screen them through left_out_of and erase what it
 * names. The erasing uses binary search, so the list it gets must be sorted. A failed check or
 * command returns its error before any result is built.
 */
#include "git/grep.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "git/changes.hpp"
#include "git/listing.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "util/lines.hpp"
#include "util/secret_paths.hpp"
#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::git {

namespace {

// The found paths a search leaves out, sorted: those not to be disclosed (`withheld`), and those the ignore
// check could not judge. The check fails closed, so those are left out as well, but they are not withheld by
// any rule: each is recorded on the run as a file not read, with the cause, and named nowhere.
struct LeftOut {
    std::vector<std::string> withheld;
    std::vector<std::string> all;
};

// find_withheld_paths calls the lambda for the ignore rule, and the lambda notes on the side which
// paths got no answer. Afterwards those are taken out of `withheld` but stay in `all`, so callers
// report from the first list and filter with the second.
LeftOut left_out_of(const GitRun& git, std::string_view root, const std::vector<std::string>& rel_paths) {
    LeftOut out;
    if (rel_paths.empty()) return out;
    StringMap<LimitReason> unanswered;  // by the text git was asked
    IgnoredPathQuery ignored = [&](std::string_view r, std::span<const std::string> paths) {
        std::unordered_set<std::string> set;
        for (auto& [path, answer] : check_ignore_paths(git, r, paths, false)) {
            if (answer.unanswered) unanswered.insert_or_assign(path, *answer.unanswered);
            // A path without an answer enters the set as well and so counts as ignored; this is
            // what makes the check fail closed.
            set.insert(path);
        }
        return set;
    };
    out.withheld = find_withheld_paths(root, rel_paths, ignored);
    // The copy has to be made before the erase below, or unanswered paths would slip back into the
    // results. Only the copy is sorted; `withheld` keeps the query's order.
    out.all = out.withheld;
    std::sort(out.all.begin(), out.all.end());
    // The predicate has a side effect, which is sound because erase_if applies it exactly once per
    // element: each unanswered path is recorded once.
    std::erase_if(out.withheld, [&](const std::string& p) {
        const auto it = unanswered.find(p);
        if (it == unanswered.end()) return false;
        record_file_limit(git.stop, it->second, p);
        return true;
    });
    return out;
}

// Accepts one leading '+', so "+12" gives 12 while "+" alone fails. `out` is written only on
// success.
bool parse_u32(std::string_view s, uint32_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so `v` is at most UINT32_MAX before the next step and the
        // 64-bit product cannot overflow. "4294967296" fails at its last digit.
        if (v > UINT32_MAX) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

PatternFile& PatternFile::operator=(PatternFile&& o) noexcept {
    // Without this test a self-assignment would delete the file that the object still names.
    if (this != &o) {
        if (temp_) ::unlink(temp_->c_str());
        args_ = std::move(o.args_);
        // A moved-from optional still holds a value, so exchange is needed to empty it; otherwise
        // the destructor of `o` would unlink the file now owned here.
        temp_ = std::exchange(o.temp_, std::nullopt);
    }
    return *this;
}

PatternFile::~PatternFile() {
    if (temp_) ::unlink(temp_->c_str());
}

PatternFile write_pattern_file(std::span<const std::string> patterns) {
    std::vector<std::string> kept;
    for (const std::string& p : patterns) {
        if (!p.empty()) kept.push_back(p);
    }
    std::string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) joined.push_back('\n');
        joined += kept[i];
    }
    // The path is passed twice: as the argument git reads and as the file the record must delete.
    if (auto file = write_temp_file(joined)) {
        std::string path = file->string();
        return PatternFile({"-f", path}, path);
    }
    // With no file to delete, the record gets no temporary path and its destructor does nothing.
    std::vector<std::string> args;
    for (std::string& p : kept) {
        args.emplace_back("-e");
        args.push_back(std::move(p));
    }
    return PatternFile(std::move(args), std::nullopt);
}

// Expects path, NUL, line number, NUL, text, as in "src/a.c", "12", "int x;". The reader starts at
// the cursor, so its offsets are relative and `base` turns them back into positions in the whole
// text. The min matters because substr throws for a start past the end.
std::optional<GrepHit> next_grep_hit(GrepOutputCursor& c, std::string_view prefix) {
    util::LineReader lines(c.text.substr(std::min(c.pos, c.text.size())), util::LineCr::AtLineEnd);
    const size_t base = c.pos;
    for (std::string_view line; lines.next(line);) {
        // Moved on before the line is examined, so a skipped line is not read again by the next
        // call.
        c.pos = base + lines.offset();
        size_t a = line.find('\0');
        if (a == std::string_view::npos) continue;
        size_t b = line.find('\0', a + 1);
        if (b == std::string_view::npos) continue;
        std::string_view path = line.substr(0, a);
        uint32_t number = 0;
        if (!parse_u32(line.substr(a + 1, b - a - 1), number)) continue;
        // At a revision git prints "HEAD:src/a.c"; with the prefix "HEAD:" the hit names
        // "src/a.c".
        if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
        return GrepHit{std::string(path), number, std::string(line.substr(b + 1))};
    }
    return std::nullopt;
}

std::optional<std::string> next_contained_path(GrepOutputCursor& c) {
    while (c.pos < c.text.size()) {
        size_t z = c.text.find('\0', c.pos);
        std::string_view piece = z == std::string_view::npos ? c.text.substr(c.pos) : c.text.substr(c.pos, z - c.pos);
        // A last piece without a closing NUL still counts, and the cursor then rests at the end.
        c.pos = z == std::string_view::npos ? c.text.size() : z + 1;
        if (piece.empty() || !is_contained_relative(piece)) continue;
        return std::string(piece);
    }
    return std::nullopt;
}

GitResult<GrepFiles> grep_files_untracked(const GitRun& git, std::string_view root, std::span<const std::string> extra_options,
                                          std::span<const std::string> paths) {
    // "-l" prints names only, "-z" ends each with NUL and leaves unusual names unquoted, and "-I"
    // passes over binary files.
    std::vector<std::string> args{"grep", "--untracked", "-l", "-z", "-I"};
    args.insert(args.end(), extra_options.begin(), extra_options.end());
    if (!paths.empty()) {
        if (auto v = validate_repo_paths(paths); !v.ok()) return std::move(v).error();
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    auto out = run_git_grep(git, root, args);
    if (!out.ok()) return std::move(out).error();

    std::vector<std::string> rel;
    GrepOutputCursor cursor{*out, 0};
    while (auto p = next_contained_path(cursor)) rel.push_back(std::move(*p));
    // Sorting makes equal paths neighbours, which unique needs, and also sets the order of the
    // result.
    std::sort(rel.begin(), rel.end());
    rel.erase(std::unique(rel.begin(), rel.end()), rel.end());

    GrepFiles result;
    LeftOut left_out = left_out_of(git, root, rel);
    result.withheld = std::move(left_out.withheld);
    // The screening works on relative paths, so the root is joined only after it.
    std::erase_if(rel, [&](const std::string& p) { return std::binary_search(left_out.all.begin(), left_out.all.end(), p); });
    for (const std::string& p : rel) result.files.push_back(join_repo_path(root, p).string());
    return result;
}

GitResult<GrepFiles> grep_word_files(const GitRun& git, std::string_view root, std::string_view word, std::span<const std::string> paths) {
    if (word.empty()) return GrepFiles{};
    // "-e" makes the next argument the pattern even when the word begins with '-'.
    const std::vector<std::string> extra{"-w", "-F", "-e", std::string(word)};
    return grep_files_untracked(git, root, extra, paths);
}

// `revision` is not added to the command: `args` must already contain it. Here it is only checked
// and used to strip the printed paths.
GitResult<GrepLines> grep_lines(const GitRun& git, std::string_view root, std::span<const std::string> args,
                                std::optional<std::string_view> revision) {
    std::string prefix;
    if (revision) {
        if (auto v = validate_revision(*revision); !v.ok()) return std::move(v).error();
        prefix = std::string(*revision) + ":";
    }
    auto out = run_git_grep(git, root, args);
    if (!out.ok()) return std::move(out).error();

    GrepLines result;
    GrepOutputCursor cursor{*out, 0};
    while (auto hit = next_grep_hit(cursor, prefix)) result.hits.push_back(std::move(*hit));

    std::vector<std::string> paths;
    paths.reserve(result.hits.size());
    // A file has one entry per matching line, so the paths are reduced to distinct ones before the
    // ignore query. The hits themselves are not reordered.
    for (const GrepHit& h : result.hits) paths.push_back(h.path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    LeftOut left_out = left_out_of(git, root, paths);
    result.withheld = std::move(left_out.withheld);
    std::erase_if(result.hits, [&](const GrepHit& h) {
        return std::binary_search(left_out.all.begin(), left_out.all.end(), h.path);
    });
    return result;
}

GitResult<GrepLines> grep_fixed_lines(const GitRun& git, std::string_view root, std::span<const std::string> patterns,
                                      std::optional<std::string_view> revision) {
    // An empty pattern would match every line, and no pattern at all is no search.
    if (std::none_of(patterns.begin(), patterns.end(), [](const std::string& p) { return !p.empty(); })) {
        return GrepLines{};
    }
    // grep_lines checks the revision too, but only after the pattern file exists; checking here
    // refuses a bad one before anything is written.
    if (revision) {
        if (auto v = validate_revision(*revision); !v.ok()) return std::move(v).error();
    }
    // Must stay alive until grep_lines returns, because git reads the file while it runs and the
    // destructor deletes it.
    PatternFile pattern_file = write_pattern_file(patterns);
    std::vector<std::string> args{"grep", "-n", "-z", "-I", "-F"};
    args.insert(args.end(), pattern_file.args().begin(), pattern_file.args().end());
    // Since "-f" or "-e" already supplies the patterns, git takes this argument as the tree to
    // search and not as a pattern.
    if (revision) args.emplace_back(*revision);
    return grep_lines(git, root, args, revision);
}

}  // namespace quarvel::git
