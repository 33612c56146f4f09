#include "git/changes.hpp"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "git/patch.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/special_files.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel::git {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// Paths in diff output.

namespace {

// Component-wise prefix test of two normalised absolute paths.
bool lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool has_dotdot_component(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (text.substr(start, end - start) == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace

RepoPathResolver::RepoPathResolver(std::string_view root) : root_(std::string(root)) {
    std::error_code ec;
    canonical_root_ = fs::canonical(root_, ec);
    if (ec) canonical_root_ = root_;
}

std::optional<std::string> RepoPathResolver::resolve(std::string_view relative) const {
    if (!relative.empty() && relative.front() == '/') return std::nullopt;
    if (has_dotdot_component(relative)) return std::nullopt;
    fs::path joined = join_repo_path(root_, relative);
    const std::optional<fs::path> canonical = paths_.canonical(joined);
    if (!canonical) return joined.native();
    if (!lies_under(*canonical, canonical_root_)) return std::nullopt;
    return joined.native();
}

std::optional<std::string> canonical_repo_path(std::string_view root, std::string_view relative) {
    return RepoPathResolver(root).resolve(relative);
}

std::optional<FileHeader> parse_file_header_line(std::string_view line, std::string_view root) {
    bool is_header = false;
    auto name = header_line_name(line, is_header);
    if (!is_header) return std::nullopt;
    const FileHeader::Side side = line.front() == '-' ? FileHeader::Side::Old : FileHeader::Side::New;
    if (!name) return FileHeader{side, std::nullopt};
    auto path = canonical_repo_path(root, *name);
    if (!path) return std::nullopt;
    return FileHeader{side, std::move(path)};
}

// ---------------------------------------------------------------------------------------------------
// Hunks.

namespace {

// The run is looked at every this many file sections (each resolves its names on disk).
constexpr uint64_t HUNK_PARSE_POLL_STRIDE = 256;
// The file sections a run past its deadline still reads: a bounded part of the change, more than the changed
// files a stopped request keeps (its later steps cut the change to those), never all of a change of many.
constexpr uint64_t HUNK_SECTIONS_AFTER_STOP = 2048;

// Where the `count` file sections that begin at `at` end: the start of the section after them, or the text's
// end. A section begins at a line parse_patch begins one at, so the text up to there parses into the same
// sections as the whole text does.
size_t end_of_sections(std::string_view text, size_t at, uint64_t count) {
    uint64_t seen = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string_view line = end == std::string_view::npos ? text.substr(at) : text.substr(at, end - at);
        if (is_section_start(line) && ++seen > count) return at;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return text.size();
}

// parse_hunks: none when the run was cancelled part way. Past its deadline, the hunks of the first
// HUNK_SECTIONS_AFTER_STOP sections: a run that finds its deadline passed further on drops what it read past
// them (the later steps would). The text is taken apart a stride of sections at a time, so a run past its
// deadline takes apart no more of it than it reads.
std::optional<std::vector<Hunk>> parse_hunks_while_live(StopToken& stop, std::string_view output,
                                                        std::string_view root) {
    std::vector<Hunk> hunks;
    if (stop.stop_due() && !stop.is_cancelled())
        output = output.substr(0, end_of_sections(output, 0, HUNK_SECTIONS_AFTER_STOP));
    const RepoPathResolver resolver(root);
    // A side whose name leads out of the root counts as absent.
    auto side = [&](bool present, const std::optional<std::string>& name) -> std::optional<std::string> {
        if (!present || !name) return std::nullopt;
        return resolver.resolve(*name);
    };
    uint64_t sections = 0;
    size_t hunks_of_kept_sections = 0;  // the hunks of the first HUNK_SECTIONS_AFTER_STOP sections
    bool stopped = false;
    for (size_t at = 0; at < output.size() && !stopped;) {
        const size_t end = end_of_sections(output, at, HUNK_PARSE_POLL_STRIDE);
        const Patch patch = parse_patch(output.substr(at, end - at));
        at = end;
        for (const PatchSection& section : patch.sections) {
            if (++sections == HUNK_SECTIONS_AFTER_STOP + 1) hunks_of_kept_sections = hunks.size();
            if (!poll_run(stop, sections, HUNK_PARSE_POLL_STRIDE)) {
                if (stop.is_cancelled()) return std::nullopt;
                if (sections > HUNK_SECTIONS_AFTER_STOP) {
                    // Found late: what was read past those sections goes, as the later steps would drop it.
                    hunks.resize(hunks_of_kept_sections);
                    stopped = true;
                    break;
                }
            }
            const std::optional<std::string> old_path = side(section.has_old_header, section.old_name);
            const std::optional<std::string> new_path = side(section.has_new_header, section.new_name);
            if (!old_path && !new_path) continue;
            SharedString current;  // shared by the hunks of one file
            for (const PatchHunk& h : section.hunks) {
                if (!h.numbers_ok) continue;
                if (!current) current = make_shared_string(new_path ? *new_path : *old_path);
                hunks.push_back(Hunk{current, h.new_start, h.new_count, h.old_start, h.old_count});
            }
        }
    }
    return hunks;
}

}  // namespace

std::vector<Hunk> parse_hunks(StopToken& stop, std::string_view output, std::string_view root) {
    return parse_hunks_while_live(stop, output, root).value_or(std::vector<Hunk>{});
}

namespace {

// What a question asked ahead hands on of its answer: nothing, the request keeps it for its reader.
const OutputHead kept_only = [](std::string_view) { return size_t{0}; };

}  // namespace

GitResult<std::string> diff_patch_text(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                       std::span<const std::string> paths, const OutputHead* head) {
    static const std::vector<std::string> extra{"--unified=3"};
    auto args = build_diff_args(extra, range, paths);
    if (!args.ok()) return std::move(args).error();
    return run_diff_skipping_special_files(git, root, std::move(args).value(), range, paths, head);
}

OutputHead patch_head_after_stop(StopToken& stop) {
    return [&stop](std::string_view text) {
        if (!stop.stop_due() || stop.is_cancelled()) return text.size();
        return end_of_sections(text, 0, HUNK_SECTIONS_AFTER_STOP);
    };
}

void ask_diff_patch_text_ahead(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                               std::span<const std::string> paths) {
    (void)diff_patch_text(git, root, range, paths, &kept_only);
}

namespace {

// The "--unified=0" diff that diff_hunks parses, with the files of `left_out` (repository paths as git
// names them) left out of it.
GitResult<std::string> unified_zero_diff(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                         std::span<const std::string> paths, std::span<const std::string> left_out,
                                         const OutputHead& head) {
    static const std::vector<std::string> extra{"--unified=0", "-M"};
    auto args = build_diff_args(extra, range, paths);
    if (!args.ok()) return std::move(args).error();
    for (const std::string& name : left_out) args->push_back(":(exclude,literal,top)" + name);  // after "--"
    return run_diff_skipping_special_files(git, root, std::move(args).value(), range, paths, &head);
}

// The files the zero-context diff may leave out: modified files (in place, under their own name) whose
// extension names a compiled, packed or media file, which git would most likely show as binary, without
// hunks. Such a file is never a rename's side, and its leaving alters no other file's pairing, because the
// diff looks for renames only among added and deleted files. None when the listing cannot be had.
std::vector<std::string> likely_binary_modified_files(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                      std::span<const std::string> paths);

// True when every file of `names` is a binary modification in the three-line patch: its section (under its
// own name on both sides) has no hunk and says "Binary files ... differ". git judges a pair of contents as
// binary the same way whatever the context length, so such a file has no hunk in the zero-context diff
// either.
bool shown_as_binary(std::string_view patch_text, std::span<const std::string> names) {
    const Patch patch = parse_patch(patch_text);
    StringSet binary_sections;
    for (const PatchSection& section : patch.sections) {
        if (section.combined || !section.hunks.empty()) continue;
        for (size_t i = section.first + 1; i < section.end; ++i) {
            if (patch.lines[i].starts_with("Binary files ")) {
                binary_sections.insert(std::string(patch.lines[section.first]));
                break;
            }
        }
    }
    for (const std::string& name : names)
        if (!binary_sections.contains(git_section_line(name, name))) return false;
    return true;
}

// The zero-context diff's text. The likely binary modified files are left out of git's answer when the
// three-line patch, which the change set reads anyway, shows each of them as binary (so none of them has a
// hunk); otherwise the whole diff is asked. Either way the text yields the same hunks.
GitResult<std::string> hunk_diff_text(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                      std::span<const std::string> paths, const OutputHead& head) {
    const std::vector<std::string> binary = likely_binary_modified_files(git, root, range, paths);
    if (!binary.empty()) {
        auto partial = unified_zero_diff(git, root, range, paths, binary, head);
        if (partial.ok()) {
            auto patch = diff_patch_text(git, root, range, paths);
            if (patch.ok() && shown_as_binary(patch.value(), binary)) return partial;
        }
    }
    return unified_zero_diff(git, root, range, paths, {}, head);
}

}  // namespace

void ask_diff_hunks_ahead(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                          std::span<const std::string> paths) {
    // Only git's answer is kept: the partial diff alone, since the patch is asked beside it.
    const std::vector<std::string> binary = likely_binary_modified_files(git, root, range, paths);
    (void)unified_zero_diff(git, root, range, paths, binary, kept_only);
}

GitResult<std::vector<Hunk>> diff_hunks(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                        std::span<const std::string> paths) {
    auto out = hunk_diff_text(git, root, range, paths, patch_head_after_stop(git.stop));
    if (!out.ok()) return std::move(out).error();
    auto hunks = parse_hunks_while_live(git.stop, out.value(), root);
    if (!hunks) return GitError::cancelled();
    return std::move(*hunks);
}

// ---------------------------------------------------------------------------------------------------
// Renames and path listings.

namespace {

// One file of a "--name-status -z" listing: its status letter and score, its name, and for a rename or a
// copy the name it had.
struct NameStatusEntry {
    std::string_view status;
    std::string_view name;
    std::optional<std::string_view> from;
};

std::vector<NameStatusEntry> parse_name_status(std::string_view output) {
    const std::vector<std::string_view> pieces = util::split_nul_records(output);
    std::vector<NameStatusEntry> entries;
    size_t i = 0;
    while (i + 1 < pieces.size()) {
        const std::string_view status = pieces[i];
        if (!status.empty() && (status.front() == 'R' || status.front() == 'C')) {
            if (i + 2 >= pieces.size()) break;
            entries.push_back({status, pieces[i + 2], pieces[i + 1]});
            i += 3;
        } else {
            entries.push_back({status, pieces[i + 1], std::nullopt});
            i += 2;
        }
    }
    return entries;
}

}  // namespace

std::vector<RenamePair> parse_renamed_pairs(std::string_view output) {
    // Renamed names are read as text, as every consumer of the pairs compares them.
    std::vector<RenamePair> pairs;
    for (const NameStatusEntry& e : parse_name_status(output)) {
        if (e.status.empty() || e.status.front() != 'R' || !e.from || e.from->empty() || e.name.empty()) continue;
        pairs.push_back(RenamePair{RepoPath(utf8_lossy(*e.from)), RepoPath(utf8_lossy(e.name))});
    }
    return pairs;
}

namespace {

// The change's files with their status, renames found: one listing answers the changed names, the deleted
// files and the renamed pairs (the request keeps git's answer, so it is asked once).
GitResult<std::string> name_status_listing(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                           std::span<const std::string> paths) {
    static const std::vector<std::string> extra{"--name-status", "-M", "-z"};
    auto args = build_diff_args(extra, range, paths);
    if (!args.ok()) return std::move(args).error();
    return run_diff_bytes_skipping_special_files(git, root, std::move(args).value(), range, paths);
}

std::vector<std::string> likely_binary_modified_files(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                      std::span<const std::string> paths) {
    auto listing = name_status_listing(git, root, range, paths);
    if (!listing.ok()) return {};
    std::vector<std::string> names;
    for (const NameStatusEntry& e : parse_name_status(listing.value()))
        if (e.status == "M" && !e.name.empty() && util::has_binary_extension(e.name)) names.emplace_back(e.name);
    return names;
}

}  // namespace

GitResult<std::vector<RenamePair>> diff_renamed_pairs(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                      std::span<const std::string> paths) {
    auto out = name_status_listing(git, root, range, paths);
    if (!out.ok()) return std::move(out).error();
    return parse_renamed_pairs(out.value());
}

GitResult<std::vector<RenamePair>> diff_renamed_path_pairs(const GitRun& git, std::string_view root,
                                                           std::optional<std::string_view> range,
                                                           std::span<const std::string> paths) {
    return diff_renamed_pairs(git, root, range, paths);
}

GitResult<StringSet> diff_rename_sources(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                         std::span<const std::string> paths) {
    auto pairs = diff_renamed_pairs(git, root, range, paths);
    if (!pairs.ok()) return std::move(pairs).error();
    StringSet out;
    CanonicalPaths resolved;
    for (const RenamePair& pair : pairs.value()) {
        fs::path joined = join_repo_path(fs::path(std::string(root)), pair.from.bytes());
        const std::optional<fs::path> canonical = resolved.canonical(joined);
        out.insert(canonical ? canonical->native() : joined.native());
    }
    return out;
}

namespace {

// The names of the listing's files whose status `keep` accepts (a renamed file by its new name), as the
// bytes git wrote, less those that climb out of the root: the first `most` of them.
template <class Keep>
GitResult<std::vector<RepoPath>> contained_names(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                 std::span<const std::string> paths, Keep&& keep, size_t most = SIZE_MAX) {
    auto out = name_status_listing(git, root, range, paths);
    if (!out.ok()) return std::move(out).error();
    std::vector<RepoPath> names;
    for (const NameStatusEntry& e : parse_name_status(out.value())) {
        if (names.size() == most) break;
        if (e.name.empty() || e.status.empty() || !keep(e.status) || !is_contained_relative(e.name)) continue;
        names.emplace_back(std::string(e.name));
    }
    return names;
}

}  // namespace

GitResult<std::vector<AbsPath>> diff_changed_paths(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                   std::span<const std::string> paths, size_t most) {
    auto names = contained_names(git, root, range, paths, [](std::string_view) { return true; }, most);
    if (!names.ok()) return std::move(names).error();
    std::vector<AbsPath> out;
    out.reserve(names->size());
    for (const RepoPath& name : names.value()) out.push_back(AbsPath::join(root, name));
    return out;
}

namespace {

// A pathspec that matches the file of that repository path and no other: git's wildcard characters, and a
// leading character that a pathspec or an argument check would read as magic or an option, are escaped with a
// backslash (git's own pathspec variables are cleared for every child, so none turns the escape off). None
// for a name with a control character.
std::optional<std::string> literal_pathspec(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '*' || c == '?' || c == '[' || c == '\\' || (i == 0 && (c == '-' || c == ':'))) out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::optional<FirstChangedFiles> first_changed_files(const GitRun& git, std::string_view root,
                                                     std::optional<std::string_view> range,
                                                     std::span<const std::string> paths, size_t most, size_t named) {
    auto listing = name_status_listing(git, root, range, paths);
    if (!listing.ok()) return std::nullopt;
    const std::vector<NameStatusEntry> entries = parse_name_status(listing.value());
    FirstChangedFiles out;
    size_t kept = 0;
    for (const NameStatusEntry& e : entries) {
        if (e.name.empty() || e.status.empty() || !is_contained_relative(e.name)) continue;
        auto spec = kept < most ? literal_pathspec(e.name) : std::nullopt;
        if (!spec) {
            if (out.left_out.size() < named) out.left_out.emplace_back(e.name);
            out.cut = true;
            continue;
        }
        ++kept;
        out.pathspecs.push_back(std::move(*spec));
        // A rename is found only when both of its sides are in the diff.
        if (e.from && !e.from->empty() && is_contained_relative(*e.from))
            if (auto from = literal_pathspec(*e.from)) out.pathspecs.push_back(std::move(*from));
    }
    if (!out.cut) return std::nullopt;
    return out;
}

GitResult<std::vector<RepoPath>> diff_deleted_paths(const GitRun& git, std::string_view root, std::optional<std::string_view> range,
                                                    std::span<const std::string> paths) {
    return contained_names(git, root, range, paths, [](std::string_view status) { return status.front() == 'D'; });
}

// ---------------------------------------------------------------------------------------------------
// Commit messages.

std::string log_commit_message(const GitRun& git, std::string_view root, std::string_view revision) {
    if (!validate_revision(revision).ok()) return {};
    auto out = run_git(git, root, {"log", "-1", "--no-ext-diff", "--no-textconv", "--format=%s%n%b", "--end-of-options",
                              revision, "--"});
    if (!out.ok()) return {};
    return std::string(trim_unicode_white_space(out.value()));
}

std::optional<std::string> CommitMessageIterator::next() {
    while (!done_) {
        size_t at = text_.find(sep_, pos_);
        std::string_view piece;
        if (at == std::string_view::npos) {
            piece = text_.substr(pos_);
            done_ = true;
        } else {
            piece = text_.substr(pos_, at - pos_);
            pos_ = at + 1;
        }
        std::string_view t = trim_unicode_white_space(piece);
        if (t.empty()) continue;
        // Count characters (scalar values) and cut after `limit_` of them.
        size_t count = 0, i = 0, cut = std::string_view::npos;
        while (i < t.size()) {
            if (count == limit_) {
                cut = i;
                break;
            }
            (void)next_char(t, i);
            ++count;
        }
        if (cut == std::string_view::npos) return std::string(t);
        return std::string(trim_end_unicode_white_space(t.substr(0, cut))) + "\xE2\x80\xA6";
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Raw diff records.

std::optional<RawDiffEntry> RawDiffEntryIterator::next() {
    auto r = next_raw_record(pieces_, pos_);
    if (!r) return std::nullopt;
    std::string object = !r->status.empty() && r->status.front() == 'D' ? "deleted" : std::move(r->new_object);
    return RawDiffEntry{std::move(r->moved_to ? *r->moved_to : r->name), std::move(r->new_mode), std::move(object)};
}

std::optional<std::string> LiveRawEntryIterator::next() {
    while (pos_ < entries_.size()) {
        const RawDiffEntry& e = entries_[pos_++];
        if (e.object.find_first_not_of('0') != std::string::npos) continue;
        if (e.new_mode == "160000") continue;
        // Only files inside the root (never through a link leading out of it).
        if (!is_contained_relative(e.path)) continue;
        fs::path joined = join_repo_path(fs::path(root_), e.path);
        std::error_code ec;
        if (!fs::is_regular_file(joined, ec)) continue;
        if (!resolver_.resolve(e.path)) continue;
        return e.path;
    }
    return std::nullopt;
}

std::optional<std::string> OutputLineIterator::next() {
    std::string_view line;
    if (!lines_.next(line)) return std::nullopt;
    return std::string(line);
}

}  // namespace quarvel::git
