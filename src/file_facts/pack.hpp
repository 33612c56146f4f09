// File facts on disk: one pack per repository beside the token corpus cache ("facts-v1" under the same
// base), holding the facts of the files its last request read, so that a new process on the same cache
// starts with them. A pack names the engine build and the settings its facts were made under and ends with
// a checksum of everything before it: a pack of another build, a damaged or a truncated one is not used.
// Packs are written privately and renamed into place; the oldest go when the folder passes its budget
// (util::trim_cache_folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_facts/store.hpp"
#include "util/stop_token.hpp"

namespace quarvel::file_facts {

// The folder of the packs now (created private); none when it is not safe to use or the engine's build
// cannot be told apart from another build.
[[nodiscard]] std::optional<std::filesystem::path> pack_dir();

// The pack bytes of the entries (key, facts numbered in `terms`), keys in the given order; none when `run`
// stopped while they were made (it is asked between the steps, and every few thousand terms or entries).
[[nodiscard]] std::optional<std::string> encode_pack(const TermTable& terms,
                                                     std::span<const std::pair<std::string, FactsPtr>> entries,
                                                     StopToken* run = nullptr);

// A pack read back: its terms by id and its entries, their postings numbered by those ids.
struct DecodedPack {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> term_spans;  // (offset, length) of each term in `bytes`
    std::vector<std::pair<std::string, FileFacts>> entries;

    [[nodiscard]] std::vector<std::string_view> terms() const;
};
// None unless the bytes are a whole, well-formed pack of this build and settings; none too when `stop`
// stopped while they were read (it is asked every few thousand terms and entries).
[[nodiscard]] std::optional<DecodedPack> decode_pack(std::string bytes, StopToken* stop = nullptr);

// Puts a decoded pack's entries into a generation: their terms numbered by it (the pack's ids are kept when
// the generation is empty and is replaced by one made from the pack). Returns the generation that holds
// them and the keys it holds.
struct LoadedPack {
    GenerationPtr generation;
    std::shared_ptr<const StringSet> keys;
};
[[nodiscard]] LoadedPack load_pack(const GenerationPtr& generation, DecodedPack pack);

// Reads and decodes a pack file (its head first, the rest in pieces until `stop` stops); none on any failure.
[[nodiscard]] std::optional<DecodedPack> read_pack(StopToken& stop, const std::filesystem::path& path);
// Writes a pack file through a private temporary file (none of more than MAX_PACK_BYTES); false when nothing
// was written.
bool write_pack_file(const std::filesystem::path& path, std::string_view bytes);

namespace pack_detail {
// Largest pack written or read back (the facts of about a million files): a file stating more is damaged.
inline constexpr uint64_t MAX_PACK_BYTES = uint64_t{256} << 20;
}  // namespace pack_detail

}  // namespace quarvel::file_facts
