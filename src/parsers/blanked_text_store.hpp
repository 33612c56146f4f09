// Comment-blanked texts kept on disk beside the token corpus cache, so that a new process on the same cache
// does not parse again the texts an earlier request on the same repository blanked. A blanked text depends
// only on the engine's code, the grammar and the exact text; it is kept under a key made of exactly these.
// Blanking only turns bytes into spaces, so what is kept of a text is the runs of bytes it turned, laid
// over the text the caller holds. The texts one request blanks go into one pack per repository ("blanked-v1"
// folder, the file named by the SHA-1 of the root path text), written once when the request blanked a text
// its pack did not hold: one file per request, not one per text. A pack names the engine build and its
// repository and ends with a checksum: a damaged, truncated or foreign pack, or an entry whose runs do not
// fit the text, stands in for nothing. Packs are written privately and renamed into place; the oldest go
// when the folder passes its byte budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/cache_files.hpp"
#include "util/types.hpp"

namespace quarvel {

// The runs of bytes blanking turned into spaces in one text: (start, length), ascending and apart.
struct BlankedRuns {
    uint32_t text_length = 0;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
};

// The blanked texts of one request on one repository: comment_blanked_text with the repository's pack
// standing in for a parse, and the pack written again when the request asked for a text it did not hold.
// blanked() may be called from several threads at once.
class BlankedTextPack {
public:
    // The repository's pack as the folder holds it now (empty when there is none, it is not whole, or there
    // is no usable folder); none for `root`: memory only. The reading stops when `stop` (none: never) stops.
    explicit BlankedTextPack(std::optional<std::string_view> root, StopToken* stop = nullptr);

    // The blanked text of a fragment's text on `path` (see comment_blanked_text).
    [[nodiscard]] std::optional<SharedString> blanked(std::string_view path, std::string_view text);
    // A way to blank a text without its syntax tree that gives what comment_blanked_text gives, or none when
    // it cannot tell.
    using StandIn = std::optional<std::string> (*)(std::string_view path, std::string_view text);
    // The same, `stand_in` asked before comment_blanked_text when the pack does not hold the text; what it
    // gives is kept like a parsed text's.
    [[nodiscard]] std::optional<SharedString> blanked(std::string_view path, std::string_view text, StandIn stand_in);

    // Writes the pack of the texts asked for so far when one of them was not in the pack read, and trims the
    // folder. Not to be called while blanked() still runs.
    void save();

    [[nodiscard]] uint64_t found() const { return found_; }

private:
    std::optional<std::filesystem::path> file_;
    util::CacheKey pack_key_{};
    boost::unordered_flat_map<util::CacheKey, BlankedRuns, util::CacheKeyHasher> kept_;

    std::mutex mu_;
    boost::unordered_flat_map<util::CacheKey, BlankedRuns, util::CacheKeyHasher> asked_;
    bool missed_ = false;
    uint64_t found_ = 0;
};

namespace blanked_store_detail {

inline constexpr std::string_view DIR_NAME = "blanked-v1";
// The pack format: this magic line, the pack's key (build, repository), the number of entries, then per
// entry its key, the text's length, the number of runs and the runs as (gap after the previous run,
// length) pairs; a checksum of all before it.
inline constexpr std::string_view PACK_MAGIC = "quarvel blanked texts 1\n";
// Bytes the folder's packs may take before the oldest go.
inline constexpr uint64_t DISK_BUDGET_BYTES = uint64_t{256} << 20;
// Largest pack written or read.
inline constexpr uint64_t MAX_PACK_BYTES = uint64_t{64} << 20;

// The key of a text read with a grammar, and of a repository's pack.
[[nodiscard]] util::CacheKey text_key(std::string_view grammar, std::string_view text);
[[nodiscard]] util::CacheKey pack_key(std::string_view root);

// The runs of a blanked text; none when it is not `text` with some bytes turned into spaces.
[[nodiscard]] std::optional<BlankedRuns> runs_of(std::string_view text, std::string_view blanked);
// The runs laid over the text; none when they do not fit it.
[[nodiscard]] std::optional<std::string> apply_runs(const BlankedRuns& runs, std::string_view text);

using Entries = std::vector<std::pair<util::CacheKey, BlankedRuns>>;
[[nodiscard]] std::string encode_pack(const util::CacheKey& key, const Entries& entries);
// None unless the bytes are a whole pack made under `key` whose runs are ascending, apart and not empty.
[[nodiscard]] std::optional<Entries> decode_pack(std::string_view bytes, const util::CacheKey& key);

// The folder's byte budget (DISK_BUDGET_BYTES unless set otherwise).
void set_disk_budget(uint64_t bytes);

}  // namespace blanked_store_detail
}  // namespace quarvel
