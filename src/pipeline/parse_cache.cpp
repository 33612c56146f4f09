#include "parse_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include "git/blob_id.hpp"
#include "parsers/mod.hpp"
#include "util/build_identity.hpp"
#include "util/cache_files.hpp"
#include "util/fork_guard.hpp"
#include "util/tokenizer.hpp"
#include "util/private_files.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"
#include "util/sha1.hpp"

namespace quarvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ENTRY_MAGIC = "quarvel parsed file 2\n";
constexpr std::string_view SEGMENT_MAGIC = "quarvel parsed files 2\n";
constexpr std::string_view DIR_NAME = "fragments-v2";
// How an entry gives a fragment's text: the fragment's lines of the file's text, or written out.
constexpr uint8_t CONTENT_FROM_LINES = 0;
constexpr uint8_t CONTENT_WRITTEN = 1;
// Bytes counted for a fragment besides its texts, and for an identifier besides its bytes.
constexpr uint64_t FRAGMENT_OVERHEAD_BYTES = 128;
constexpr uint64_t IDENTIFIER_OVERHEAD_BYTES = 40;

// Everything besides the file that a parse result depends on: the engine's code (its build id, or the
// process when it has none) and the settings read once per process.
struct Settings {
    ParseKey digest{};
    bool on_disk = false;  // the build can be told apart from others: entries may outlive the process
};

const Settings& settings() {
    static const Settings s = [] {
        Settings out;
        const auto& build = util::engine_build_id();
        out.on_disk = build.has_value();
        const FixedLimits& limits = fixed_limits();
        util::CacheKeyHash sha;
        sha.add_field(ENTRY_MAGIC);
        sha.add_field(build.value_or(std::string()));
        sha.add_u64(limits.max_fragments_per_file);
        sha.add_u64(limits.generated_fragment_cap);
        sha.add_u64(limits.generated_fragment_max_lines);
        sha.add_u64(limits.fragment_token_overhead);
        sha.add_u64(std::bit_cast<uint64_t>(token_safety_factor()));
        out.digest = sha.digest();
        return out;
    }();
    return s;
}

std::string key_text(const ParseKey& key) { return std::string(reinterpret_cast<const char*>(key.data()), key.size()); }

uint64_t memory_bytes(const ParsedFile& parsed) {
    uint64_t n = 0;
    for (const Fragment& f : parsed.fragments) {
        n += FRAGMENT_OVERHEAD_BYTES + f.content_view().size() + (f.symbol ? f.symbol->size() : 0);
        for (const std::string_view id : f.identifiers) n += IDENTIFIER_OVERHEAD_BYTES + id.size();
    }
    return n;
}

// The fragments of a kept file on another path text: same lines, same texts, ids made for `path`.
ParsedFile on_path(const ParsedFile& kept, const SharedString& path) {
    ParsedFile out;
    out.fragment_limited = kept.fragment_limited;
    out.fragments.reserve(kept.fragments.size());
    for (const Fragment& f : kept.fragments) {
        Fragment copy = f;
        if (copy.id.path_view() == *path) {
            copy.id.path = path;  // the hash covers the path text, which is the same
        } else {
            copy.id = fragment_id_for(path, f.start_line(), f.end_line());
        }
        out.fragments.push_back(std::move(copy));
    }
    return out;
}

// ---- memory -------------------------------------------------------------------------------------

struct MemoryEntry {
    std::shared_ptr<const ParsedFile> parsed;
    uint64_t bytes = 0;
};

struct MemoryStore {
    util::ProcessMutex mu{util::ForkRank::caches};
    uint64_t budget = parse_cache_detail::MEMORY_BUDGET_BYTES;
    StringMap<MemoryEntry> entries;
    std::deque<std::string> order;  // keys, oldest first
    uint64_t bytes = 0;
    parse_cache_detail::Counters counters;
};

MemoryStore& memory() {
    static MemoryStore store;
    return store;
}

std::shared_ptr<const ParsedFile> memory_find(const ParseKey& key) {
    MemoryStore& m = memory();
    std::lock_guard lock(m.mu);
    auto it = m.entries.find(key_text(key));
    if (it == m.entries.end()) return nullptr;
    ++m.counters.memory_hits;
    return it->second.parsed;
}

// Keeps a parse in memory. A new parse pushes the oldest entries out when the store is full; a parse read
// back from disk is kept only where it fits, so that a request over more files than the store holds does
// not push out, file by file, the very entries it is about to find.
void memory_keep(const ParseKey& key, std::shared_ptr<const ParsedFile> parsed, bool may_evict) {
    const uint64_t bytes = memory_bytes(*parsed);
    std::vector<std::shared_ptr<const ParsedFile>> evicted;  // released after the lock
    MemoryStore& m = memory();
    std::lock_guard lock(m.mu);
    if (bytes > m.budget || (!may_evict && m.bytes + bytes > m.budget)) return;
    auto [it, inserted] = m.entries.try_emplace(key_text(key));
    if (!inserted) return;
    it->second = MemoryEntry{std::move(parsed), bytes};
    m.order.push_back(key_text(key));
    m.bytes += bytes;
    while (m.bytes > m.budget && !m.order.empty()) {
        auto old = m.entries.find(m.order.front());
        if (old != m.entries.end()) {
            m.bytes -= old->second.bytes;
            evicted.push_back(std::move(old->second.parsed));
            m.entries.erase(old);
        }
        m.order.pop_front();
    }
}

void count(uint64_t parse_cache_detail::Counters::*field, uint64_t n = 1) {
    MemoryStore& m = memory();
    std::lock_guard lock(m.mu);
    m.counters.*field += n;
}

// ---- disk ---------------------------------------------------------------------------------------

// The segments of the disk directory this process has read, by key.
util::SegmentIndex& disk_index() {
    static util::SegmentIndex index(parse_cache_detail::segment_format());
    return index;
}

struct DiskLimits {
    util::ProcessMutex mu{util::ForkRank::caches};
    util::SegmentLimits limits{parse_cache_detail::DISK_BUDGET_BYTES, parse_cache_detail::MERGE_ABOVE_SEGMENTS,
                               parse_cache_detail::SEGMENT_BYTES};
};

DiskLimits& disk_limits_store() {
    static DiskLimits store;
    return store;
}

void write_segment(const fs::path& dir, const util::SegmentEntries& entries) {
    if (entries.empty()) return;
    if (util::add_segment(dir, parse_cache_detail::segment_format(), entries, parse_cache_detail::disk_limits())) {
        count(&parse_cache_detail::Counters::disk_writes, entries.size());
        count(&parse_cache_detail::Counters::segment_writes);
    }
}

}  // namespace

namespace parse_cache_detail {

// What one run looked up and has still to write.
struct RunEntries {
    std::once_flag looked;  // the segment index brought up to the directory
    bool usable = false;    // and the directory found fit to read and write, once looked
    std::mutex mu;
    util::SegmentEntries pending;
    uint64_t pending_bytes = 0;
};

}  // namespace parse_cache_detail

ParseKey parse_key_for(std::string_view path, std::string_view root, std::string_view text, bool is_changed) {
    const git::BlobId blob = git::blob_id_of(text);
    util::CacheKeyHash sha;
    const ParseKey& s = settings().digest;
    sha.add(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    sha.add_u64(is_changed ? 1 : 0);
    sha.add_field(path);
    // The same file is judged generated or not by its path inside the repository (a repository nested in
    // another's "generated" folder sees it at another path than the outer one).
    sha.add_field(relative_path_lossy(root, path));
    sha.add(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    return sha.digest();
}

ParseKey cut_parse_key(const ParseKey& whole, std::string_view path, std::span<const HunkLines> hunks) {
    util::CacheKeyHash sha;
    sha.add(std::string_view(reinterpret_cast<const char*>(whole.data()), whole.size()));
    sha.add_field("cut for hunks");
    for (const HunkLines& h : hunks) {
        if (h.path != path) continue;
        sha.add_u64(h.new_start);
        sha.add_u64(h.new_count);
        sha.add_u64(h.old_count);
    }
    return sha.digest();
}

ParseStore ParseStore::for_run(StopToken& stop) {
    ParseStore store;
    store.stop_ = &stop;
    if (!settings().on_disk) return store;
    store.dir = util::private_cache_dir_from_env(DIR_NAME);
    if (store.dir) store.run_ = std::make_shared<parse_cache_detail::RunEntries>();
    return store;
}

bool ParseStore::disk_usable() const {
    if (!dir || !run_) return false;
    std::call_once(run_->looked, [this] { run_->usable = disk_index().refresh(*dir, stop_); });
    return run_->usable;
}

std::optional<ParsedFile> ParseStore::find(const ParseKey& key, const SharedString& path,
                                           std::string_view text) const {
    if (auto kept = memory_find(key)) return on_path(*kept, path);
    if (disk_usable()) {
        if (auto bytes = disk_index().find(key)) {
            if (auto parsed = parse_cache_detail::decode_entry(*bytes, key, path, text)) {
                count(&parse_cache_detail::Counters::disk_hits);
                memory_keep(key, std::make_shared<const ParsedFile>(*parsed), false);
                return parsed;
            }
        }
    }
    count(&parse_cache_detail::Counters::misses);
    return std::nullopt;
}

void ParseStore::keep(const ParseKey& key, const ParsedFile& parsed, std::string_view text) const {
    memory_keep(key, std::make_shared<const ParsedFile>(parsed), true);
    if (!disk_usable()) return;
    std::string entry = parse_cache_detail::encode_entry(key, parsed, text);
    if (entry.size() > util::MAX_CACHE_ENTRY_BYTES) return;
    const uint64_t segment_bytes = parse_cache_detail::disk_limits().merge_max_bytes;
    util::SegmentEntries full;
    {
        std::lock_guard lock(run_->mu);
        run_->pending_bytes += entry.size();
        run_->pending.emplace_back(key, std::move(entry));
        if (run_->pending_bytes >= segment_bytes) {
            full.swap(run_->pending);
            run_->pending_bytes = 0;
        }
    }
    write_segment(*dir, full);
}

void ParseStore::save() const {
    if (!disk_usable()) return;
    util::SegmentEntries entries;
    {
        std::lock_guard lock(run_->mu);
        entries.swap(run_->pending);
        run_->pending_bytes = 0;
    }
    write_segment(*dir, entries);
}

namespace parse_cache_detail {

std::string encode_entry(const ParseKey& key, const ParsedFile& parsed, std::string_view text) {
    const std::vector<std::string_view> lines = parsers::content_lines(text);
    util::SealedEntryWriter out(ENTRY_MAGIC, key);
    out.u8(parsed.fragment_limited ? 1 : 0);
    out.u32(static_cast<uint32_t>(parsed.fragments.size()));
    for (const Fragment& f : parsed.fragments) {
        out.u8(static_cast<uint8_t>(f.kind));
        out.u32(f.start_line());
        out.u32(f.end_line());
        out.u32(f.token_count);
        out.u8(f.symbol ? 1 : 0);
        if (f.symbol) out.text(*f.symbol);
        if (parsers::is_fragment_text(lines, f.start_line(), f.end_line(), f.content_view())) {
            out.u8(CONTENT_FROM_LINES);
        } else {
            out.u8(CONTENT_WRITTEN);
            out.text(f.content_view());
        }
        // Identifiers in the set's order: the set of one parse is built the same way every time, so one
        // parse always writes the same entry.
        out.u32(static_cast<uint32_t>(f.identifiers.size()));
        for (const std::string_view id : f.identifiers) out.text(id);
    }
    return std::move(out).seal();
}

std::optional<ParsedFile> decode_entry(std::string_view bytes, const ParseKey& key, const SharedString& path,
                                       std::string_view text) {
    std::optional<util::SealedEntryReader> opened = util::SealedEntryReader::open(bytes, ENTRY_MAGIC, key);
    if (!opened) return std::nullopt;
    util::SealedEntryReader& in = *opened;
    ParsedFile out;
    const uint8_t limited = in.u8();
    if (limited > 1) return std::nullopt;
    out.fragment_limited = limited == 1;
    const uint32_t n = in.u32();
    // Every fragment takes at least 19 bytes: a count beyond that is damage, not a reason to reserve.
    if (in.failed() || n > in.size() / 19) return std::nullopt;
    std::optional<std::vector<std::string_view>> lines;  // the text's lines, cut when first needed
    out.fragments.reserve(n);
    for (uint32_t i = 0; i < n && !in.failed(); ++i) {
        Fragment f;
        const uint8_t kind = in.u8();
        if (kind >= FRAGMENT_KIND_COUNT) return std::nullopt;
        f.kind = static_cast<FragmentKind>(kind);
        const uint32_t start = in.u32();
        const uint32_t end = in.u32();
        if (end < start) return std::nullopt;
        f.id = fragment_id_for(path, start, end);
        f.token_count = in.u32();
        const uint8_t has_symbol = in.u8();
        if (has_symbol > 1) return std::nullopt;
        if (has_symbol == 1) f.symbol = std::string(in.text());
        const uint8_t content = in.u8();
        if (content == CONTENT_FROM_LINES) {
            if (!lines) lines = parsers::content_lines(text);
            f.content = make_shared_string(parsers::fragment_text(*lines, start, end));
        } else if (content == CONTENT_WRITTEN) {
            f.content = make_shared_string(std::string(in.text()));
        } else {
            return std::nullopt;
        }
        const uint32_t ids = in.u32();
        if (in.failed() || ids > in.size() / 4) return std::nullopt;
        std::vector<std::string_view> names;
        names.reserve(ids);
        for (uint32_t k = 0; k < ids && !in.failed(); ++k) names.push_back(in.text());
        if (in.failed()) return std::nullopt;
        f.identifiers = SharedIdentifiers(std::span<const std::string_view>(names));
        out.fragments.push_back(std::move(f));
    }
    if (in.failed() || !in.at_end()) return std::nullopt;
    return out;
}

util::SegmentFormat segment_format() { return util::SegmentFormat{SEGMENT_MAGIC, settings().digest}; }

Counters counters() {
    MemoryStore& m = memory();
    std::lock_guard lock(m.mu);
    return m.counters;
}

void clear_memory() {
    {
        MemoryStore& m = memory();
        std::lock_guard lock(m.mu);
        m.entries.clear();
        m.order.clear();
        m.bytes = 0;
        m.counters = Counters{};
    }
    disk_index().clear();
}

void set_disk_limits(const util::SegmentLimits& limits) {
    DiskLimits& d = disk_limits_store();
    std::lock_guard lock(d.mu);
    d.limits = limits;
}

util::SegmentLimits disk_limits() {
    DiskLimits& d = disk_limits_store();
    std::lock_guard lock(d.mu);
    return d.limits;
}

void set_memory_budget(uint64_t bytes) {
    MemoryStore& m = memory();
    std::lock_guard lock(m.mu);
    m.budget = bytes;
}

}  // namespace parse_cache_detail
}  // namespace quarvel
