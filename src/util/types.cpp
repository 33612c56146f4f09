#include "types.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "util/path_text.hpp"
#include "util/text.hpp"

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// SipHash-1-3

namespace {

inline uint64_t rotl64(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl64(v1, 13);
        v1 ^= v0;
        v0 = rotl64(v0, 32);
        v2 += v3;
        v3 = rotl64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl64(v1, 17);
        v1 ^= v2;
        v2 = rotl64(v2, 32);
    }
};

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

uint64_t siphash13(const void* data, size_t len, uint64_t k0, uint64_t k1) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    size_t full = len & ~static_cast<size_t>(7);
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = load_le64(p + i);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    uint64_t b = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < (len & 7); ++i) b |= static_cast<uint64_t>(p[full + i]) << (8 * i);
    s.v3 ^= b;
    s.round();
    s.v0 ^= b;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t fragment_id_hash(std::string_view path, uint32_t start_line, uint32_t end_line) noexcept {
    uint32_t end = end_line < start_line ? start_line : end_line;
    // Short paths hash from a stack buffer; long ones from a heap copy.
    constexpr size_t kStack = 256;
    size_t n = path.size() + 9;
    unsigned char stack_buf[kStack];
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* buf = stack_buf;
    if (n > kStack) {
        heap = std::make_unique<unsigned char[]>(n);
        buf = heap.get();
    }
    if (!path.empty()) std::memcpy(buf, path.data(), path.size());
    unsigned char* t = buf + path.size();
    t[0] = 0xFF;
    for (int i = 0; i < 4; ++i) t[1 + i] = static_cast<unsigned char>(start_line >> (8 * i));
    for (int i = 0; i < 4; ++i) t[5 + i] = static_cast<unsigned char>(end >> (8 * i));
    return siphash13(buf, n, 0, 0);
}

FragmentId fragment_id_for(SharedString path, uint32_t start_line, uint32_t end_line) {
    if (!path) path = make_shared_string(std::string());
    uint32_t end = end_line < start_line ? start_line : end_line;
    FragmentId id;
    id.hash = fragment_id_hash(*path, start_line, end);
    id.path = std::move(path);
    id.start_line = start_line;
    id.end_line = end;
    return id;
}

std::optional<FragmentKind> fragment_kind_from_name(std::string_view name) noexcept {
    for (size_t i = 0; i < FRAGMENT_KIND_COUNT; ++i)
        if (FRAGMENT_KIND_NAMES[i] == name) return static_cast<FragmentKind>(i);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Identifiers

namespace {

constexpr bool ascii_ident_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

constexpr bool ascii_word(unsigned char c) { return ascii_ident_start(c) || (c >= '0' && c <= '9'); }

// Unicode word character: Alphabetic, marks, decimal digits, connector punctuation, join controls.
inline bool unicode_word(char32_t c) {
    if (c < 0x80) return ascii_word(static_cast<unsigned char>(c));
    if (c == 0x200C || c == 0x200D) return true;
    if (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) return true;
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0;
}

// Per ASCII byte: 1 when it may start an identifier, 2 when it may continue one (bits).
constexpr std::array<uint8_t, 128> ASCII_IDENTIFIER_BYTES = [] {
    std::array<uint8_t, 128> t{};
    for (unsigned c = 0; c < 128; ++c)
        t[c] = static_cast<uint8_t>((ascii_ident_start(static_cast<unsigned char>(c)) ? 1 : 0) |
                                    (ascii_word(static_cast<unsigned char>(c)) ? 2 : 0));
    return t;
}();

// Calls fn(match, ascii) for every identifier match, left to right, non-overlapping, each as long as
// possible; `ascii` tells that every byte of the match is ASCII. ASCII runs are read a byte at a time from
// a table; other characters are decoded.
template <class Fn>
void scan_identifiers(std::string_view text, Fn&& fn) {
    const size_t n = text.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < n) {
        if (p[i] >= 0x80) {
            (void)next_char(text, i);  // one character, or one ill-formed sequence
            continue;
        }
        if ((ASCII_IDENTIFIER_BYTES[p[i]] & 1) == 0) {
            ++i;
            continue;
        }
        const size_t start = i++;
        bool ascii = true;
        for (;;) {
            while (i < n && p[i] < 0x80 && (ASCII_IDENTIFIER_BYTES[p[i]] & 2) != 0) ++i;
            if (i >= n || p[i] < 0x80) break;
            size_t j = i;
            if (!unicode_word(next_char(text, j))) break;
            i = j;
            ascii = false;
        }
        fn(text.substr(start, i - start), ascii);
    }
}

// The longest ASCII identifier lowered on the stack; a longer one is lowered into a string.
constexpr size_t STACK_LOWERED_BYTES = 64;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared identifier sets.

namespace {

// Table slots hold a name's position + 1 (0 = empty), 16 or 32 bits wide.
uint32_t read_slot(const uint32_t* table, bool wide, size_t i) noexcept {
    if (wide) return table[i];
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(table) + 2 * i, 2);
    return v;
}

void write_slot(uint32_t* table, bool wide, size_t i, uint32_t v) noexcept {
    if (wide) {
        table[i] = v;
        return;
    }
    const auto narrow = static_cast<uint16_t>(v);
    std::memcpy(reinterpret_cast<char*>(table) + 2 * i, &narrow, 2);
}

// Slots for `count` names: a power of two, filled to less than three quarters.
size_t table_slots(size_t count) noexcept { return std::bit_ceil(std::max<size_t>(2, count + count / 3 + 1)); }

}  // namespace

size_t SharedIdentifiers::table_words() const noexcept {
    if (!data_) return 0;
    const size_t slots = size_t{data_[MASK]} + 1;
    return data_[COUNT] >= WIDE_COUNT ? slots : (slots + 1) / 2;
}

template <class Names>
void SharedIdentifiers::build(const Names& names, bool distinct) {
    const size_t given = names.size();
    if (given == 0) return;
    // The first place of every name given more than once: a scratch table over the names given.
    std::vector<uint32_t> kept;
    std::vector<uint64_t> hashes;
    kept.reserve(given);
    hashes.reserve(given);
    size_t total = 0;
    if (distinct) {
        for (size_t k = 0; k < given; ++k) {
            const std::string_view name(names[k]);
            kept.push_back(static_cast<uint32_t>(k));
            hashes.push_back(StringHash{}(name));
            total += name.size();
        }
    } else {
        const size_t mask = table_slots(given) - 1;
        std::vector<uint32_t> seen(mask + 1, 0);
        for (size_t k = 0; k < given; ++k) {
            const std::string_view name(names[k]);
            const uint64_t h = StringHash{}(name);
            size_t i = h & mask;
            bool repeat = false;
            for (; seen[i] != 0; i = (i + 1) & mask) {
                if (hashes[seen[i] - 1] == h && std::string_view(names[kept[seen[i] - 1]]) == name) {
                    repeat = true;
                    break;
                }
            }
            if (repeat) continue;
            kept.push_back(static_cast<uint32_t>(k));
            hashes.push_back(h);
            seen[i] = static_cast<uint32_t>(kept.size());
            total += name.size();
        }
    }
    const size_t count = kept.size();
    if (total > std::numeric_limits<uint32_t>::max()) throw std::length_error("identifier set over 4 GiB");
    const size_t slots = table_slots(count);
    const bool wide = count >= WIDE_COUNT;
    const size_t table = wide ? slots : (slots + 1) / 2;
    const size_t words = STARTS + count + 1 + table + (total + 3) / 4;
    std::shared_ptr<uint32_t[]> data = std::make_shared_for_overwrite<uint32_t[]>(words);
    data[COUNT] = static_cast<uint32_t>(count);
    data[MASK] = static_cast<uint32_t>(slots - 1);
    uint32_t* starts = data.get() + STARTS;
    uint32_t* slots_at = starts + count + 1;
    char* bytes = reinterpret_cast<char*>(slots_at + table);
    std::fill(slots_at, slots_at + table, 0U);
    uint32_t at = 0;
    for (size_t k = 0; k < count; ++k) {
        const std::string_view name(names[kept[k]]);
        starts[k] = at;
        if (!name.empty()) std::memcpy(bytes + at, name.data(), name.size());
        at += static_cast<uint32_t>(name.size());
        size_t i = hashes[k] & (slots - 1);
        while (read_slot(slots_at, wide, i) != 0) i = (i + 1) & (slots - 1);
        write_slot(slots_at, wide, i, static_cast<uint32_t>(k + 1));
    }
    starts[count] = at;
    data_ = std::move(data);
}

SharedIdentifiers::SharedIdentifiers(const IdentifierSet& set) {
    std::vector<std::string_view> names(set.begin(), set.end());
    build(names, true);
}

SharedIdentifiers::SharedIdentifiers(std::span<const std::string_view> names) { build(names, false); }

SharedIdentifiers::SharedIdentifiers(std::span<const std::string> names) { build(names, false); }

bool SharedIdentifiers::contains(std::string_view name) const noexcept {
    if (!data_) return false;
    const size_t count = data_[COUNT];
    const size_t mask = data_[MASK];
    const bool wide = count >= WIDE_COUNT;
    const uint32_t* st = starts();
    const uint32_t* table = st + count + 1;
    const char* b = bytes();
    for (size_t i = StringHash{}(name) & mask;; i = (i + 1) & mask) {
        const uint32_t slot = read_slot(table, wide, i);
        if (slot == 0) return false;
        const uint32_t begin = st[slot - 1];
        const uint32_t end = st[slot];
        if (end - begin == name.size() && std::memcmp(b + begin, name.data(), name.size()) == 0) return true;
    }
}

IdentifierSet SharedIdentifiers::to_set() const {
    IdentifierSet out;
    out.reserve(size());
    for (const std::string_view name : *this) out.emplace(name);
    return out;
}

size_t SharedIdentifiers::allocated_bytes() const noexcept {
    if (!data_) return 0;
    const size_t words = STARTS + data_[COUNT] + 1 + table_words() + (size_t{starts()[data_[COUNT]]} + 3) / 4;
    return words * sizeof(uint32_t);
}

bool operator==(const SharedIdentifiers& a, const SharedIdentifiers& b) noexcept {
    if (a.data_ == b.data_) return true;
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](std::string_view name) { return b.contains(name); });
}

IdentifierSet identifier_set(std::string_view text, size_t min_len) {
    IdentifierSet out;
    // Most identifiers of a text repeat: each is lowered into one buffer, and a set entry is made only for
    // one not in the set yet.
    // An ASCII identifier (nearly all) is lowered on the stack and looked up as it is, so that a repeat costs
    // no string; the set gets the same new entries in the same order as from inserting every match.
    std::string lowered;
    scan_identifiers(text, [&](std::string_view m, bool ascii) {
        if (m.size() < min_len) return;
        if (ascii && m.size() <= STACK_LOWERED_BYTES) {
            char low[STACK_LOWERED_BYTES];
            std::transform(m.begin(), m.end(), low, [](char ch) { return ascii_lower(ch); });
            const std::string_view key(low, m.size());
            if (!out.contains(key)) out.emplace(key);
            return;
        }
        unicode_lower_into(m, lowered);
        out.insert(lowered);
    });
    return out;
}

std::vector<std::string> identifier_tokens(std::string_view text, size_t min_len) {
    std::vector<std::string> out;
    scan_identifiers(text, [&](std::string_view m, bool) {
        if (m.size() >= min_len) out.push_back(unicode_lower(m));
    });
    return out;
}

void for_each_identifier(std::string_view text, size_t min_len, const std::function<void(std::string_view)>& fn) {
    scan_identifiers(text, [&](std::string_view m, bool) {
        if (m.size() >= min_len) fn(m);
    });
}

StringSet word_set(std::string_view text) {
    StringSet out;
    for (const std::string_view word : split_ascii_white_space(text)) out.emplace(word);
    return out;
}

bool is_core_fragment(const Fragment& fragment, const FragmentIdSet& core, const FragmentIdSet& extra) {
    if (core.contains(fragment.id)) return true;
    if (fragment.kind == FragmentKind::Excerpt) return true;
    return extra.contains(fragment.id);
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string join_repo_text(std::string_view base, std::string_view relative) {
    if (!relative.empty() && relative[0] == '/') return std::string(relative);
    std::string out;
    out.reserve(base.size() + 1 + relative.size());
    out.append(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(relative);
    return out;
}

std::filesystem::path join_repo_path(const std::filesystem::path& base, std::string_view relative) {
    return std::filesystem::path(join_repo_text(base.native(), relative));
}

namespace {

// Lower-cases fully and compares with a lower-case ASCII word. Non-ASCII text can only lower-case to an
// ASCII word through characters such as KELVIN SIGN, so the slow path keeps full case mapping.
bool lower_equals(std::string_view text, std::string_view word) {
    for (unsigned char c : text)
        if (c >= 0x80) return unicode_lower(text) == word;
    return ascii_iequal(text, word);
}

// Whether ASCII text holds `word` (lower-case ASCII) in any letter case.
bool contains_ascii_word(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (ascii_iequal(text.substr(i, word.size()), word)) return true;
    return false;
}

}  // namespace

bool is_test_path(const std::filesystem::path& path) {
    const std::string& p = path.native();
    // Every word and affix below holds "test" or "spec": an ASCII path with neither is no test path.
    if (std::all_of(p.begin(), p.end(), [](unsigned char c) { return c < 0x80; }) &&
        !contains_ascii_word(p, "test") && !contains_ascii_word(p, "spec"))
        return false;
    static constexpr std::string_view kDirWords[] = {"test", "tests", "spec", "specs", "__tests__"};
    for (std::string_view c : util::walker_components(p)) {
        std::string text = utf8_lossy(c);
        for (auto w : kDirWords)
            if (lower_equals(text, w)) return true;
    }
    // The file stem; a path without a file name (empty, "/", ending in "..") has the empty one and no piece.
    const std::string stem = utf8_lossy(util::file_stem(p));
    // Stem pieces.
    static constexpr std::string_view kPieceWords[] = {"test", "tests", "spec", "specs", "selftest", "selftests"};
    size_t i = 0;
    while (i <= stem.size()) {
        size_t j = stem.find_first_of("-._", i);
        if (j == std::string::npos) j = stem.size();
        std::string_view piece = std::string_view(stem).substr(i, j - i);
        if (!piece.empty())
            for (auto w : kPieceWords)
                if (lower_equals(piece, w)) return true;
        i = j + 1;
    }
    // Case-sensitive affixes.
    if (stem.size() >= 4) {
        static constexpr std::string_view kAffixes[] = {"Test", "Tests", "Spec", "Specs"};
        std::string_view sv = stem;
        for (auto w : kAffixes) {
            if (sv.ends_with(w)) return true;
            if (sv.starts_with(w) && sv.size() > w.size() && starts_with_uppercase(sv.substr(w.size()))) return true;
        }
    }
    return false;
}

}  // namespace quarvel
