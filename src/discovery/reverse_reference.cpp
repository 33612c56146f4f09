#include "discovery/reverse_reference.hpp"

#include <algorithm>

#include "languages.hpp"
#include "token_corpus.hpp"

namespace quarvel {

namespace {

constexpr size_t MIN_STEM_BYTES = 4;
constexpr size_t MAX_SKIPPED_NAME_BYTES = 3;
constexpr uint64_t POLL_STRIDE = 64;

struct ChangedFileNames {
    std::optional<std::string> stem;
    StringSet names;
};

// The stem of the last component, valid UTF-8 and at least 4 bytes before lower-casing.
std::optional<std::string> changed_file_stem(std::string_view path) {
    auto name = path_file_name(path);
    if (!name) return std::nullopt;
    std::string stem = file_stem_text(path);
    if (!is_valid_utf8(stem) || stem.size() < MIN_STEM_BYTES) return std::nullopt;
    return unicode_lower(stem);
}

}  // namespace

const util::Regex& discovery_def_pattern() {
    static const util::Regex pattern(
        R"((?m)^(?:export\s+(?:default\s+)?)?(?:const|let|var|val)\s+([A-Za-z_][A-Za-z0-9_]*))"
        R"(|^\s*(?:export\s+(?:default\s+)?|pub(?:\([^)]*\))?\s+|public\s+|private\s+|protected\s+|internal\s+)"
        R"(|static\s+|async\s+|abstract\s+|final\s+|data\s+|sealed\s+|open\s+|override\s+|suspend\s+)*)"
        R"((?:fn|def|class|struct|enum|interface|trait|type|function|func|fun|proc|object|protocol|module|record))"
        R"(\s+(?:\([^)]*\)\s*)?([A-Za-z_][A-Za-z0-9_]*))"
        R"(|^\s*(?:(?:public|private|protected|internal|static|final|abstract|synchronized|virtual|override|async)\s+)+)"
        R"([A-Za-z_][\w<>\[\],.?]*\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");
    return pattern;
}

std::vector<std::string> definition_names(std::string_view text) {
    std::vector<std::string> out;
    discovery_def_pattern().for_each(text, [&](const util::Match& m) {
        for (size_t g = 1; g < m.groups.size(); ++g) {
            if (!m.has(g)) continue;
            std::string_view name = m.str(text, g);
            if (name.size() > MAX_SKIPPED_NAME_BYTES) out.emplace_back(name);
            break;
        }
        return true;
    });
    return out;
}

bool ReverseReferenceDiscovery::add_corpus_terms(const DiscoveryContext& context, StringSet& terms) const {
    uint64_t counter = 0;
    for (const std::string& path : context.changed) {
        if (!discovery_poll(++counter, POLL_STRIDE)) return true;
        if (auto stem = changed_file_stem(path)) terms.insert(std::move(*stem));
        std::string storage;
        if (auto text = read_context_text(context, path, storage))
            for (const std::string& name : definition_names(*text)) terms.insert(unicode_lower(name));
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
        if (!discovery_poll(++counter, POLL_STRIDE)) return out;
        ChangedFileNames rec;
        rec.stem = changed_file_stem(path);
        std::string storage;
        if (auto text = read_context_text(context, path, storage))
            for (const std::string& name : definition_names(*text)) rec.names.insert(unicode_lower(name));
        if (rec.stem || !rec.names.empty()) records.push_back(std::move(rec));
    }
    if (records.empty()) return out;

    const std::vector<TokenCorpusDoc>& corpus = context.token_corpus();
    StringMap<uint64_t> name_df;
    std::vector<const TokenCorpusDoc*> stem_confirmed;
    std::vector<std::pair<const TokenCorpusDoc*, std::vector<std::string_view>>> name_only;
    for (const TokenCorpusDoc& doc : corpus) {
        if (!discovery_poll(++counter, POLL_STRIDE)) return out;
        if (changed.contains(doc.path)) continue;
        std::vector<std::string_view> matched;  // distinct names, in first-match order
        bool confirmed = false;
        for (const ChangedFileNames& rec : records) {
            const bool stem_hit = rec.stem && doc.terms.contains(*rec.stem);
            for (const std::string& name : rec.names) {
                if (!doc.terms.contains(name)) continue;
                if (std::find(matched.begin(), matched.end(), name) == matched.end()) matched.push_back(name);
                if (stem_hit) confirmed = true;
            }
        }
        for (std::string_view name : matched) ++name_df.try_emplace(std::string(name), 0).first->second;
        if (confirmed)
            stem_confirmed.push_back(&doc);
        else if (!matched.empty())
            name_only.emplace_back(&doc, std::move(matched));
    }

    auto by_path = [](const TokenCorpusDoc* a, const TokenCorpusDoc* b) { return path_order_less(a->path, b->path); };
    std::stable_sort(stem_confirmed.begin(), stem_confirmed.end(), by_path);
    std::stable_sort(name_only.begin(), name_only.end(),
                     [&](const auto& a, const auto& b) { return by_path(a.first, b.first); });

    PathSet emitted;
    for (const TokenCorpusDoc* doc : stem_confirmed) {
        if (out.size() >= REVERSE_REFERENCE_MAX_PATHS) return out;
        if (emitted.insert(doc->path)) out.push_back(doc->path);
    }
    for (const auto& [doc, names] : name_only) {
        if (out.size() >= REVERSE_REFERENCE_MAX_PATHS) break;
        const bool rare = std::any_of(names.begin(), names.end(), [&](std::string_view n) {
            auto it = name_df.find(n);
            return it != name_df.end() && it->second <= REVERSE_REFERENCE_MAX_NAME_DF;
        });
        if (rare && emitted.insert(doc->path)) out.push_back(doc->path);
    }
    return out;
}

}  // namespace quarvel
