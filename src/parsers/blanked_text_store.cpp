/*
 * Answers requests for blanked texts from a repository's pack and writes the pack anew from the
 * texts that were asked for. The constructor fills kept_, which blanked() then reads without a
 * lock; asked_, missed_ and found_ are changed under mu_. runs_of and apply_runs convert between a
 * blanked text and its runs, encode_pack and decode_pack between runs and file bytes. The decoding
 * side checks counts, order and bounds, because the bytes come from disk.
 */
#include "parsers/blanked_text_store.hpp"

#include <algorithm>
#include <atomic>

#include "parsers/comment_blanking.hpp"
#include "parsers/language_specs.hpp"
#include "util/build_identity.hpp"

namespace quarvel {

namespace fs = std::filesystem;
namespace store = blanked_store_detail;

namespace {

// Shared by all packs of the process; relaxed access is enough because no other data is published
// through it.
std::atomic<uint64_t> disk_budget{store::DISK_BUDGET_BYTES};

// The folder now: none when the build cannot be told apart from another one (a pack must not outlive the
// code that made it) or the folder is not safe to use.
std::optional<fs::path> disk_dir() {
    if (!util::engine_build_id()) return std::nullopt;
    return util::private_cache_dir_from_env(store::DIR_NAME);
}

}  // namespace

// An early return leaves file_ unset, and then blanked() computes each text afresh and save() does
// nothing.
BlankedTextPack::BlankedTextPack(std::optional<std::string_view> root, StopToken* stop) {
    if (!root) return;
    const std::optional<fs::path> dir = disk_dir();
    if (!dir) return;
    file_ = util::repository_pack_path(*dir, *root);
    pack_key_ = store::pack_key(*root);
    // A pack of another build or repository is told by its head, before the rest is read.
    std::string head(store::PACK_MAGIC);
    head.append(reinterpret_cast<const char*>(pack_key_.data()), pack_key_.size());
    if (auto bytes = util::read_cache_entry(*file_, store::MAX_PACK_BYTES, head, stop)) {
        if (auto entries = store::decode_pack(*bytes, pack_key_)) {
            kept_.reserve(entries->size());
            for (auto& [key, runs] : *entries) kept_.emplace(key, std::move(runs));
        }
    }
}

std::optional<SharedString> BlankedTextPack::blanked(std::string_view path, std::string_view text) {
    return blanked(path, text, nullptr);
}

std::optional<SharedString> BlankedTextPack::blanked(std::string_view path, std::string_view text, StandIn stand_in) {
    const auto fresh = [&]() -> std::optional<SharedString> {
        if (stand_in != nullptr)
            if (std::optional<std::string> quick = stand_in(path, text)) return make_shared_string(std::move(*quick));
        return comment_blanked_text(path, text);
    };
    const LanguageSpec* spec = language_spec_for_path(path);
    // Without a language there is no grammar name to build a key from, and comment_blanked_text
    // gives none for such a path.
    if (spec == nullptr) return comment_blanked_text(path, text);
    if (!file_) return fresh();
    const util::CacheKey key = store::text_key(spec->name, text);
    std::optional<SharedString> out;
    if (const auto it = kept_.find(key); it != kept_.end()) {
        // Runs that do not fit the text leave `out` empty, so the entry counts as missing and the
        // text is blanked afresh.
        if (auto laid = store::apply_runs(it->second, text)) out = make_shared_string(std::move(*laid));
    }
    const bool found = out.has_value();
    if (!found) out = fresh();
    std::optional<BlankedRuns> runs;
    // A hit reuses the stored runs, a fresh text is compared with its source to obtain them. When
    // blanking failed, or changed a byte to something other than a space, there are no runs and
    // nothing is kept for the pack.
    if (out && *out) runs = found ? kept_.find(key)->second : store::runs_of(text, **out);
    // Locked only after the costly work, so several threads can parse at the same time.
    std::lock_guard lock(mu_);
    if (found) {
        ++found_;
    } else {
        missed_ = true;
    }
    // Threads that asked for the same text share a key; the first entry stays.
    if (runs) asked_.try_emplace(key, std::move(*runs));
    return out;
}

void BlankedTextPack::save() {
    // Only texts that were asked for are written, so an entry of the old pack that nobody
    // requested disappears when the pack is rewritten.
    if (!file_ || !missed_ || asked_.empty()) return;
    store::Entries entries(asked_.begin(), asked_.end());
    // Hash map order is not stable; sorting by key makes the same set of texts encode to the same
    // bytes.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::string bytes = store::encode_pack(pack_key_, entries);
    if (bytes.size() > store::MAX_PACK_BYTES) return;
    if (util::write_cache_entry(*file_, bytes))
        util::trim_cache_folder(file_->parent_path(), disk_budget.load(std::memory_order_relaxed), *file_);
}

namespace blanked_store_detail {

// The path is not part of the key, so equal texts in two files of one grammar share an entry.
util::CacheKey text_key(std::string_view grammar, std::string_view text) {
    util::CacheKeyHash h;
    h.add_field(PACK_MAGIC);
    h.add_field(util::engine_build_id().value_or(std::string()));
    h.add_field(grammar);
    h.add_field(text);
    return h.digest();
}

util::CacheKey pack_key(std::string_view root) {
    util::CacheKeyHash h;
    h.add_field(PACK_MAGIC);
    h.add_field(util::engine_build_id().value_or(std::string()));
    h.add_field(root);
    return h.digest();
}

std::optional<BlankedRuns> runs_of(std::string_view text, std::string_view blanked) {
    // Starts and lengths are stored in 32 bits, so a longer text cannot be described.
    if (blanked.size() != text.size() || text.size() > UINT32_MAX) return std::nullopt;
    BlankedRuns out;
    out.text_length = static_cast<uint32_t>(text.size());
    for (size_t i = 0; i < text.size();) {
        if (blanked[i] == text[i]) {
            ++i;
            continue;
        }
        // A byte that was already a space counts as unchanged and splits a run: "//a b" blanked to
        // five spaces gives the runs (0, 3) and (4, 1).
        const size_t start = i;
        for (; i < text.size() && blanked[i] != text[i]; ++i)
            if (blanked[i] != ' ') return std::nullopt;
        out.runs.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(i - start));
    }
    return out;
}

std::optional<std::string> apply_runs(const BlankedRuns& runs, std::string_view text) {
    if (runs.text_length != text.size()) return std::nullopt;
    std::string out(text);
    uint64_t at = 0;
    for (const auto& [start, length] : runs.runs) {
        // Ascending, apart (after the first), not empty and inside the text.
        if (length == 0 || start < at || (at > 0 && start == at) || uint64_t{start} + length > text.size())
            return std::nullopt;
        // The replacement has the same length as what it covers, so the offsets of later runs stay
        // valid.
        out.replace(start, length, length, ' ');
        at = uint64_t{start} + length;
    }
    return out;
}

std::string encode_pack(const util::CacheKey& key, const Entries& entries) {
    util::SealedEntryWriter out(PACK_MAGIC, key);
    out.u32(static_cast<uint32_t>(entries.size()));
    for (const auto& [text_key, runs] : entries) {
        out.text(std::string_view(reinterpret_cast<const char*>(text_key.data()), text_key.size()));
        out.u32(runs.text_length);
        out.u32(static_cast<uint32_t>(runs.runs.size()));
        uint32_t previous_end = 0;
        for (const auto& [start, length] : runs.runs) {
            // Runs (2, 3) and (9, 1) are written as (2, 3) and (4, 1), since 9 - 5 = 4. The
            // subtraction needs ascending runs; otherwise it would wrap.
            out.u32(start - previous_end);
            out.u32(length);
            previous_end = start + length;
        }
    }
    return std::move(out).seal();
}

std::optional<Entries> decode_pack(std::string_view bytes, const util::CacheKey& key) {
    std::optional<util::SealedEntryReader> opened = util::SealedEntryReader::open(bytes, PACK_MAGIC, key);
    if (!opened) return std::nullopt;
    util::SealedEntryReader& in = *opened;
    const uint32_t count = in.u32();
    // Every entry takes at least 32 bytes: a count beyond that is damage, not a reason to reserve.
    if (in.failed() || count > in.size() / 32) return std::nullopt;
    Entries out;
    out.reserve(count);
    for (uint32_t e = 0; e < count; ++e) {
        const std::string_view raw = in.text();
        util::CacheKey text_key{};
        if (raw.size() != text_key.size()) return std::nullopt;
        std::copy(raw.begin(), raw.end(), text_key.begin());
        BlankedRuns runs;
        runs.text_length = in.u32();
        const uint32_t n = in.u32();
        // A run takes two 32-bit numbers, 8 bytes, so a higher count cannot be real and must not
        // drive the reservation.
        if (in.failed() || n > in.size() / 8) return std::nullopt;
        runs.runs.reserve(n);
        // End of the previous run. It is 64 bits wide so that at + gap + length cannot wrap before
        // it is compared with the text length.
        uint64_t at = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t gap = in.u32();
            const uint64_t length = in.u32();
            if (in.failed() || length == 0 || (k > 0 && gap == 0) || at + gap + length > runs.text_length)
                return std::nullopt;
            runs.runs.emplace_back(static_cast<uint32_t>(at + gap), static_cast<uint32_t>(length));
            at += gap + length;
        }
        out.emplace_back(text_key, std::move(runs));
    }
    // Bytes left over after the last entry also make the pack invalid.
    if (in.failed() || !in.at_end()) return std::nullopt;
    return out;
}

void set_disk_budget(uint64_t bytes) { disk_budget.store(bytes, std::memory_order_relaxed); }

}  // namespace blanked_store_detail
}  // namespace quarvel
