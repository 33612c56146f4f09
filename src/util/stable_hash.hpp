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
// The fold starts from `fold_start`: the default is the same in every process; a start of the caller's own
// (such as one drawn at random once per process) makes texts that share the default fold share no other.
inline constexpr uint64_t STABLE_FOLD_START = 0xcbf29ce484222325ULL;
StableHashPair stable_hash64_pair(std::string_view bytes, uint64_t fold_start = STABLE_FOLD_START) noexcept;

}  // namespace quarvel
