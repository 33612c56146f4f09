// The heads of definitions: where the signature of a definition is found when a piece of its body is
// selected without it, so that the reader sees the line that names the definition beside its body.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/interval.hpp"
#include "util/types.hpp"

namespace quarvel {

// Per file that holds a chunk of the candidates, the definitions that have a signature fragment at their
// place (path, first line), each with that signature, by first line (the wider first among equals). Made
// from the candidates and the scored state's other fragments: a signature the scoring left out of the
// candidates is found all the same.
class HeadIndex {
public:
    struct Head {
        const Fragment* definition = nullptr;
        const Fragment* signature = nullptr;
    };

    HeadIndex(std::span<const Fragment> candidates, std::span<const Fragment> state_fragments);

    // For a piece of a definition's body (a chunk of the candidates): the innermost definition holding its
    // lines below the definition's own first line, with its signature. None for any other fragment, or when
    // no definition with a signature holds the piece.
    [[nodiscard]] std::optional<Head> head_of(const Fragment& piece) const;

    // Whether a fragment of the index holds the definition's first line or overlaps its signature.
    [[nodiscard]] static bool shown(const Head& head, const IntervalIndex& index);

private:
    boost::unordered_flat_map<std::string_view, std::vector<Head>, StringHash, StringEq> by_path_;
};

}  // namespace quarvel
