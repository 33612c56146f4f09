/*
 * Turns fragments into sparse term vectors of unit length, so that a dot product of two of them is
 * their cosine. A fragment's path picks the stop list that filters its identifiers; the surviving
 * tokens get numeric ids, are counted per fragment and across fragments, and are weighted by
 * frequency and rarity. Tokenising and weighting run on the pool, but ids are assigned
 * sequentially in between, which keeps them independent of thread timing.
 */
#include "edges/similarity/term_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "edges/file_index.hpp"
#include "util/language_table.hpp"
#include "util/needs_vocabularies.hpp"  // GENERIC_NAMES
#include "util/pool.hpp"
#include "util/stop_token.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {

namespace {

constexpr std::string_view LEGAL_STEMS[] = {"tos",     "eula",    "legal",   "terms",    "policy",
                                            "license", "licence", "privacy", "contract", "agreement"};

template <size_t N>
bool one_of(std::string_view s, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// True for an empty string as well; the token filter discards empty tokens before asking.
bool all_ascii_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const LexicalParams& lexical_params() {
    static const LexicalParams params{};
    return params;
}

// The extension decides first, so a code file with a legal-sounding name is still "code".
// Otherwise the whole stem must equal a legal stem, or the file name must contain one of three
// words: POLICY and LICENSE-MIT are "legal", policy-old is "generic".
std::string_view text_domain_for_path(std::string_view path) {
    const std::string ext = util::lowercase_dot_extension(path);
    if (!ext.empty()) {
        if (CODE_EXTENSIONS().contains(ext)) return "code";
        if (extension_has_mark(ext, Mark::prose)) return "docs";
        if (extension_has_mark(ext, Mark::data)) return "data";
    }
    if (one_of(unicode_lower(file_stem_string(path)), LEGAL_STEMS)) return "legal";
    if (auto name = path_file_name_of(path)) {
        const std::string lower = unicode_lower(*name);
        if (lower.find("license") != std::string::npos || lower.find("legal") != std::string::npos ||
            lower.find("terms") != std::string::npos) {
            return "legal";
        }
    }
    return "generic";
}

// Length is measured in bytes. The lower-cased copy serves only the stop-list and digit tests, and
// the token itself is kept as it came. Repeats stay in, since the term frequency is counted from
// them later. The "data" domain has no stop list.
std::vector<std::string> lexical_token_filter(std::vector<std::string> tokens, size_t min_len,
                                              std::string_view domain) {
    const StringSet* stop = nullptr;
    if (domain == "docs" || domain == "legal") {
        stop = &ENGLISH_STOP_WORDS();
    } else if (domain != "data") {
        stop = &GENERIC_NAMES();  // the 821 common code words
    }
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (std::string& token : tokens) {
        if (token.empty() || token.size() < min_len) continue;
        const std::string lower = unicode_lower(token);
        if (stop != nullptr && stop->contains(lower)) continue;
        if (all_ascii_digits(lower)) continue;
        out.push_back(std::move(token));
    }
    return out;
}

std::vector<std::string> fragment_lexical_tokens(const Fragment& fragment) {
    return lexical_token_filter(identifier_tokens(fragment.content_view(), 3), 3, text_domain_for_path(fragment.path()));
}

// The limit is at least 1, so tokens of a single fragment pass even in tiny inputs; otherwise the
// fraction is cut down, 2.4 becoming 2. Doubles from 2^64 upwards do not fit the result type, and
// converting them would be undefined, so they saturate.
uint64_t lexical_max_df(size_t n) {
    const double raw = std::max(lexical_params().df_fraction * static_cast<double>(n), 1.0);
    if (raw >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(raw);
}

TermVectors lexical_term_vectors(std::span<const Fragment> fragments, StopToken& run) {
    const size_t n = fragments.size();
    TermVectors result;
    if (n == 0) return result;
    const uint64_t max_df = lexical_max_df(n);
    const LexicalParams& params = lexical_params();

    // Token lists (computed on the pool, a block of fragments at a time so that the token texts of only one
    // block are alive), then ids in first-met order, document frequencies and per-fragment id lists.
    constexpr size_t TOKEN_BLOCK = 4096;
    std::vector<std::vector<uint32_t>> ids(n);
    std::vector<uint32_t> df;
    {
        StringMap<uint32_t> vocabulary;
        std::vector<uint32_t> last_seen;  // fragment index + 1 that last counted the id
        std::vector<std::vector<std::string>> tokens;
        for (size_t block = 0; block < n; block += TOKEN_BLOCK) {
            const size_t count = std::min(TOKEN_BLOCK, n - block);
            tokens.assign(count, {});
            pool::parallel_for(count, [&](size_t j) {
                // A stopped run leaves this token list empty and the function still returns
                // vectors, so the caller has to check the run before using them.
                if (!poll_run(run, j, 64, 0)) return;
                tokens[j] = fragment_lexical_tokens(fragments[block + j]);
            });
            for (size_t j = 0; j < count; ++j) {
                const size_t i = block + j;
                ids[i].reserve(tokens[j].size());
                for (std::string& token : tokens[j]) {
                    auto it = vocabulary.find(token);
                    if (it == vocabulary.end()) {
                        // The size is read before the insertion, so a new id equals the old
                        // vocabulary size and matches the slots pushed to df and last_seen.
                        it = vocabulary.emplace(std::move(token), static_cast<uint32_t>(vocabulary.size())).first;
                        df.push_back(0);
                        last_seen.push_back(0);
                    }
                    const uint32_t id = it->second;
                    // The index is stored plus one because 0 means not seen yet. A token occurring
                    // three times in a fragment raises df once but enters ids three times.
                    if (last_seen[id] != i + 1) {
                        last_seen[id] = static_cast<uint32_t>(i + 1);
                        ++df[id];
                    }
                    ids[i].push_back(id);
                }
            }
        }
        result.vocabulary_size = static_cast<uint32_t>(vocabulary.size());
    }

    std::vector<float> idf(df.size());
    for (size_t j = 0; j < df.size(); ++j) {
        // With 9 fragments, a token in one of them scores ln(10/2) + 1, about 2.61, and a token in
        // all of them exactly 1.
        idf[j] = static_cast<float>(std::log((static_cast<double>(n) + 1.0) / (static_cast<double>(df[j]) + 1.0)) + 1.0);
    }

    result.vectors.resize(n);
    pool::parallel_for(n, [&](size_t i) {
        std::vector<uint32_t>& list = ids[i];
        // Sorting puts equal ids side by side, so a run's length is the term frequency: 7, 2, 7
        // becomes id 2 once and id 7 twice. It also leaves the vector in ascending id order.
        std::sort(list.begin(), list.end());
        TermVector& vec = result.vectors[i];
        for (size_t a = 0; a < list.size();) {
            size_t b = a;
            while (b < list.size() && list[b] == list[a]) ++b;
            const uint32_t id = list[a];
            const auto tf = static_cast<uint32_t>(b - a);
            // Dropped tokens do not count towards the length below. A token found in one fragment
            // only does, which lowers that fragment's similarities although it can never form a
            // pair.
            if (df[id] >= 1 && df[id] <= max_df && static_cast<double>(idf[id]) >= params.min_token_score) {
                vec.push_back(TermEntry{id, static_cast<float>(tf) * idf[id]});
            }
            a = b;
        }
        float sum = 0.0f;
        for (const TermEntry& e : vec) sum += e.weight * e.weight;
        // A fragment with no tokens left keeps an empty vector, and this avoids dividing by zero.
        if (sum > 0.0f) {
            const float norm = std::sqrt(sum);
            for (TermEntry& e : vec) e.weight /= norm;
        }
        std::vector<uint32_t>().swap(list);
    });
    return result;
}

}  // namespace quarvel::edges
