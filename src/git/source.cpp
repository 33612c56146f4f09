#include "source.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "git/blob_id.hpp"
#include "git/changes.hpp"
#include "git/listing.hpp"
#include "git/object_store.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/work_file.hpp"
#include "util/bounded_cache.hpp"
#include "util/file_stamp.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/repo_path.hpp"

namespace quarvel {

const TextSniffLimits& text_sniff_limits() {
    static const TextSniffLimits limits{};
    return limits;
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

// =============================================================================================
// Source snapshot, contained working-tree reads and loading text for parsing.

namespace {

// `path` relative to `root` (relative_to_root's rule) as bytes; none when it does not lie under root.
std::optional<std::string> strip_root(std::string_view root, std::string_view path) {
    if (std::optional<RepoPath> rel = relative_to_root(root, path)) return rel->bytes();
    return std::nullopt;
}

std::optional<std::string> canonical_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        errno = ENOENT;  // no file name holds a NUL byte
        return std::nullopt;
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// ---- working-tree reads --------------------------------------------------------------------------

// Reads a working-tree file as git reads it (git/work_file.hpp): a symbolic link answers its target text
// and nothing is read through a link. With a canonical root, the path must lie under the root (`root` as
// given or its canonical form) and every directory below the root is opened without following a link;
// without one, the file's own directory is taken as the system resolves it and the file's name as git
// reads it.
git::WorkFile read_working_file(std::string_view root, const std::optional<std::string>& canonical_root,
                                std::string_view path, uint64_t cap) {
    if (canonical_root) {
        auto rel = git::work_tree_relative(root.empty() ? std::string_view(*canonical_root) : root, *canonical_root,
                                           path);
        if (!rel) {
            git::WorkFile outside;
            outside.kind = git::WorkFileKind::Outside;
            return outside;
        }
        return git::read_work_file(*canonical_root, *rel, cap);
    }
    return git::read_work_file_at(path, cap);
}

}  // namespace

LimitReason limit_reason_for_git_error(git::GitErrorKind kind) {
    switch (kind) {
        case git::GitErrorKind::Timeout:
            return LimitReason::Deadline;
        case git::GitErrorKind::Cancelled:
            return LimitReason::Cancelled;
        case git::GitErrorKind::BlobTooLarge:
            return LimitReason::FileTooLarge;
        default:
            return LimitReason::ReadFailed;
    }
}

// ---- SourceSnapshot ------------------------------------------------------------------------------

SourceSnapshot::SourceSnapshot(const StopToken& stop, std::string root, std::string revision)
    : root_(std::move(root)), revision_(std::move(revision)) {
    readers_.reserve(READERS);
    for (size_t i = 0; i < READERS; ++i) {
        readers_.emplace_back(stop, root_);
        idle_readers_.push_back(READERS - 1 - i);
    }
}

SourceSnapshot::~SourceSnapshot() {
    for (git::BlobBatchReader& reader : readers_) reader.signal_end();
    struct Listings {
        std::shared_ptr<const std::vector<TreeEntry>> tree;
        StringMap<std::shared_ptr<const std::string>> preloaded;
        StringMap<std::string> ids;
    };
    if (tree_ || !preloaded_.empty() || !ids_.empty())
        pool::release_later_moved(Listings{std::move(tree_), std::move(preloaded_), std::move(ids_)});
}

void SourceSnapshot::end_idle_readers_once_over(const StopToken& stop) {
    const git::GitBound bound = git::git_bound(stop);
    if (!bound.cancelled() && !bound.expired()) return;
    // A read that takes one of these readers later meets the same bound before it asks the child anything.
    std::lock_guard lk(reader_mu_);
    for (size_t i : idle_readers_) readers_[i].signal_end();
}

void SourceSnapshot::keep_preloaded(StringMap<std::shared_ptr<const std::string>> kept) {
    std::lock_guard lk(preloaded_mu_);
    if (preloaded_.empty()) {
        preloaded_.swap(kept);
        return;
    }
    for (auto& [path, bytes] : kept) preloaded_.insert_or_assign(path, std::move(bytes));
}

void SourceSnapshot::drop_preloaded() {
    StringMap<std::shared_ptr<const std::string>> gone;
    std::lock_guard lk(preloaded_mu_);
    gone.swap(preloaded_);
}

void SourceSnapshot::release_listings_later() {
    struct Listings {
        std::shared_ptr<const std::vector<TreeEntry>> tree;
        StringMap<std::shared_ptr<const std::string>> preloaded;
    };
    Listings held;
    {
        std::lock_guard lk(tree_mu_);
        held.tree = std::move(tree_);
        tree_.reset();
    }
    {
        std::lock_guard lk(preloaded_mu_);
        held.preloaded.swap(preloaded_);
    }
    pool::release_later_moved(std::move(held));
}

std::optional<std::string> SourceSnapshot::preloaded(std::string_view relative_path) const {
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard lk(preloaded_mu_);
        if (preloaded_.empty()) return std::nullopt;
        if (auto it = preloaded_.find(relative_path); it != preloaded_.end()) bytes = it->second;
    }
    if (!bytes) return std::nullopt;
    return *bytes;
}

bool SourceSnapshot::holds_preloaded(std::string_view relative_path) const {
    std::lock_guard lk(preloaded_mu_);
    return preloaded_.contains(relative_path);
}

git::GitResult<std::string> SourceSnapshot::read_blob(const git::GitRun& git, std::string_view relative_path) {
    if (std::optional<std::string> bytes = preloaded(relative_path)) return std::move(*bytes);
    size_t held = 0;
    {
        std::unique_lock lk(reader_mu_);
        // Every reader is held by another read, each bounded as a git child of the request is: the wait for
        // one is bounded the same way, as the read itself would be.
        const git::GitBound bound = git::git_bound(git.stop);
        while (!reader_broken_ && idle_readers_.empty()) {
            if (bound.cancelled()) return git::GitError::cancelled();
            if (bound.expired()) return git::GitError::timeout(bound.timeout_secs);
            reader_free_.wait_for(lk, std::chrono::milliseconds(20));
        }
        if (reader_broken_) return git::GitError::protocol("a reader panicked");
        held = idle_readers_.back();
        idle_readers_.pop_back();
    }
    std::optional<git::GitResult<std::string>> out;
    bool panicked = false;
    try {
        ids_once_.call([&] {
            auto listed = tree_entries(git);
            if (!listed.ok()) return;
            ids_.reserve(listed.value()->size());
            for (const TreeEntry& e : *listed.value())
                if (auto rel = strip_root(root_, e.path)) ids_.insert_or_assign(std::string(*rel), e.object_id);
        });
        auto id = ids_.find(relative_path);
        if (id != ids_.end()) {
            out.emplace(readers_[held].read_blob_by_id(git, id->second));
            // A batch child that broke down is asked again the way that has a fallback of its own.
            if (!out->ok() && out->error().kind() == git::GitErrorKind::Protocol) out.reset();
        }
        if (!out) out.emplace(readers_[held].read_blob_at_revision(git, revision_, relative_path));
    } catch (...) {
        panicked = true;
    }
    {
        std::lock_guard lk(reader_mu_);
        idle_readers_.push_back(held);
        if (panicked) reader_broken_ = true;
    }
    if (panicked) {
        reader_free_.notify_all();
        return git::GitError::protocol("a reader panicked");
    }
    reader_free_.notify_one();
    return std::move(*out);
}

SourceSnapshotPtr open_range_source(const StopToken& stop, std::string_view repository,
                                    std::optional<std::string_view> range) {
    if (!range) return nullptr;
    auto sides = git::split_range(*range);
    if (!sides) return nullptr;
    return std::make_shared<SourceSnapshot>(stop, std::string(repository), sides->second);
}

void use_source(RequestServices& services, SourceSnapshotPtr snapshot, std::string_view working_root) {
    if (!working_root.empty())
        services.set_working_root(canonical_path(std::string(working_root)).value_or(std::string(working_root)));
    services.set_source(std::move(snapshot));
}

std::optional<std::string> canonical_work_root(const git::GitRun& git, std::string_view root) {
    if (!root.empty()) return canonical_path(std::string(root)).value_or(std::string(root));
    if (std::string working = git.services.working_root(); !working.empty()) return working;
    return std::nullopt;
}

std::optional<std::string> read_source_bytes(const git::GitRun& git, std::string_view path, std::string_view root,
                                             std::optional<LimitReason>& why) {
    return read_source_bytes_through(git, git.services.source(), path, root, why);
}

namespace {

// read_source_bytes_through, recording the reason on the request only when `record` says so.
std::optional<std::string> read_source_bytes_noting(const git::GitRun& git, const SourceSnapshotPtr& snapshot,
                                                    std::string_view path, std::string_view root,
                                                    std::optional<LimitReason>& why, bool record) {
    why.reset();
    if (snapshot) {
        auto rel = strip_root(snapshot->root(), path);
        if (!rel) return std::nullopt;
        auto blob = snapshot->read_blob(git, *rel);
        if (blob.ok()) return std::move(blob).value();
        if (blob.error().kind() == git::GitErrorKind::MissingObject) return std::nullopt;
        why = limit_reason_for_git_error(blob.error().kind());
        if (record) record_limit_reason(git.stop, *why);
        return std::nullopt;
    }
    const std::optional<std::string> canonical_root = canonical_work_root(git, root);
    git::WorkFile r = read_working_file(root, canonical_root, path, SOURCE_READ_MAX_BYTES);
    switch (r.kind) {
        case git::WorkFileKind::Ok:
            return std::move(r.bytes);
        case git::WorkFileKind::TooLarge:
            why = LimitReason::FileTooLarge;
            break;
        case git::WorkFileKind::Failed:
            why = LimitReason::ReadFailed;
            break;
        default:
            return std::nullopt;
    }
    if (record) record_limit_reason(git.stop, *why);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_source_bytes_through(const git::GitRun& git, const SourceSnapshotPtr& snapshot,
                                                     std::string_view path, std::string_view root,
                                                     std::optional<LimitReason>& why) {
    return read_source_bytes_noting(git, snapshot, path, root, why, true);
}

std::optional<std::string> read_source_bytes_unrecorded(const git::GitRun& git, const SourceSnapshotPtr& snapshot,
                                                        std::string_view path, std::string_view root) {
    std::optional<LimitReason> why;
    return read_source_bytes_noting(git, snapshot, path, root, why, false);
}

std::optional<std::string> read_source_bytes(const git::GitRun& git, std::string_view path, std::string_view root) {
    std::optional<LimitReason> why;
    return read_source_bytes(git, path, root, why);
}

std::optional<std::string> read_source_text(const git::GitRun& git, std::string_view path, std::string_view root) {
    auto bytes = read_source_bytes(git, path, root);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// ---- listings ------------------------------------------------------------------------------------

namespace {

git::GitResult<std::vector<TreeEntry>> list_tree(const git::GitRun& git, const SourceSnapshot& snapshot,
                                                 std::span<const std::string> paths);

}  // namespace

git::GitResult<std::shared_ptr<const std::vector<TreeEntry>>> SourceSnapshot::tree_entries(const git::GitRun& git) {
    std::lock_guard lk(tree_mu_);
    if (!tree_) {
        auto listed = list_tree(git, *this, {});
        if (!listed.ok()) return std::move(listed).error();
        tree_ = std::make_shared<const std::vector<TreeEntry>>(std::move(listed).value());
    }
    return tree_;
}

git::GitResult<std::optional<std::vector<TreeEntry>>> list_tree_entries(const git::GitRun& git,
                                                                        const SourceSnapshotPtr& snapshot,
                                                                        std::span<const std::string> paths) {
    if (!snapshot) return std::optional<std::vector<TreeEntry>>();
    if (paths.empty()) {
        auto whole = snapshot->tree_entries(git);
        if (!whole.ok()) return std::move(whole).error();
        return std::optional<std::vector<TreeEntry>>(*whole.value());
    }
    auto listed = list_tree(git, *snapshot, paths);
    if (!listed.ok()) return std::move(listed).error();
    return std::optional<std::vector<TreeEntry>>(std::move(listed).value());
}

namespace {

// What ls-tree names at the snapshot's revision (all of it without paths).
git::GitResult<std::vector<TreeEntry>> list_tree(const git::GitRun& git, const SourceSnapshot& snapshot,
                                                 std::span<const std::string> paths) {
    if (auto v = git::validate_revision(snapshot.revision()); !v.ok()) return std::move(v).error();
    std::vector<std::string> args{"ls-tree", "-r", "-z", "-l", "--end-of-options", snapshot.revision()};
    if (!paths.empty()) {
        if (auto v = git::validate_repo_paths(paths); !v.ok()) return std::move(v).error();
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
    }
    auto records = git::run_git_nul_separated(git, snapshot.root(), args);
    if (!records.ok()) return std::move(records).error();
    std::vector<TreeEntry> entries;
    for (const std::string& rec : *records) {
        size_t tab = rec.find('\t');
        if (tab == std::string::npos) continue;
        std::string_view meta = std::string_view(rec).substr(0, tab);
        std::string_view path = std::string_view(rec).substr(tab + 1);
        std::vector<std::string_view> fields;
        size_t i = 0;
        while (i < meta.size()) {
            while (i < meta.size() && (meta[i] == ' ' || meta[i] == '\t')) ++i;
            size_t start = i;
            while (i < meta.size() && meta[i] != ' ' && meta[i] != '\t') ++i;
            if (i > start) fields.push_back(meta.substr(start, i - start));
        }
        if (fields.size() < 4) continue;
        std::string_view size_text = fields[3];
        if (!size_text.empty() && size_text.front() == '+') size_text.remove_prefix(1);
        if (size_text.empty()) continue;
        uint64_t size = 0;
        bool ok = true;
        for (char c : size_text) {
            if (c < '0' || c > '9' || size > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
                ok = false;
                break;
            }
            size = size * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!ok || fields[1] != "blob" || fields[0] == "120000") continue;
        entries.push_back({join_repo_text(snapshot.root(), path), std::string(fields[2]), size});
    }
    return entries;
}

// The blobs read ahead, for the process: only blobs whose bytes have the id they were read by are kept (an
// id git answered with other bytes, through a replacement or a forged object, keeps nothing), each for the
// object store it was read from (kept_blob_key) and under the stamps of what git's answer rested on then
// (kept_blob_stamp): a request takes a blob only from its own repository's store, and only while git there
// would read the same bytes for the id, so that it answers as a request that asks git for every blob. Bound
// by their bytes: a blob that does not fit beside the others empties the store first.
using KeptBlobs = util::BoundedCache<std::shared_ptr<const std::string>, std::string>;

std::string kept_blob_key(const git::ObjectStoreLook& store, std::string_view id) {
    std::string key = store.objects.native();
    key.push_back('\0');
    key += id;
    return key;
}

// Empty when nothing can be kept or taken for the id in that store now.
std::string kept_blob_stamp(const git::ObjectStoreLook& store, std::string_view id, FileStamper& stamper) {
    if (!store.vouches) return {};
    std::string loose = git::loose_object_stamp(store, id, stamper);
    if (loose.empty()) return {};
    return store.packs + loose;
}

KeptBlobs& kept_blobs() {
    static KeptBlobs kept(std::numeric_limits<size_t>::max(), PRELOAD_KEPT_BYTES);
    return kept;
}

}  // namespace

size_t source_detail::clear_kept_blobs() { return kept_blobs().clear(); }

namespace {

// Blobs a read-ahead child is handed at least.
constexpr size_t PRELOAD_MIN_BLOBS_PER_CHILD = 8;

// Where runs of blobs of about equal bytes begin, for at most `children` children: the first is 0, the last
// the blob count.
std::vector<size_t> preload_cuts(std::span<const uint64_t> sizes, size_t children) {
    children = std::clamp<size_t>(sizes.size() / PRELOAD_MIN_BLOBS_PER_CHILD, 1, std::max<size_t>(children, 1));
    uint64_t total = 0;
    for (uint64_t size : sizes) total += size + 1;
    std::vector<size_t> cuts{0};
    uint64_t sum = 0;
    for (size_t i = 0; i < sizes.size() && cuts.size() < children; ++i) {
        sum += sizes[i] + 1;
        if (sum * children >= total * cuts.size() && i + 1 < sizes.size()) cuts.push_back(i + 1);
    }
    cuts.push_back(sizes.size());
    return cuts;
}

// Blobs kept between two polls of the request while the texts read ahead are kept.
constexpr uint64_t PRELOAD_POLL_STRIDE = 1024;
// Entries looked at between two polls while the blobs to read are chosen: each is a look at the object
// store (a loose object's file): a change of twenty thousand deep paths went on through them for some 50 ms
// past its deadline.
constexpr uint64_t PRELOAD_CHOICE_POLL_STRIDE = 64;

}  // namespace

size_t preload_source_blobs(const git::GitRun& git, SourceSnapshot& snapshot, std::span<const TreeEntry> entries,
                            uint64_t budget_bytes) {
    StringMap<std::shared_ptr<const std::string>> kept;
    std::vector<std::string> ids;    // of the blobs to read
    std::vector<std::string> paths;  // root-relative, beside `ids`
    std::vector<uint64_t> sizes;     // beside `ids`
    std::vector<std::string> stamps;  // beside `ids`: the stamp to keep the blob under, taken before git reads it
    // What git's answers rest on is looked at before it reads anything: a change after the look shows in the
    // next request's stamps. (The request keeps git's answer: its later read-aheads start no child for it.)
    auto store = git::look_at_object_store(git, snapshot.root());
    FileStamper stamper;
    // Nothing reads ahead for a request that stopped (it finishes without the candidates' texts): what was
    // chosen and read, tens of thousands of texts, is freed off its road.
    const auto let_go = [&](auto&... read) {
        (pool::release_later_moved(std::move(read)), ...);
        pool::release_later_moved(std::move(kept));
        pool::release_later_moved(std::move(ids));
        pool::release_later_moved(std::move(paths));
        pool::release_later_moved(std::move(stamps));
        return size_t{0};
    };
    uint64_t total = 0;
    uint64_t step = 0;
    for (const TreeEntry& e : entries) {
        if (!poll_run(git.stop, step++, PRELOAD_CHOICE_POLL_STRIDE)) return let_go();
        if (e.size > git::BATCH_BLOB_MAX_BYTES) continue;
        auto rel = strip_root(snapshot.root(), e.path);
        if (!rel) continue;
        total += e.size;
        if (total > budget_bytes) return 0;
        std::string stamp = store.ok() ? kept_blob_stamp(store.value(), e.object_id, stamper) : std::string();
        if (!stamp.empty())
            if (std::optional<std::shared_ptr<const std::string>> bytes =
                    kept_blobs().find(kept_blob_key(store.value(), e.object_id), stamp)) {
                kept.insert_or_assign(std::move(*rel), std::move(*bytes));
                continue;
            }
        ids.push_back(e.object_id);
        paths.push_back(std::move(*rel));
        sizes.push_back(e.size);
        stamps.push_back(std::move(stamp));
    }
    if (!ids.empty()) {
        // Several batch children read runs of the ids side by side, each about the same bytes: git inflates
        // on every core the pool has instead of one while the others wait.
        const std::vector<size_t> cuts = preload_cuts(sizes, pool::concurrency());
        std::vector<std::optional<git::GitResult<std::vector<std::optional<std::string>>>>> parts(cuts.size() - 1);
        // Each blob is checked to be what its id names where it was read, side by side.
        std::vector<char> named(ids.size(), 0);
        pool::parallel_for(parts.size(), [&](size_t p) {
            parts[p] = git::read_blobs_by_id(git, snapshot.root(),
                                             std::span<const std::string>(ids).subspan(cuts[p], cuts[p + 1] - cuts[p]));
            if (!parts[p]->ok() || git.stop.stop_due()) return;
            const std::vector<std::optional<std::string>>& read = parts[p]->value();
            for (size_t k = 0; k < read.size() && cuts[p] + k < cuts[p + 1]; ++k)
                named[cuts[p] + k] = read[k] && git::blob_id_hex(git::blob_id_of(*read[k])) == ids[cuts[p] + k];
        });
        if (!stop_check(git.stop)) return let_go(parts);
        std::vector<std::optional<std::string>> blobs;
        blobs.reserve(ids.size());
        for (auto& part : parts) {
            if (!part->ok()) return 0;
            for (std::optional<std::string>& blob : part->value()) blobs.push_back(std::move(blob));
        }
        for (size_t i = 0; i < paths.size(); ++i) {
            if (!poll_run(git.stop, i, PRELOAD_POLL_STRIDE)) return let_go(blobs);
            std::optional<std::string>& read = blobs[i];
            if (!read) continue;
            auto bytes = std::make_shared<const std::string>(std::move(*read));
            if (named[i] != 0 && !stamps[i].empty())
                kept_blobs().store(kept_blob_key(store.value(), ids[i]), bytes,
                                   {.stamp = stamps[i], .weight = bytes->size()});
            kept.insert_or_assign(std::move(paths[i]), std::move(bytes));
        }
    }
    const size_t count = kept.size();
    if (count != 0) snapshot.keep_preloaded(std::move(kept));
    return count;
}

git::GitResult<std::vector<RepoPath>> list_source_files(const git::GitRun& git, std::string_view root) {
    std::vector<RepoPath> out;
    if (!git.services.source()) {
        // What "ls-files -co --exclude-standard" prints (the untracked files git does not ignore, then the
        // index's files), from the two listings a working-tree request asks anyway for its change and its
        // candidates, so it finds them kept instead of walking the tree once more.
        std::optional<git::GitResult<std::vector<std::string>>> others, cached;
        pool::invoke(
            [&] { others = git::run_git_nul_separated(git, root, {"ls-files", "--others", "--exclude-standard", "-z"}); },
            [&] { cached = git::run_git_nul_separated(git, root, {"ls-files", "-z"}); });
        if (!others->ok()) return std::move(*others).error();
        if (!cached->ok()) return std::move(*cached).error();
        out.reserve(others->value().size() + cached->value().size());
        for (std::string& name : others->value()) out.emplace_back(std::move(name));
        for (std::string& name : cached->value()) out.emplace_back(std::move(name));
        return out;
    }
    auto entries = list_tree_entries(git, git.services.source(), {});
    if (!entries.ok()) return std::move(entries).error();
    for (const TreeEntry& e : **entries) {
        auto rel = strip_root(root, e.path);
        if (rel) out.emplace_back(std::string(*rel));
    }
    return out;
}

// ---- loading text for parsing ----------------------------------------------------------------------

SourceTextOutcome load_source_text(const git::GitRun& git, std::string_view path, std::string_view root,
                                   std::span<const std::string> revisions, git::BlobBatchReader* reader,
                                   bool is_changed) {
    using Kind = SourceTextOutcome::Kind;
    auto outcome = [](Kind k) {
        SourceTextOutcome o;
        o.kind = k;
        return o;
    };
    auto text = [](std::string_view bytes) {
        DecodedText d = decode_source_text(bytes);
        SourceTextOutcome o;
        o.kind = Kind::Text;
        o.text = std::move(d.text);
        o.non_utf8 = d.non_utf8;
        return o;
    };

    if (util::has_binary_extension(path)) return outcome(Kind::Unavailable);

    // The file by the name git gives it: a link is read as the link, never as what it points at.
    const std::string joined =
        !path.empty() && path.front() == '/' ? std::string(path) : join_repo_path(root, path).native();
    const std::string canonical_root = canonical_path(std::string(root)).value_or(std::string(root));
    const std::optional<RepoPath> repo_path = git::work_tree_relative(root, canonical_root, joined);
    if (!repo_path) return outcome(Kind::Unavailable);
    const std::string& rel = repo_path->bytes();

    const FixedLimits& fixed = fixed_limits();
    const uint64_t cap = is_changed ? fixed.max_changed_file_bytes : fixed.max_file_bytes;

    bool too_large = false;
    const SourceSnapshotPtr source = git.services.source();
    for (const std::string& revision : revisions) {
        std::optional<std::string> ahead;
        if (source && source->revision() == revision) ahead = source->preloaded(rel);
        git::GitResult<std::string> bytes = ahead           ? git::GitResult<std::string>(std::move(*ahead))
                                            : reader ? reader->read_blob_at_revision(git, revision, rel)
                                                     : git::show_file(git, root, revision, rel);
        if (bytes.ok()) {
            if (bytes->size() > cap) {
                too_large = true;
                continue;
            }
            if (has_nul_prefix(*bytes)) continue;
            return text(*bytes);
        }
        switch (bytes.error().kind()) {
            case git::GitErrorKind::Timeout: {
                SourceTextOutcome o = outcome(Kind::Limited);
                o.reason = LimitReason::Deadline;
                return o;
            }
            case git::GitErrorKind::Cancelled: {
                SourceTextOutcome o = outcome(Kind::Limited);
                o.reason = LimitReason::Cancelled;
                return o;
            }
            case git::GitErrorKind::BlobTooLarge:
                too_large = true;
                break;
            default:
                break;
        }
    }
    const Kind fallback = too_large ? Kind::TooLarge : Kind::Unavailable;
    if (source) return outcome(fallback);

    git::WorkFile r = git::read_work_file(canonical_root, *repo_path, cap);
    switch (r.kind) {
        case git::WorkFileKind::Ok:
            if (has_nul_prefix(r.bytes)) return outcome(fallback);
            return text(r.bytes);
        case git::WorkFileKind::TooLarge:
            return outcome(Kind::TooLarge);
        default:
            return outcome(fallback);
    }
}

}  // namespace quarvel
