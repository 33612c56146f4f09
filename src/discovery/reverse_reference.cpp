/*
 * Finds the files that mention what a change defines. Definition names and file stems are taken
 * from the changed files, lower-cased, and looked up in the token corpus of the request. Documents
 * holding a name together with the stem of a changed file that defines it come first; those
 * holding only names follow if one of the names is rare enough. The terms must be registered
 * through add_corpus_terms in the same lower-cased form that discover later looks up, so the two
 * extractions have to change together.
 */
#include "discovery/reverse_reference.hpp"

#include <algorithm>
#include <atomic>

#include "token_corpus.hpp"
#include "util/languages.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"

namespace quarvel {

namespace {

// Both length limits keep four bytes or more: a stem needs at least 4, and a name is dropped at 3
// or fewer.
constexpr size_t MIN_STEM_BYTES = 4;
constexpr size_t MAX_SKIPPED_NAME_BYTES = 3;
constexpr uint64_t POLL_STRIDE = 64;

// What one changed file contributes. Stem and names stay together per file because a stem only
// confirms names defined by that same file.
struct ChangedFileNames {
    std::optional<std::string> stem;
    StringSet names;
};

// The stem of the last component, valid UTF-8 and at least 4 bytes before lower-casing.
std::optional<std::string> changed_file_stem(std::string_view path) {
    const std::string_view stem = util::file_stem(path);
    if (!is_valid_utf8(stem) || stem.size() < MIN_STEM_BYTES) return std::nullopt;
    return unicode_lower(stem);
}

}  // namespace

// The modifier lists are bounded (they may run over lines), and a parenthesised "pub(...)" or receiver ends on
// its line, so that lines of modifiers or unclosed parentheses cost each line start a bounded read.
const util::Regex& discovery_def_pattern() {
    // Variables match only at the very start of a line, so indented locals are not taken, while
    // the other two alternatives allow indentation. The last one needs a modifier, a type and an
    // opening parenthesis: "public static int total(" captures "total".
    static const util::Regex pattern(
        R"((?m)^(?:export\s+(?:default\s+)?)?(?:const|let|var|val)\s+([A-Za-z_][A-Za-z0-9_]*))"
        R"(|^\s*(?:export\s+(?:default\s+)?|pub(?:\([^)\n]*\))?\s+|public\s+|private\s+|protected\s+|internal\s+)"
        R"(|static\s+|async\s+|abstract\s+|final\s+|data\s+|sealed\s+|open\s+|override\s+|suspend\s+){0,12})"
        R"((?:fn|def|class|struct|enum|interface|trait|type|function|func|fun|proc|object|protocol|module|record))"
        R"(\s+(?:\([^)\n]*\)\s*)?([A-Za-z_][A-Za-z0-9_]*))"
        R"(|^\s*(?:(?:public|private|protected|internal|static|final|abstract|synchronized|virtual|override|async)\s+){1,12})"
        R"([A-Za-z_][\w<>\[\],.?*&]*\s+(?:[*&]+\s*)?([A-Za-z_][A-Za-z0-9_]*)\s*\()");
    return pattern;
}

std::vector<std::string> definition_names(std::string_view text, StopToken* run) {
    std::vector<std::string> out;
    // Only one alternative takes part in a match, so the first group that is set holds the name.
    // Returning true keeps the scan going after a short name is skipped.
    discovery_def_pattern().for_each(text, [&](const util::Match& m) {
        for (size_t g = 1; g < m.groups.size(); ++g) {
            if (!m.has(g)) continue;
            std::string_view name = m.str(text, g);
            if (name.size() > MAX_SKIPPED_NAME_BYTES) out.emplace_back(name);
            break;
        }
        return true;
    }, run);
    return out;
}

// A stopped request still returns true, with just the terms added so far.
bool ReverseReferenceDiscovery::add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const {
    uint64_t counter = 0;
    for (const std::string& path : context.changed) {
        if (!discovery_poll(context, ++counter, POLL_STRIDE)) return true;
        if (auto stem = changed_file_stem(path)) terms.insert(std::move(*stem));
        std::string storage;
        if (auto text = read_context_text(context, path, storage))
            for (const std::string& name : definition_names(*text, stop_of(context.run)))
                terms.insert(unicode_lower(name));
    }
    return true;
}

std::vector<std::string> ReverseReferenceDiscovery::discover(const DiscoveryContext& context) const {
    std::vector<std::string> out;
    if (context.changed.empty()) return out;
    const PathSet changed(context.changed);

    std::vector<ChangedFileNames> records;
    uint64_t counter = 0;
    for (const std::string& path : context.changed) {
        if (!discovery_poll(context, ++counter, POLL_STRIDE)) return out;
        ChangedFileNames rec;
        rec.stem = changed_file_stem(path);
        std::string storage;
        if (auto text = read_context_text(context, path, storage))
            for (const std::string& name : definition_names(*text, stop_of(context.run)))
                rec.names.insert(unicode_lower(name));
        if (rec.stem || !rec.names.empty()) records.push_back(std::move(rec));
    }
    if (records.empty()) return out;

    const std::vector<TokenCorpusDoc>& corpus = context.token_corpus();
    // Each name once, with the records that define it: a document is matched through whichever of its terms
    // and the names is the shorter list.
    StringMap<std::vector<uint32_t>> name_records;
    // Records are listed under their names only, so a record with a stem but no names can never
    // make a document match.
    for (uint32_t r = 0; r < records.size(); ++r)
        for (const std::string& name : records[r].names) name_records[name].push_back(r);
    // Per document: the names it holds and whether a record's stem confirms one of them (documents are
    // matched in parallel, then taken in corpus order).
    struct Match {
        std::vector<std::string_view> names;
        bool confirmed = false;
    };
    std::vector<Match> matches(corpus.size());
    std::atomic<bool> stop{false};
    // Each task writes only the matches of its own range, so the vector needs no lock. The request
    // is polled once per chunk, and the flag makes chunks that start later return at once.
    pool::parallel_chunks(corpus.size(), POLL_STRIDE, [&](size_t begin, size_t end) {
        if (stop.load(std::memory_order_relaxed) || !discovery_poll(context, begin, 1)) {
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        std::vector<char> stem_hit(records.size());
        for (size_t i = begin; i < end; ++i) {
            const TokenCorpusDoc& doc = corpus[i];
            // A changed file keeps an empty match, so it is neither proposed nor counted in the
            // document frequencies below.
            if (changed.contains(doc.path)) continue;
            for (size_t r = 0; r < records.size(); ++r)
                stem_hit[r] = records[r].stem && doc.terms.contains(*records[r].stem) ? 1 : 0;
            Match& m = matches[i];
            // The views point at keys of name_records, which must not be modified while matches is
            // in use. If file A defines "parse" and file B does not, a document with "parse" and
            // only B's stem stays unconfirmed.
            auto take = [&](std::string_view name, const std::vector<uint32_t>& recs) {
                m.names.push_back(name);
                for (uint32_t r : recs) m.confirmed = m.confirmed || stem_hit[r] != 0;
            };
            if (doc.terms.size() <= name_records.size()) {
                for (const auto& [term, count] : doc.terms)
                    if (auto it = name_records.find(term); it != name_records.end()) take(it->first, it->second);
            } else {
                for (const auto& [name, recs] : name_records)
                    if (doc.terms.contains(name)) take(name, recs);
            }
        }
    });
    // Partial matches would make common names look rare, so a stopped scan returns nothing.
    if (stop.load()) return out;
    StringMap<uint64_t> name_df;
    std::vector<size_t> stem_confirmed;
    std::vector<size_t> name_only;
    for (size_t i = 0; i < corpus.size(); ++i) {
        const Match& m = matches[i];
        // A document lists a name once however often it uses it, so this counts documents, not
        // occurrences.
        for (std::string_view name : m.names) ++name_df.try_emplace(std::string(name), 0).first->second;
        if (m.confirmed)
            stem_confirmed.push_back(i);
        else if (!m.names.empty())
            name_only.push_back(i);
    }

    // Both lists in path order, each path's components split once.
    auto in_path_order = [&](std::vector<size_t>& docs) {
        // Sized by the corpus so that document indices address it directly. Comparing components
        // puts "a/z" before "a-b/c", which plain byte order would reverse.
        std::vector<std::vector<std::string_view>> comps(corpus.size());
        for (size_t i : docs) comps[i] = util::walker_components(corpus[i].path);
        std::stable_sort(docs.begin(), docs.end(), [&](size_t a, size_t b) {
            return std::lexicographical_compare(comps[a].begin(), comps[a].end(), comps[b].begin(), comps[b].end());
        });
    };
    in_path_order(stem_confirmed);
    in_path_order(name_only);

    PathSet emitted;
    for (size_t i : stem_confirmed) {
        // Confirmed documents use up the limit first and need no rare name; name-only ones get the
        // room that is left.
        if (out.size() >= REVERSE_REFERENCE_MAX_PATHS) return out;
        if (emitted.insert(corpus[i].path)) out.push_back(corpus[i].path);
    }
    for (size_t i : name_only) {
        if (out.size() >= REVERSE_REFERENCE_MAX_PATHS) break;
        const std::vector<std::string_view>& names = matches[i].names;
        // One rare name is enough: a document whose names occur in 70 and 3 documents is kept,
        // since 3 is within the limit of 64.
        const bool rare = std::any_of(names.begin(), names.end(), [&](std::string_view n) {
            auto it = name_df.find(n);
            return it != name_df.end() && it->second <= REVERSE_REFERENCE_MAX_NAME_DF;
        });
        if (rare && emitted.insert(corpus[i].path)) out.push_back(corpus[i].path);
    }
    return out;
}

}  // namespace quarvel
