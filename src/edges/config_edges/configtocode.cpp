#include "edges/config_edges/configtocode.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "edges/charging_poll.hpp"
#include "edges/config_edges/config_keys.hpp"
#include "edges/file_index.hpp"
#include "edges/weights.hpp"
#include "util/language_table.hpp"
#include "util/literal_matcher.hpp"
#include "util/pool.hpp"
#include "util/regex.hpp"
#include "util/polled_sort.hpp"
#include "util/stop_token.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

// Keys are searched only when they are at least this long.
constexpr size_t MIN_KEY_BYTES = 4;
// A key spread over more configuration files, or found in more code files, than this is not specific.
constexpr size_t MAX_KEY_FILES = 8;
constexpr uint64_t POLL_STRIDE = 64;
// Pattern runs over one text between two polls.
constexpr uint64_t PATTERN_POLL_STRIDE = 256;
// Code fragments per pool task of the literal scan.
constexpr size_t LITERAL_SCAN_GRAIN = 64;

const StaticStrSet& GENERIC_CONFIG_KEYS() {
    static const StaticStrSet set = str_set_from_slice({
        "action",  "actions", "assert",  "author",  "before",   "branch",  "change",      "client", "config",
        "create",  "default", "delete",  "deploy",  "description", "enable", "engine",    "engines", "export",
        "exports", "format",  "health",  "ignore",  "import",   "inputs",  "keywords",    "module", "modules",
        "number",  "object",  "openapi", "option",  "options",  "output",  "outputs",     "params", "plugin",
        "plugins", "private", "public",  "remove",  "render",   "report",  "require",     "result", "return",
        "script",  "scripts", "server",  "source",  "status",   "string",  "target",      "update", "verbose",
        "version",
    });
    return set;
}

bool searchable_key(std::string_view key) { return key.size() >= MIN_KEY_BYTES && !GENERIC_CONFIG_KEYS().contains(key); }

// ASCII only, first and last bytes letters, digits or "_": searched by the literal matcher.
bool is_literal_key(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return is_ascii_word_byte(key.front()) && is_ascii_word_byte(key.back());
}

// The neighbours of a literal occurrence must be ASCII non-word bytes (or the text's ends).
bool passes_boundary(std::string_view text, size_t begin, size_t end) {
    const auto fence = [](unsigned char c) { return c < 0x80 && !is_ascii_word_byte(static_cast<char>(c)); };
    return (begin == 0 || fence(static_cast<unsigned char>(text[begin - 1]))) &&
           (end == text.size() || fence(static_cast<unsigned char>(text[end])));
}

std::optional<util::Regex> key_pattern(std::string_view key) {
    return util::Regex::try_compile("(?i)\\b" + util::regex_escape(key) + "\\b");
}

// The code-file paths a key was found in, counted up to one more than the specificity limit.
struct FileSet {
    std::vector<std::string_view> paths;
    [[nodiscard]] bool full() const { return paths.size() > MAX_KEY_FILES; }
    void add(std::string_view path) {
        if (full() || std::find(paths.begin(), paths.end(), path) != paths.end()) return;
        paths.push_back(path);
    }
};

// The distinct paths of the fragments at `positions`, counted up to one more than the specificity limit
// (a key of thousands of fragments is judged without comparing each path with every other).
size_t key_paths(std::span<const Fragment* const> config, std::span<const uint32_t> positions) {
    FileSet seen;
    for (const uint32_t i : positions) {
        seen.add(config[i]->path());
        if (seen.full()) break;
    }
    return seen.paths.size();
}

// The configuration files of the build: a whole repository's are thousands, so they are counted by hash.
size_t config_file_count(std::span<const Fragment* const> config) {
    StaticStrSet seen;
    seen.reserve(config.size());
    for (const Fragment* c : config) seen.insert(c->path());
    return seen.size();
}

// Non-ASCII characters that a caseless pattern matches in place of an ASCII letter (K for k, the long s
// for s, the dotted and dotless i): in a text holding one, a pattern may match where the ASCII literal
// does not occur.
struct FoldPartner {
    std::string_view bytes;
    char ascii;
};
constexpr FoldPartner FOLD_PARTNERS[] = {
    {"\xE2\x84\xAA", 'k'}, {"\xC5\xBF", 's'}, {"\xC4\xB0", 'i'}, {"\xC4\xB1", 'i'}};

bool has_ascii_fold_partner(std::string_view text) {
    for (const FoldPartner& partner : FOLD_PARTNERS) {
        if (text.find(partner.bytes) != std::string_view::npos) return true;
    }
    return false;
}

// The text with each of those letters replaced by the ASCII letter it may stand for: every text a caseless
// pattern of an ASCII key matches then holds the key's letters, in some case.
std::string ascii_folded_copy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const FoldPartner& partner : FOLD_PARTNERS) {
            if (text.compare(i, partner.bytes.size(), partner.bytes) == 0) {
                out.push_back(partner.ascii);
                i += partner.bytes.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

// The key patterns of discovery, answering whether any matches a text. Every pattern of an ASCII key
// needs the key's bytes (ASCII letters in any case) in the text, so one pass of the literal matcher names
// the keys worth looking at: an occurrence of a key with word bytes at both ends and ASCII non-word
// neighbours is a match; any other occurring key has its pattern run. Keys that are not ASCII, and texts
// where a non-ASCII letter can stand for an ASCII one, have every pattern run. The pattern of an ASCII key
// is compiled when a text first needs it (most keys never occur in a text, and compiling tens of thousands
// up front took seconds); a key whose pattern does not compile never matches. Polls the run it is made
// for. Not for concurrent use.
class AnyKeyPattern {
public:
    AnyKeyPattern(const StringSet& keys, StopToken& run) : run_(run) {
        // Sorted, so the matcher's pattern numbers are the same on every run. A run that stops while the keys
        // are sorted or gathered builds no matcher (hundreds of thousands of keys take a while to build one):
        // the pattern is then empty.
        std::vector<std::string_view> sorted(keys.begin(), keys.end());
        if (!util::sort_polled(sorted, &run_)) return;
        uint64_t polled = 0;
        for (const std::string_view key : sorted) {
            if (!poll_run(run_, polled++, PATTERN_POLL_STRIDE, 0)) {
                ascii_keys_.clear();
                other_patterns_.clear();
                return;
            }
            if (!searchable_key(key)) continue;
            const bool ascii =
                std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (ascii) {
                ascii_keys_.emplace_back(key);
                continue;
            }
            if (auto p = key_pattern(key)) other_patterns_.push_back(std::move(*p));
        }
        ascii_patterns_.resize(ascii_keys_.size());
        compiled_.assign(ascii_keys_.size(), false);
        if (!ascii_keys_.empty()) matcher_ = util::LiteralMatcher::build(ascii_keys_);
    }

    [[nodiscard]] bool empty() const { return ascii_keys_.empty() && other_patterns_.empty(); }

    // Whether some key's pattern matches the text; false as soon as the run says stop.
    [[nodiscard]] bool matches(std::string_view text) const {
        uint64_t polled = 0;
        for (const util::Regex& p : other_patterns_) {
            if (!poll_run(run_, polled++, PATTERN_POLL_STRIDE, 0)) return false;
            if (p.is_match(text)) return true;
        }
        if (ascii_keys_.empty()) return false;
        if (!matcher_) {
            for (size_t i = 0; i < ascii_keys_.size(); ++i) {
                if (!poll_run(run_, polled++, PATTERN_POLL_STRIDE, 0)) return false;
                if (const util::Regex* p = ascii_pattern(i); p != nullptr && p->is_match(text)) return true;
            }
            return false;
        }
        // Where a non-ASCII letter may stand for an ASCII one, the keys worth a pattern run are found in a
        // copy with those letters written in ASCII, and the shortcut on word boundaries is not taken.
        const bool folded = has_ascii_fold_partner(text);
        const std::string ascii_copy = folded ? ascii_folded_copy(text) : std::string();
        const std::string_view scanned = folded ? std::string_view(ascii_copy) : text;
        std::vector<bool> tried(ascii_keys_.size(), false);
        bool hit = false;
        bool live = true;
        matcher_->for_each(scanned, [&](const util::LiteralOccurrence& o) {
            if (!folded && is_literal_key(ascii_keys_[o.pattern]) && passes_boundary(text, o.begin, o.end)) {
                hit = ascii_pattern(o.pattern) != nullptr;
            } else if (!tried[o.pattern]) {
                tried[o.pattern] = true;
                live = poll_run(run_, polled++, PATTERN_POLL_STRIDE, 0);
                const util::Regex* p = live ? ascii_pattern(o.pattern) : nullptr;
                hit = p != nullptr && p->is_match(text);
            }
            return !hit && live;
        });
        return hit;
    }

private:
    // The pattern of ASCII key i, compiled on first use; none when it does not compile.
    const util::Regex* ascii_pattern(size_t i) const {
        if (!compiled_[i]) {
            compiled_[i] = true;
            ascii_patterns_[i] = key_pattern(ascii_keys_[i]);
        }
        return ascii_patterns_[i] ? &*ascii_patterns_[i] : nullptr;
    }

    StopToken& run_;
    std::vector<std::string> ascii_keys_;
    mutable std::vector<std::optional<util::Regex>> ascii_patterns_;
    mutable std::vector<bool> compiled_;
    std::vector<util::Regex> other_patterns_;
    std::optional<util::LiteralMatcher> matcher_;
};

struct PatternEntry {
    std::shared_ptr<const util::Regex> pattern;
    std::string key;
    uint32_t position = 0;
};

// The code and the configuration fragments of a build, each in input order.
struct CodeAndConfig {
    std::vector<const Fragment*> code;
    std::vector<const Fragment*> config;
};

CodeAndConfig split_code_and_config(std::span<const Fragment> fragments) {
    CodeAndConfig out;
    out.code = fragments_of_files_where(fragments, [](std::string_view p) { return is_code_file(p); });
    out.config = fragments_of_files_where(fragments,
                                          [](std::string_view p) { return !is_code_file(p) && is_config_file(p); });
    return out;
}

// The searchable keys of the configuration fragments: the keys that name a whole entry, the literal keys
// with the positions of the fragments holding them, and a compiled pattern per fragment of every other key.
struct ConfigKeys {
    StringSet whole;
    StringMap<std::vector<uint32_t>> literal;
    std::vector<PatternEntry> patterns;
};

// The run is polled between fragments, while each is read and while its keys are gathered (a file of
// hundreds of thousands of keys): a stop leaves the keys gathered so far.
ConfigKeys config_keys(std::span<const Fragment* const> config, StopToken& run) {
    ConfigKeys out;
    StringMap<std::shared_ptr<const util::Regex>> compiled;
    uint64_t gathered = 0;
    for (uint32_t i = 0; i < config.size(); ++i) {
        if (!poll_run(run, i, POLL_STRIDE, 0)) break;
        const Fragment& c = *config[i];
        for (const auto& [key, whole] :
             extract_config_keys(util::lowercase_dot_extension(c.path()), c.content_view(), run)) {
            if (!poll_run(run, ++gathered, PATTERN_POLL_STRIDE, 0)) return out;
            if (!searchable_key(key)) continue;
            if (whole) out.whole.insert(key);
            if (is_literal_key(key)) {
                map_slot(out.literal, key).push_back(i);
                continue;
            }
            auto it = compiled.find(key);
            if (it == compiled.end()) {
                std::shared_ptr<const util::Regex> p;
                if (auto r2 = key_pattern(key)) p = std::make_shared<const util::Regex>(std::move(*r2));
                it = compiled.emplace(key, std::move(p)).first;
            }
            if (it->second) out.patterns.push_back(PatternEntry{it->second, key, i});
        }
    }
    return out;
}

// The keys specific enough to link by: none spread over more than MAX_KEY_FILES configuration files, and a
// literal key that names no whole entry not in more than a quarter of them (when there are four or more).
// The literal keys are sorted, so the matcher's pattern numbers are the same on every run.
struct SpecificKeys {
    std::vector<std::string> literal;
    std::vector<std::vector<uint32_t>> literal_positions;
    std::vector<PatternEntry> patterns;

    [[nodiscard]] bool empty() const { return literal.empty() && patterns.empty(); }
};

// None when the run stops meanwhile (the keys of a large file are many).
SpecificKeys specific_keys(std::span<const Fragment* const> config, ConfigKeys keys, StopToken& run) {
    SpecificKeys out;
    const size_t config_files = config_file_count(config);
    std::vector<std::string_view> sorted_keys;
    for (const auto& [key, positions] : keys.literal) sorted_keys.push_back(key);
    if (!util::sort_polled(sorted_keys, &run)) return {};
    uint64_t polled = 0;
    for (const std::string_view key : sorted_keys) {
        if (!poll_run(run, polled++, PATTERN_POLL_STRIDE, 0)) return {};
        const std::vector<uint32_t>& positions = keys.literal.find(key)->second;
        const size_t d = key_paths(config, positions);
        if (d > MAX_KEY_FILES) continue;
        if (!keys.whole.contains(key) && config_files >= 4 && 4 * d > config_files) continue;
        out.literal.emplace_back(key);
        out.literal_positions.push_back(positions);
    }
    StringMap<std::vector<uint32_t>> by_key;
    for (const PatternEntry& e : keys.patterns) map_slot(by_key, e.key).push_back(e.position);
    std::erase_if(keys.patterns, [&](const PatternEntry& e) {
        return key_paths(config, by_key.find(e.key)->second) > MAX_KEY_FILES;
    });
    out.patterns = std::move(keys.patterns);
    return out;
}

// The literal keys each code fragment holds on word boundaries, each once in the order first found: the
// texts are scanned once, on the pool, and both passes read the lists.
std::vector<std::vector<uint32_t>> literal_keys_in(std::span<const Fragment* const> code,
                                                   std::span<const std::string> literal_keys, StopToken& run) {
    std::vector<std::vector<uint32_t>> found(code.size());
    if (literal_keys.empty()) return found;
    const std::optional<util::LiteralMatcher> matcher = util::LiteralMatcher::build(literal_keys);
    if (!matcher) return found;
    pool::parallel_chunks(code.size(), LITERAL_SCAN_GRAIN, [&](size_t begin, size_t end) {
        boost::unordered_flat_set<uint32_t> seen;
        for (size_t j = begin; j < end; ++j) {
            if (!poll_run(run, j - begin, POLL_STRIDE, 0)) return;
            const std::string_view text = code[j]->content_view();
            seen.clear();
            matcher->for_each(text, [&](const util::LiteralOccurrence& o) {
                if (!seen.contains(o.pattern) && passes_boundary(text, o.begin, o.end)) {
                    seen.insert(o.pattern);
                    found[j].push_back(o.pattern);
                }
                return true;
            });
        }
    });
    return found;
}

// The code files each specific key is found in (pass 1); none when the run stopped inside a text's
// patterns. A stop between texts leaves the files found so far.
struct KeyFiles {
    std::vector<FileSet> literal;
    std::vector<FileSet> patterns;
};

std::optional<KeyFiles> files_of_keys(std::span<const Fragment* const> code,
                                      std::span<const std::vector<uint32_t>> literals_in, const SpecificKeys& keys,
                                      StopToken& run) {
    KeyFiles out{std::vector<FileSet>(keys.literal.size()), std::vector<FileSet>(keys.patterns.size())};
    for (size_t j = 0; j < code.size(); ++j) {
        if (!poll_run(run, j, POLL_STRIDE, 0)) break;
        const std::string_view text = code[j]->content_view();
        const std::string_view path = code[j]->path();
        for (const uint32_t k : literals_in[j]) out.literal[k].add(path);
        for (size_t e = 0; e < keys.patterns.size(); ++e) {
            if (out.patterns[e].full()) continue;
            if (!poll_run(run, e + 1, PATTERN_POLL_STRIDE, 0)) return std::nullopt;
            if (keys.patterns[e].pattern->is_match(text)) out.patterns[e].add(path);
        }
    }
    return out;
}

// Pass 2: each code fragment linked to the configuration fragments of the specific keys it holds whose
// code files stayed few. Returns early, with the edges made so far, when the run stops.
void link_code_to_config(std::span<const Fragment* const> code, std::span<const Fragment* const> config,
                         std::span<const std::vector<uint32_t>> literals_in, const SpecificKeys& keys,
                         const KeyFiles& files, const EdgeWeight& weight, StopToken& run, EdgeDict& edges) {
    ChargingPoll poll{run};
    std::vector<uint32_t> targets;
    for (size_t j = 0; j < code.size(); ++j) {
        if (!poll(j, POLL_STRIDE, edges)) return;
        const std::string_view text = code[j]->content_view();
        targets.clear();
        const auto add_target = [&](uint32_t i) {
            if (std::find(targets.begin(), targets.end(), i) == targets.end()) targets.push_back(i);
        };
        for (const uint32_t k : literals_in[j]) {
            if (files.literal[k].full()) continue;
            for (const uint32_t i : keys.literal_positions[k]) add_target(i);
        }
        for (size_t e = 0; e < keys.patterns.size(); ++e) {
            if (files.patterns[e].full()) continue;
            if (!poll(e + 1, PATTERN_POLL_STRIDE, edges)) return;
            const uint32_t i = keys.patterns[e].position;
            if (std::find(targets.begin(), targets.end(), i) != targets.end()) continue;
            if (keys.patterns[e].pattern->is_match(text)) targets.push_back(i);
        }
        for (const uint32_t i : targets) {
            add_edge_pair(edges, config[i]->id, code[j]->id, weight.weight, weight.reverse_factor);
            if (!poll.after_adds(edges)) return;
        }
    }
}

}  // namespace

bool is_config_file(std::string_view path) {
    const std::string ext = util::lowercase_dot_extension(path);
    return extension_of(ext, {LanguageId::dotenv}) || CONFIG_EXTENSIONS().contains(ext);
}

bool is_code_file(std::string_view path) { return CODE_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

// A shared configuration key is a loose tie: association evidence.
std::vector<DiscoveredPath> ConfigToCodeEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                            std::span<const std::string> candidates,
                                                                            RepoRoot root,
                                                                            const FileTextCache* file_cache,
                                                                            StopToken& run, RequestServices& services) const {
    std::vector<const std::string*> configs;
    for (const std::string& p : changed)
        if (is_config_file(p)) configs.push_back(&p);
    if (configs.empty()) return {};
    StringSet keys;
    for (const std::string* path : configs) {
        const auto text = related_file_text({run, services}, file_cache, *path, root);
        if (!text) continue;
        for (auto& [key, whole] : extract_config_keys(util::lowercase_dot_extension(*path), *text, run)) keys.insert(key);
    }
    const AnyKeyPattern patterns(keys, run);
    if (patterns.empty()) return {};
    std::vector<std::string> changed_keys;
    for (const std::string& p : changed) changed_keys.push_back(path_key(p));
    std::vector<std::string> out;
    uint64_t counter = 0;
    for (const std::string& candidate : candidates) {
        if (!poll_run(run, counter++, POLL_STRIDE, 0)) break;
        if (std::find(changed_keys.begin(), changed_keys.end(), path_key(candidate)) != changed_keys.end()) continue;
        if (!is_code_file(candidate)) continue;
        const auto text = related_file_text({run, services}, file_cache, candidate, root);
        if (text && patterns.matches(*text)) out.push_back(candidate);
    }
    return in_path_order(std::move(out), Evidence::Association);
}

BuiltEdges ConfigToCodeEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    if (!poll_run(run, 0, 1, 0)) return edges;
    const EdgeWeight& weight = edge_weight("config_code");
    const CodeAndConfig split = split_code_and_config(fragments);
    if (split.code.empty() || split.config.empty()) return edges;
    const SpecificKeys keys = specific_keys(split.config, config_keys(split.config, run), run);
    if (keys.empty() || !poll_run(run, 0, 1, 0)) return edges;
    const std::vector<std::vector<uint32_t>> literals_in = literal_keys_in(split.code, keys.literal, run);
    if (!poll_run(run, 0, 1, 0)) return edges;
    const std::optional<KeyFiles> files = files_of_keys(split.code, literals_in, keys, run);
    if (!files) return edges;
    link_code_to_config(split.code, split.config, literals_in, keys, *files, weight, run, edges);
    return edges;
}

}  // namespace quarvel::edges
