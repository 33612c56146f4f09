// The token corpus of a discovery run: for every candidate file that is not a changed file, the counts of
// its lower-cased identifiers and its length in identifiers. Documents of every term of files whose content
// git names by a blob id are kept in an on-disk cache shared by every process of the user (one compact JSON
// entry per blob id under 256 fan-out directories), trimmed towards a byte budget after each build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/knobs.hpp"
#include "git/index_listing.hpp"
#include "git/runner.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

namespace knob {
inline constexpr Knob TOKEN_CACHE_MAX_BYTES =
    integer_knob("QUARVEL_TOKEN_CACHE_MAX_BYTES", KnobParse::TrimmedUsize, 536870912);
}

// BM25 constants shared by the "bm25" scorer, lexical discovery and the token corpus. No knob changes them.
struct Bm25Params {
    double k1 = 2.5;
    double b = 0.75;
    double idf_smoothing = 0.5;
    uint64_t min_term_len = 3;  // minimum byte length of a query token
};
[[nodiscard]] const Bm25Params& bm25_params();

struct DiscoveryContext;
class SourceSnapshot;

struct TokenCorpusDoc {
    std::string path;  // the candidate path as the candidate list holds it
    StringMap<uint32_t> terms;
    uint32_t len = 0;  // tokens kept
};

// Minimum byte length of a corpus token (3).
[[nodiscard]] size_t corpus_min_term_len();

// Counts the identifiers of a text: every match of "[A-Za-z_]\w*" of at least corpus_min_term_len()
// bytes, lower-cased.
[[nodiscard]] TokenCorpusDoc tokenize_corpus_text(std::string path, std::string_view text);
// The same document with only the given terms in its term map; len still counts every token. A term made by
// exact_corpus_term counts the tokens spelled exactly as its name, when the set holds the name lower-cased too.
[[nodiscard]] TokenCorpusDoc tokenize_corpus_text(std::string path, std::string_view text, const StringSet& terms);
// Either document (`terms` none: every term), counted slice by slice with `live` asked between slices, so that
// a large file is not counted on long past a stop; none when `live` said stop. A text of one slice (a
// quarter of a megabyte) never asks.
[[nodiscard]] std::optional<TokenCorpusDoc> tokenize_corpus_text_while(std::string path, std::string_view text,
                                                                       const StringSet* terms,
                                                                       const std::function<bool()>& live);

// The corpus term that counts a name as written, its case kept (the lower-cased term counts every spelling):
// "=" and the name, which no lower-cased identifier can be. Kept beside the lower-cased terms, it lets what a
// request kept of a file answer whether the file uses the name without the file being read again.
[[nodiscard]] std::string exact_corpus_term(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Cache entries.

// The format of one entry: len, then the (term, count) pairs.
struct StoredDoc {
    uint32_t len = 0;
    std::vector<std::pair<std::string, uint32_t>> terms;
};
// The compact JSON text of an entry, pairs sorted by term bytes (then count).
[[nodiscard]] std::string stored_doc_json(const StringMap<uint32_t>& terms, uint32_t len);
// Reads an entry: an object with "len" and "terms" (any order, other keys ignored) or a two-element array
// [len, terms]. None for anything else.
[[nodiscard]] std::optional<StoredDoc> parse_stored_doc(std::string_view json);

// "v2-l3": the format version and the minimum term length. Entries of version 2 are named by the blob id of
// the bytes they were counted from, never by the id a repository gave.
[[nodiscard]] std::string token_cache_version_dir();
// The base directory of the engine's caches of file content (util::cache_base_from_env) joined with the
// version directory.
[[nodiscard]] std::optional<std::filesystem::path> token_cache_dir_from_env();
// token_cache_dir_from_env, created private (util::private_cache_dir_from_env); none when it cannot be made
// or is not safe to use.
[[nodiscard]] std::optional<std::filesystem::path> resolve_token_cache_dir();

// The entry of a blob id: dir / first two characters / the rest, the id lower-cased. Entries are looked up
// by the id git names a file by and written under the id of the bytes counted. None for an id of
// fewer than 3 characters or with a character that is not a hexadecimal digit.
[[nodiscard]] std::optional<std::filesystem::path> corpus_cache_path(const std::filesystem::path& dir,
                                                                     std::string_view blob_id);

// ---------------------------------------------------------------------------------------------
// Eviction (util::evict_cache_entries).

// QUARVEL_TOKEN_CACHE_MAX_BYTES (trimmed; optional '+'), read now; 536870912 when unset or malformed; 0: no
// eviction.
[[nodiscard]] uint64_t token_cache_max_bytes();

// ---------------------------------------------------------------------------------------------
// The corpus.

// Blob ids of the files whose content git names, keyed by path_key of the root-joined path: the revision's
// tree, or the index entries of the working tree that are regular files at stage 0 and not modified.
[[nodiscard]] StringMap<std::string> corpus_blob_ids(const DiscoveryContext& context);
// The same for a root and a source (none: the working tree). With `vouched`, for the working tree: the
// entries among them that git looked at (neither assume-unchanged nor skip-worktree), with the stat data the
// index keeps for them (git/index_listing.hpp); none unless the index stayed the same while git listed it.
[[nodiscard]] StringMap<std::string> corpus_blob_ids(const git::GitRun& git, std::string_view root,
                                                     const std::shared_ptr<SourceSnapshot>& source,
                                                     StringMap<git::IndexStat>* vouched = nullptr);

// The corpus documents a request can make from what earlier requests counted of the same bytes, without
// reading the files again; and where the documents it counts now go for later requests.
struct KnownCorpusDocs {
    std::vector<std::optional<TokenCorpusDoc>> docs;  // per candidate
    std::vector<char> known;  // per candidate: docs[i] is its document
    // The terms to count in the documents read now (the asked ones and more, for later requests); none:
    // the asked ones.
    std::shared_ptr<const StringSet> count_terms;
};
class CorpusFacts {
public:
    virtual ~CorpusFacts() = default;
    // The documents of the candidates whose counts for `terms` are known (none without a list, which asks
    // for every term); polls the discovery run `run` (none: never stops).
    [[nodiscard]] virtual KnownCorpusDocs corpus_docs(std::span<const std::string> candidates,
                                                      const StringSet* terms, StopToken* run) const = 0;
    // A document counted now for the count_terms that corpus_docs gave for `terms` (or `terms` alone), from
    // the bytes named by `key` (their raw blob id), after corpus_docs was asked for the same `terms` (any
    // thread).
    virtual void record_doc(std::string_view key, const TokenCorpusDoc& doc, const StringSet& terms) const = 0;
};

// Builds the corpus of the context: one document per candidate that is not a changed path and whose text
// can be had, in candidate order, the candidates read in parallel. With `terms`, each document's term map
// holds only those terms (what the strategies look up), its len still every token, so a large repository's
// corpus stays small; then the cache is not used (entries keep every term): every file is counted for those
// terms alone, and a revision's candidates that nothing read ahead before are read from git in runs of at
// most the context's corpus_read_ahead_bytes, the next runs while one is counted. A context with corpus
// facts takes the documents they know from them and hands them the ones it counted. Never fails.
[[nodiscard]] std::vector<TokenCorpusDoc> load_token_corpus(const DiscoveryContext& context,
                                                            const StringSet* terms = nullptr);

}  // namespace quarvel
