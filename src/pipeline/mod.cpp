/*
 * Turns a caller's folder, paths and range into answers from git: a redacted diff text, a resolved
 * range, or the subset of paths to withhold. Each of these three entry points builds a CallScope
 * first and takes its git run from it, so that every later step draws on one deadline. The diff
 * goes on through open_repository, range resolution, the patch, a raw listing of the same change,
 * and then the filtering and redaction of sections. A failed step returns its error at once,
 * except in the withheld-path query, which answers with the whole list instead.
 */
#include "pipeline/mod.hpp"

#include "git/changes.hpp"
#include "git/disclosure.hpp"
#include "git/listing.hpp"
#include "git/patch.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/work_tree.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/secret_paths.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quarvel {
namespace {

namespace fs = std::filesystem;


// Resolves symlinks and dot segments so that two spellings of one place compare equal.
// fs::canonical fails for a path that does not exist, and the text is then used as given.
std::string canonical_or_text(const std::string& text) {
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(text), ec);
    if (ec) return text;
    return p.string();
}

// One call's request: every git child of the call and its own long loops share one deadline, the
// call's git time-out and the caller's cancellation.
class CallScope {
public:
    explicit CallScope(uint64_t timeout) : context_(request_for_timeout(timeout)) {}
    [[nodiscard]] bool live() const { return stop_check(context_->stop); }
    // The call's git run: its children are bounded by the call and keep their answers for it.
    [[nodiscard]] git::GitRun git() const { return git::git_of(*context_); }
    // The call's error once it must stop.
    [[nodiscard]] Error stop_error() const {
        // Cancellation is tested first and anything else is reported as a time-out, so this is
        // meaningful only once live() has returned false.
        return context_->stop.is_cancelled() ? Error::cancelled() : Error::timeout(context_->stop.git_timeout_secs());
    }

private:
    RequestPtr context_;
};

}  // namespace

git::GitResult<OpenedRepository> open_repository(const git::GitRun& git, std::string_view root_dir,
                                                 std::span<const std::string> paths) {
    const std::string given = canonical_or_text(std::string(root_dir));
    auto work_tree = git::request_work_tree(git, given);
    if (!work_tree.ok()) return std::move(work_tree).error();
    const std::string top = std::move(work_tree).value();

    OpenedRepository out{top, {}};
    if (paths.empty()) {
        // With top "/repo" and given "/repo/src" the restriction becomes "src"; when given is the
        // top itself the relative path is empty and nothing is restricted.
        auto rel = relative_to_root(top, given);
        if (rel && !rel->empty()) out.paths.push_back(rel->text());
        return out;
    }
    for (const std::string& requested : paths) {
        std::string p;
        if (!requested.empty() && requested.front() == '/') {
            // The top came from a canonical folder, so the requested path is canonicalised too
            // before the two are compared; one outside the top is an error that quotes the
            // caller's spelling.
            auto rel = relative_to_root(top, canonical_or_text(requested));
            if (!rel) return git::GitError::invalid_path(requested);
            p = rel->text();
        } else {
            // A relative request is taken from the repository's top level, not from root_dir, even
            // when root_dir is a subdirectory.
            p = requested;
        }
        while (!p.empty() && p.back() == '/') p.pop_back();
        // One request for the whole repository outweighs the others: {"src", "./", "doc"} drops
        // "src", never looks at "doc" and returns no restriction, since "./" has been trimmed to
        // ".".
        if (p.empty() || p == ".") {
            out.paths.clear();
            return out;
        }
        out.paths.push_back(std::move(p));
    }
    if (auto v = git::validate_repo_paths(out.paths); !v.ok()) return std::move(v).error();
    return out;
}

bool relpath_in_set(std::string_view root, std::string_view path, const StringSet& set) {
    auto rel = relative_to_root(root, path);
    return rel && set.contains(rel->text());
}

Result<RawDiffText> raw_diff_text(std::string_view root_dir, std::string_view diff_range, uint64_t timeout,
                                  std::span<const std::string> paths) {
    const CallScope call(timeout);
    const git::GitRun git = call.git();
    auto opened = open_repository(git, root_dir, paths);
    if (!opened.ok()) return std::move(opened).error();
    const std::string& top = opened->root;
    std::optional<std::string_view> range;
    if (!diff_range.empty()) range = diff_range;
    auto resolved = git::resolve_range(git, top, range);
    if (!resolved.ok()) return std::move(resolved).error();
    // This view points into the string held by `resolved`, which must therefore stay alive until
    // both git commands have been built.
    std::optional<std::string_view> spec;
    if (resolved->spec) spec = *resolved->spec;
    auto patch_text = git::diff_patch_text(git, top, spec, opened->paths);
    if (!patch_text.ok()) return std::move(patch_text).error();
    // The names of the changed files exactly as git wrote them.
    static const std::vector<std::string> kListing{"--raw", "-z"};
    // The listing takes the same spec and paths as the patch, so that its records can be matched
    // with the patch's sections. With -z git ends names with NUL and does not quote them.
    auto listing_args = git::build_diff_args(kListing, spec, opened->paths);
    if (!listing_args.ok()) return std::move(listing_args).error();
    auto listing = git::run_git_bytes(git, top, listing_args.value());
    if (!listing.ok()) return std::move(listing).error();

    const std::vector<git::RawRecord> records = parse_raw_listing(listing.value());
    const StringSet withheld = withheld_change_names(git, top, record_names(records));
    // An ignore query cut short by the deadline withholds everything: that is the call's time-out, not an
    // empty change.
    if (!call.live()) return call.stop_error();
    const git::Patch patch = git::parse_patch(patch_text.value());
    auto sections = disclosable_sections(patch, records, withheld);
    // Redaction polls the deadline through the callback and gives no value when stopped, which is
    // why an empty result maps to the stop error.
    auto disclosed = redact_sections(sections, [&call] { return call.live(); });
    if (!disclosed) return call.stop_error();
    return RawDiffText{std::move(disclosed->text), std::move(disclosed->redactions)};
}

Result<std::string> resolved_range_text(std::string_view root_dir, std::string_view diff_range,
                                        uint64_t git_timeout_secs) {
    const CallScope call(git_timeout_secs);
    const git::GitRun git = call.git();
    auto top = git::request_work_tree(git, root_dir);
    if (!top.ok()) return std::move(top).error();
    std::optional<std::string_view> range;
    if (!diff_range.empty()) range = diff_range;
    auto resolved = git::resolve_range(git, top.value(), range);
    if (!resolved.ok()) return std::move(resolved).error();
    // The range is resolved even when the caller's text is returned as it came, so one that git
    // cannot resolve still ends in an error.
    if (resolved->window) return resolved->spec ? *resolved->spec : std::string();
    return std::string(diff_range);
}

std::vector<std::string> withheld_paths_of(std::string_view root_dir, std::span<const std::string> rel_paths,
                                           uint64_t git_timeout_secs) {
    const CallScope call(git_timeout_secs);
    const git::GitRun git = call.git();
    // A plain folder is answered by the ignore rules alone; a repository this request may not read (or one
    // git cannot answer for) withholds everything.
    if (auto work_tree = git::find_work_tree(git, root_dir); !work_tree.ok())
        return std::vector<std::string>(rel_paths.begin(), rel_paths.end());
    // Adapts git's ignore query to the set type the callback has to return; the query runs under
    // this call's deadline.
    return find_withheld_paths(root_dir, rel_paths, [&git](std::string_view root, std::span<const std::string> paths) {
        StringSet set = git::ignored_path_set(git, root, paths);
        return std::unordered_set<std::string>(set.begin(), set.end());
    });
}

}  // namespace quarvel
