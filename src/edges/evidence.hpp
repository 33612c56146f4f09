// What a file proposed by discovery carries: the strength of the evidence that found it and its hops from the
// changed files. Builders answer in these terms (edges/base.hpp), and the discovery ensemble ranks every
// strategy's answers by them (discovery/ranking.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

// How a path was found, strongest first.
enum class Evidence : uint8_t {
    Direct = 0,       // named by a changed file (an include resolved to its header, an import), a test of it
    RareTerm = 1,     // shares an identifier with the change that only a few files hold
    Reference = 2,    // refers to a changed file (an includer of its header)
    Indirect = 3,     // one step further from the change, or an ambiguous reference
    Lexical = 4,      // the files most similar to the change in their words
    Association = 5,  // a looser tie: a shared configuration key
};

// One proposal of a strategy.
struct DiscoveredPath {
    std::string path;
    Evidence evidence = Evidence::Association;
    uint8_t hops = 1;  // 1: tied to a changed file itself; 2: through a file found at one hop
    // The file imports a changed module (or includes a changed header): its own imports name a changed file.
    bool imports_changed = false;
};

}  // namespace quarvel
