#include "git/blob_id.hpp"

#include <boost/uuid/detail/sha1.hpp>

namespace quarvel::git {

BlobId blob_id_of(std::string_view bytes) {
    boost::uuids::detail::sha1 sha;
    const std::string header = "blob " + std::to_string(bytes.size());
    sha.process_bytes(header.data(), header.size() + 1);  // with its terminating NUL
    sha.process_bytes(bytes.data(), bytes.size());
    boost::uuids::detail::sha1::digest_type words;
    sha.get_digest(words);
    BlobId id{};
    for (size_t i = 0; i < 5; ++i) {
        for (size_t b = 0; b < 4; ++b) id[i * 4 + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
    }
    return id;
}

std::string blob_id_hex(const BlobId& id) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(id.size() * 2);
    for (uint8_t b : id) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

}  // namespace quarvel::git
