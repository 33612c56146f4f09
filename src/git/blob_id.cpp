/*
 * Hashes the header and the content one after the other into a single SHA-1, so the bytes are not
 * copied into a joined buffer; the hexadecimal text is made separately.
 */
#include "git/blob_id.hpp"

#include "util/sha1.hpp"

namespace quarvel::git {

BlobId blob_id_of(std::string_view bytes) {
    util::Sha1 sha;
    const std::string header = "blob " + std::to_string(bytes.size());
    sha.add(std::string_view(header.data(), header.size() + 1));  // with its terminating NUL
    sha.add(bytes);
    return sha.finish();
}

std::string blob_id_hex(const BlobId& id) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(id.size() * 2);
    for (uint8_t b : id) {
        // High half first: 0x4b becomes "4b".
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

}  // namespace quarvel::git
