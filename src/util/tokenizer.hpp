// Token counting with the o200k_base byte-pair vocabulary.
//
// The vocabulary is converted at build time and embedded in the module; it is loaded once per process
// on first use and then shared read-only by every thread. Counts equal the published o200k_base
// encoding of ordinary text (no special token is recognised). Text that is not valid UTF-8 is counted
// as its lossy decoding (every invalid sequence replaced by U+FFFD, as utf8_lossy does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/engine_thread.hpp"
#include "util/knobs.hpp"
#include "util/result.hpp"
#include "util/types.hpp"

namespace quarvel {

// The exact number of o200k_base tokens of `text` (no safety factor), or the error
// "failed to load o200k_base BPE tables: ..." when the vocabulary could not be loaded. The load is
// attempted once per process; its outcome stays. Extra memory stays a small multiple of the text: about
// nothing beyond the text for ordinary text, at most about 5 times its size for a long run no token
// boundary can be proven inside.
[[nodiscard]] Result<uint32_t> count_tokens_o200k(std::string_view text);

// Loads the vocabulary on a thread of its own while the caller does other work first (a request asks
// git its questions before it counts anything), so that the first count does not wait for it. Nothing is
// started when the vocabulary is loaded already; the thread is joined when the object goes. It is only a
// head start: when no thread can be started, or the load on it fails (a failed allocation), the first count
// loads the vocabulary itself, and meets that failure on the request's own thread.
class VocabularyPreload {
public:
    VocabularyPreload();
    VocabularyPreload(const VocabularyPreload&) = delete;
    VocabularyPreload& operator=(const VocabularyPreload&) = delete;

private:
    std::optional<JoinedThread> loader_;
};

namespace knob {
inline constexpr Knob TOKEN_SAFETY_FACTOR =
    float_knob("QUARVEL_TOKEN_SAFETY_FACTOR", KnobParse::SafetyFactor, 1.0).read_once();
}

// QUARVEL_TOKEN_SAFETY_FACTOR: finite values raised to at least 1.0; 1.0 otherwise. Read once.
[[nodiscard]] double token_safety_factor();

// `n` times TOKEN_SAFETY_FACTOR, rounded up and clamped to u32, when the factor is not exactly 1.
[[nodiscard]] uint32_t apply_token_safety_factor(uint64_t n);

// The engine's token estimate of a text: the o200k_base count, or (vocabulary failed to load) the byte
// length / 4, at least 1 for a non-empty text; then apply_token_safety_factor. No fragment overhead.
[[nodiscard]] uint32_t estimate_tokens(std::string_view text);

// Sets token_count = estimate_tokens(content) + fragment_token_overhead (40) on every fragment whose
// count is 0, on the process-wide pool; fragments that already have a count are left untouched.
void count_fragment_tokens_leaf(std::span<Fragment> fragments);
// The same on the calling thread (for work that already runs on the pool, one file at a time).
void count_fragment_tokens_here(std::span<Fragment> fragments);
// count_fragment_tokens_here for the fragments cut from one file's `text`, with the same counts: a
// fragment whose content is its lines of the text is counted as the runs of lines it holds, each run
// counted once for all the fragments that hold it (a long definition and the pieces cut from it read the
// same lines). Runs end where the tokens of the lines before and after cannot join (a line start
// after which the line holds an ASCII character other than white space, after nothing but spaces and
// tabs, and that is not '/'), so that the counts add up exactly.
void count_fragment_tokens_here(std::span<Fragment> fragments, std::string_view text);

namespace tokenizer_detail {

// The tokenizer over one vocabulary image (the embedded one, or another one in tests).
class O200kTokenizer {
public:
    // Validates the image (built by scripts/convert_vocab.py) and prepares the character classes.
    // The image must outlive the tokenizer.
    [[nodiscard]] static Result<std::unique_ptr<O200kTokenizer>, std::string> load(
        std::span<const unsigned char> image);

    // Tokens of valid UTF-8 text (the caller repairs invalid text first).
    [[nodiscard]] uint64_t count_valid_utf8(std::string_view text) const;
    // Pieces of the split pattern over valid UTF-8 text, in order; they tile the text.
    void split(std::string_view text, const std::function<void(std::string_view)>& piece) const;
    // Tokens of one piece by byte-pair merging (1 when the piece itself is a token). A long piece is
    // merged chunk by chunk, cut where no token can span, so memory follows the chunk.
    [[nodiscard]] uint64_t count_piece(std::string_view piece) const;
    // The same by one merge road (for tests that hold the roads to each other): chunked as count_piece,
    // the whole piece with the fast queue, or the whole piece with the lean structure.
    enum class Merge { Chunked, Whole, Lean };
    [[nodiscard]] uint64_t count_piece_by(std::string_view piece, Merge merge) const;
    // Rank of a byte string, or UINT32_MAX when it is not a token.
    [[nodiscard]] uint32_t rank(std::string_view bytes) const;
    // The vocabulary's split pattern as carried in the image.
    [[nodiscard]] std::string_view split_pattern() const;
    [[nodiscard]] uint32_t token_count() const;

    struct Impl;
    explicit O200kTokenizer(std::unique_ptr<Impl> impl);
    ~O200kTokenizer();
    O200kTokenizer(const O200kTokenizer&) = delete;
    O200kTokenizer& operator=(const O200kTokenizer&) = delete;

private:
    std::unique_ptr<Impl> impl_;
};

// Candidate merges of a long piece, popped in (rank, position) order. A piece holds few distinct
// ranks at a time, so a small heap orders the ranks and each rank keeps its positions in a bucket:
// positions pushed in rising order (the usual case) queue up in a plain vector, the others go to a
// per-bucket heap. Pushing and popping are then O(1) in the usual case instead of O(log n).
class MergeQueue {
public:
    void push(uint32_t rank, uint32_t pos);
    // The least (rank, position); false when empty.
    bool pop(uint32_t& rank, uint32_t& pos);

private:
    struct Bucket {
        std::vector<uint32_t> sorted;    // rising positions, consumed from head
        size_t head = 0;
        std::vector<uint32_t> overflow;  // min-heap of positions pushed out of order
        bool queued = false;             // its rank is in ranks_
    };
    boost::unordered_flat_map<uint32_t, uint32_t> index_;  // rank -> bucket
    std::vector<Bucket> buckets_;
    std::vector<uint64_t> ranks_;  // min-heap of (rank << 32 | bucket)
};

// The process-wide tokenizer, loaded on first use from the embedded image; the error text of the
// failed load otherwise (without the "failed to load" prefix).
[[nodiscard]] Result<const O200kTokenizer*, std::string> shared_tokenizer();
// Whether the process-wide load has run.
[[nodiscard]] bool shared_tokenizer_tried();
// Makes the next `count` process-wide loads fail as if no memory were left (tests).
void fail_vocabulary_loads_for_tests(uint32_t count) noexcept;

// The estimate rule over a given count outcome and factor.
[[nodiscard]] uint32_t estimate_from(std::string_view text, const Result<uint32_t>& counted, double factor);
[[nodiscard]] uint32_t scale_by_factor(uint64_t n, double factor);

// The fragment pass with an explicit counting rule (the estimate of a content) and overhead.
void count_fragments_with(std::span<Fragment> fragments, const std::function<uint32_t(std::string_view)>& estimate,
                          uint32_t overhead);

}  // namespace tokenizer_detail

namespace detail {
// The vocabulary image embedded by the build (generated source).
std::span<const unsigned char> embedded_o200k_vocab();
}  // namespace detail

}  // namespace quarvel
