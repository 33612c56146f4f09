#include "edges/config_edges/config_keys.hpp"

#include <string>

#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

const util::Regex* key_pattern_for(std::string_view extension) {
    static const util::Regex yaml(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*:)re");
    static const util::Regex json(R"re("([a-zA-Z_][a-zA-Z0-9_-]*)"\s*:)re");
    static const util::Regex assignment(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*=)re");
    static const util::Regex env(R"re((?m)^([A-Za-z_]\w*)\s*=)re");
    static const util::Regex properties(R"re((?m)^\s*([a-zA-Z_][a-zA-Z0-9_./-]*)\s*[=:])re");
    static const util::Regex xml(R"re(<([a-zA-Z_][\w.-]*)[>\s/])re");
    if (extension == ".yaml" || extension == ".yml") return &yaml;
    if (extension == ".json") return &json;
    if (extension == ".toml" || extension == ".ini" || extension == ".cfg" || extension == ".conf") return &assignment;
    if (extension == ".env") return &env;
    if (extension == ".properties") return &properties;
    if (extension == ".xml") return &xml;
    return nullptr;
}

void add_variant(StringMap<bool>& out, std::string_view variant, bool whole) {
    auto it = out.find(variant);
    if (it == out.end()) it = out.emplace(std::string(variant), false).first;
    if (whole) it->second = true;
}

}  // namespace

StringMap<bool> extract_config_keys(std::string_view extension, std::string_view text) {
    StringMap<bool> out;
    const util::Regex* pattern = key_pattern_for(extension);
    if (pattern == nullptr) return out;
    pattern->for_each(text, [&](const util::Match& m) {
        const std::string key = unicode_lower(m.str(text, 1));
        if (key.size() < 2) return true;
        add_variant(out, key, true);
        if (key.find_first_of("_-") == std::string::npos) return true;
        std::string joined;
        size_t start = 0;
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
    });
    return out;
}

}  // namespace quarvel::edges
