/*
 * Runs a language table through two entry points that share no state: one links the fragments of a
 * request, the other finds candidate files that changed files refer to. Linking builds one context
 * per call, fills its weights and file index, then lets the table's passes add edges through the
 * context's link methods. Those methods and the per-fragment poll share one stop flag, so a stop
 * seen anywhere ends the remaining work while the edges already made are still returned. Discovery
 * reads the changed texts first, then resolves relative paths, then matches names, and marks
 * same-scope files last, because that step only looks at files already found.
 */
#include "edges/semantic/script_common.hpp"

#include <unicode/uchar.h>

#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges::script {

void add_group(StringSet& out, const util::Regex& pattern, std::string_view text, size_t group) {
    pattern.for_each(text, [&](const util::Match& m) {
        if (m.has(group)) out.emplace(m.str(text, group));
        return true;
    });
}

StringSet group_set(const util::Regex& pattern, std::string_view text, size_t group) {
    StringSet out;
    add_group(out, pattern, text, group);
    return out;
}

std::string_view last_segment(std::string_view name, std::string_view separator) {
    // For "a::b::c" and "::" the last separator is at 4, so the result starts at 6 and is "c". The
    // view points into `name` and lives no longer than its text.
    const size_t at = name.rfind(separator);
    return at == std::string_view::npos ? name : name.substr(at + separator.size());
}

// ---------------------------------------------------------------------------------------------

void BuildContext::load_weights(std::span<const EdgeKind> kinds) {
    for (size_t i = 0; i < kinds.size() && i < MAX_KINDS; ++i) {
        // Skipping without compacting keeps slot i of `weight` matched to slot i of the table's
        // kinds; a skipped slot stays 0. An empty first slot would make r() 0.
        if (kinds[i].empty()) continue;
        const EdgeWeight& w = edge_weight(kinds[i]);
        weight[i] = w.weight;
        reverse[i] = w.reverse_factor;
    }
}

bool BuildContext::live(uint64_t stride) {
    // The flag is sticky: after one refusal the run is not polled again, so a later pass ends at
    // its first call.
    if (stopped) return false;
    stopped = !poll(polls++, stride, edges);
    return !stopped;
}

void BuildContext::link_all(const FragmentId& src, const std::vector<FragmentId>* targets, double w) {
    if (targets == nullptr || stopped) return;
    for (const FragmentId& target : *targets) {
        // A definer also finds itself in the index, so the self link is dropped here and passes
        // need not filter it.
        if (!(target == src)) add_edge_pair(edges, src, target, w, r());
        // Polling after each target, not once per list, lets a long target list be cut short;
        // links made before the stop stay in `edges`.
        if (!poll.after_adds(edges)) {
            stopped = true;
            return;
        }
    }
}

void BuildContext::link_listed(const DefinedNames& map, std::string_view key, const FragmentId& src, double w) {
    if (stopped) return;
    const auto it = map.find(key);
    if (it != map.end()) link_all(src, &it->second, w);
}

void BuildContext::link_defined(const FragmentId& src, std::string_view name, double w) {
    link_listed(defs, unicode_lower(name), src, w);
}

void BuildContext::link_defined_unless_own(const FragmentId& src, std::string_view name, const StringSet& own,
                                           double w) {
    // The test on `own` respects case while the lookup does not: with "Foo" in `own`, the name
    // "foo" is still looked up.
    if (!own.contains(name)) link_defined(src, name, w);
}

const FragmentId* BuildContext::representative(std::string_view path) {
    // Built on the first call and then reused. The map holds pointers into `files.entries`, so
    // `files` must be complete before that call and unchanged afterwards. When entries share a
    // path, the first one is kept.
    if (!representatives_) {
        representatives_.emplace();
        for (const FileIndexEntry& e : files.entries)
            representatives_->try_emplace(std::string(e.representative.path_view()), &e.representative);
    }
    const auto it = representatives_->find(path);
    return it == representatives_->end() ? nullptr : it->second;
}

bool is_language_file(const Language& lang, std::string_view path) { return lang.is_file(path); }

EdgeDict build_edges(const Language& lang, std::span<const Fragment> fragments, RepoRoot root, StopToken& run) {
    const std::vector<const Fragment*> kept =
        fragments_of_files_where(fragments, [&](std::string_view path) { return is_language_file(lang, path); });
    // Returning here spares a request without files of this language the cost of the file index.
    if (kept.empty()) return {};

    BuildContext ctx{run};
    ctx.all = fragments;
    ctx.root = root;
    ctx.load_weights(lang.kinds);
    // The index covers all fragments of the request, not just the kept ones, so a pass can also
    // look up files of other languages.
    ctx.files = build_file_index(fragments, root, &run,
                                 lang.reads_fragments_by_name ? FragmentsByName::Listed : FragmentsByName::Omitted);

    if (lang.define != nullptr) {
        for (const Fragment* f : kept) {
            // The explicit move is needed because `edges` is a member of a local; returning it
            // plainly would copy the whole dictionary.
            if (!ctx.live()) return std::move(ctx.edges);
            lang.define(*f, ctx);
        }
    }
    // `define` may be null but `link` is called unchecked, so each table that gets here must set
    // it.
    for (const Fragment* f : kept) {
        if (!ctx.live()) break;
        lang.link(*f, ctx);
    }
    if (lang.link_files != nullptr && ctx.live()) lang.link_files(kept, ctx);
    return std::move(ctx.edges);
}

// ---------------------------------------------------------------------------------------------

namespace {

bool is_changed_path(std::span<const std::string> changed, std::string_view path) {
    for (const auto& c : changed)
        if (same_path(c, path)) return true;
    return false;
}

bool already_listed(const std::vector<std::string>& out, std::string_view path) {
    for (const auto& p : out)
        if (same_path(p, path)) return true;
    return false;
}

// The found files whose code runs in a changed text's own scope.
PathSet same_scope_files(const Language& lang, std::span<const std::pair<const std::string*, std::string>> texts,
                         std::span<const std::string> found) {
    PathSet out;
    if (lang.same_scope_references == nullptr || found.empty()) return out;
    StringSet targets;
    for (const auto& [path, text] : texts) {
        StringSet refs;
        lang.same_scope_references(text, refs);
        for (const std::string& ref : refs)
            if (auto target = relative_reference_target(*path, ref)) targets.insert(std::move(*target));
    }
    if (targets.empty()) return out;
    for (const std::string& f : found)
        if (targets.contains(util::normalize_relative_path(f))) out.insert(f);
    return out;
}

}  // namespace

std::vector<DiscoveredPath> discover_files(const Language& lang, std::span<const std::string> changed,
                                           std::span<const std::string> candidates, RepoRoot root,
                                           const FileTextCache* cache, StopToken& run, RequestServices& services) {
    // The changed files of the language with their texts (an unreadable file is left out).
    std::vector<std::pair<const std::string*, std::string>> texts;
    uint64_t polls = 0;
    for (const auto& path : changed) {
        // A stop while the changed files are being read gives up the whole answer, unlike edge
        // building, which returns what it has.
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) return {};
        const bool by_extension = is_language_file(lang, path);
        if (!by_extension && lang.admits_text == nullptr) continue;
        // This test needs only the path and comes before the read, so files it rules out cost no
        // file access. Files recognised by path skip both admission tests.
        if (!by_extension && lang.may_admit_text != nullptr && !lang.may_admit_text(path)) continue;
        auto text = related_file_text({run, services}, cache, path, root);
        if (!text) continue;
        if (!by_extension && !lang.admits_text(path, *text)) continue;
        // The stored pointer refers to the caller's `changed` entry, which stays in place for the
        // whole call.
        texts.emplace_back(&path, std::move(*text));
    }
    if (texts.empty()) return {};

    std::vector<std::string> out;
    if (!lang.relative_suffixes.empty()) {
        StringMap<const std::string*> by_key;
        // Candidates whose paths differ only in case share a key, and the later one wins. The
        // original spelling is kept through the pointer, so results carry the candidate's own
        // path.
        for (const auto& c : candidates) by_key.insert_or_assign(unicode_lower(relative_path_lower(c, root)), &c);
        if (!by_key.empty()) {
            for (const auto& [path, text] : texts) {
                const std::string importer = relative_path_lower(*path, root);
                StringSet refs;
                lang.discovery_names(text, refs);
                for (const auto& ref : refs) {
                    for (const auto& c : relative_import_candidates(importer, ref, lang.relative_suffixes)) {
                        const auto it = by_key.find(unicode_lower(c));
                        if (it == by_key.end()) continue;
                        const std::string& hit = *it->second;
                        if (!is_changed_path(changed, hit) && !already_listed(out, hit)) out.push_back(hit);
                        // The first suffix that hits settles the reference, even when the hit is a
                        // changed or already listed file; later suffixes are not tried as a
                        // substitute.
                        break;
                    }
                }
            }
        }
    }
    if (lang.match_names) {
        StringSet names;
        // Names of all changed texts are pooled into one set, so a name used in several files is
        // matched once.
        for (const auto& [path, text] : texts) lang.discovery_names(text, names);
        for (auto& hit : match_candidates_by_names(names, changed, candidates, root))
            if (!already_listed(out, hit)) out.push_back(std::move(hit));
    }
    // Must run before `out` is moved from on the next line. It only marks files already in `out`;
    // a same-scope reference that discovery did not find adds no file.
    const PathSet importers = same_scope_files(lang, texts, out);
    return in_path_order(std::move(out), Evidence::Indirect, importers);
}

}  // namespace quarvel::edges::script
