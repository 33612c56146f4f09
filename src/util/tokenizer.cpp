#include "tokenizer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <unicode/uchar.h>

#include "pool.hpp"
#include "util/injected_failures.hpp"
#include "util/knobs.hpp"
#include "util/thread_owned.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace tokenizer_detail {

namespace {

constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kP1 = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4FULL;
constexpr char kMagic[8] = {'Q', 'V', 'O', '2', '0', '0', 'K', '\0'};
constexpr uint32_t kImageVersion = 2;
constexpr size_t kHeaderSize = 128;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// 1 to 7 bytes as a little-endian number, the bytes in the low positions.
inline uint64_t load_tail(const uint8_t* p, size_t r) {
    if (r >= 4) return uint64_t{load32(p)} | (uint64_t{load32(p + r - 4)} << (8 * (r - 4)));
    if (r >= 2) return uint64_t{load16(p)} | (uint64_t{p[r - 1]} << (8 * (r - 1)));
    return p[0];
}

// Must stay identical to vocab_hash() in scripts/convert_vocab.py. `head` receives the first 8 bytes
// (zero-padded) as a little-endian number. len > 0.
inline uint64_t vocab_hash(const uint8_t* p, size_t len, uint64_t& head) {
    uint64_t x = uint64_t{len} * kP1;
    head = len >= 8 ? load64(p) : load_tail(p, len);
    x = (x ^ head) * kP2;
    x ^= x >> 31;
    size_t i = 8;
    for (; i + 8 <= len; i += 8) {
        x = (x ^ load64(p + i)) * kP2;
        x ^= x >> 31;
    }
    if (i < len) {
        x = (x ^ load_tail(p + i, len - i)) * kP2;
        x ^= x >> 31;
    }
    x ^= x >> 29;
    x *= kP1;
    x ^= x >> 32;
    return x;
}

// One slot of the vocabulary's hash table (see scripts/convert_vocab.py).
struct Slot {
    uint64_t head;  // first 8 bytes of the token, zero-padded
    uint32_t rank;  // kNoRank: empty
    uint32_t meta;  // (high 24 bits of the hash) << 8 | length
};
static_assert(sizeof(Slot) == 16);

// ---------------------------------------------------------------------------------------------
// Character classes of the split pattern.

enum : uint8_t {
    kUpperish = 1,   // Lu Lt Lm Lo M   (the first bracket of the letter alternatives)
    kLowerish = 2,   // Ll Lm Lo M      (the second bracket)
    kLetter = 4,     // L
    kNumber = 8,     // N
    kSpace = 16,     // White_Space (\s)
    kLineBreak = 32,  // \r \n
    kLongChar = 64    // a byte of a character longer than one byte (byte_class only)
};

// [^\r\n\p{L}\p{N}]: the optional first character of the letter alternatives.
inline bool is_prefix(uint8_t c) { return (c & (kLineBreak | kLetter | kNumber)) == 0; }
// [^\s\p{L}\p{N}]: the body of the punctuation alternative.
inline bool is_other(uint8_t c) { return (c & (kSpace | kLetter | kNumber)) == 0; }

uint8_t classify(UChar32 cp) {
    uint8_t c = 0;
    switch (u_charType(cp)) {
        case U_UPPERCASE_LETTER:
        case U_TITLECASE_LETTER:
            c = kUpperish | kLetter;
            break;
        case U_LOWERCASE_LETTER:
            c = kLowerish | kLetter;
            break;
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            c = kUpperish | kLowerish | kLetter;
            break;
        case U_NON_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_COMBINING_SPACING_MARK:
            c = kUpperish | kLowerish;
            break;
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            c = kNumber;
            break;
        default:
            break;
    }
    if (u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)) c |= kSpace;
    if (cp == '\r' || cp == '\n') c |= kLineBreak;
    return c;
}

struct Header {
    uint32_t version, count, max_len, bits, off_offsets, off_table, off_bytes, off_pattern, pattern_len,
        total;
    uint64_t check;
};

}  // namespace

struct O200kTokenizer::Impl {
    const uint32_t* offsets = nullptr;
    const Slot* table = nullptr;
    const uint8_t* bytes = nullptr;
    uint64_t mask = 0;
    uint32_t count = 0;
    uint32_t max_len = 0;
    std::string_view pattern;
    std::vector<uint8_t> bmp_class;  // classes of U+0000..U+FFFF
    // The same for U+0000..U+007F by byte, close at hand; kLongChar alone for every byte from 0x80 on.
    std::array<uint8_t, 256> byte_class{};
    uint64_t serial = 0;             // unique per loaded tokenizer (keys the per-thread piece cache)

    [[nodiscard]] uint32_t rank(const uint8_t* p, size_t len) const {
        if (len > max_len || len == 0) return kNoRank;
        uint64_t head;
        const uint64_t h = vocab_hash(p, len, head);
        const uint32_t meta = (static_cast<uint32_t>(h >> 40) << 8) | static_cast<uint32_t>(len);
        for (uint64_t slot = h & mask;; slot = (slot + 1) & mask) {
            const Slot& e = table[slot];
            if (e.rank == kNoRank) return kNoRank;
            if (e.meta == meta && e.head == head) {
                if (len <= 8 || std::memcmp(bytes + offsets[e.rank] + 8, p + 8, len - 8) == 0) return e.rank;
            }
        }
    }

    // Class and byte length of the character at `i` of valid UTF-8 text.
    struct Char {
        uint8_t cls;
        uint8_t len;
    };
    [[nodiscard]] Char char_at(const uint8_t* s, size_t i) const {
        const uint8_t b = s[i];
        if (b < 0x80) return {bmp_class[b], 1};
        if (b < 0xE0) return {bmp_class[((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu)], 2};
        if (b < 0xF0)
            return {bmp_class[((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu)], 3};
        const UChar32 cp = static_cast<UChar32>(((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
                                                ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu));
        return {classify(cp), 4};
    }

    size_t piece_end(const uint8_t* s, size_t n, size_t i) const;
    size_t ascii_piece_end(const uint8_t* s, size_t n, size_t i) const;
    // The end of the piece at i: ascii_piece_end where it answers, else piece_end.
    size_t next_piece_end(const uint8_t* s, size_t n, size_t i) const {
        const size_t e = s[i] < 0x80 ? ascii_piece_end(s, n, i) : kNoPiece;
        return e != kNoPiece ? e : piece_end(s, n, i);
    }
    static constexpr size_t kNoPiece = std::numeric_limits<size_t>::max();
    uint64_t count_piece(const uint8_t* p, size_t len) const;
    uint64_t count_unsplit(const uint8_t* p, size_t len) const;
    uint64_t merge_small(const uint8_t* p, size_t len) const;
    uint64_t merge_large(const uint8_t* p, size_t len) const;
    uint64_t merge_lean(const uint8_t* p, size_t len) const;
    uint64_t merge_huge(const uint8_t* p, size_t len) const;

    // Whether some token of the vocabulary may hold the bytes on both sides of position k of a piece
    // (false: no token can, so no merge ever crosses k). A Bloom filter over every token's inner cuts,
    // keyed by up to three bytes on each side, built on first use.
    bool may_be_spanned(const uint8_t* p, size_t len, size_t k) const;
    mutable pool::OnceCell span_once;
    mutable std::vector<uint64_t> span_bits;
};

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
static_assert(kNone == O200kTokenizer::Impl::kNoPiece);

// `[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+` from j, as a backtracking matcher
// takes it: the longest upper-ish run, then the longest lower-ish run; when none follows, the run
// gives back characters until its last lower-ish one ends the match.
template <class Impl>
size_t letters_lower(const Impl& t, const uint8_t* s, size_t n, size_t j) {
    size_t k = j;
    size_t last_lower_end = kNone;
    while (k < n) {
        auto c = t.char_at(s, k);
        if (!(c.cls & kUpperish)) break;
        k += c.len;
        if (c.cls & kLowerish) last_lower_end = k;
    }
    if (k < n) {
        auto c = t.char_at(s, k);
        if (c.cls & kLowerish) {
            k += c.len;
            while (k < n) {
                c = t.char_at(s, k);
                if (!(c.cls & kLowerish)) break;
                k += c.len;
            }
            return k;
        }
    }
    return last_lower_end;
}

// `[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*` from j.
template <class Impl>
size_t letters_upper(const Impl& t, const uint8_t* s, size_t n, size_t j) {
    size_t k = j;
    while (k < n) {
        auto c = t.char_at(s, k);
        if (!(c.cls & kUpperish)) break;
        k += c.len;
    }
    if (k == j) return kNone;
    while (k < n) {
        auto c = t.char_at(s, k);
        if (!(c.cls & kLowerish)) break;
        k += c.len;
    }
    return k;
}

inline bool ascii_is(uint8_t b, char lower) { return (b | 0x20) == static_cast<uint8_t>(lower); }

// `(?i:'s|'t|'re|'ve|'m|'ll|'d)?` at e (case-insensitive: 's also takes U+017F LATIN SMALL LETTER LONG S).
size_t contraction(const uint8_t* s, size_t n, size_t e) {
    if (e + 1 >= n || s[e] != '\'') return e;
    const uint8_t a = s[e + 1];
    if (ascii_is(a, 's') || ascii_is(a, 't') || ascii_is(a, 'm') || ascii_is(a, 'd')) return e + 2;
    if (a == 0xC5 && e + 2 < n && s[e + 2] == 0xBF) return e + 3;  // U+017F folds to 's'
    if (e + 2 < n) {
        const uint8_t b = s[e + 2];
        if ((ascii_is(a, 'r') || ascii_is(a, 'v')) && ascii_is(b, 'e')) return e + 3;
        if (ascii_is(a, 'l') && ascii_is(b, 'l')) return e + 3;
    }
    return e;
}

}  // namespace

// End of the piece of the split pattern that begins at byte i (the pattern's alternatives in order,
// leftmost-first). Every character belongs to some alternative, so pieces tile the text.
size_t O200kTokenizer::Impl::piece_end(const uint8_t* s, size_t n, size_t i) const {
    const Char c0 = char_at(s, i);
    const bool prefix = is_prefix(c0.cls);
    // 1 and 2: letter runs, with an optional leading non-letter, non-digit, non-line-break character.
    if (prefix || (c0.cls & kLetter)) {
        size_t e = kNone;
        if (prefix) e = letters_lower(*this, s, n, i + c0.len);
        if (e == kNone && (c0.cls & (kUpperish | kLowerish))) e = letters_lower(*this, s, n, i);
        if (e == kNone && prefix) e = letters_upper(*this, s, n, i + c0.len);
        if (e == kNone && (c0.cls & kUpperish)) e = letters_upper(*this, s, n, i);
        if (e != kNone) return contraction(s, n, e);
    }
    // 3: one to three digits.
    if (c0.cls & kNumber) {
        size_t k = i + c0.len;
        for (int m = 1; m < 3 && k < n; ++m) {
            const Char c = char_at(s, k);
            if (!(c.cls & kNumber)) break;
            k += c.len;
        }
        return k;
    }
    // 4: ` ?[^\s\p{L}\p{N}]+[\r\n/]*`.
    {
        size_t j = i;
        if (s[i] == ' ' && i + 1 < n && is_other(char_at(s, i + 1).cls)) j = i + 1;
        if (j < n) {
            Char c = char_at(s, j);
            if (is_other(c.cls)) {
                size_t k = j + c.len;
                while (k < n) {
                    c = char_at(s, k);
                    if (!is_other(c.cls)) break;
                    k += c.len;
                }
                while (k < n && (s[k] == '\r' || s[k] == '\n' || s[k] == '/')) ++k;
                return k;
            }
        }
    }
    // 5 to 7: white space (every character left here is white space).
    size_t k = i;
    size_t last_start = i;
    size_t last_break_end = kNone;
    while (k < n) {
        const Char c = char_at(s, k);
        if (!(c.cls & kSpace)) break;
        last_start = k;
        k += c.len;
        if (c.cls & kLineBreak) last_break_end = k;
    }
    if (last_break_end != kNone) return last_break_end;  // \s*[\r\n]+
    if (k == n) return k;                                 // \s+(?!\S) at the end of the text
    if (last_start > i) return last_start;                // \s+(?!\S): the run less its last character
    return k > i ? k : i + c0.len;                        // \s+
}

// piece_end for a piece that starts with an ASCII character, reading ASCII only: every character it looks
// at is one byte with the class of the table. kNoPiece when it meets a byte of a longer character, where
// piece_end is asked instead (the alternatives and their order are piece_end's).
size_t O200kTokenizer::Impl::ascii_piece_end(const uint8_t* s, size_t n, size_t i) const {
    const uint8_t* const cls = byte_class.data();
    // The longest run from k of characters having `bits`; kNone at a byte of a longer character (whose
    // class has none of the other bits, so it ends the run).
    const auto run = [&](size_t k, uint8_t bits) {
        while (k < n && (cls[s[k]] & bits)) ++k;
        return k < n && (cls[s[k]] & kLongChar) ? kNone : k;
    };
    // letters_lower and letters_upper over ASCII letters, where no character is both upper-ish and
    // lower-ish: kNone for no match, kBail at a longer character.
    constexpr size_t kBail = kNone - 1;
    const auto lower = [&](size_t j) -> size_t {
        const size_t k = run(j, kUpperish);
        if (k == kNone) return kBail;
        if (k >= n || !(cls[s[k]] & kLowerish)) return kNone;
        const size_t e = run(k + 1, kLowerish);
        return e == kNone ? kBail : e;
    };
    const auto upper = [&](size_t j) -> size_t {
        const size_t k = run(j, kUpperish);
        if (k == kNone) return kBail;
        if (k == j) return kNone;
        const size_t e = run(k, kLowerish);
        return e == kNone ? kBail : e;
    };
    const uint8_t c0 = cls[s[i]];
    // The most common start of all, a lower-case letter: no prefix, no upper-case run before it, so the
    // first alternative is the lower-case run from here.
    if (c0 & kLowerish) {
        const size_t e = run(i + 1, kLowerish);
        return e == kNone ? kNone : contraction(s, n, e);
    }
    const bool prefix = is_prefix(c0);
    if (prefix || (c0 & kLetter)) {
        size_t e = kNone;
        if (prefix) e = lower(i + 1);
        if (e == kNone && (c0 & kUpperish)) e = lower(i);
        if (e == kNone && prefix) e = upper(i + 1);
        if (e == kNone && (c0 & kUpperish)) e = upper(i);
        if (e == kBail) return kNone;
        if (e != kNone) return contraction(s, n, e);
    }
    if (c0 & kNumber) {
        size_t k = i + 1;
        for (int m = 1; m < 3 && k < n; ++m) {
            const uint8_t c = cls[s[k]];
            if (c & kLongChar) return kNone;
            if (!(c & kNumber)) break;
            ++k;
        }
        return k;
    }
    {
        size_t j = i;
        if (s[i] == ' ' && i + 1 < n) {
            const uint8_t c1 = cls[s[i + 1]];
            if (c1 & kLongChar) return kNone;
            if (is_other(c1)) j = i + 1;
        }
        if (is_other(cls[s[j]])) {
            size_t k = j + 1;
            while (k < n && (cls[s[k]] & (kSpace | kLetter | kNumber | kLongChar)) == 0) ++k;
            if (k < n && (cls[s[k]] & kLongChar)) return kNone;
            while (k < n && (s[k] == '\r' || s[k] == '\n' || s[k] == '/')) ++k;
            return k;
        }
    }
    size_t k = i;
    size_t last_start = i;
    size_t last_break_end = kNone;
    while (k < n) {
        const uint8_t c = cls[s[k]];
        if (c & kLongChar) return kNone;
        if (!(c & kSpace)) break;
        last_start = k;
        ++k;
        if (c & kLineBreak) last_break_end = k;
    }
    if (last_break_end != kNone) return last_break_end;
    if (k == n) return k;
    if (last_start > i) return last_start;
    return k > i ? k : i + 1;
}

namespace {

// Pieces longer than this are cut at positions no token can span, into chunks of at least kChunkBytes.
constexpr size_t kChunkBytes = 8192;
// Unsplittable chunks longer than this merge with the lean structure (about 5 bytes per byte instead of
// about 17).
constexpr size_t kLeanBytes = size_t{1} << 22;
constexpr unsigned kSpanFilterBits = 24;

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The key of a cut: up to three bytes before it and up to three after, with their counts.
inline uint64_t cut_key(const uint8_t* left_end, size_t a, const uint8_t* right, size_t b) {
    uint64_t k = (uint64_t{a} << 52) | (uint64_t{b} << 48);
    for (size_t i = 0; i < a; ++i) k |= uint64_t{left_end[-1 - static_cast<ptrdiff_t>(i)]} << (24 + 8 * i);
    for (size_t i = 0; i < b; ++i) k |= uint64_t{right[i]} << (8 * i);
    return mix64(k);
}

}  // namespace

bool O200kTokenizer::Impl::may_be_spanned(const uint8_t* p, size_t len, size_t k) const {
    span_once.call([this] {
        std::vector<uint64_t> bits(size_t{1} << (kSpanFilterBits - 6), 0);
        const uint64_t m = (uint64_t{1} << kSpanFilterBits) - 1;
        for (uint32_t r = 0; r < count; ++r) {
            const uint8_t* t = bytes + offsets[r];
            const size_t n = offsets[r + 1] - offsets[r];
            for (size_t c = 1; c < n; ++c) {
                const uint64_t h = cut_key(t + c, std::min<size_t>(3, c), t + c, std::min<size_t>(3, n - c));
                bits[(h & m) >> 6] |= uint64_t{1} << (h & 63);
                bits[((h >> 32) & m) >> 6] |= uint64_t{1} << ((h >> 32) & 63);
            }
        }
        span_bits = std::move(bits);
    });
    const uint64_t m = (uint64_t{1} << kSpanFilterBits) - 1;
    // A token across k with a left part of length a and a right part of length b was recorded with
    // min(3, a) and min(3, b) bytes: every such pair of lengths is asked.
    for (size_t a = 1; a <= std::min<size_t>(3, k); ++a) {
        for (size_t b = 1; b <= std::min<size_t>(3, len - k); ++b) {
            const uint64_t h = cut_key(p + k, a, p + k, b);
            if ((span_bits[(h & m) >> 6] >> (h & 63) & 1) && (span_bits[((h >> 32) & m) >> 6] >> ((h >> 32) & 63) & 1))
                return true;
        }
    }
    return false;
}

// A long piece is counted chunk by chunk: when no token of the vocabulary holds the bytes on both sides
// of a position, no merge can cross it, so the merges on either side are exactly those of the whole piece
// and the counts add up. Working memory then follows the chunk, not the piece.
uint64_t O200kTokenizer::Impl::count_piece(const uint8_t* p, size_t len) const {
    if (len <= 2 * kChunkBytes) return count_unsplit(p, len);
    uint64_t total = 0;
    size_t start = 0;
    while (len - start > 2 * kChunkBytes) {
        size_t k = start + kChunkBytes;
        while (k < len && ((p[k] & 0xC0) == 0x80 || may_be_spanned(p, len, k))) ++k;
        if (k >= len) break;
        total += count_unsplit(p + start, k - start);
        start = k;
    }
    return total + count_unsplit(p + start, len - start);
}

uint64_t O200kTokenizer::Impl::count_unsplit(const uint8_t* p, size_t len) const {
    if (len <= 1) return len;
    if (rank(p, len) != kNoRank) return 1;
    if (len <= 48) return merge_small(p, len);
    if (len >= (size_t{1} << 32)) return merge_huge(p, len);
    if (len > kLeanBytes) return merge_lean(p, len);
    return merge_large(p, len);
}

// Byte-pair merging, quadratic but cache-friendly: for short pieces.
uint64_t O200kTokenizer::Impl::merge_small(const uint8_t* p, size_t len) const {
    struct Part {
        uint32_t start;
        uint32_t rank;  // rank of this part merged with the next
    };
    Part parts[50];
    size_t m = len + 1;
    for (size_t i = 0; i + 1 < len; ++i) parts[i] = {static_cast<uint32_t>(i), rank(p + i, 2)};
    parts[len - 1] = {static_cast<uint32_t>(len - 1), kNoRank};
    parts[len] = {static_cast<uint32_t>(len), kNoRank};
    auto pair_rank = [&](size_t i) -> uint32_t {  // part i merged with part i+1 after parts i+1 and i+2 joined
        if (i + 3 >= m) return kNoRank;
        return rank(p + parts[i].start, parts[i + 3].start - parts[i].start);
    };
    while (m > 2) {
        uint32_t best = kNoRank;
        size_t at = 0;
        for (size_t i = 0; i + 1 < m; ++i) {
            if (parts[i].rank < best) {
                best = parts[i].rank;
                at = i;
            }
        }
        if (best == kNoRank) break;
        parts[at].rank = pair_rank(at);
        if (at > 0) parts[at - 1].rank = pair_rank(at - 1);
        std::memmove(&parts[at + 1], &parts[at + 2], (m - at - 2) * sizeof(Part));
        --m;
    }
    return m - 1;
}

void MergeQueue::push(uint32_t rank, uint32_t pos) {
    auto [it, fresh] = index_.try_emplace(rank, static_cast<uint32_t>(buckets_.size()));
    if (fresh) buckets_.emplace_back();
    Bucket& b = buckets_[it->second];
    if (!b.queued) {
        b.queued = true;
        ranks_.push_back((uint64_t{rank} << 32) | it->second);
        std::push_heap(ranks_.begin(), ranks_.end(), std::greater<uint64_t>());
    }
    if (b.head == b.sorted.size() || pos >= b.sorted.back()) {
        b.sorted.push_back(pos);
    } else {
        b.overflow.push_back(pos);
        std::push_heap(b.overflow.begin(), b.overflow.end(), std::greater<uint32_t>());
    }
}

bool MergeQueue::pop(uint32_t& rank, uint32_t& pos) {
    while (!ranks_.empty()) {
        const uint64_t top = ranks_.front();
        Bucket& b = buckets_[static_cast<uint32_t>(top)];
        const bool has_sorted = b.head < b.sorted.size();
        if (!has_sorted && b.overflow.empty()) {
            std::pop_heap(ranks_.begin(), ranks_.end(), std::greater<uint64_t>());
            ranks_.pop_back();
            b.queued = false;
            b.sorted.clear();
            b.head = 0;
            continue;
        }
        rank = static_cast<uint32_t>(top >> 32);
        if (has_sorted && (b.overflow.empty() || b.sorted[b.head] < b.overflow.front())) {
            pos = b.sorted[b.head++];
        } else {
            pos = b.overflow.front();
            std::pop_heap(b.overflow.begin(), b.overflow.end(), std::greater<uint32_t>());
            b.overflow.pop_back();
        }
        return true;
    }
    return false;
}

// Byte-pair merging of a long piece in near-linear time: a linked list of parts and the queue of
// candidate merges above, so the lowest rank merges first and equal ranks merge left to right. Stale
// candidates (a part that died or whose rank changed) are skipped when they surface.
uint64_t O200kTokenizer::Impl::merge_large(const uint8_t* p, size_t len) const {
    if (len >= (size_t{1} << 32)) return merge_huge(p, len);
    const uint32_t n = static_cast<uint32_t>(len);
    constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> next(n), prev(n);
    std::vector<uint32_t> rank_of(n, kNoRank);  // rank of the part starting at i merged with its next part
    MergeQueue queue;
    for (uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? kEnd : i - 1;
        if (i + 1 < n) {
            rank_of[i] = rank(p + i, 2);
            if (rank_of[i] != kNoRank) queue.push(rank_of[i], i);
        }
    }
    uint64_t parts = n;
    auto update = [&](uint32_t i) {  // part i merged with its next part
        const uint32_t j = next[i];
        uint32_t r = kNoRank;
        if (j < n) r = rank(p + i, (next[j] < n ? next[j] : n) - i);
        rank_of[i] = r;
        if (r != kNoRank) queue.push(r, i);
    };
    uint32_t r = 0, i = 0;
    while (queue.pop(r, i)) {
        if (rank_of[i] != r) continue;  // dead parts have no rank
        const uint32_t j = next[i];
        rank_of[j] = kNoRank;
        next[i] = next[j];
        if (next[j] < n) prev[next[j]] = i;
        --parts;
        update(i);
        if (prev[i] != kEnd) update(prev[i]);
    }
    return parts;
}

// Byte-pair merging of a long chunk with little memory: the part boundaries as a bitset, the rank of each
// part merged with its next one (only at part starts), and a tournament tree over blocks of 32 positions
// holding each block's least (rank, position). The root is the next merge: lowest rank, leftmost among
// equals, exactly as merge_large takes them. About 5 bytes per byte.
uint64_t O200kTokenizer::Impl::merge_lean(const uint8_t* p, size_t len) const {
    const uint32_t n = static_cast<uint32_t>(len);
    constexpr uint32_t kEnd = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t kInf = std::numeric_limits<uint64_t>::max();
    constexpr uint32_t kBlock = 32;
    std::vector<uint64_t> starts((n + 63) / 64, ~uint64_t{0});
    if (n % 64) starts.back() = (uint64_t{1} << (n % 64)) - 1;
    auto clear = [&](uint32_t i) { starts[i >> 6] &= ~(uint64_t{1} << (i & 63)); };
    auto next_start = [&](uint32_t i) -> uint32_t {  // the first part start after i, or n
        if (i + 1 >= n) return n;
        size_t w = (i + 1) >> 6;
        uint64_t bits = starts[w] & (~uint64_t{0} << ((i + 1) & 63));
        while (bits == 0) {
            if (++w == starts.size()) return n;
            bits = starts[w];
        }
        return static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
    };
    auto prev_start = [&](uint32_t i) -> uint32_t {  // the last part start before i, or kEnd
        if (i == 0) return kEnd;
        size_t w = (i - 1) >> 6;
        uint64_t bits = starts[w] & (~uint64_t{0} >> (63 - ((i - 1) & 63)));
        while (bits == 0) {
            if (w == 0) return kEnd;
            bits = starts[--w];
        }
        return static_cast<uint32_t>(w * 64 + 63 - static_cast<size_t>(__builtin_clzll(bits)));
    };
    std::vector<uint32_t> rank_of(n, kNoRank);  // kNoRank also where no part starts
    for (uint32_t i = 0; i + 1 < n; ++i) rank_of[i] = rank(p + i, 2);
    const uint32_t blocks = (n + kBlock - 1) / kBlock;
    size_t leaves = 1;
    while (leaves < blocks) leaves <<= 1;
    std::vector<uint64_t> tree(2 * leaves, kInf);
    auto block_min = [&](uint32_t b) {
        uint64_t best = kInf;
        const uint32_t end = std::min(n, (b + 1) * kBlock);
        for (uint32_t i = b * kBlock; i < end; ++i)
            if (rank_of[i] != kNoRank) best = std::min(best, (uint64_t{rank_of[i]} << 32) | i);
        return best;
    };
    for (uint32_t b = 0; b < blocks; ++b) tree[leaves + b] = block_min(b);
    for (size_t x = leaves - 1; x >= 1; --x) tree[x] = std::min(tree[2 * x], tree[2 * x + 1]);
    auto refresh = [&](uint32_t b) {
        size_t x = leaves + b;
        tree[x] = block_min(b);
        for (x >>= 1; x >= 1; x >>= 1) tree[x] = std::min(tree[2 * x], tree[2 * x + 1]);
    };
    uint64_t parts = n;
    while (tree[1] != kInf) {
        const uint32_t i = static_cast<uint32_t>(tree[1]);
        const uint32_t j = next_start(i);  // the part that joins part i
        clear(j);
        rank_of[j] = kNoRank;
        --parts;
        const uint32_t k = next_start(i);  // the part after the joined one
        rank_of[i] = k < n ? rank(p + i, next_start(k) - i) : kNoRank;
        const uint32_t h = prev_start(i);
        if (h != kEnd) rank_of[h] = rank(p + h, k - h);
        refresh(i / kBlock);
        if (j / kBlock != i / kBlock) refresh(j / kBlock);
        if (h != kEnd && h / kBlock != i / kBlock) refresh(h / kBlock);
    }
    return parts;
}

// The same for pieces of 4 GiB or more (positions do not fit the packed heap keys).
uint64_t O200kTokenizer::Impl::merge_huge(const uint8_t* p, size_t len) const {
    std::vector<size_t> next(len), prev(len);
    std::vector<uint32_t> rank_of(len, kNoRank);
    using Entry = std::pair<uint32_t, size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    for (size_t i = 0; i < len; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? kNone : i - 1;
        if (i + 1 < len) {
            rank_of[i] = rank(p + i, 2);
            if (rank_of[i] != kNoRank) heap.push({rank_of[i], i});
        }
    }
    uint64_t parts = len;
    auto update = [&](size_t i) {
        const size_t j = next[i];
        uint32_t r = kNoRank;
        if (j < len) r = rank(p + i, std::min(next[j], len) - i);
        rank_of[i] = r;
        if (r != kNoRank) heap.push({r, i});
    };
    while (!heap.empty()) {
        const auto [r, i] = heap.top();
        heap.pop();
        if (rank_of[i] != r) continue;
        const size_t j = next[i];
        rank_of[j] = kNoRank;
        next[i] = next[j];
        if (next[j] < len) prev[next[j]] = i;
        --parts;
        update(i);
        if (prev[i] != kNone) update(prev[i]);
    }
    return parts;
}

O200kTokenizer::O200kTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
O200kTokenizer::~O200kTokenizer() = default;

Result<std::unique_ptr<O200kTokenizer>, std::string> O200kTokenizer::load(std::span<const unsigned char> image) {
    using R = Result<std::unique_ptr<O200kTokenizer>, std::string>;
    if (image.size() < kHeaderSize) return R(std::string("vocabulary image is truncated"));
    if (std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) return R(std::string("vocabulary image has a bad magic"));
    if (reinterpret_cast<uintptr_t>(image.data()) % 8 != 0) return R(std::string("vocabulary image is misaligned"));
    Header h{};
    const uint8_t* base = image.data();
    uint32_t fields[10];
    std::memcpy(fields, base + 8, sizeof fields);
    h = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7], fields[8], fields[9], 0};
    std::memcpy(&h.check, base + 8 + sizeof fields, 8);
    if (h.version != kImageVersion) return R("unsupported vocabulary image version " + std::to_string(h.version));
    const auto* hello = reinterpret_cast<const uint8_t*>("o200k");
    uint64_t head = 0;
    if (h.check != vocab_hash(hello, 5, head)) return R(std::string("vocabulary image was hashed differently"));
    if (h.total != image.size()) return R(std::string("vocabulary image has the wrong size"));
    if (h.count == 0 || h.bits < 1 || h.bits > 30 || (uint64_t{1} << h.bits) <= h.count)
        return R(std::string("vocabulary image has a bad table"));
    const uint64_t offsets_end = uint64_t{h.off_offsets} + (uint64_t{h.count} + 1) * 4;
    const uint64_t table_end = uint64_t{h.off_table} + (uint64_t{1} << h.bits) * sizeof(Slot);
    if (h.off_offsets < kHeaderSize || offsets_end > h.off_table || h.off_table % 8 != 0 || h.off_offsets % 4 != 0 ||
        table_end > h.off_bytes || uint64_t{h.off_pattern} + h.pattern_len > h.total || h.off_bytes > h.off_pattern)
        return R(std::string("vocabulary image has overlapping sections"));

    auto impl = std::make_unique<Impl>();
    impl->offsets = reinterpret_cast<const uint32_t*>(base + h.off_offsets);
    impl->table = reinterpret_cast<const Slot*>(base + h.off_table);
    impl->bytes = base + h.off_bytes;
    impl->mask = (uint64_t{1} << h.bits) - 1;
    impl->count = h.count;
    impl->max_len = h.max_len;
    impl->pattern = std::string_view(reinterpret_cast<const char*>(base + h.off_pattern), h.pattern_len);
    // Offsets must rise and stay inside the bytes section; table entries must name real ranks.
    const uint64_t bytes_size = h.off_pattern - h.off_bytes;
    if (impl->offsets[0] != 0 || impl->offsets[h.count] > bytes_size)
        return R(std::string("vocabulary image has bad offsets"));
    for (uint32_t r = 0; r < h.count; ++r) {
        const uint32_t a = impl->offsets[r], b = impl->offsets[r + 1];
        if (b <= a || b - a > h.max_len) return R(std::string("vocabulary image has bad offsets"));
    }
    for (uint64_t s = 0; s <= impl->mask; ++s) {
        const Slot& e = impl->table[s];
        if (e.rank == kNoRank) continue;
        if (e.rank >= h.count || (e.meta & 0xFFu) != impl->offsets[e.rank + 1] - impl->offsets[e.rank])
            return R(std::string("vocabulary image has a bad table"));
    }
    for (int b = 0; b < 256; ++b) {
        const uint8_t byte = static_cast<uint8_t>(b);
        if (impl->rank(&byte, 1) == kNoRank) return R("vocabulary lacks the single byte " + std::to_string(b));
    }
    static std::atomic<uint64_t> serials{0};
    impl->serial = ++serials;
    impl->bmp_class.resize(0x10000);
    for (UChar32 cp = 0; cp < 0x10000; ++cp) impl->bmp_class[static_cast<size_t>(cp)] = classify(cp);
    for (size_t b = 0; b < 0x80; ++b) impl->byte_class[b] = impl->bmp_class[b];
    for (size_t b = 0x80; b < 0x100; ++b) impl->byte_class[b] = kLongChar;
    return R(std::make_unique<O200kTokenizer>(std::move(impl)));
}

namespace {

// Counts of recent short pieces, per thread: source text repeats its pieces ("    ", " the", ");\n")
// and this small table stays in the core's cache where the vocabulary's does not.
struct PieceCache {
    struct Entry {
        uint64_t lo = 0, hi = 0;
        uint32_t count = 0;
        uint32_t len = 0;  // 0: empty
    };
    static constexpr size_t kBits = 14;
    static constexpr size_t kMaxLen = 16;
    // Longer pieces (most are identifiers, which repeat through a file) by all of their bytes.
    struct LongEntry {
        std::array<uint64_t, 4> words{};
        uint32_t count = 0;
        uint32_t len = 0;  // 0: empty
    };
    static constexpr size_t kLongBits = 12;
    static constexpr size_t kLongMaxLen = 32;
    std::array<Entry, size_t{1} << kBits> entries{};
    std::array<LongEntry, size_t{1} << kLongBits> long_entries{};
    uint64_t owner = 0;  // serial of the tokenizer the counts belong to
};

thread_local util::ThreadOwned<PieceCache> t_piece_cache;  // made by threads that count

}  // namespace

uint64_t O200kTokenizer::count_valid_utf8(std::string_view text) const {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    PieceCache& cache = t_piece_cache.get();
    if (cache.owner != impl_->serial) {
        if (cache.owner != 0) {
            cache.entries.fill({});
            cache.long_entries.fill({});
        }
        cache.owner = impl_->serial;
    }
    uint64_t total = 0;
    for (size_t i = 0; i < n;) {
        const size_t e = impl_->next_piece_end(s, n, i);
        const size_t len = e - i;
        if (len == 1) {
            ++total;  // every byte is a token
        } else if (len <= PieceCache::kMaxLen) {
            const uint64_t lo = len >= 8 ? load64(s + i) : load_tail(s + i, len);
            const uint64_t hi = len > 8 ? load_tail(s + i + 8, len - 8) : 0;
            const uint64_t h = ((lo * kP1) ^ (hi * kP2) ^ (uint64_t{len} << 7)) * kP2;
            PieceCache::Entry& slot = cache.entries[h >> (64 - PieceCache::kBits)];
            if (slot.len == len && slot.lo == lo && slot.hi == hi) {
                total += slot.count;
            } else {
                const uint64_t c = impl_->count_piece(s + i, len);
                slot = {lo, hi, static_cast<uint32_t>(c), static_cast<uint32_t>(len)};
                total += c;
            }
        } else if (len <= PieceCache::kLongMaxLen) {
            std::array<uint64_t, 4> words{};
            std::memcpy(words.data(), s + i, len);
            const uint64_t h =
                ((words[0] * kP1) ^ (words[1] * kP2) ^ ((words[2] ^ (uint64_t{len} << 7)) * kP1) ^ words[3]) * kP2;
            PieceCache::LongEntry& slot = cache.long_entries[h >> (64 - PieceCache::kLongBits)];
            if (slot.len == len && slot.words == words) {
                total += slot.count;
            } else {
                const uint64_t c = impl_->count_piece(s + i, len);
                slot = {words, static_cast<uint32_t>(c), static_cast<uint32_t>(len)};
                total += c;
            }
        } else {
            total += impl_->count_piece(s + i, len);
        }
        i = e;
    }
    return total;
}

void O200kTokenizer::split(std::string_view text, const std::function<void(std::string_view)>& piece) const {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const size_t e = impl_->next_piece_end(s, n, i);
        piece(text.substr(i, e - i));
        i = e;
    }
}

uint64_t O200kTokenizer::count_piece(std::string_view piece) const {
    return impl_->count_piece(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
}

uint64_t O200kTokenizer::count_piece_by(std::string_view piece, Merge merge) const {
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    if (piece.size() <= 1) return piece.size();
    switch (merge) {
        case Merge::Chunked: return impl_->count_piece(p, piece.size());
        case Merge::Whole: return impl_->merge_large(p, piece.size());
        case Merge::Lean: return impl_->merge_lean(p, piece.size());
    }
    return 0;
}

uint32_t O200kTokenizer::rank(std::string_view bytes) const {
    return impl_->rank(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string_view O200kTokenizer::split_pattern() const { return impl_->pattern; }
uint32_t O200kTokenizer::token_count() const { return impl_->count; }

namespace {

struct SharedState {
    pool::OnceCell once;
    std::unique_ptr<O200kTokenizer> tokenizer;
    std::string error;
    std::atomic<bool> tried{false};  // the load has run (its outcome is in tokenizer or error)
};

SharedState& shared_state() {
    static SharedState state;
    return state;
}

// Loads that tests make fail as if no memory were left.
InjectedFailures g_failing_loads;

}  // namespace

Result<const O200kTokenizer*, std::string> shared_tokenizer() {
    SharedState& st = shared_state();
    st.once.call([&st] {
        // A load that throws leaves nothing behind: the next use loads again.
        g_failing_loads.pass();
        auto loaded = O200kTokenizer::load(detail::embedded_o200k_vocab());
        if (loaded.ok())
            st.tokenizer = std::move(loaded.value());
        else
            st.error = std::move(loaded.error());
        st.tried.store(true, std::memory_order_release);
    });
    if (st.tokenizer) return static_cast<const O200kTokenizer*>(st.tokenizer.get());
    return st.error;
}

bool shared_tokenizer_tried() { return shared_state().tried.load(std::memory_order_acquire); }

void fail_vocabulary_loads_for_tests(uint32_t count) noexcept { g_failing_loads.arm(count); }

uint32_t scale_by_factor(uint64_t n, double factor) {
    if (factor != 1.0) {
        const double v = std::ceil(factor * static_cast<double>(n));
        if (!(v > 0.0)) return 0;
        if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
        return static_cast<uint32_t>(v);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

uint32_t estimate_from(std::string_view text, const Result<uint32_t>& counted, double factor) {
    uint64_t n = 0;
    if (counted.ok()) {
        n = counted.value();
    } else if (!text.empty()) {
        n = std::max<uint64_t>(text.size() / 4, 1);
    }
    return scale_by_factor(n, factor);
}

void count_fragments_with(std::span<Fragment> fragments, const std::function<uint32_t(std::string_view)>& estimate,
                          uint32_t overhead) {
    pool::parallel_for(fragments.size(), [&](size_t i) {
        Fragment& f = fragments[i];
        if (f.token_count != 0) return;
        const uint64_t sum = uint64_t{estimate(f.content_view())} + overhead;
        f.token_count = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    });
}

}  // namespace tokenizer_detail

namespace {

// Skips leading ASCII 16 bytes at a time, then validates the rest strictly.
bool valid_utf8(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        if ((a | b) & 0x8080808080808080ULL) break;
    }
    return is_valid_utf8(text.substr(i));
}

}  // namespace

Result<uint32_t> count_tokens_o200k(std::string_view text) {
    auto tok = tokenizer_detail::shared_tokenizer();
    if (!tok.ok()) return Error("failed to load o200k_base BPE tables: " + tok.error());
    const uint64_t n = valid_utf8(text) ? tok.value()->count_valid_utf8(text)
                                           : tok.value()->count_valid_utf8(utf8_lossy(text));
    return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

VocabularyPreload::VocabularyPreload() {
    if (tokenizer_detail::shared_tokenizer_tried()) return;
    try {
        loader_.emplace([] { (void)tokenizer_detail::shared_tokenizer(); });
    } catch (...) {
        // No thread to load it on: the first count loads it.
    }
}

double token_safety_factor() {
    static const double factor = kept_f64(knob::TOKEN_SAFETY_FACTOR);
    return factor;
}

uint32_t apply_token_safety_factor(uint64_t n) { return tokenizer_detail::scale_by_factor(n, token_safety_factor()); }

uint32_t estimate_tokens(std::string_view text) {
    return tokenizer_detail::estimate_from(text, count_tokens_o200k(text), token_safety_factor());
}

void count_fragment_tokens_leaf(std::span<Fragment> fragments) {
    const double factor = token_safety_factor();
    const uint32_t overhead = fixed_limits().fragment_token_overhead;
    tokenizer_detail::count_fragments_with(
        fragments,
        [factor](std::string_view text) {
            return tokenizer_detail::estimate_from(text, count_tokens_o200k(text), factor);
        },
        overhead);
}

namespace {

// Whether the tokens of `text` before the line start `k` and those from it count apart as they count
// together. The piece that holds the line feed before k ends at k when the line from k holds, after
// nothing but spaces and tabs, an ASCII character other than white space (the white-space alternatives
// stop at the last line break of their run, the punctuation alternative's line breaks stop before a
// space or a letter), unless that line starts with '/', which the punctuation alternative takes after
// its line breaks. No piece starts with a line feed and reads on into letters or digits, and what the
// splitter reads past a piece's end before deciding it stops at that line feed, so the pieces before k
// are the same without the text after it, and those from k the same without the text before it.
bool tokens_split_at(std::string_view text, size_t k) {
    if (k >= text.size() || text[k] == '/') return false;
    for (size_t i = k; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t') continue;
        return c > 0x20 && c < 0x7F;
    }
    return false;
}

}  // namespace

void count_fragment_tokens_here(std::span<Fragment> fragments, std::string_view text) {
    auto tok = tokenizer_detail::shared_tokenizer();
    // A text the tokenizer reads after mending (not UTF-8) or one past 32-bit offsets is counted fragment by
    // fragment; so are fragments that hold less than half the text (the line windows of a stopped request's
    // change in a large file), for which a scan of the whole text costs more than they do.
    uint64_t uncounted_bytes = 0;
    for (const Fragment& f : fragments)
        if (f.token_count == 0) uncounted_bytes += f.content_view().size();
    if (!tok.ok() || text.size() >= std::numeric_limits<uint32_t>::max() || uncounted_bytes < text.size() / 2 ||
        !valid_utf8(text)) {
        count_fragment_tokens_here(fragments);
        return;
    }
    const tokenizer_detail::O200kTokenizer& tokenizer = *tok.value();
    const double factor = token_safety_factor();
    const uint64_t overhead = fixed_limits().fragment_token_overhead;
    // As count_tokens_o200k gives a count (clamped to 32 bits), and as count_fragment_tokens_here adds it up.
    const auto set_count = [&](Fragment& f, uint64_t raw) {
        const Result<uint32_t> counted(static_cast<uint32_t>(std::min<uint64_t>(raw, std::numeric_limits<uint32_t>::max())));
        const uint64_t sum = uint64_t{tokenizer_detail::estimate_from(f.content_view(), counted, factor)} + overhead;
        f.token_count = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    };

    // Line starts (a final line feed starts no line), and from each line the next line where the tokens split.
    std::vector<uint32_t> starts{0};
    for (size_t p = text.find('\n'); p != std::string_view::npos && p + 1 < text.size(); p = text.find('\n', p + 1))
        starts.push_back(static_cast<uint32_t>(p + 1));
    const size_t lines = starts.size();
    std::vector<uint32_t> next_split(lines);
    uint32_t next = static_cast<uint32_t>(lines);
    for (size_t i = lines; i-- > 0;) {
        next_split[i] = next;
        if (i > 0 && tokens_split_at(text, starts[i])) next = static_cast<uint32_t>(i);
    }
    const auto start_of = [&](size_t line) -> size_t { return line < lines ? starts[line] : text.size(); };
    // Tokens of the lines from each line to the next split, counted once; and of the runs a fragment ends
    // inside, by first line and end.
    std::vector<int64_t> run_tokens(lines, -1);
    boost::unordered_flat_map<uint64_t, uint64_t> cut_run_tokens;
    const auto count_text = [&](size_t from, size_t to) {
        return tokenizer.count_valid_utf8(text.substr(from, to - from));
    };

    for (Fragment& f : fragments) {
        if (f.token_count != 0) continue;
        const std::string_view content = f.content_view();
        const size_t first = f.start_line();
        // Only a fragment that is its lines of the text, through a line feed, is counted by runs.
        if (first == 0 || first > lines || content.empty() || content.back() != '\n' ||
            starts[first - 1] + content.size() > text.size() ||
            text.compare(starts[first - 1], content.size(), content) != 0) {
            count_fragment_tokens_here(std::span<Fragment>(&f, 1));
            continue;
        }
        const size_t end = starts[first - 1] + content.size();
        uint64_t raw = 0;
        for (size_t line = first - 1;;) {
            const size_t to = start_of(next_split[line]);
            if (to <= end) {
                if (run_tokens[line] < 0) run_tokens[line] = static_cast<int64_t>(count_text(starts[line], to));
                raw += static_cast<uint64_t>(run_tokens[line]);
                if (to == end) break;
                line = next_split[line];
                continue;
            }
            const uint64_t key = (uint64_t{line} << 32) | end;
            auto it = cut_run_tokens.find(key);
            if (it == cut_run_tokens.end()) it = cut_run_tokens.emplace(key, count_text(starts[line], end)).first;
            raw += it->second;
            break;
        }
        set_count(f, raw);
    }
}

void count_fragment_tokens_here(std::span<Fragment> fragments) {
    const double factor = token_safety_factor();
    const uint64_t overhead = fixed_limits().fragment_token_overhead;
    for (Fragment& f : fragments) {
        if (f.token_count != 0) continue;
        const std::string_view text = f.content_view();
        const uint64_t sum = uint64_t{tokenizer_detail::estimate_from(text, count_tokens_o200k(text), factor)} + overhead;
        f.token_count = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
    }
}

}  // namespace quarvel
