// The argument list of a git diff and its checks (see git/diff_args.hpp).
#include "git/diff_args.hpp"

#include "git/range.hpp"
#include "util/text.hpp"

namespace quarvel::git {

// Works on the text alone, without touching the file system: each named component raises the
// depth, ".." lowers it, and empty or "." components leave it as it is. "a/../b" runs 1, 0, 1 and
// passes; "a/../../b" reaches -1 and is refused at once, even though a later name would bring it
// back up. An empty path passes, so a caller that needs a name must test for that itself.
bool is_contained_relative(std::string_view path) noexcept {
    if (!path.empty() && path.front() == '/') return false;
    int64_t depth = 0;
    size_t start = 0;
    // The "<=" allows one last, empty component after a trailing slash; substr accepts a start
    // equal to the size.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view comp = path.substr(start, end - start);
        if (comp == "..") {
            if (--depth < 0) return false;
        } else if (!comp.empty() && comp != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

GitStatus validate_repo_paths(std::span<const std::string> paths) {
    for (const std::string& p : paths) {
        // The empty test has to come first because front() needs a character. A leading ':' would
        // start git's pathspec magic.
        if (p.empty() || p.front() == '-' || p.front() == ':' || contains_control_char(p) || !is_contained_relative(p))
            return GitError::invalid_path(p);
    }
    return Unit{};
}

namespace {

// `t` is the text that is judged; `given` serves only to show the caller's own text in the error.
GitStatus validate_range_text(std::string_view given, std::string_view t) {
    auto refuse = [&] { return GitError::invalid_range(std::string(given)); };
    if (t.empty() || t.front() == '.' || t.front() == '/') return refuse();
    if (!revision_range_pattern().is_match(t)) return refuse();
    // The three dots are looked for first because ".." also occurs inside them: cut at "..",
    // "a...b" would give "a" and ".b".
    std::string_view sep = t.find("...") != std::string_view::npos ? "..." : "..";
    size_t start = 0;
    for (;;) {
        size_t at = t.find(sep, start);
        std::string_view piece = t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        // An open side, as in "main..", gives an empty piece, which is skipped here; the pattern
        // above decides whether that form is allowed.
        if (!piece.empty() && !validate_revision(piece).ok()) return refuse();
        if (at == std::string_view::npos) break;
        start = at + sep.size();
    }
    return Unit{};
}

}  // namespace

GitResult<std::vector<std::string>> build_diff_args(std::span<const std::string> extra,
                                                    std::optional<std::string_view> range,
                                                    std::span<const std::string> paths) {
    std::vector<std::string> args{"diff",           "--no-textconv",  "--no-ext-diff",
                                  "--no-color",     "--src-prefix=a/", "--dst-prefix=b/",
                                  "--inter-hunk-context=0"};
    // The extra options must stand before "--end-of-options", since git reads nothing after that
    // marker as an option.
    args.insert(args.end(), extra.begin(), extra.end());
    if (range) {
        // The text that is checked is the text that is passed.
        std::string_view t = trim_unicode_white_space(*range);
        auto ok = validate_range_text(*range, t);
        if (!ok.ok()) return std::move(ok).error();
        args.emplace_back("--end-of-options");
        args.emplace_back(t);
    }
    if (!paths.empty()) {
        auto ok = validate_repo_paths(paths);
        if (!ok.ok()) return std::move(ok).error();
    }
    // Always end the revisions: nothing after this point can be read as a revision or an option.
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

}  // namespace quarvel::git
