/*
 * Turns a pending change into a short hash by listing the changed paths through git, giving each a
 * content fingerprint and hashing the sorted result. The diff listing yields entries that may lack
 * a content id, and untracked files join them with an empty one. Filling the gaps comes before
 * sorting and hashing, since both read the filled value. Nothing is kept between calls; git and
 * the file system are asked anew each time, and a failure to list the diff gives no id.
 */
#include "hook/snapshot.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "git/range.hpp"
#include "git/runner.hpp"
#include "pipeline/provenance.hpp"
#include "util/lines.hpp"
#include "util/pool.hpp"
#include "util/types.hpp"

namespace quarvel::hook {
namespace {

namespace fs = std::filesystem;

// The state starts as the blob id from the listing, "deleted", or zeros or nothing when git gave
// no id; fill_fingerprints replaces the last two kinds with a blob id, "head-…", "stat-…" or
// "missing".
struct RawDiffEntry {
    std::string path;
    std::string mode;
    std::string state;
};

// True for an empty state too, since all_of holds on an empty range: that is how untracked files,
// entered with "", get their fingerprint.
bool needs_fingerprint(std::string_view state) {
    return std::all_of(state.begin(), state.end(), [](char c) { return c == '0'; });
}

std::vector<std::string> split_spaces(std::string_view header) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Neighbouring spaces give an empty field and an empty header gives one empty field, so the
    // caller's count check sees a malformed header as it stands.
    while (true) {
        const size_t sp = header.find(' ', start);
        fields.emplace_back(header.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return fields;
}

std::vector<RawDiffEntry> read_raw_listing(const std::vector<std::string>& pieces) {
    std::vector<RawDiffEntry> entries;
    // With -z and without renames each record is two pieces, header then path; an unpaired last
    // piece is ignored.
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
        std::string_view header = pieces[i];
        while (header.starts_with(':')) header.remove_prefix(1);
        const auto fields = split_spaces(header);
        if (fields.size() != 5) continue;
        // The header's fields are old mode, new mode, old id, new id and status. A deletion also
        // has a zero new id, so it takes the word "deleted" here, which keeps it from being
        // fingerprinted as a file on disk.
        RawDiffEntry e{pieces[i + 1], fields[1], fields[4].starts_with('D') ? std::string("deleted") : fields[3]};
        entries.push_back(std::move(e));
    }
    return entries;
}

// Blob ids of the paths from one "hash-object --stdin-paths" child; empty on any failure.
std::vector<std::string> hash_paths(const git::GitRun& git, std::string_view root, const std::vector<std::string>& paths) {
    git::GitCommand cmd = git::git_command(root);
    cmd.arg("hash-object").arg("--stdin-paths");
    cmd.stdin_mode = git::GitStdio::Piped;
    cmd.stdout_mode = git::GitStdio::Piped;
    cmd.stderr_mode = git::GitStdio::Piped;
    auto child = git::spawn_git(git, cmd);
    if (!child) return {};
    if (!child->stdin_pipe) return {};
    std::string input;
    for (const std::string& p : paths) {
        input += p;
        input.push_back('\n');
    }
    auto output = git::wait_git_output_feeding(std::move(*child), std::move(input), git::git_bound(git.stop));
    if (!output || output->status != 0) return {};
    std::vector<std::string> ids;
    const std::string text = utf8_lossy(output->out);
    for (std::string_view line : util::split_lines(text)) ids.emplace_back(line);
    // Ids are matched to paths by position, so a differing count makes the whole answer unusable.
    if (ids.size() != paths.size()) return {};
    return ids;
}

// The state of the entry itself: a symbolic link's own, never that of what it points at.
std::string stat_state(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    int64_t ns = 0;
    // The bound keeps seconds times 1000000000 plus the nanoseconds within int64_t; times outside
    // it, or before the epoch, count as 0. A 12-byte file modified at 5 s and 20 ns gives
    // "stat-12-5000000020".
    if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_sec < INT64_MAX / 1000000000) {
        ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return "stat-" + std::to_string(static_cast<uint64_t>(st.st_size)) + "-" + std::to_string(ns);
}

void fill_fingerprints(const git::GitRun& git, std::string_view root, std::vector<RawDiffEntry>& entries) {
    std::vector<std::string> to_hash;
    for (const RawDiffEntry& e : entries) {
        // Mode 160000 is a submodule, a directory with no blob to hash; the second loop deals with
        // it.
        if (!needs_fingerprint(e.state) || e.mode == "160000") continue;
        // git hashes a file through a link to it: a link is fingerprinted by its own state instead.
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(join_repo_path(root, e.path), ec))) to_hash.push_back(e.path);
    }
    StringMap<std::string> blob_ids;
    if (!to_hash.empty()) {
        const auto ids = hash_paths(git, root, to_hash);
        // On a failed hash run ids is empty, nothing is inserted, and every path falls through to
        // the directory or stat state below.
        for (size_t i = 0; i < ids.size(); ++i) blob_ids.insert_or_assign(to_hash[i], ids[i]);
    }
    for (RawDiffEntry& e : entries) {
        if (!needs_fingerprint(e.state)) continue;
        if (auto found = blob_ids.find(e.path); found != blob_ids.end()) {
            e.state = found->second;
            continue;
        }
        const fs::path full = join_repo_path(root, e.path);
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(full, ec))) {
            // A directory is represented by the commit its HEAD resolves to; without one it falls
            // back to its stat state.
            if (auto head = verify_revision(git, full.string(), "HEAD")) {
                e.state = "head-" + *head;
                continue;
            }
        }
        e.state = stat_state(full);
    }
}

}  // namespace

std::optional<std::string> git_output_trimmed(const git::GitRun& git, std::string_view dir, std::initializer_list<std::string_view> args) {
    auto out = git::run_git(git, dir, args);
    if (!out) return std::nullopt;
    std::string_view t = trim_unicode_white_space(*out);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> verify_revision(const git::GitRun& git, std::string_view dir, std::string_view revision) {
    if (!git::validate_revision(revision).ok()) return std::nullopt;
    return git_output_trimmed(git, dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", revision});
}

std::string working_tree_base(const git::GitRun& git, std::string_view root) {
    if (verify_revision(git, root, "HEAD")) return "HEAD";
    return git::empty_tree_id(git, root);
}

std::optional<std::string> snapshot_pending_change(const git::GitRun& git, std::string_view root, std::string_view range) {
    std::string base(range);
    std::optional<std::string> head;
    if (auto split = git::split_range(range); split && !split->first.empty()) {
        base = split->first;
        head = split->second;
    } else if (base == "HEAD") {
        base = working_tree_base(git, root);
    }
    // Revisions never reach git as options.
    if (!git::validate_revision(base).ok() || (head && !git::validate_revision(*head).ok())) return std::nullopt;

    // Full ids keep the fingerprints independent of abbreviation length, and the closing "--"
    // keeps a revision from being read as a path.
    std::vector<std::string> args = {"diff", "--raw", "-z", "--no-abbrev", "--no-renames", "--end-of-options", base};
    if (head) args.push_back(*head);
    args.emplace_back("--");
    // The changed files and, against the working tree, the untracked ones: two walks, side by side. The
    // untracked question is asked as a working-tree request asks it for its change, which then finds the
    // answer kept.
    std::optional<git::GitResult<std::vector<std::string>>> listing, untracked;
    // Each task writes its own variable, and both results are read only after invoke returns.
    pool::invoke([&] { listing = git::run_git_nul_separated(git, root, args); },
                 [&] {
                     if (!head)
                         untracked = git::run_git_nul_separated(git, root, {"ls-files", "--others", "--exclude-standard", "-z"});
                 });
    if (!*listing) return std::nullopt;
    std::vector<RawDiffEntry> entries = read_raw_listing(**listing);
    if (untracked && *untracked) {
        for (std::string& p : **untracked) entries.push_back(RawDiffEntry{std::move(p), "100644", ""});
    }
    if (entries.empty()) return std::nullopt;
    fill_fingerprints(git, root, entries);
    // The hash depends on order, so sorting makes the id independent of how the two listings
    // arrive.
    std::stable_sort(entries.begin(), entries.end(), [](const RawDiffEntry& a, const RawDiffEntry& b) {
        return std::tie(a.path, a.mode, a.state) < std::tie(b.path, b.mode, b.state);
    });

    const auto top = git::show_toplevel(git, root);
    const std::string top_text = top ? utf8_lossy(top->string()) : utf8_lossy(root);
    // The resolved id is hashed instead of the name, so "HEAD" gives another result once it moves
    // to a different commit.
    const std::string base_id = verify_revision(git, root, base).value_or("");

    // 64-bit FNV-1a, starting from its standard offset basis.
    uint64_t h = 0xcbf29ce484222325ULL;
    auto feed = [&](std::string_view field) {
        for (char c : field) {
            // Without the cast, a byte such as 0x80 would be sign-extended where char is signed
            // and flip the upper bits too.
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ULL;
        }
        // The separator keeps field boundaries in the hash: "ab", "c" and "a", "bc" feed different
        // byte sequences.
        h *= 0x100000001b3ULL;  // the NUL after the field: xor with 0 leaves h as it is
    };
    feed(ENGINE_VERSION);
    feed(top_text);
    feed(base_id);
    for (const RawDiffEntry& e : entries) {
        feed(e.path);
        feed(e.mode);
        feed(e.state);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    // Highest four bits first, leading zeros kept: 0x1f gives "000000000000001f".
    for (int shift = 60; shift >= 0; shift -= 4) id.push_back(HEX[(h >> shift) & 0xF]);
    return id;
}

}  // namespace quarvel::hook
