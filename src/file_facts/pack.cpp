/*
 * Turns the facts of many files into one checksummed byte string and back. encode_pack writes
 * magic, settings digest, used terms, covers and entries, then the checksum; decode_pack tests the
 * checksum first and then reads the parts in that order, so the two must change together.
 * load_pack moves decoded entries into a generation, renumbering their postings unless an empty
 * generation can be replaced. Encoder and decoder poll the stop token as they go, and a stopped
 * run yields nothing rather than a partial pack.
 */
#include "file_facts/pack.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "discovery/mod.hpp"
#include "discovery/token_corpus.hpp"
#include "util/build_identity.hpp"
#include "util/cache_files.hpp"
#include "util/polled_sort.hpp"
#include "util/pool.hpp"
#include "util/sha1.hpp"

namespace quarvel::file_facts {

namespace fs = std::filesystem;

namespace {

// Both the first bytes of a pack and part of its settings digest, so a changed text makes existing
// packs unreadable.
constexpr std::string_view PACK_MAGIC = "quarvel file facts 1\n";
constexpr std::string_view DIR_NAME = "facts-v1";
constexpr uint8_t FLAG_TERMS = 1;
constexpr uint8_t FLAG_INCLUDES = 2;
// Must equal the length of a SHA-1 digest: encode_pack appends the digest without a length before
// it.
constexpr size_t DIGEST_BYTES = 20;
constexpr size_t CHECKSUM_BYTES = 8;

// Everything besides the bytes that the facts depend on: the engine's code and the corpus term length.
const std::optional<std::string>& settings_digest() {
    // Worked out on the first call and kept for the life of the process. With no build id it stays
    // empty, and pack_dir, read_pack and decode_pack all return nothing.
    static const std::optional<std::string> digest = []() -> std::optional<std::string> {
        const auto& build = util::engine_build_id();
        if (!build) return std::nullopt;
        util::Sha1 sha;
        sha.add(PACK_MAGIC);
        sha.add(*build);
        sha.add("\nterm length ");
        sha.add(std::to_string(corpus_min_term_len()));
        const auto d = sha.finish();
        return std::string(reinterpret_cast<const char*>(d.data()), d.size());
    }();
    return digest;
}

// The hash keys are fixed so that a pack written by one process verifies in another.
uint64_t pack_checksum(std::string_view body) { return siphash13(body, 0x7175617276656c32ULL, 0x6661637473); }

void put_u64_le(std::string& out, uint64_t v) {
    // Low byte first on any machine; decode_pack shifts the bytes back in the same order.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out.append(text);
}

// Reads front to back; a read past the end or a malformed number marks it failed.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] size_t at() const { return at_; }
    [[nodiscard]] size_t left() const { return bytes_.size() - at_; }

    uint64_t varint() {
        uint64_t v = 0;
        // Ten bytes at most, the last at shift 63; one that still asks for more is malformed. The
        // bytes AC 02 give 44 + (2 << 7) = 300.
        for (int shift = 0; shift < 64; shift += 7) {
            if (failed_ || at_ >= bytes_.size()) break;
            const auto b = static_cast<uint8_t>(bytes_[at_++]);
            v |= uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80u) == 0) return v;
        }
        // Failure sticks: later reads give 0 or an empty view, so a caller may read several fields
        // and test failed() once.
        failed_ = true;
        return 0;
    }
    std::string_view take(uint64_t n) {
        // The length is compared with what is left, because at_ + n could overflow for a huge n.
        if (failed_ || n > left()) {
            failed_ = true;
            return {};
        }
        std::string_view out = bytes_.substr(at_, n);
        at_ += n;
        return out;
    }
    std::string_view text() { return take(varint()); }
    uint8_t byte() {
        std::string_view b = take(1);
        return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
    }

private:
    std::string_view bytes_;
    size_t at_ = 0;
    bool failed_ = false;
};

// The pairs of postings numbered by another table: each id mapped, then sorted again.
std::string renumbered(std::string_view postings, uint32_t id_limit, std::span<const uint32_t> ids) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for_each_posting(postings, id_limit, [&](uint32_t id, uint32_t count) { pairs.emplace_back(ids[id], count); });
    // A mapping may reverse the order, and encode_postings needs ascending ids. If ids 0 and 2 map
    // to 5 and 1, the pair for 1 must come first.
    std::sort(pairs.begin(), pairs.end());
    return encode_postings(pairs);
}

}  // namespace

std::optional<fs::path> pack_dir() {
    if (!settings_digest()) return std::nullopt;
    return util::private_cache_dir_from_env(DIR_NAME);
}

std::vector<std::string_view> DecodedPack::terms() const {
    std::vector<std::string_view> out;
    out.reserve(term_spans.size());
    // Offsets stay right when the pack is moved, while stored views could be left pointing at the
    // old string. The views returned here last only as long as `bytes` stays in place.
    for (const auto& [offset, length] : term_spans) out.push_back(std::string_view(bytes).substr(offset, length));
    return out;
}

std::optional<std::string> encode_pack(const TermTable& terms,
                                       std::span<const std::pair<std::string, FactsPtr>> entries, StopToken* run) {
    const std::vector<std::string_view> by_id = terms.terms_by_id();
    const auto limit = static_cast<uint32_t>(by_id.size());
    // Only the terms the entries use are written, numbered in the table's order so that every entry's ids
    // stay ascending; each distinct cover is written once, its terms sorted.
    std::vector<uint32_t> renumber(by_id.size(), UINT32_MAX);
    // Covers are told apart by address, so two objects with equal terms are written twice. The
    // position here is the number that entries write.
    std::vector<const TermCover*> covers;
    std::unordered_map<const TermCover*, uint32_t> cover_index;  // looked up only
    for (const auto& [key, facts] : entries) {
        if (!poll_run(run, 0, 1)) return std::nullopt;
        // The 0 only marks an id as used; the loop over ids below gives the final number. With ids
        // 1 and 4 used out of five, 1 becomes 0 and 4 becomes 1.
        for_each_posting(facts->postings, limit, [&](uint32_t id, uint32_t) { renumber[id] = 0; });
        if (facts->cover && cover_index.try_emplace(facts->cover.get(), static_cast<uint32_t>(covers.size())).second)
            covers.push_back(facts->cover.get());
    }
    uint32_t used = 0;
    std::string out(PACK_MAGIC);
    // The digest is dereferenced unchecked, so a caller must know that it exists, as a folder from
    // pack_dir shows.
    out.append(*settings_digest());
    // The terms are gathered apart because their count goes first and is known only after the
    // loop.
    std::string block;
    for (uint32_t id = 0; id < limit; ++id) {
        if (!poll_run(run, id + 1, TERM_POLL_STRIDE)) return std::nullopt;
        if (renumber[id] == UINT32_MAX) continue;
        renumber[id] = used++;
        put_text(block, by_id[id]);
    }
    put_varint(out, used);
    out.append(block);
    block.clear();
    block.shrink_to_fit();
    put_varint(out, covers.size());
    for (const TermCover* cover : covers) {
        if (!poll_run(run, 0, 1)) return std::nullopt;
        std::vector<std::string_view> sorted(cover->terms.begin(), cover->terms.end());
        // Sorting makes the bytes depend on the terms alone, not on the order in which the set is
        // walked.
        if (!util::sort_polled(sorted, run)) return std::nullopt;
        put_varint(out, sorted.size());
        for (std::string_view t : sorted) put_text(out, t);
    }

    // Each task fills its own string and these are joined in entry order, so no lock is needed and
    // the scheduling does not show in the pack.
    std::vector<std::string> encoded(entries.size());
    std::atomic<bool> stopped{false};
    pool::parallel_for(entries.size(), [&](size_t i) {
        if (stopped.load(std::memory_order_relaxed) || !poll_run(run, 0, 1)) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        const auto& [key, facts] = entries[i];
        std::string& e = encoded[i];
        put_text(e, key);
        // The flags tell the decoder which fields follow; a part without its flag is not written
        // at all.
        e.push_back(static_cast<char>((facts->cover ? FLAG_TERMS : 0) | (facts->has_includes ? FLAG_INCLUDES : 0)));
        if (facts->cover) {
            put_varint(e, cover_index.find(facts->cover.get())->second);
            put_varint(e, facts->corpus_len);
            put_varint(e, facts->term_count);
            put_text(e, renumbered(facts->postings, limit, renumber));
        }
        if (facts->has_includes) {
            put_varint(e, facts->includes.size());
            for (const std::string& t : facts->includes) put_text(e, t);
        }
    });
    if (stopped.load()) return std::nullopt;
    put_varint(out, entries.size());
    for (const std::string& e : encoded) out.append(e);
    // The checksum is taken before put_u64_le appends anything, so it covers everything but
    // itself.
    put_u64_le(out, pack_checksum(out));
    return out;
}

std::optional<DecodedPack> decode_pack(std::string bytes, StopToken* stop) {
    const std::optional<std::string>& digest = settings_digest();
    // The least size is 21 + 20 + 8 = 49 bytes, which also keeps the subtraction below from
    // wrapping.
    if (!digest || bytes.size() < PACK_MAGIC.size() + DIGEST_BYTES + CHECKSUM_BYTES) return std::nullopt;
    const std::string_view all(bytes);
    const std::string_view body = all.substr(0, all.size() - CHECKSUM_BYTES);
    uint64_t stored = 0;
    for (size_t i = 0; i < CHECKSUM_BYTES; ++i)
        stored |= uint64_t{static_cast<uint8_t>(all[body.size() + i])} << (8 * i);
    if (stored != pack_checksum(body)) return std::nullopt;

    Reader in(body);
    if (in.take(PACK_MAGIC.size()) != PACK_MAGIC || in.take(DIGEST_BYTES) != *digest) return std::nullopt;
    DecodedPack pack;
    const uint64_t term_total = in.varint();
    // Every term takes at least one byte: a count beyond that is damage, not a reason to reserve.
    if (in.failed() || term_total > in.left() || term_total > UINT32_MAX) return std::nullopt;
    pack.term_spans.reserve(term_total);
    for (uint64_t i = 0; i < term_total && !in.failed(); ++i) {
        if (!poll_run(stop, i + 1, TERM_POLL_STRIDE)) return std::nullopt;
        const std::string_view t = in.text();
        pack.term_spans.emplace_back(static_cast<size_t>(t.data() - all.data()), t.size());
    }
    const uint64_t cover_total = in.varint();
    if (in.failed() || cover_total > in.left()) return std::nullopt;
    std::vector<TermCoverPtr> covers;
    covers.reserve(cover_total);
    for (uint64_t c = 0; c < cover_total && !in.failed(); ++c) {
        const uint64_t n = in.varint();
        if (in.failed() || n > in.left()) return std::nullopt;
        auto cover = std::make_shared<TermCover>();
        cover->terms.reserve(n);
        for (uint64_t k = 0; k < n && !in.failed(); ++k) {
            if (!poll_run(stop, k + 1, TERM_POLL_STRIDE)) return std::nullopt;
            cover->terms.emplace(in.text());
        }
        covers.push_back(std::move(cover));
    }
    const uint64_t entry_total = in.varint();
    if (in.failed() || entry_total > in.left()) return std::nullopt;
    // Entries have no index, so they are walked one after another into views first; the costlier
    // check and copy of each can then run on the pool.
    struct Raw {
        std::string_view key;
        uint8_t flags = 0;
        uint64_t cover = 0;
        uint64_t len = 0;
        uint64_t terms = 0;
        std::string_view postings;
        std::vector<std::string_view> includes;
    };
    std::vector<Raw> raw(entry_total);
    uint64_t read = 0;
    for (Raw& r : raw) {
        if (!poll_run(stop, ++read, TERM_POLL_STRIDE)) return std::nullopt;
        r.key = in.text();
        r.flags = in.byte();
        if (r.flags & FLAG_TERMS) {
            r.cover = in.varint();
            r.len = in.varint();
            r.terms = in.varint();
            r.postings = in.text();
        }
        if (r.flags & FLAG_INCLUDES) {
            const uint64_t n = in.varint();
            if (in.failed() || n > in.left()) return std::nullopt;
            for (uint64_t k = 0; k < n && !in.failed(); ++k) r.includes.push_back(in.text());
        }
        // The cover number is tested here because the tasks below index covers without a check,
        // and the 32-bit limits keep their casts from cutting a value.
        if (in.failed() || r.flags > (FLAG_TERMS | FLAG_INCLUDES) || ((r.flags & FLAG_TERMS) && r.cover >= covers.size()) ||
            r.len > UINT32_MAX || r.terms > UINT32_MAX || (r.key.size() != 20 && r.key.size() != 32))
            return std::nullopt;
    }
    if (in.failed() || in.left() != 0) return std::nullopt;

    // The postings are checked whole: ids within the terms, ascending, as many pairs as the entry says.
    pack.entries.resize(raw.size());
    std::atomic<bool> damaged{false};
    const auto limit = static_cast<uint32_t>(term_total);
    pool::parallel_for(raw.size(), [&](size_t i) {
        const Raw& r = raw[i];
        uint64_t pairs = 0;
        // An entry without counts passes too: empty postings give 0 pairs, and r.terms is still 0.
        if (!for_each_posting(r.postings, limit, [&](uint32_t, uint32_t) { ++pairs; }) || pairs != r.terms) {
            damaged.store(true, std::memory_order_relaxed);
            return;
        }
        FileFacts f;
        if (r.flags & FLAG_TERMS) f.cover = covers[r.cover];
        f.corpus_len = static_cast<uint32_t>(r.len);
        f.term_count = static_cast<uint32_t>(r.terms);
        f.postings.assign(r.postings);
        f.has_includes = (r.flags & FLAG_INCLUDES) != 0;
        f.includes.assign(r.includes.begin(), r.includes.end());
        pack.entries[i] = {std::string(r.key), std::move(f)};
    });
    if (damaged.load()) return std::nullopt;
    // Moved last, since the raw entries hold views into `bytes` until their contents are copied.
    pack.bytes = std::move(bytes);
    return pack;
}

LoadedPack load_pack(const GenerationPtr& generation, DecodedPack pack) {
    auto keys = std::make_shared<StringSet>();
    keys->reserve(pack.entries.size());
    for (const auto& [key, facts] : pack.entries) keys->insert(key);
    const std::vector<std::string_view> terms = pack.terms();

    // A generation that holds nothing yet is replaced by one numbered like the pack: the postings are taken
    // as they are.
    if (generation->empty()) {
        if (auto table = TermTable::numbered(terms)) {
            auto fresh = std::make_shared<Generation>(std::move(table));
            // The new generation is filled while only this call holds it, so other requests cannot
            // meet it half full.
            for (auto& [key, facts] : pack.entries)
                fresh->keep(key, std::make_shared<const FileFacts>(std::move(facts)));
            if (replace_generation(generation, fresh)) return LoadedPack{fresh, std::move(keys)};
            return LoadedPack{generation, nullptr};  // another request moved on first: nothing taken
        }
        // Null keys say that nothing was taken; generation_with_pack then records an empty key set
        // for the pack.
        return LoadedPack{generation, nullptr};
    }
    // ids[k] is the generation's number for the pack's term k. If terms 0 and 1 are numbered 9 and
    // 4 there, the postings (0, 2), (1, 7) become (4, 7), (9, 2).
    const std::vector<uint32_t> ids = generation->terms().intern_many(terms);
    const auto limit = static_cast<uint32_t>(terms.size());
    pool::parallel_for(pack.entries.size(), [&](size_t i) {
        FileFacts& f = pack.entries[i].second;
        f.postings = renumbered(f.postings, limit, ids);
    });
    for (auto& [key, facts] : pack.entries) generation->keep(key, std::make_shared<const FileFacts>(std::move(facts)));
    return LoadedPack{generation, std::move(keys)};
}

std::optional<DecodedPack> read_pack(StopToken& stop, const fs::path& path) {
    const std::optional<std::string>& digest = settings_digest();
    if (!digest) return std::nullopt;
    // A pack of another build or settings is told by its head, before the rest is read.
    std::string head(PACK_MAGIC);
    head += *digest;
    auto bytes = util::read_cache_entry(path, pack_detail::MAX_PACK_BYTES, head, &stop);
    if (!bytes) return std::nullopt;
    return decode_pack(std::move(*bytes), &stop);
}

bool write_pack_file(const fs::path& path, std::string_view bytes) {
    // The limit is the one read_pack passes on, so a pack too large to be read back is not
    // written.
    return bytes.size() <= pack_detail::MAX_PACK_BYTES && util::write_cache_entry(path, bytes);
}

}  // namespace quarvel::file_facts
