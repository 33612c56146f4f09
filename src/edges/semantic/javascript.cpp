#include "edges/semantic/javascript.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include <boost/unordered/unordered_flat_set.hpp>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "facts/javascript.hpp"
#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/literal_matcher.hpp"
#include "util/path_compare.hpp"
#include "util/pool.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

constexpr size_t JS_READ_GRAIN = 64;   // fragments per pool task of the reading step
constexpr size_t JS_LINK_GRAIN = 256;  // fewest fragments per pool task of the name step
// Pattern bytes of one automaton over the frontier's names (it has at most one state per byte and its root,
// far below the matcher's bound on states).
constexpr size_t JS_NAME_MATCHER_BYTES = size_t{1} << 20;
constexpr uint32_t JS_NO_FRAGMENT = UINT32_MAX;

// A target of one fragment's name links and the greatest weight it is reached with: a position in the
// family's fragments while the links are found, then the target's position in the whole fragment list.
using JsLink = PositionedLink;

const StaticStrSet& js_keywords() {
    static const StaticStrSet set = str_set_from_slice({
        "if", "for", "while", "return", "function", "class", "const", "let", "var", "new", "delete", "typeof",
        "instanceof", "void", "switch", "case", "break", "continue", "throw", "try", "catch", "finally", "yield",
        "async", "await", "import", "export", "default", "from", "require", "super", "this", "true", "false",
        "null", "undefined", "console", "Math", "Object", "Array", "String", "Number", "Boolean", "Error",
        "Promise", "Map", "Set", "Date", "JSON", "RegExp", "Symbol", "parseInt", "parseFloat", "setTimeout",
        "setInterval", "clearTimeout", "clearInterval",
    });
    return set;
}

// The name a Function fragment's symbol gives it: before the first "[", after the last ".".
std::optional<std::string> symbol_name(const Fragment& f) {
    if (f.kind != FragmentKind::Function || !f.symbol) return std::nullopt;
    std::string_view s = *f.symbol;
    s = s.substr(0, s.find('['));
    if (size_t dot = s.rfind('.'); dot != std::string_view::npos) s = s.substr(dot + 1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// The names a fragment defines: those its text declares, and the name its symbol gives it.
struct OwnNames {
    const StringSet* declared = nullptr;
    std::optional<std::string> symbol;  // when not among the declared ones

    [[nodiscard]] bool contains(std::string_view n) const {
        return (declared != nullptr && declared->contains(n)) || (symbol && *symbol == n);
    }
    template <class Fn>
    void for_each(Fn&& fn) const {
        if (declared != nullptr)
            for (const std::string& n : *declared) fn(n);
        if (symbol) fn(*symbol);
    }
};

bool is_ts_path(std::string_view path) { return TS_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

// Segments joined, "." dropped, ".." removing the segment before it (kept when there is none).
std::string normalize_joined(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> kept;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg == "..") {
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else kept.push_back(seg);
        } else if (!seg.empty() && seg != ".") {
            kept.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(kept[i]);
    }
    return out;
}

// The probe with the extension of its last segment replaced (appended when it has none).
std::string with_extension(std::string_view probe, std::string_view ext) {
    const size_t slash = probe.rfind('/');
    const size_t seg_start = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t dot = probe.rfind('.');
    std::string out;
    if (dot != std::string_view::npos && dot > seg_start) out.assign(probe.substr(0, dot));
    else out.assign(probe);
    out.append(ext);
    return out;
}

// The frontier's file names of at least three bytes, each searched for inside a lower-cased module
// specifier: one pass over the specifier per automaton (a frontier of any size takes a few).
class FrontierNames {
public:
    FrontierNames(const StringSet& names, StopToken& run, uint64_t& polled) {
        std::vector<std::string> patterns;
        size_t bytes = 0;
        for (const std::string& n : names) {
            if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
            if (n.size() < 3) continue;
            if (bytes + n.size() > JS_NAME_MATCHER_BYTES && !patterns.empty()) {
                add(patterns);
                patterns.clear();
                bytes = 0;
            }
            patterns.push_back(n);
            bytes += n.size();
        }
        if (!patterns.empty()) add(patterns);
    }

    // Whether one of the names occurs in `lowered` (the specifier lower-cased).
    [[nodiscard]] bool named_in(std::string_view lowered) const {
        bool hit = false;
        for (const util::LiteralMatcher& m : matchers_) {
            m.for_each(lowered, [&](const util::LiteralOccurrence&) { return !(hit = true); });
            if (hit) return true;
        }
        return false;
    }

private:
    void add(std::span<const std::string> patterns) {
        if (std::optional<util::LiteralMatcher> m = util::LiteralMatcher::build(patterns))
            matchers_.push_back(std::move(*m));
    }
    std::vector<util::LiteralMatcher> matchers_;
};

}  // namespace

bool is_js_family_path(std::string_view path) {
    const std::string ext = util::lowercase_dot_extension(path);
    return JS_TS_EXTENSIONS().contains(ext) || extension_of(ext, {LanguageId::svelte, LanguageId::vue});
}

StringSet js_import_specifiers(std::string_view text) { return javascript_facts(text)->specifiers; }

std::optional<std::string> resolve_js_relative_import(std::string_view importer, std::string_view specifier,
                                                      const StringSet& known) {
    if (!specifier.starts_with('.')) return std::nullopt;
    if (!path_file_name_of(importer)) return std::nullopt;
    std::optional<std::string_view> base = util::parent_directory(importer);
    if (!base) return std::nullopt;
    std::string joined(*base);
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(specifier);
    const std::string probe = normalize_joined(joined);
    auto known_path = [&](const std::string& p) { return known.contains(path_key(p)); };
    if (known_path(probe)) return probe;
    for (std::string_view ext : JS_TS_EXTENSIONS()) {
        std::string tried = with_extension(probe, ext);
        if (known_path(tried)) return tried;
    }
    for (std::string_view index : {"index.ts", "index.tsx", "index.js", "index.jsx"}) {
        std::string tried = probe.empty() || probe.back() == '/' ? probe + std::string(index) : probe + "/" + std::string(index);
        if (known_path(tried)) return tried;
    }
    return std::nullopt;
}

BuiltEdges JavaScriptEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    PositionedEdges edges;
    std::vector<const Fragment*> family;
    for (const Fragment& f : fragments)
        if (is_js_family_path(f.path())) family.push_back(&f);
    if (family.empty()) return edges;
    const LanguageWeights& js = required_language_weights("javascript", "js weights");
    const LanguageWeights& ts = required_language_weights("typescript", "ts weights");

    // The passes charge their edges as they go, every 256 fragments and after each file mesh of the import
    // pass (one import of a large file can add many entries), so the edge budget stops them in time; the
    // reading of the texts polls at the same stride.
    uint64_t polled = 0;
    ChargingPoll charged_poll{run};
    const auto charge = [&](uint64_t counter) { return charged_poll(counter, BUILDER_POLL_STRIDE, edges); };
    const auto charge_after_adds = [&] { return charged_poll.after_adds(edges); };

    // What each fragment's text says, read on the pool and kept by position.
    std::vector<SharedJavaScriptFacts> facts(family.size());
    std::vector<OwnNames> own(family.size());
    pool::parallel_chunks(family.size(), JS_READ_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            const Fragment& d = *family[i];
            facts[i] = javascript_facts(d.content_view());
            own[i].declared = &facts[i]->definitions;
            if (auto name = symbol_name(d); name && !facts[i]->definitions.contains(*name))
                own[i].symbol = std::move(name);
        }
    });
    if (!poll_run(run, 0, 1, 0)) return edges;

    // Every defined name: its defining fragments (positions in `family`) in list order and the files defining
    // it, of which only whether there are more than JS_MAX_DEFINING_FILES matters: the first
    // JS_MAX_DEFINING_FILES + 1 are kept.
    struct DefinedName {
        std::vector<uint32_t> definers;
        std::vector<std::string_view> files;
        std::vector<uint32_t> first_per_file;  // the first definer of each defining file, when needed
    };
    StringMap<DefinedName> definitions;
    for (size_t i = 0; i < family.size(); ++i) {
        if (!poll_run(run, i, BUILDER_POLL_STRIDE, 0)) return edges;
        const std::string_view path = family[i]->path();
        own[i].for_each([&](const std::string& n) {
            DefinedName& name = map_slot(definitions, n);
            name.definers.push_back(static_cast<uint32_t>(i));
            if (name.files.size() <= JS_MAX_DEFINING_FILES &&
                std::find(name.files.rbegin(), name.files.rend(), path) == name.files.rend())
                name.files.push_back(path);
        });
    }
    // A name many fragments define (methods of one name, locals) links to the first of each file.
    for (auto& [n, name] : definitions) {
        if (name.files.size() > JS_MAX_DEFINING_FILES || name.definers.size() <= JS_MAX_DEFINING_FILES) continue;
        for (const uint32_t t : name.definers) {
            const std::string_view path = family[t]->path();
            const bool seen = std::any_of(name.first_per_file.begin(), name.first_per_file.end(),
                                          [&](uint32_t o) { return family[o]->path() == path; });
            if (!seen) name.first_per_file.push_back(t);
        }
    }

    // The name links of each fragment, found on the pool over chunks of fragments (the tables above are only
    // read there). A fragment reaching one target through a called and a capitalized name keeps it once,
    // with the greater weight, in the order first reached; only a positive weight is ever written. A text's
    // called and capitalized words are looked up as its walk meets them, repeats included (a repeat reaches
    // the same targets with the same weight), instead of being gathered into two sets first.
    std::vector<std::vector<JsLink>> links(family.size());
    // Each task fills two tables as long as the family, so the tasks are about eight per worker, not one per
    // JS_LINK_GRAIN fragments: the tables' cost stays linear in the family.
    const size_t link_grain = std::max(JS_LINK_GRAIN, family.size() / (8 * pool::concurrency()) + 1);
    pool::parallel_chunks(family.size(), link_grain, [&](size_t begin, size_t end) {
        std::vector<uint32_t> linked_by(family.size(), JS_NO_FRAGMENT);  // the fragment whose links hold a target
        std::vector<uint32_t> slot(family.size(), 0);
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            const Fragment& s = *family[i];
            const auto here = static_cast<uint32_t>(i);
            std::vector<JsLink>& out = links[i];
            auto add = [&](uint32_t t, double weight) {
                if (!(weight > 0.0) || family[t]->id == s.id) return;
                if (linked_by[t] != here) {
                    linked_by[t] = here;
                    slot[t] = static_cast<uint32_t>(out.size());
                    out.push_back(JsLink{t, weight});
                } else if (JsLink& l = out[slot[t]]; weight > l.weight) {
                    l.weight = weight;
                }
            };
            const LanguageWeights& w = is_ts_path(s.path()) ? ts : js;
            // A called keyword links nothing; the same word capitalized may.
            auto link = [&](std::string_view n, double weight, bool called) {
                const DefinedName* name = find_in(definitions, n);
                if (name == nullptr || name->files.size() > JS_MAX_DEFINING_FILES) return;
                if (own[i].contains(n) || (called && js_keywords().contains(n))) return;
                const std::vector<uint32_t>& targets =
                    name->definers.size() <= JS_MAX_DEFINING_FILES ? name->definers : name->first_per_file;
                for (const uint32_t t : targets) add(t, weight);
            };
            for_each_script_word(
                s.content_view(), [&](std::string_view n) { link(n, w.call, true); },
                [&](std::string_view n) { link(n, w.type_ref, false); });
            for (JsLink& l : out) l.target = static_cast<uint32_t>(family[l.target] - fragments.data());
        }
    });
    if (!poll_run(run, 0, 1, 0)) return edges;
    // Each fragment's name links handed over whole as its row.
    edges.rows.reserve(family.size());
    for (size_t i = 0; i < family.size(); ++i) {
        if (!charge(polled++)) return edges;
        edges.add_row(static_cast<uint32_t>(family[i] - fragments.data()), std::move(links[i]), JS_REVERSE_FACTOR);
    }

    // Files: their fragments in list order and, once the file is imported, the fragments defining each of
    // its exported names (lower-cased).
    struct FileEntry {
        std::vector<size_t> fragments;  // positions in `family`
        std::optional<StringMap<std::vector<const Fragment*>>> exports;
    };
    StringMap<FileEntry> file_map;
    StringSet known;
    for (size_t i = 0; i < family.size(); ++i) {
        std::string key = path_key(family[i]->path());
        known.insert(key);
        map_slot(file_map, key).fragments.push_back(i);
    }
    const auto exports_of = [&](FileEntry& entry) -> const StringMap<std::vector<const Fragment*>>& {
        if (entry.exports) return *entry.exports;
        StringSet exported;
        for (const size_t i : entry.fragments) {
            for (const std::string& name : facts[i]->declared_exports) exported.emplace(name);
            for (const std::string& name : facts[i]->listed_exports) exported.emplace(name);
        }
        StringMap<std::vector<const Fragment*>>& out = entry.exports.emplace();
        for (const size_t i : entry.fragments)
            own[i].for_each([&](const std::string& n) {
                if (exported.contains(n)) map_slot(out, unicode_lower(n)).push_back(family[i]);
            });
        return out;
    };

    // A relative import links every fragment of the importing file with every fragment of the imported one
    // while the pair's product stays within MAX_PRODUCT_PAIRS. Past it the pair is not meshed: each importing
    // fragment reaches the fragments defining an exported name it mentions, and the imported file's
    // representative, so the edges of such a pair grow with the importing file and what it uses. A file pair
    // is linked once, however many fragments of the importing file hold the import, so a file whose imports
    // sit in its first chunk still connects through all its fragments.
    //
    // Every fragment's relative imports are resolved on the pool; the file pairs are then taken in fragment
    // order, each the first time it comes; the imported files' exports are read and each pair's links found
    // on the pool; and the links go over in pair order, charged as they go.
    std::vector<std::vector<std::string>> resolved_keys(family.size());
    pool::parallel_chunks(family.size(), JS_READ_GRAIN, [&](size_t begin, size_t end) {
        for (size_t fi = begin; fi < end; ++fi) {
            if (!poll_run(run, fi - begin, BUILDER_POLL_STRIDE, 0)) return;
            const Fragment* f = family[fi];
            for (const std::string& spec : facts[fi]->specifiers) {
                if (spec.empty() || spec.front() != '.') continue;
                auto resolved = resolve_js_relative_import(f->path(), spec, known);
                if (resolved) resolved_keys[fi].push_back(path_key(*resolved));
            }
        }
    });
    if (!poll_run(run, 0, 1, 0)) return edges;
    struct FilePair {
        FileEntry* importer = nullptr;
        FileEntry* imported = nullptr;
        size_t first_fragment = 0;  // the fragment whose import linked the pair
    };
    std::vector<FilePair> pairs;
    StringSet meshed;
    for (size_t fi = 0; fi < family.size(); ++fi) {
        if (resolved_keys[fi].empty()) continue;
        const std::string own_key = path_key(family[fi]->path());
        for (const std::string& key : resolved_keys[fi]) {
            if (key == own_key) continue;
            auto target = file_map.find(key);
            if (target == file_map.end()) continue;
            std::string pair_key = own_key;
            pair_key.push_back('\0');
            pair_key.append(key);
            if (!meshed.insert(std::move(pair_key)).second) continue;
            pairs.push_back(FilePair{&file_map.find(own_key)->second, &target->second, fi});
        }
    }
    std::vector<std::vector<std::string>>().swap(resolved_keys);
    // The exports of every file imported by a pair past the bound, each read once.
    std::vector<FileEntry*> imported_files;
    {
        boost::unordered_flat_set<FileEntry*> seen;
        for (const FilePair& p : pairs)
            if (!product_within_bound(p.importer->fragments.size(), p.imported->fragments.size()) &&
                seen.insert(p.imported).second)
                imported_files.push_back(p.imported);
    }
    pool::parallel_chunks(imported_files.size(), 16, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) (void)exports_of(*imported_files[k]);
    });
    // Per pair, per importing fragment: its links (every imported fragment; past the bound the representative,
    // then the definers of the exported names it mentions, in its identifiers' order), by position in the
    // whole fragment list.
    std::vector<std::vector<std::vector<PositionedLink>>> pair_links(pairs.size());
    const auto position = [&](const Fragment& x) { return static_cast<uint32_t>(&x - fragments.data()); };
    pool::parallel_chunks(pairs.size(), 4, [&](size_t begin, size_t end) {
        std::vector<const Fragment*> members;
        for (size_t k = begin; k < end; ++k) {
            if (!poll_run(run, k - begin, 16, 0)) return;
            const FilePair& p = pairs[k];
            std::vector<std::vector<PositionedLink>>& out = pair_links[k];
            out.resize(p.importer->fragments.size());
            if (product_within_bound(p.importer->fragments.size(), p.imported->fragments.size())) {
                for (size_t j = 0; j < p.importer->fragments.size(); ++j) {
                    const Fragment& s = *family[p.importer->fragments[j]];
                    for (const size_t i : p.imported->fragments)
                        if (!(s.id == family[i]->id))
                            out[j].push_back(PositionedLink{position(*family[i]), JS_IMPORT_WEIGHT});
                }
                continue;
            }
            members.clear();
            for (const size_t i : p.imported->fragments) members.push_back(family[i]);
            const Fragment& imported_rep = *representative_of(members);
            const StringMap<std::vector<const Fragment*>>& exports = *p.imported->exports;
            for (size_t j = 0; j < p.importer->fragments.size(); ++j) {
                const Fragment& s = *family[p.importer->fragments[j]];
                std::vector<PositionedLink>& links_of = out[j];
                if (!(s.id == imported_rep.id)) links_of.push_back(PositionedLink{position(imported_rep), JS_IMPORT_WEIGHT});
                if (exports.empty()) continue;
                for (const std::string_view word : s.identifiers) {
                    const std::vector<const Fragment*>* definers = find_in(exports, word);
                    if (definers == nullptr) continue;
                    for (const Fragment* t : *definers)
                        if (!(s.id == t->id)) links_of.push_back(PositionedLink{position(*t), JS_IMPORT_WEIGHT});
                }
            }
        }
    });
    if (!poll_run(run, 0, 1, 0)) return edges;
    size_t next_pair = 0;
    for (size_t fi = 0; fi < family.size(); ++fi) {
        if (!charge(polled++)) return edges;
        for (; next_pair < pairs.size() && pairs[next_pair].first_fragment == fi; ++next_pair) {
            const FilePair& p = pairs[next_pair];
            for (size_t j = 0; j < p.importer->fragments.size(); ++j) {
                const Fragment& s = *family[p.importer->fragments[j]];
                edges.add_row(position(s), std::move(pair_links[next_pair][j]), JS_REVERSE_FACTOR);
                if (!charge_after_adds()) return edges;
            }
            std::vector<std::vector<PositionedLink>>().swap(pair_links[next_pair]);
        }
    }
    return edges;
}

std::vector<DiscoveredPath> JavaScriptEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                          std::span<const std::string> candidates,
                                                                          RepoRoot root,
                                                                          const FileTextCache* file_cache,
                                                                          StopToken& run, RequestServices& services) const {
    return graded_by_hop(related_by_hop(changed, candidates, root, file_cache, run, services));
}

std::vector<RelatedFile> JavaScriptEdgeBuilder::related_by_hop(
    std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
    const FileTextCache*, StopToken& run, RequestServices& services) const {
    std::vector<std::string> frontier;
    for (const std::string& p : changed)
        if (is_js_family_path(p)) frontier.push_back(p);
    if (frontier.empty()) return {};

    StringSet changed_keys;
    for (const std::string& p : changed) changed_keys.insert(path_key(p));
    StringSet candidate_keys;
    StringMap<size_t> candidate_index;  // by path key, the first candidate of each
    for (size_t k = 0; k < candidates.size(); ++k) {
        std::string key = path_key(candidates[k]);
        candidate_index.try_emplace(key, k);
        candidate_keys.insert(std::move(key));
    }
    const std::string_view read_root = root ? *root : std::string_view{};
    const git::GitRun git{run, services};
    auto text_of = [&](std::string_view path) { return read_source_text(git, path, read_root); };

    StringSet result_keys;
    std::vector<RelatedFile> result;
    uint64_t polled = 0;
    // Each candidate is read once for both waves.
    std::vector<std::optional<std::string>> candidate_texts(candidates.size());
    std::vector<bool> candidate_read(candidates.size(), false);
    auto candidate_text = [&](size_t k) -> const std::optional<std::string>& {
        if (!candidate_read[k]) {
            candidate_texts[k] = text_of(candidates[k]);
            candidate_read[k] = true;
        }
        return candidate_texts[k];
    };
    // The first wave reads every script candidate that is not changed: they are read, and their facts
    // worked out, side by side on the pool first.
    {
        std::vector<size_t> ahead;
        for (size_t k = 0; k < candidates.size(); ++k)
            if (is_js_family_path(candidates[k]) && !changed_keys.contains(path_key(candidates[k]))) ahead.push_back(k);
        std::vector<char> read_ahead(ahead.size(), 0);
        pool::parallel_chunks(ahead.size(), JS_READ_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
                std::optional<std::string> text = text_of(candidates[ahead[i]]);
                if (text) (void)javascript_facts(*text);
                candidate_texts[ahead[i]] = std::move(text);
                read_ahead[i] = 1;
            }
        });
        for (size_t i = 0; i < ahead.size(); ++i)
            if (read_ahead[i]) candidate_read[ahead[i]] = true;
    }
    for (int wave = 0; wave < 2 && !frontier.empty(); ++wave) {
        // File names of the frontier.
        StringSet names;
        for (const std::string& p : frontier) {
            if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
            const std::string stem = unicode_lower(file_stem_string(p));
            names.insert(stem);
            if (stem == "index") {
                if (auto dir = util::parent_directory(p)) {
                    if (auto last = path_file_name_of(*dir)) names.insert(unicode_lower(*last));
                }
            }
            // A frontier file under the root is also named by its root-relative path without its extension.
            if (root && !root->empty()) {
                if (std::optional<std::string> under = relative_path_under_root(p, root)) {
                    std::string& rel = *under;
                    const std::string ext = util::lowercase_dot_extension(rel);
                    const size_t slash = rel.rfind('/');
                    const size_t dot = rel.rfind('.');
                    if (!ext.empty() && dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
                        rel.resize(dot);
                    names.insert(rel);
                }
            }
        }
        StringSet found_keys;
        std::vector<std::string> found;
        StringSet importer_keys;  // the found files whose own imports name a frontier file
        auto add_found = [&](std::string path, bool importer) {
            std::string key = path_key(path);
            if (importer) importer_keys.insert(key);
            if (found_keys.insert(std::move(key)).second) found.push_back(std::move(path));
        };
        // Reverse scan: candidates whose specifiers name a frontier file.
        const FrontierNames frontier_names(names, run, polled);
        for (size_t k = 0; k < candidates.size(); ++k) {
            if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
            const std::string& c = candidates[k];
            const std::string key = path_key(c);
            if (changed_keys.contains(key) || result_keys.contains(key) || !is_js_family_path(c)) continue;
            const auto& text = candidate_text(k);
            if (!text) continue;
            const SharedJavaScriptFacts text_facts = javascript_facts(*text);
            const StringSet& specs = text_facts->specifiers;
            if (std::any_of(specs.begin(), specs.end(),
                            [&](const std::string& spec) { return frontier_names.named_in(unicode_lower(spec)); }))
                add_found(c, true);
        }

        // Names the frontier exports, and candidates importing one of them by name. A frontier file that is a
        // candidate has its text read already.
        StringSet exported;
        std::vector<std::optional<std::string>> own_texts(frontier.size());
        std::vector<const std::optional<std::string>*> frontier_texts;
        frontier_texts.reserve(frontier.size());
        for (size_t i = 0; i < frontier.size(); ++i) {
            if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
            const auto at = candidate_index.find(path_key(frontier[i]));
            if (at != candidate_index.end()) {
                frontier_texts.push_back(&candidate_text(at->second));
            } else {
                own_texts[i] = text_of(frontier[i]);
                frontier_texts.push_back(&own_texts[i]);
            }
            if (!*frontier_texts.back()) continue;
            const SharedJavaScriptFacts text_facts = javascript_facts(**frontier_texts.back());
            for (const std::string& name : text_facts->declared_exports) exported.insert(unicode_lower(name));
        }
        if (!candidates.empty() && !exported.empty()) {
            for (size_t k = 0; k < candidates.size(); ++k) {
                if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
                const std::string& c = candidates[k];
                const std::string key = path_key(c);
                if (changed_keys.contains(key) || result_keys.contains(key) || found_keys.contains(key) ||
                    !is_js_family_path(c))
                    continue;
                const auto& text = candidate_text(k);
                if (!text) continue;
                const SharedJavaScriptFacts text_facts = javascript_facts(*text);
                const std::vector<std::string>& named = text_facts->named_imports;
                if (std::any_of(named.begin(), named.end(),
                                [&](const std::string& piece) { return exported.contains(unicode_lower(piece)); }))
                    add_found(c, true);
            }
        }

        // Forward resolution of the frontier's relative imports among the candidates.
        for (size_t i = 0; i < frontier_texts.size(); ++i) {
            if (!poll_run(run, polled++, BUILDER_POLL_STRIDE, 0)) break;
            if (!*frontier_texts[i]) continue;
            const SharedJavaScriptFacts text_facts = javascript_facts(**frontier_texts[i]);
            for (const std::string& spec : text_facts->specifiers) {
                if (spec.empty() || spec.front() != '.') continue;
                auto resolved = resolve_js_relative_import(frontier[i], spec, candidate_keys);
                if (!resolved) continue;
                const std::string key = path_key(*resolved);
                if (!changed_keys.contains(key) && !result_keys.contains(key)) add_found(std::move(*resolved), false);
            }
        }

        if (found.empty()) break;
        std::vector<std::string> next;
        for (std::string& p : found) {
            std::string key = path_key(p);
            // Only a file of the first wave imports a changed file itself.
            const bool imports_changed = wave == 0 && importer_keys.contains(key);
            result_keys.insert(std::move(key));
            if (is_js_family_path(p)) next.push_back(p);
            result.push_back(RelatedFile{std::move(p), static_cast<uint8_t>(wave + 1), imports_changed});
        }
        frontier = std::move(next);
    }
    return result;
}

}  // namespace quarvel::edges
