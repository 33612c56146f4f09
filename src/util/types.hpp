// Fragment records, their identity, and the small path and identifier helpers every stage shares.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "util/text.hpp"  // utf8_lossy, unicode_lower, trimming: the text helpers every stage shares

namespace quarvel {

// ---------------------------------------------------------------------------------------------
// Shared immutable strings (paths and fragment contents).

using SharedString = std::shared_ptr<const std::string>;

inline SharedString make_shared_string(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Fixed (unseeded) string hashing for hash containers whose iteration order may reach output.
// Transparent: sets keyed by std::string accept std::string_view look-ups.

namespace string_hash_detail {

inline constexpr uint64_t K0 = 0xa0761d6478bd642fULL;
inline constexpr uint64_t K1 = 0xe7037ed1a0b428dbULL;
inline constexpr uint64_t K2 = 0x8ebc6af09c88c6e3ULL;

// The 128-bit product of two words, its halves folded by xor.
[[nodiscard]] inline uint64_t fold_multiply(uint64_t a, uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

[[nodiscard]] inline uint64_t read64(const unsigned char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

[[nodiscard]] inline uint64_t read32(const unsigned char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Bytes to a 64-bit value in which every input bit reaches every output bit. Up to 16 bytes are read as two
// (possibly overlapping) words without a loop; longer texts fold 16 bytes per step into a running state, and
// the last 16 bytes (possibly overlapping the steps) end it. The length enters the last fold, so texts that
// differ only by trailing zero bytes differ.
[[nodiscard]] inline uint64_t hash_bytes(const char* data, size_t n) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    uint64_t state = K0;
    uint64_t a = 0;
    uint64_t b = 0;
    if (n <= 16) {
        if (n >= 4) {
            const size_t step = (n >> 3) << 2;  // 0 below 8 bytes, else 4
            a = (read32(p) << 32) | read32(p + step);
            b = (read32(p + n - 4) << 32) | read32(p + n - 4 - step);
        } else if (n > 0) {
            a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | uint64_t{p[n - 1]};
        }
    } else {
        size_t left = n;
        while (left > 16) {
            state = fold_multiply(read64(p) ^ K1, read64(p + 8) ^ state);
            p += 16;
            left -= 16;
        }
        a = read64(p + left - 16);
        b = read64(p + left - 8);
    }
    const unsigned __int128 r = static_cast<unsigned __int128>(a ^ K1) * (b ^ state);
    return fold_multiply(static_cast<uint64_t>(r) ^ K0 ^ n, static_cast<uint64_t>(r >> 64) ^ K2);
}

}  // namespace string_hash_detail

// Avalanching: the containers use the value as it is, without mixing it again.
struct StringHash {
    using is_transparent = void;
    using is_avalanching = std::true_type;
    [[nodiscard]] size_t operator()(std::string_view s) const noexcept {
        return static_cast<size_t>(string_hash_detail::hash_bytes(s.data(), s.size()));
    }
    [[nodiscard]] size_t operator()(const std::string& s) const noexcept {
        return (*this)(std::string_view(s));
    }
    [[nodiscard]] size_t operator()(const char* s) const noexcept { return (*this)(std::string_view(s)); }
};

struct StringEq {
    using is_transparent = void;
    [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

using StringSet = boost::unordered_flat_set<std::string, StringHash, StringEq>;
template <class V>
using StringMap = boost::unordered_flat_map<std::string, V, StringHash, StringEq>;

// Shared path strings (the paths of fragment ids) hashed and compared by their bytes, so a set of them
// holds each path once whichever copy of the string it was given.
struct SharedPathHash {
    using is_avalanching = std::true_type;
    [[nodiscard]] size_t operator()(const SharedString& s) const noexcept {
        return StringHash{}(s ? std::string_view(*s) : std::string_view{});
    }
};
struct SharedPathEq {
    [[nodiscard]] bool operator()(const SharedString& a, const SharedString& b) const noexcept {
        if (a == b) return true;
        return (a ? std::string_view(*a) : std::string_view{}) == (b ? std::string_view(*b) : std::string_view{});
    }
};
using SharedPathSet = boost::unordered_flat_set<SharedString, SharedPathHash, SharedPathEq>;

// The lower-cased identifiers of a text.
using IdentifierSet = StringSet;

// A fragment's identifiers: an immutable set that copies share, so that copying a fragment (a candidate
// list, a signature of its definition, the selection) copies no strings. One allocation holds the names'
// bytes back to back, where each begins, and an open-addressing table of their positions (16-bit while
// there are fewer than 65,535 names): about 8 bytes a name besides its own. The names are iterated as
// views, in the order they were given (a set's own iteration order when built from one); a name given
// twice is kept at its first place.
class SharedIdentifiers {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        [[nodiscard]] std::string_view operator*() const noexcept {
            return {bytes_ + starts_[at_], starts_[at_ + 1] - starts_[at_]};
        }
        const_iterator& operator++() noexcept {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

    private:
        friend class SharedIdentifiers;
        const_iterator(const uint32_t* starts, const char* bytes, uint32_t at) noexcept
            : starts_(starts), bytes_(bytes), at_(at) {}
        const uint32_t* starts_ = nullptr;
        const char* bytes_ = nullptr;
        uint32_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;

    SharedIdentifiers() = default;
    // The set's names in its iteration order.
    SharedIdentifiers(const IdentifierSet& set);  // NOLINT(google-explicit-constructor): a set is what it holds
    explicit SharedIdentifiers(std::span<const std::string_view> names);
    explicit SharedIdentifiers(std::span<const std::string> names);
    SharedIdentifiers(std::initializer_list<std::string_view> names)
        : SharedIdentifiers(std::span<const std::string_view>(names.begin(), names.size())) {}

    [[nodiscard]] const_iterator begin() const noexcept { return {starts(), bytes(), 0}; }
    [[nodiscard]] const_iterator end() const noexcept { return {starts(), bytes(), static_cast<uint32_t>(size())}; }
    [[nodiscard]] size_t size() const noexcept { return data_ ? data_[COUNT] : 0; }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] bool contains(std::string_view name) const noexcept;
    // The names as a mutable set of their own (for a caller that must add to them).
    [[nodiscard]] IdentifierSet to_set() const;
    // Bytes of the one allocation copies share (0 when empty).
    [[nodiscard]] size_t allocated_bytes() const noexcept;
    // The same for every copy of one set and distinct between sets built apart; null when empty.
    [[nodiscard]] const void* identity() const noexcept { return data_.get(); }

    // The same names, whatever their order.
    friend bool operator==(const SharedIdentifiers& a, const SharedIdentifiers& b) noexcept;

private:
    // Words of the allocation: the name count, the table's mask, then count + 1 byte starts, the table,
    // then the bytes.
    static constexpr size_t COUNT = 0;
    static constexpr size_t MASK = 1;
    static constexpr size_t STARTS = 2;
    static constexpr uint32_t WIDE_COUNT = 0xFFFF;  // from this many names on, table slots are 32-bit

    // `distinct`: the names hold no repeats (a set's), so none is looked for.
    template <class Names>
    void build(const Names& names, bool distinct);
    [[nodiscard]] const uint32_t* starts() const noexcept { return data_ ? data_.get() + STARTS : nullptr; }
    [[nodiscard]] size_t table_words() const noexcept;
    [[nodiscard]] const char* bytes() const noexcept {
        return data_ ? reinterpret_cast<const char*>(data_.get() + STARTS + data_[COUNT] + 1 + table_words())
                     : nullptr;
    }

    std::shared_ptr<const uint32_t[]> data_;  // null when empty
};

// ---------------------------------------------------------------------------------------------
// SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds).

[[nodiscard]] uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0) noexcept;
[[nodiscard]] inline uint64_t siphash13(std::string_view data, uint64_t k0 = 0, uint64_t k1 = 0) noexcept {
    return siphash13(data.data(), data.size(), k0, k1);
}

// ---------------------------------------------------------------------------------------------
// Fragment kinds.

enum class FragmentKind : uint8_t {
    Function = 0,
    Class = 1,
    Struct = 2,
    Impl = 3,
    Interface = 4,
    Enum = 5,
    Module = 6,
    Type = 7,
    Variable = 8,
    Record = 9,
    Property = 10,
    Declaration = 11,
    Definition = 12,
    Section = 13,
    Chunk = 14,
    Excerpt = 15,
    FunctionSignature = 16,
    ClassSignature = 17,
    MethodSignature = 18,
    StructSignature = 19,
    InterfaceSignature = 20,
    EnumSignature = 21,
};

inline constexpr size_t FRAGMENT_KIND_COUNT = 22;

// The signature kinds (FunctionSignature to EnumSignature).
[[nodiscard]] constexpr bool is_signature_kind(FragmentKind kind) noexcept {
    return kind >= FragmentKind::FunctionSignature && kind <= FragmentKind::EnumSignature;
}

// The kinds a definition can have: Function to Definition, Variable left out.
[[nodiscard]] constexpr bool is_definition_kind(FragmentKind kind) noexcept {
    return kind <= FragmentKind::Definition && kind != FragmentKind::Variable;
}

// The definition kinds that count a name as defined (name counts, defined names): Impl left out too.
[[nodiscard]] constexpr bool is_counted_definition_kind(FragmentKind kind) noexcept {
    return is_definition_kind(kind) && kind != FragmentKind::Impl;
}

// Output names indexed by the kind's value.
inline constexpr std::array<std::string_view, FRAGMENT_KIND_COUNT> FRAGMENT_KIND_NAMES = {
    "function",           "class",           "struct",           "impl",
    "interface",          "enum",            "module",           "type",
    "variable",           "record",          "property",         "declaration",
    "definition",         "section",         "chunk",            "excerpt",
    "function_signature", "class_signature", "method_signature", "struct_signature",
    "interface_signature", "enum_signature",
};

[[nodiscard]] constexpr std::string_view fragment_kind_name(FragmentKind kind) noexcept {
    auto i = static_cast<size_t>(kind);
    return i < FRAGMENT_KIND_COUNT ? FRAGMENT_KIND_NAMES[i] : std::string_view{};
}

// The kind whose output name is `name`, if any.
[[nodiscard]] std::optional<FragmentKind> fragment_kind_from_name(std::string_view name) noexcept;

// ---------------------------------------------------------------------------------------------
// Fragment identity.

struct FragmentId {
    SharedString path;  // never null for ids made by fragment_id_for
    uint64_t hash = 0;
    uint32_t start_line = 0;
    uint32_t end_line = 0;

    [[nodiscard]] std::string_view path_view() const noexcept {
        return path ? std::string_view(*path) : std::string_view{};
    }

    // Equal when all four fields are equal: hash first, then lines, then path bytes.
    friend bool operator==(const FragmentId& a, const FragmentId& b) noexcept {
        if (a.hash != b.hash || a.start_line != b.start_line || a.end_line != b.end_line) return false;
        if (a.path == b.path) return true;
        return a.path_view() == b.path_view();
    }

    // Order: path bytes (lexicographic, unsigned), then start line, then end line. The hash takes no part.
    friend std::strong_ordering operator<=>(const FragmentId& a, const FragmentId& b) noexcept {
        if (a.path != b.path) {
            int c = a.path_view().compare(b.path_view());
            if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = a.start_line <=> b.start_line; c != 0) return c;
        return a.end_line <=> b.end_line;
    }
};

// The only constructor of ids: the end line is raised to the start line when smaller.
[[nodiscard]] FragmentId fragment_id_for(SharedString path, uint32_t start_line, uint32_t end_line);

// The raw identity hash (SipHash-1-3, zero keys, over path bytes, 0xFF, start LE32, raised end LE32).
[[nodiscard]] uint64_t fragment_id_hash(std::string_view path, uint32_t start_line, uint32_t end_line) noexcept;

// Hash of an id for hash containers: the stored hash times 0xf1357aea2e62a9c5, rotated left by 26.
struct FragmentIdHash {
    using is_avalanching = std::true_type;
    [[nodiscard]] size_t operator()(const FragmentId& id) const noexcept {
        uint64_t h = id.hash * 0xf1357aea2e62a9c5ULL;
        return static_cast<size_t>((h << 26) | (h >> 38));
    }
};

struct FragmentIdLess {
    [[nodiscard]] bool operator()(const FragmentId& a, const FragmentId& b) const noexcept { return a < b; }
};

using FragmentIdSet = boost::unordered_flat_set<FragmentId, FragmentIdHash>;
template <class V>
using FragmentIdMap = boost::unordered_flat_map<FragmentId, V, FragmentIdHash>;

// ---------------------------------------------------------------------------------------------
// Fragments.

struct Fragment {
    std::optional<std::string> symbol;
    FragmentId id;
    SharedString content;
    SharedIdentifiers identifiers;
    uint32_t token_count = 0;  // 0 = not counted yet
    FragmentKind kind = FragmentKind::Chunk;

    [[nodiscard]] std::string_view path() const noexcept { return id.path_view(); }
    [[nodiscard]] uint32_t start_line() const noexcept { return id.start_line; }
    [[nodiscard]] uint32_t end_line() const noexcept { return id.end_line; }
    [[nodiscard]] std::string_view content_view() const noexcept {
        return content ? std::string_view(*content) : std::string_view{};
    }
};

// Minimum identifier length the fragment constructors use.
inline constexpr size_t FRAGMENT_IDENTIFIER_MIN_LEN = 3;

// ---------------------------------------------------------------------------------------------
// Edge categories, assembled edges and scores.

// The category of an edge: its builder's own category name or else its family's. The values index the
// category name table; 10 is not a category (the "no edge" answer of pair look-ups).
enum class EdgeCategory : uint8_t {
    Semantic = 0,
    Structural = 1,
    Sibling = 2,
    Config = 3,
    ConfigGeneric = 4,
    Document = 5,
    Similarity = 6,
    History = 7,
    TestEdge = 8,
    Generic = 9,
};

inline constexpr size_t EDGE_CATEGORY_COUNT = 10;
inline constexpr uint8_t NO_EDGE_CATEGORY = 10;

inline constexpr std::array<std::string_view, EDGE_CATEGORY_COUNT> EDGE_CATEGORY_NAMES = {
    "semantic", "structural", "sibling", "config", "config_generic",
    "document", "similarity", "history", "test_edge", "generic",
};

[[nodiscard]] constexpr std::string_view edge_category_name(EdgeCategory c) noexcept {
    auto i = static_cast<size_t>(c);
    return i < EDGE_CATEGORY_COUNT ? EDGE_CATEGORY_NAMES[i] : std::string_view{};
}
[[nodiscard]] constexpr std::optional<EdgeCategory> edge_category_from_name(std::string_view name) noexcept {
    for (size_t i = 0; i < EDGE_CATEGORY_COUNT; ++i) {
        if (EDGE_CATEGORY_NAMES[i] == name) return static_cast<EdgeCategory>(i);
    }
    return std::nullopt;
}

// One assembled (pruned) edge as edge assembly hands it to the graph: node indices into the assembly's
// node list.
struct EdgeRecord {
    double weight = 0.0;
    uint32_t source = 0;
    uint32_t target = 0;
    EdgeCategory category = EdgeCategory::Generic;
    bool strong = false;
    friend bool operator==(const EdgeRecord&, const EdgeRecord&) = default;
};

// Relevance of fragments; an absent fragment scores 0.
using ScoreMap = boost::unordered_flat_map<FragmentId, double, FragmentIdHash>;

// ---------------------------------------------------------------------------------------------
// Identifier and word helpers.

// Lower-cased (full Unicode) identifiers `[A-Za-z_]\w*` of at least `min_len` bytes (before lower-casing).
[[nodiscard]] IdentifierSet identifier_set(std::string_view text, size_t min_len);
// The same identifiers in text order, with repeats.
[[nodiscard]] std::vector<std::string> identifier_tokens(std::string_view text, size_t min_len);
// Calls fn with every identifier identifier_tokens would give, in text order, before lower-casing.
void for_each_identifier(std::string_view text, size_t min_len, const std::function<void(std::string_view)>& fn);
// Words separated by space, tab, line feed, form feed and carriage return.
[[nodiscard]] StringSet word_set(std::string_view text);

// True when the id is in `core`, or the kind is Excerpt, or the id is in `extra`.
[[nodiscard]] bool is_core_fragment(const Fragment& fragment, const FragmentIdSet& core,
                                    const FragmentIdSet& extra);

// ---------------------------------------------------------------------------------------------
// Path helpers.

// `relative` alone when it begins with "/", else base + "/" (when needed) + relative.
[[nodiscard]] std::filesystem::path join_repo_path(const std::filesystem::path& base, std::string_view relative);
// join_repo_path's bytes, without building a path object (for loops over every file of a repository).
[[nodiscard]] std::string join_repo_text(std::string_view base, std::string_view relative);
// Whether the path names a test file.
[[nodiscard]] bool is_test_path(const std::filesystem::path& path);

}  // namespace quarvel

// std containers keyed by an id use the same rule as the engine's own maps.
template <>
struct std::hash<quarvel::FragmentId> {
    size_t operator()(const quarvel::FragmentId& id) const noexcept { return quarvel::FragmentIdHash{}(id); }
};
