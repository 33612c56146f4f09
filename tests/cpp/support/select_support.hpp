// Test helpers for the selection stages: fragment builders and the invariants every selection keeps.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "util/types.hpp"

namespace quarvel::testing {

// Builds fragments from plain values and turns them back into comparable tuples, so a test can
// hold what a selection returns against what it was given. frag() fills a FragmentSpec by position
// and make_fragment() makes the fragment from it; fid() derives the same id from path and lines
// alone, to look a fragment up without building it. The lists of images and ranges keep the order
// of their input, so comparing them also compares order.
struct FragmentSpec {
    std::string path;
    uint32_t start = 1;
    uint32_t end = 1;
    uint32_t tokens = 10;
    std::optional<std::string> symbol;
    std::vector<std::string> identifiers;
    FragmentKind kind = FragmentKind::Function;
    std::string content;
};

// Paths are interned so equal path texts share one string, as they do in a scoring pass.
inline SharedString shared_path(const std::string& path) {
    // One table per thread needs no lock, but equal paths share a string only within the thread
    // that asked for them.
    static thread_local std::map<std::string, SharedString> interned;
    // A path not seen before gets a null entry here; the reference lets the assignment below fill
    // it in the table itself.
    auto& slot = interned[path];
    if (!slot) slot = make_shared_string(path);
    return slot;
}

inline Fragment make_fragment(const FragmentSpec& s) {
    Fragment f;
    f.symbol = s.symbol;
    f.id = fragment_id_for(shared_path(s.path), s.start, s.end);
    f.content = make_shared_string(s.content);
    IdentifierSet identifiers;
    for (const auto& i : s.identifiers) identifiers.insert(i);
    f.identifiers = identifiers;
    f.token_count = s.tokens;
    f.kind = s.kind;
    return f;
}

inline Fragment frag(const std::string& path, uint32_t start, uint32_t end, uint32_t tokens,
                     std::optional<std::string> symbol = std::nullopt, std::vector<std::string> identifiers = {},
                     FragmentKind kind = FragmentKind::Function) {
    // The values follow the declaration order of FragmentSpec, so a field moved or inserted there
    // must be moved here too. The last one leaves the content empty.
    return make_fragment(FragmentSpec{path, start, end, tokens, std::move(symbol), std::move(identifiers), kind, {}});
}

inline FragmentId fid(const std::string& path, uint32_t start, uint32_t end) {
    return fragment_id_for(shared_path(path), start, end);
}

// Everything about a fragment that a selection must leave untouched.
using FragmentImage = std::tuple<std::optional<std::string>, std::string, uint32_t, uint32_t, uint64_t, std::string,
                                 std::set<std::string>, uint32_t, FragmentKind>;

inline FragmentImage image_of(const Fragment& f) {
    // The identifiers go into an ordered set, so two images compare equal whatever order the
    // fragment's own set iterates in.
    return {f.symbol,        std::string(f.path()), f.start_line(), f.end_line(),
            f.id.hash,       std::string(f.content_view()), std::set<std::string>(f.identifiers.begin(), f.identifiers.end()),
            f.token_count,   f.kind};
}

inline std::vector<FragmentImage> images_of(const std::vector<Fragment>& fragments) {
    std::vector<FragmentImage> out;
    for (const auto& f : fragments) out.push_back(image_of(f));
    return out;
}

// Tokens within the budget; no id and no line range handed out twice.
inline void expect_selection_invariants(const std::vector<Fragment>& selected, uint64_t budget) {
    uint64_t tokens = 0;
    std::set<std::tuple<std::string, uint32_t, uint32_t>> ranges;
    for (const auto& f : selected) {
        tokens += f.token_count;
        bool fresh = ranges.emplace(std::string(f.path()), f.start_line(), f.end_line()).second;
        EXPECT_TRUE(fresh) << "selected twice: " << f.path() << ":" << f.start_line() << "-" << f.end_line();
    }
    // The budget is inclusive: fragments of 10 and 20 tokens pass with 30 and fail with 29.
    EXPECT_LE(tokens, budget);
}

inline std::vector<std::tuple<std::string, uint32_t, uint32_t>> ranges_of(const std::vector<Fragment>& selected) {
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> out;
    for (const auto& f : selected) out.emplace_back(std::string(f.path()), f.start_line(), f.end_line());
    return out;
}

}  // namespace quarvel::testing
