// A fixed, seed-free 64-bit hash of bytes (MurmurHash64A with a fixed seed), the same in every process:
// the key of the process-wide caches of texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarvel {

// A fixed, seed-free 64-bit hash of bytes, the same in every process.
uint64_t stable_hash64(std::string_view bytes) noexcept;

}  // namespace quarvel
