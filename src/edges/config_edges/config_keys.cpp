/*
 * Picks a regular expression by the language of the file's extension, runs it over the text and
 * gathers each key in lower case with the words it is made of. The map marks which strings stood
 * as whole keys. A stopped run ends the matching, and the map keeps what it already holds.
 */
#include "edges/config_edges/config_keys.hpp"

#include <string>

#include "util/language_table.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// Keys read between two polls.
constexpr uint64_t KEY_POLL_STRIDE = 1024;

// The patterns are static, so they are built once and the returned pointer stays valid between
// calls; null means there is nothing to read.
const util::Regex* key_pattern_for(std::string_view extension) {
    static const util::Regex yaml(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*:)re");
    static const util::Regex json(R"re("([a-zA-Z_][a-zA-Z0-9_-]*)"\s*:)re");
    static const util::Regex assignment(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*=)re");
    static const util::Regex env(R"re((?m)^([A-Za-z_]\w*)\s*=)re");
    static const util::Regex properties(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_./-]*)\s*[=:])re");
    static const util::Regex xml(R"re(<([a-zA-Z_][\w.-]*)[>\s/])re");
    const auto hit = find_extension(extension);
    if (!hit) return nullptr;
    const LanguageId language = hit->language->id;
    // Tested before the config mark, so a dotenv extension needs no such mark.
    if (language == LanguageId::dotenv) return &env;
    if (!hit->extension->marks.has(Mark::config)) return nullptr;
    switch (language) {
        case LanguageId::yaml: return &yaml;
        case LanguageId::json: return &json;
        case LanguageId::toml:
        case LanguageId::ini: return &assignment;
        case LanguageId::properties: return &properties;
        case LanguageId::xml: return &xml;
        default: return nullptr;
    }
}

// The flag only goes from false to true: with both "host" and "db_host" in a text, "host" ends up
// true in either order.
void add_variant(StringMap<bool>& out, std::string_view variant, bool whole) {
    auto it = out.find(variant);
    if (it == out.end()) it = out.emplace(std::string(variant), false).first;
    if (whole) it->second = true;
}

}  // namespace

StringMap<bool> extract_config_keys(std::string_view extension, std::string_view text, StopToken& run) {
    StringMap<bool> out;
    const util::Regex* pattern = key_pattern_for(extension);
    if (pattern == nullptr) return out;
    uint64_t read = 0;
    pattern->for_each(text, [&](const util::Match& m) {
        if (!poll_run(run, read++, KEY_POLL_STRIDE, 0)) return false;
        const std::string key = unicode_lower(m.str(text, 1));
        if (key.size() < 2) return true;
        add_variant(out, key, true);
        if (key.find_first_of("_-") == std::string::npos) return true;
        std::string joined;
        size_t start = 0;
        // "DB_HOST_NAME" is stored whole as "db_host_name"; then "db" is too short to keep, "host"
        // and "name" are added, and after the last piece so is "dbhostname".
        while (true) {
            const size_t sep = key.find_first_of("_-", start);
            const std::string_view piece = std::string_view(key).substr(start, sep == std::string::npos ? sep : sep - start);
            if (piece.size() >= 3) add_variant(out, piece, piece == key);
            joined.append(piece);
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
        if (joined.size() >= 4) add_variant(out, joined, joined == key);
        return true;
    }, &run);
    return out;
}

}  // namespace quarvel::edges
