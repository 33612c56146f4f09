// A fixed, seed-free 64-bit hash of bytes (MurmurHash64A with a fixed seed), the same in every process:
// the key of the process-wide caches of texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarvel {

// A fixed, seed-free 64-bit hash of bytes, the same in every process.
uint64_t stable_hash64(std::string_view bytes) noexcept;

// stable_hash64 of the bytes and a second hash of another construction, both from one pass over them. The
// second folds in each 8-byte word (the tail zero-padded) by xor, multiply and xor-shift, so a difference
// anywhere in a word reaches every bit of its state.
struct StableHashPair {
    uint64_t first = 0;   // stable_hash64
    uint64_t second = 0;  // the word fold
};
StableHashPair stable_hash64_pair(std::string_view bytes) noexcept;

}  // namespace quarvel
