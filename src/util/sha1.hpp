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
    // portable: never use the processor's SHA instructions.
    explicit Sha1(bool portable);
    void add(std::string_view bytes);
    // The digest of everything added; the object is spent afterwards.
    [[nodiscard]] Digest finish();

private:
    void block(const unsigned char* p);
    // Compresses `count` whole 64-byte blocks (with the processor's SHA instructions where it has them).
    void blocks(const unsigned char* p, size_t count);

    uint32_t h_[5];
    unsigned char pending_[64];
    size_t pending_size_ = 0;
    uint64_t total_ = 0;
    bool portable_ = false;
};

namespace sha1_detail {
// The digest computed block by block without the processor's SHA instructions (to check them against).
[[nodiscard]] Sha1::Digest portable_digest(std::string_view bytes);
}  // namespace sha1_detail

}  // namespace quarvel::util
