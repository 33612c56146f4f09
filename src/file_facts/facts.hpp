// What one file's bytes say that no request changes, as far as a request has asked: the counts of the
// corpus terms it looked up (lower-cased identifiers of at least corpus_min_term_len bytes) with the total
// of every token, and, for a C-family file, the targets its #include and #import directives write. Counts
// are taken for a set of terms (the cover): a later request that asks for those terms or fewer takes them,
// one that asks for others counts again. Terms are numbered by a TermTable and kept as a compact list of
// (id, count) pairs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_facts/term_table.hpp"
#include "util/types.hpp"

namespace quarvel::file_facts {

// The terms a file's counts were taken for: its postings hold every one of them that the file has.
struct TermCover {
    StringSet terms;

    // Whether counts taken for this cover answer for every one of `asked`.
    [[nodiscard]] bool covers(const StringSet& asked) const;
};
using TermCoverPtr = std::shared_ptr<const TermCover>;

struct FileFacts {
    TermCoverPtr cover;         // the terms counted; none: no counts were taken
    uint32_t corpus_len = 0;    // tokens counted (every one, repeats included)
    uint32_t term_count = 0;    // distinct terms of the cover the file has
    std::string postings;       // (id - previous id, count) as unsigned LEB128 pairs, ids ascending
    bool has_includes = false;  // the include targets were read
    std::vector<std::string> includes;  // as written, each once, in text order

    [[nodiscard]] bool has_terms() const noexcept { return cover != nullptr; }
};

// The facts of `old` with what `add` knows laid over them: its term counts (with their cover) and its
// include targets, each where it has them.
[[nodiscard]] FileFacts merged_facts(const FileFacts& old, const FileFacts& add);

// The postings of (id, count) pairs given in ascending id order (counts at least 1).
[[nodiscard]] std::string encode_postings(std::span<const std::pair<uint32_t, uint32_t>> pairs);

// Calls fn(id, count) for every pair of well-formed postings, in ascending id order; false (after calling
// fn for the pairs before it) when the bytes are damaged: a truncated number, an id past `id_limit`, a
// count of 0 or ids not ascending.
template <class Fn>
bool for_each_posting(std::string_view postings, uint32_t id_limit, Fn&& fn);

// Bytes a kept FileFacts takes in memory, for the store's budget (a cover is shared, and not counted).
[[nodiscard]] uint64_t facts_bytes(const FileFacts& facts);

// ---- inline ---------------------------------------------------------------------------------------

namespace detail {
// One LEB128 number at `at`; false when it runs past the end or past 32 bits.
inline bool read_u32(std::string_view bytes, size_t& at, uint32_t& value) {
    uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (at >= bytes.size()) return false;
        const auto b = static_cast<uint8_t>(bytes[at++]);
        v |= uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80u) == 0) {
            if (v > UINT32_MAX) return false;
            value = static_cast<uint32_t>(v);
            return true;
        }
    }
    return false;
}
}  // namespace detail

template <class Fn>
bool for_each_posting(std::string_view postings, uint32_t id_limit, Fn&& fn) {
    size_t at = 0;
    uint64_t id = 0;
    bool first = true;
    while (at < postings.size()) {
        uint32_t delta = 0;
        uint32_t count = 0;
        if (!detail::read_u32(postings, at, delta) || !detail::read_u32(postings, at, count)) return false;
        if (count == 0 || (!first && delta == 0)) return false;
        id += delta;
        if (id >= id_limit) return false;
        first = false;
        fn(static_cast<uint32_t>(id), count);
    }
    return true;
}

}  // namespace quarvel::file_facts
