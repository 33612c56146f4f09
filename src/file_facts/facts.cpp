/*
 * Decides whether counts answer a request, merges two sets of facts, and writes postings as id
 * differences that for_each_posting adds up again.
 */
#include "file_facts/facts.hpp"

namespace quarvel::file_facts {

namespace {

constexpr uint64_t FACTS_OVERHEAD_BYTES = 96;
constexpr uint64_t INCLUDE_OVERHEAD_BYTES = 32;

void put_u32(std::string& out, uint32_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

}  // namespace

bool TermCover::covers(const StringSet& asked) const {
    // A larger set cannot lie within a smaller one, so nothing is looked up.
    if (asked.size() > terms.size()) return false;
    for (const std::string& t : asked)
        if (!terms.contains(t)) return false;
    return true;
}

FileFacts merged_facts(const FileFacts& old, const FileFacts& add) {
    FileFacts out = add.has_terms() ? add : old;
    if (!add.has_terms()) {
        out.has_includes = add.has_includes || old.has_includes;
        out.includes = add.has_includes ? add.includes : old.includes;
    } else if (!add.has_includes) {
        out.has_includes = old.has_includes;
        out.includes = old.includes;
    }
    return out;
}

std::string encode_postings(std::span<const std::pair<uint32_t, uint32_t>> pairs) {
    std::string out;
    out.reserve(pairs.size() * 3);
    uint32_t previous = 0;
    for (const auto& [id, count] : pairs) {
        // The first id is written against 0. Ids 3 and 10 with counts 1 and 200 become the bytes
        // 03 01 07 C8 01. Ids out of order would wrap the unsigned difference and read back as
        // damage.
        put_u32(out, id - previous);
        put_u32(out, count);
        previous = id;
    }
    return out;
}

uint64_t facts_bytes(const FileFacts& facts) {
    uint64_t n = FACTS_OVERHEAD_BYTES + facts.postings.capacity();
    for (const std::string& t : facts.includes) n += INCLUDE_OVERHEAD_BYTES + t.size();
    return n;
}

}  // namespace quarvel::file_facts
