#include "edges/semantic/tags.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <span>
#include <string_view>
#include <vector>

#include "edges/file_index.hpp"
#include "util/pool.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

// Fragments per pool task, and per window of picked identifiers held at once.
constexpr size_t TAG_GRAIN = 64;
constexpr size_t TAG_WINDOW = 8192;
// Fragments whose identifiers a pool task picks between two polls.
constexpr uint64_t TAG_PICK_POLL_STRIDE = 8;

// The length of the longest stop word of code.
size_t longest_code_stop_token() {
    static const size_t longest = [] {
        size_t n = 0;
        for (const auto& word : CODE_STOP_TOKENS()) n = std::max(n, std::string_view(word).size());
        return n;
    }();
    return longest;
}

// The lengths and first two letters of the stop words of code, each letter by its low five bits (which tell
// the lower-case letters apart): an ASCII word lower-cased whose length and first two letters are not among
// them is no stop word, told without hashing it.
class StopWordStarts {
public:
    static constexpr size_t MAX_LENGTH = 32;

    StopWordStarts() {
        for (const auto& entry : CODE_STOP_TOKENS()) {
            const std::string_view word(entry);
            if (word.size() < 2 || word.size() > MAX_LENGTH) {
                all_ = true;
                continue;
            }
            bits_[index(word.size(), word[0], word[1])] = true;
        }
    }
    // Whether a stop word may have the length and start with the two letters (lower-cased ASCII).
    [[nodiscard]] bool may_start(size_t length, char first, char second) const {
        return all_ || length < 2 || length > MAX_LENGTH || bits_[index(length, first, second)];
    }

private:
    static size_t index(size_t length, char first, char second) {
        return (length * 32 + (static_cast<unsigned char>(first) & 31U)) * 32 + (static_cast<unsigned char>(second) & 31U);
    }
    std::bitset<(MAX_LENGTH + 1) * 32 * 32> bits_;
    bool all_ = false;  // a stop word the table cannot hold: every word may be one
};

const StopWordStarts& stop_word_starts() {
    static const StopWordStarts starts;
    return starts;
}

// Whether an identifier lower-cased is a stop word of code. An ASCII one longer than every stop word is
// none, and a shorter one is lower-cased in place on the stack and looked up only when a stop word has its
// length and first two letters; any other goes through full case mapping.
bool is_code_stop_token(std::string_view x) {
    if (x.size() > longest_code_stop_token() && is_ascii_text(x)) return false;
    std::array<char, StopWordStarts::MAX_LENGTH> lowered{};
    if (x.size() <= lowered.size()) {
        bool ascii = true;
        for (size_t i = 0; i < x.size() && ascii; ++i) {
            const char c = x[i];
            ascii = static_cast<unsigned char>(c) < 0x80;
            lowered[i] = ascii_lower(c);
        }
        if (ascii) {
            return stop_word_starts().may_start(x.size(), lowered[0], lowered[1]) &&
                   CODE_STOP_TOKENS().contains(std::string_view(lowered.data(), x.size()));
        }
    }
    return CODE_STOP_TOKENS().contains(unicode_lower(x));
}

// An identifier a fragment is filed under, with its hash, worked out on the pool so that filing it only
// probes the map. It points into the fragment's identifiers, which outlive the build.
struct FiledIdentifier {
    std::string_view text;
    size_t hash = 0;
};
struct FiledIdentifierHash {
    size_t operator()(const FiledIdentifier& x) const noexcept { return x.hash; }
};
struct FiledIdentifierEq {
    bool operator()(const FiledIdentifier& a, const FiledIdentifier& b) const noexcept {
        return a.hash == b.hash && a.text == b.text;
    }
};

// The identifiers of a fragment it is filed under: three bytes or longer, and in a code file not a stop word.
std::vector<FiledIdentifier> filed_identifiers(const Fragment& f) {
    std::vector<FiledIdentifier> out;
    out.reserve(f.identifiers.size());
    const bool code = CODE_EXTENSIONS().contains(util::lowercase_dot_extension(f.path()));
    for (const std::string_view x : f.identifiers) {
        if (x.size() < 3) continue;
        if (code && is_code_stop_token(x)) continue;
        out.push_back(FiledIdentifier{x, StringHash{}(x)});
    }
    return out;
}

}  // namespace

BuiltEdges TagsEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    // Identifier -> the positions of the fragments holding it, in list order, held in place (a list apiece made
    // millions of small blocks for a whole repository). Past the ceiling they are only counted.
    struct Occurrences {
        std::array<uint32_t, TAGS_MAX_OCCURRENCES> positions{};
        uint32_t count = 0;
    };
    boost::unordered_flat_map<FiledIdentifier, Occurrences, FiledIdentifierHash, FiledIdentifierEq> occurrences;
    uint64_t polls = 0;
    // The identifiers each fragment is filed under are picked on the pool (the stop-word test lower-cases
    // every identifier of a code file), a window at a time, and filed in fragment order.
    for (size_t window = 0; window < fragments.size(); window += TAG_WINDOW) {
        const size_t window_end = std::min(fragments.size(), window + TAG_WINDOW);
        std::vector<std::vector<FiledIdentifier>> tags(window_end - window);
        // Each fragment's pick asks the run first: a window's picks take a large fraction of a second.
        std::atomic<bool> stop{false};
        pool::parallel_chunks(tags.size(), TAG_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (stop.load(std::memory_order_relaxed)) return;
                if (!poll_run(run, i - begin, TAG_PICK_POLL_STRIDE, 0)) {
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
                tags[i] = filed_identifiers(fragments[window + i]);
            }
        });
        if (stop.load(std::memory_order_relaxed)) {
            pool::release_later_moved(std::move(tags));
            pool::release_later_moved(std::move(occurrences));
            return edges;
        }
        for (size_t i = 0; i < tags.size(); ++i) {
            if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) {
                pool::release_later_moved(std::move(occurrences));
                return edges;
            }
            const auto position = static_cast<uint32_t>(window + i);
            for (const FiledIdentifier& x : tags[i]) {
                Occurrences& o = occurrences[x];
                if (o.count < TAGS_MAX_OCCURRENCES) o.positions[o.count] = position;
                if (o.count <= TAGS_MAX_OCCURRENCES) ++o.count;
            }
        }
    }
    for (const auto& [identifier, o] : occurrences) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) break;
        if (o.count < 2 || o.count > TAGS_MAX_OCCURRENCES) continue;
        const std::span<const uint32_t> list(o.positions.data(), o.count);
        const auto at = [&](size_t i) -> const Fragment& { return fragments[list[i]]; };
        bool several_files = false;
        for (size_t i = 1; i < list.size() && !several_files; ++i) several_files = at(i).path() != at(0).path();
        if (!several_files) continue;
        for (size_t i = 0; i < list.size(); ++i) {
            for (size_t k = i + 1; k < list.size(); ++k) {
                if (at(i).path() != at(k).path()) {
                    add_edge_pair(edges, at(i).id, at(k).id, TAGS_WEIGHT, TAGS_REVERSE_FACTOR);
                }
            }
        }
    }
    // The occurrences of a whole repository's identifiers take seconds to free, and a stop that came in the
    // meantime would wait for that: they are freed off the road.
    pool::release_later_moved(std::move(occurrences));
    return edges;
}

}  // namespace quarvel::edges
