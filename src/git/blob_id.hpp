// Git's object id of a blob: the SHA-1 of "blob <length>\0" followed by the bytes, as `git hash-object`
// computes it, so a working-tree file and the same bytes in a tree have one id.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarvel::git {

using BlobId = std::array<uint8_t, 20>;

[[nodiscard]] BlobId blob_id_of(std::string_view bytes);

// The forty lower-case hexadecimal digits of an id.
[[nodiscard]] std::string blob_id_hex(const BlobId& id);

}  // namespace quarvel::git
