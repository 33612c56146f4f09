// SHA-1 over a stream of bytes, block by block (git names its objects by it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarvel::util {

class Sha1 {
public:
    using Digest = std::array<uint8_t, 20>;

    Sha1();
    void add(std::string_view bytes);
    // The digest of everything added; the object is spent afterwards.
    [[nodiscard]] Digest finish();

private:
    void block(const unsigned char* p);

    uint32_t h_[5];
    unsigned char pending_[64];
    size_t pending_size_ = 0;
    uint64_t total_ = 0;
};

}  // namespace quarvel::util
