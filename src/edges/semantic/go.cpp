#include "edges/semantic/go.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/container_hash/hash.hpp>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "facts/go.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/pattern_text.hpp"
#include "util/repo_path.hpp"
#include "util/stop_token.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

// Candidates per pool task when discovery reads their package clauses.
constexpr size_t GO_READ_GRAIN = 16;
// Fragments per pool task when the builder reads their facts and name uses.
constexpr size_t GO_FRAGMENT_GRAIN = 32;

// The text after the last "/" (all of it without one).
std::string_view last_slash_segment(std::string_view text) {
    const size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}


}  // namespace

bool is_go_path(std::string_view path) { return GO_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

StringSet go_import_paths(std::string_view text) { return go_text_facts(text)->import_paths; }

std::optional<std::string> go_package_name(std::string_view text) { return go_text_facts(text)->package; }

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The patterns' reading of one use of a capitalised word: what precedes it once white space is trimmed.
std::string_view text_before(std::string_view text, size_t begin) {
    return trim_end_unicode_white_space(text.substr(0, begin));
}

void add_call(GoNameUses& uses, std::string_view text, size_t begin, std::string_view word) {
    const std::string_view p = text_before(text, begin);
    if (p.ends_with("func")) return;
    if (p.ends_with('.')) uses.method_calls.emplace(word);
    else uses.calls.emplace(word);
}

void add_capitalized(GoNameUses& uses, std::string_view text, size_t begin, std::string_view word) {
    const std::string_view p = text_before(text, begin);
    if (!p.ends_with('.') && !p.ends_with("type")) uses.capitalized_words.emplace(word);
}

using SeenPairs =
    boost::unordered_flat_set<std::pair<std::string, std::string>, boost::hash<std::pair<std::string, std::string>>>;

void add_qualified(GoNameUses& uses, SeenPairs& seen, std::string_view q, std::string_view name) {
    std::pair<std::string, std::string> pair(q, name);
    if (seen.insert(pair).second) uses.qualified_names.push_back(std::move(pair));
}

// The three patterns' matches from one walk over the text's words. A word of the patterns is a run that
// `\b...\b` delimits, so each pattern reduces to a test of a word's first character and of the characters
// around it: a call is a capitalised word followed by optional white space and "("; a qualified name a word
// of two or more characters starting in lower case, a "." and a capitalised word.
void scan_name_uses(std::string_view text, GoNameUses& uses) {
    const util::PatternText t(text);
    SeenPairs seen;
    util::for_each_pattern_word(text, [&](size_t begin, size_t i) {
        const std::string_view word = text.substr(begin, i - begin);
        if (is_upper(word.front())) {
            if (t.is(t.spaces_end(i), '(')) add_call(uses, text, begin, word);
            add_capitalized(uses, text, begin, word);
        } else if (is_lower(word.front()) && word.size() >= 2 && t.is(i, '.') && i + 1 < text.size() &&
                   is_upper(text[i + 1])) {
            add_qualified(uses, seen, word, text.substr(i + 1, t.word_end(i + 1) - i - 1));
        }
    });
}

}  // namespace

GoNameUses go_name_uses(std::string_view text) {
    GoNameUses uses;
    scan_name_uses(text, uses);
    return uses;
}

namespace {

// A fragment's name uses lower-cased, each list in the order of its set in GoNameUses (qualified names in
// text order), read once for the index and the links.
struct LoweredNameUses {
    std::vector<std::string> calls;
    std::vector<std::string> method_calls;
    std::vector<std::string> capitalized_words;
    std::vector<std::pair<std::string, std::string>> qualified_names;
};

std::vector<std::string> lowered(const StringSet& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(unicode_lower(n));
    return out;
}

LoweredNameUses lowered(const GoNameUses& uses) {
    LoweredNameUses out{lowered(uses.calls), lowered(uses.method_calls), lowered(uses.capitalized_words), {}};
    out.qualified_names.reserve(uses.qualified_names.size());
    for (const auto& [q, name] : uses.qualified_names)
        out.qualified_names.emplace_back(unicode_lower(q), unicode_lower(name));
    return out;
}

// What the indexing passes learn of the Go fragments.
struct GoIndex {
    StringMap<FragmentId> representatives;  // of each file
    std::vector<SharedGoTextFacts> facts;   // by position in the Go list
    std::vector<LoweredNameUses> uses;      // by position in the Go list
    StringMap<StringSet> files_by_package;
    StringMap<std::vector<FragmentId>> representatives_by_package;
    StringMap<std::vector<FragmentId>> representatives_by_directory;
    std::vector<std::string> directory_order;  // keys of representatives_by_directory, first-seen order
    StringMap<std::vector<std::string>> directories_by_last_segment;
    StringMap<StringSet> defining_files_by_name;
    StringMap<std::vector<FragmentId>> type_definitions_by_name;
    StringMap<std::vector<FragmentId>> func_definitions_by_name;
    StringMap<StringSet> referencing_files_by_name;  // up to one past the common-name limit
    StringSet init_files;
    StringMap<std::string> package_by_file;
    StringMap<StringSet> imports_by_file;
    StringMap<StringSet> import_segments_by_file;

    [[nodiscard]] bool is_representative(const Fragment& f) const {
        const FragmentId* rep = find_in(representatives, f.path());
        return rep != nullptr && *rep == f.id;
    }
    [[nodiscard]] const std::string* package_of(std::string_view path) const { return find_in(package_by_file, path); }
};

struct GoWeights {
    double imported = edge_weight("go_import").weight;
    double type = edge_weight("go_type").weight;
    double func = edge_weight("go_func").weight;
    double same_package = edge_weight("go_same_package").weight;
    double reverse = edge_weight("go_import").reverse_factor;
};

// The text facts and the name uses of every fragment, read side by side on the pool and kept by position.
// False once the run says stop.
bool read_fragments(std::span<const Fragment* const> go, StopToken& run, GoIndex& ix) {
    ix.facts.resize(go.size());
    ix.uses.resize(go.size());
    pool::parallel_chunks(go.size(), GO_FRAGMENT_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            ix.facts[i] = go_text_facts(go[i]->content_view());
            ix.uses[i] = lowered(go_name_uses(go[i]->content_view()));
        }
    });
    return poll_run(run, 0, 1, 0);
}

// Declarations, init functions and file packages, and each file's representative by package and by
// directory. False once the run says stop.
bool index_declarations(std::span<const Fragment* const> go, RepoRoot root, StopToken& run, GoIndex& ix) {
    std::vector<std::optional<std::string>> packages(go.size());
    for (size_t i = 0; i < go.size(); ++i) {
        if (!poll_run(run, i, BUILDER_POLL_STRIDE, 0)) return false;
        const Fragment& f = *go[i];
        const std::string_view p = f.path();
        const bool rep = ix.is_representative(f);
        if (const std::optional<std::string>& name = ix.facts[i]->package) {
            packages[i] = unicode_lower(*name);
            map_slot(ix.files_by_package, *packages[i]).emplace(p);
            if (rep) map_slot(ix.representatives_by_package, *packages[i]).push_back(f.id);
        }
        if (root && rep) {
            if (const std::optional<RepoPath> rel = relative_to_root(*root, p)) {
                if (auto dir = util::parent_directory(rel->bytes())) {
                    const std::string d = utf8_lossy(*dir);
                    if (!ix.representatives_by_directory.contains(d)) ix.directory_order.push_back(d);
                    map_slot(ix.representatives_by_directory, d).push_back(f.id);
                }
            }
        }
        for (const std::string& n : ix.facts[i]->type_names) {
            const std::string k = unicode_lower(n);
            map_slot(ix.defining_files_by_name, k).emplace(p);
            map_slot(ix.type_definitions_by_name, k).push_back(f.id);
        }
        for (const std::string& n : ix.facts[i]->func_names) {
            const std::string k = unicode_lower(n);
            map_slot(ix.defining_files_by_name, k).emplace(p);
            map_slot(ix.func_definitions_by_name, k).push_back(f.id);
        }
        if (ix.facts[i]->declares_init) ix.init_files.emplace(p);
    }
    for (size_t i = 0; i < go.size(); ++i)
        if (packages[i]) ix.package_by_file.insert_or_assign(std::string(go[i]->path()), *packages[i]);
    return true;
}

// Directories by their last segment, imports and their last segments.
void index_imports(std::span<const Fragment* const> go, GoIndex& ix) {
    for (const std::string& d : ix.directory_order)
        map_slot(ix.directories_by_last_segment, last_slash_segment(d)).push_back(d);
    for (size_t i = 0; i < go.size(); ++i) {
        const StringSet& paths = ix.facts[i]->import_paths;
        if (paths.empty()) continue;
        StringSet& into = map_slot(ix.imports_by_file, go[i]->path());
        for (const std::string& p : paths) into.insert(p);
    }
    for (const auto& [path, paths] : ix.imports_by_file) {
        StringSet& into = map_slot(ix.import_segments_by_file, path);
        for (const std::string& p : paths) into.insert(unicode_lower(last_slash_segment(p)));
    }
}

// The names each fragment uses, and the files using each declared name (up to one past the common-name
// limit). False once the run says stop.
bool index_name_uses(std::span<const Fragment* const> go, StopToken& run, GoIndex& ix) {
    for (size_t i = 0; i < go.size(); ++i) {
        if (!poll_run(run, i, BUILDER_POLL_STRIDE, 0)) return false;
        auto count = [&](const std::string& k) {
            if (!ix.defining_files_by_name.contains(k)) return;
            StringSet& s = map_slot(ix.referencing_files_by_name, k);
            if (s.size() <= GO_MAX_REFERENCING_FILES) s.emplace(go[i]->path());
        };
        for (const std::string& n : ix.uses[i].capitalized_words) count(n);
        for (const std::string& n : ix.uses[i].calls) count(n);
    }
    return true;
}

// The links of one fragment: each pair from it to another fragment, with the import's reverse factor.
struct GoLinks {
    const Fragment& from;
    EdgeDict& edges;
    double reverse;

    void pair(const FragmentId& t, double w) const {
        if (!(t == from.id)) add_edge_pair(edges, from.id, t, w, reverse);
    }
    void pair_all(const std::vector<FragmentId>* targets, double w) const {
        if (targets != nullptr)
            for (const FragmentId& t : *targets) pair(t, w);
    }
};

// A representative's imports reach the representatives of the package named by the import's last segment,
// and of every directory whose path the import ends with or holds.
void link_imports(const GoIndex& ix, const GoWeights& w, const GoLinks& links) {
    const StringSet* imports = find_in(ix.imports_by_file, links.from.path());
    if (imports == nullptr) return;
    for (const std::string& ip : *imports) {
        const std::string k = unicode_lower(last_slash_segment(ip));
        if (set_size(ix.files_by_package, k) <= GO_MAX_NAME_FILES)
            links.pair_all(find_in(ix.representatives_by_package, k), w.imported);
        size_t at = 0;
        for (;;) {
            const size_t slash = ip.find('/', at);
            const std::string_view piece =
                std::string_view(ip).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (const auto* dirs = find_in(ix.directories_by_last_segment, piece)) {
                for (const std::string& d : *dirs) {
                    const std::string slash_d = "/" + d;
                    const bool names_d = ip == d || std::string_view(ip).ends_with(slash_d) ||
                                         ip.find(slash_d + "/") != std::string::npos;
                    if (names_d) links.pair_all(find_in(ix.representatives_by_directory, d), w.imported);
                }
            }
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
    }
}

// Names used reach their definitions when few files define them; a name used in many files reaches only the
// definitions in the user's own package or in a package it imports.
void link_names(const std::vector<std::string>& names, const StringMap<std::vector<FragmentId>>& definitions,
                double weight, const GoIndex& ix, const GoLinks& links) {
    const std::string_view p = links.from.path();
    const std::string* own_package = ix.package_of(p);
    const StringSet* segments = find_in(ix.import_segments_by_file, p);
    for (const std::string& k : names) {
        if (set_size(ix.defining_files_by_name, k) > GO_MAX_NAME_FILES) continue;
        const std::vector<FragmentId>* targets = find_in(definitions, k);
        if (targets == nullptr) continue;
        const bool common = set_size(ix.referencing_files_by_name, k) > GO_MAX_REFERENCING_FILES;
        for (const FragmentId& t : *targets) {
            if (common) {
                const std::string* tp = ix.package_of(t.path_view());
                if (tp == nullptr) continue;
                const bool near =
                    (own_package != nullptr && *tp == *own_package) || (segments != nullptr && segments->contains(*tp));
                if (!near) continue;
            }
            links.pair(t, weight);
        }
    }
}

// Method calls reach function definitions of the caller's own package (or, for a file without a package
// clause, of such files).
void link_method_calls(const LoweredNameUses& uses, const GoIndex& ix, const GoWeights& w, const GoLinks& links) {
    const std::string* own_package = ix.package_of(links.from.path());
    for (const std::string& k : uses.method_calls) {
        if (set_size(ix.defining_files_by_name, k) > GO_MAX_NAME_FILES) continue;
        const std::vector<FragmentId>* targets = find_in(ix.func_definitions_by_name, k);
        if (targets == nullptr) continue;
        for (const FragmentId& t : *targets) {
            const std::string* tp = ix.package_of(t.path_view());
            const bool same = (tp == nullptr && own_package == nullptr) ||
                              (tp != nullptr && own_package != nullptr && *tp == *own_package);
            if (same) links.pair(t, w.func);
        }
    }
}

// q.Name reaches Name's definitions in package q; failing those, the representatives of package q.
void link_qualified_names(const LoweredNameUses& uses, const GoIndex& ix, const GoWeights& w, const GoLinks& links) {
    for (const auto& [kq, kn] : uses.qualified_names) {
        if (set_size(ix.files_by_package, kq) > GO_MAX_NAME_FILES) continue;
        bool linked = false;
        for (const auto* list : {find_in(ix.func_definitions_by_name, kn), find_in(ix.type_definitions_by_name, kn)}) {
            if (list == nullptr) continue;
            for (const FragmentId& t : *list) {
                const std::string* tp = ix.package_of(t.path_view());
                if (tp == nullptr || *tp != kq || t == links.from.id) continue;
                links.pair(t, w.func);
                linked = true;
            }
        }
        if (!linked) links.pair_all(find_in(ix.representatives_by_package, kq), w.func);
    }
}

// The passes in order: the fragments' facts and name uses (read on the pool), declarations, imports, the
// files using each name, then the links of each fragment. Every pass over the fragments polls; linking
// charges as it adds, and once the run says stop no more links are made.
EdgeDict link_go(std::span<const Fragment* const> go, RepoRoot root, StopToken& run, GoIndex& ix) {
    EdgeDict edges;
    ix.representatives = representative_fragments_by_path_refs(go);
    if (!read_fragments(go, run, ix)) return edges;
    if (!index_declarations(go, root, run, ix)) return edges;
    index_imports(go, ix);
    if (!index_name_uses(go, run, ix)) return edges;

    const GoWeights w;
    ChargingPoll poll{run};
    for (size_t i = 0; i < go.size(); ++i) {
        const Fragment& f = *go[i];
        if (!poll(i, BUILDER_POLL_STRIDE, edges)) return edges;
        const GoLinks links{f, edges, w.reverse};
        const bool rep = ix.is_representative(f);
        if (rep) link_imports(ix, w, links);
        link_names(ix.uses[i].capitalized_words, ix.type_definitions_by_name, w.type, ix, links);
        link_names(ix.uses[i].calls, ix.func_definitions_by_name, w.func, ix, links);
        link_method_calls(ix.uses[i], ix, w, links);
        link_qualified_names(ix.uses[i], ix, w, links);
        if (const std::string* own_package = ix.package_of(f.path()); rep && own_package != nullptr) {
            const double x = ix.init_files.contains(f.path()) ? GO_INIT_PACKAGE_WEIGHT : w.same_package;
            links.pair_all(find_in(ix.representatives_by_package, *own_package), x);
        }
    }
    return edges;
}

}  // namespace

BuiltEdges GoEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run,
                                RequestServices& services) const {
    std::vector<const Fragment*> go = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_go_path(p); });
    if (go.empty()) return EdgeDict{};
    auto ix = std::make_shared<GoIndex>();
    EdgeDict edges = link_go(go, root, run, *ix);
    // The index holds the facts and the name uses of every Go fragment: a pass of a hundred thousand
    // functions took a fifth of a second to free it, and a stop that came in the meantime waited for that.
    // It is freed off the road, whether the run stopped or not.
    pool::release_later(std::move(ix));
    return edges;
}

std::vector<DiscoveredPath> GoEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                  std::span<const std::string> candidates,
                                                                  RepoRoot root,
                                                                  const FileTextCache* file_cache,
                                                                  StopToken& run, RequestServices& services) const {
    return graded_by_hop(related_by_hop(changed, candidates, root, file_cache, run, services));
}

std::vector<RelatedFile> GoEdgeBuilder::related_by_hop(
    std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
    const FileTextCache* file_cache, StopToken& run, RequestServices& services) const {
    std::vector<std::string_view> go_changed;
    for (const std::string& p : changed)
        if (is_go_path(p)) go_changed.push_back(p);
    if (go_changed.empty()) return {};

    StringSet changed_keys;
    for (const std::string& p : changed) changed_keys.insert(path_key(p));
    std::vector<std::string_view> go_candidates;
    for (const std::string& c : candidates)
        if (is_go_path(c) && !changed_keys.contains(path_key(c))) go_candidates.push_back(c);

    StringSet related_keys;
    std::vector<RelatedFile> related;
    auto relate = [&](std::string_view c, int hop, bool imports_changed) {
        if (!related_keys.insert(path_key(c)).second) return false;
        related.push_back(RelatedFile{std::string(c), static_cast<uint8_t>(hop), imports_changed});
        return true;
    };

    // Package and imports of a readable Go text with a package clause.
    struct Package {
        std::string name;
        StringSet import_keys;  // lower-cased last segments of the import paths
    };
    auto package_of = [](std::string_view text) -> std::optional<Package> {
        const SharedGoTextFacts facts = go_text_facts(text);
        if (!facts->package) return std::nullopt;
        StringSet keys;
        for (const std::string& p : facts->import_paths) keys.insert(unicode_lower(last_slash_segment(p)));
        return Package{unicode_lower(*facts->package), std::move(keys)};
    };
    auto read_package = [&](std::string_view path) -> std::optional<Package> {
        auto text = related_file_text({run, services}, file_cache, path, root);
        if (!text) return std::nullopt;
        return package_of(*text);
    };

    // Read side by side on the pool, by position; a stop leaves the candidates from the first one not read
    // without a package.
    std::vector<std::optional<Package>> candidate_packages(go_candidates.size());
    std::vector<char> read(go_candidates.size(), 0);
    pool::parallel_chunks(go_candidates.size(), GO_READ_GRAIN, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) {
            if (!poll_run(run, k - begin, BUILDER_POLL_STRIDE, 0)) return;
            read[k] = 1;
            candidate_packages[k] = read_package(go_candidates[k]);
        }
    });
    if (const auto unread = std::find(read.begin(), read.end(), 0); unread != read.end())
        for (size_t k = static_cast<size_t>(unread - read.begin()); k < candidate_packages.size(); ++k)
            candidate_packages[k].reset();

    // Same directory as a changed Go file. A file of the changed file's own package reaches it without an
    // import, and a test package beside it (`package store_test`) imports it: both import the changed module.
    std::vector<std::optional<Package>> changed_packages;
    changed_packages.reserve(go_changed.size());
    StringMap<StringSet> packages_by_dir;  // directory key -> the packages of its changed files
    for (std::string_view p : go_changed) {
        changed_packages.push_back(read_package(p));
        if (auto dir = util::parent_directory(p)) {
            StringSet& packages = packages_by_dir[path_key(*dir)];
            if (changed_packages.back()) packages.insert(changed_packages.back()->name);
        }
    }
    for (size_t k = 0; k < go_candidates.size(); ++k) {
        auto dir = util::parent_directory(go_candidates[k]);
        if (!dir) continue;
        const auto packages = packages_by_dir.find(path_key(*dir));
        if (packages == packages_by_dir.end()) continue;
        const std::optional<Package>& c = candidate_packages[k];
        const bool own_package =
            c && (packages->second.contains(c->name) ||
                  std::ranges::any_of(packages->second, [&](const std::string& n) { return c->import_keys.contains(n); }));
        relate(go_candidates[k], 1, own_package);
    }

    // The packages of the files each hop starts from: the changed files, then the files the hop before found.
    std::vector<const Package*> frontier;
    for (const std::optional<Package>& p : changed_packages)
        if (p) frontier.push_back(&*p);
    for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
        std::vector<const Package*> next;
        for (const Package* from : frontier) {
            for (size_t k = 0; k < go_candidates.size(); ++k) {
                const std::optional<Package>& c = candidate_packages[k];
                if (!c || related_keys.contains(path_key(go_candidates[k]))) continue;
                const bool importer = c->import_keys.contains(from->name);
                if (from->import_keys.contains(c->name) || importer) {
                    // A file importing a changed file's package at the first hop imports the changed module.
                    relate(go_candidates[k], hop + 1, importer && hop == 0);
                    next.push_back(&*c);
                }
            }
        }
        frontier = std::move(next);
    }
    return related;
}

}  // namespace quarvel::edges
