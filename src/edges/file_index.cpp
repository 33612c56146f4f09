/*
 * Turns fragment paths into comparable texts and groups fragments by the file they belong to. Each
 * path has one representative fragment, picked by a single comparison that the map builders and
 * the single-list lookup share. build_file_index first lists fragments by file name if asked, then
 * works out the representatives, then writes one entry per path and files its number under each
 * path segment. find_by_name_or_suffix reads those segment lists back, so it needs an index built
 * beforehand and a name lower-cased the same way. A stop can end the building between these
 * stages, leaving later tables empty or partly filled.
 */
#include "edges/file_index.hpp"

#include <algorithm>

#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

namespace {

bool representative_beats(const Fragment& candidate, const Fragment& kept) {
    if (candidate.token_count != kept.token_count) return candidate.token_count > kept.token_count;
    if (candidate.id.start_line != kept.id.start_line) return candidate.id.start_line < kept.id.start_line;
    return candidate.id.end_line < kept.id.end_line;
}

// `get` must return a reference to a fragment that outlives the call, because addresses are held
// until the end; a returned temporary would dangle. That is why the callers' lambdas spell out
// `const Fragment&`.
template <class Get>
StringMap<FragmentId> representatives(size_t n, Get&& get, StopToken* run = nullptr) {
    StringMap<const Fragment*> best;
    // A file's fragments mostly lie side by side: the path is looked up once per run of them (an entry stays
    // where it is until the next insertion).
    auto it = best.end();
    for (size_t i = 0; i < n; ++i) {
        if (run != nullptr && !poll_run(*run, i, FILE_INDEX_POLL_STRIDE)) return {};
        const Fragment& f = get(i);
        bool inserted = false;
        if (it == best.end() || it->first != f.path()) {
            it = best.find(f.path());
            if (it == best.end()) {
                it = best.emplace(std::string(f.path()), &f).first;
                inserted = true;
            }
        }
        if (!inserted && representative_beats(f, *it->second)) it->second = &f;
    }
    // Ids are copied only for the winners, once the scan is over.
    StringMap<FragmentId> out;
    out.reserve(best.size());
    for (const auto& [path, f] : best) out.emplace(path, f->id);
    return out;
}

}  // namespace

std::optional<std::string_view> path_file_name_of(std::string_view path) { return util::last_normal_component(path); }

// Without a usable root this falls back to the bare file name, unlike path_relative_to_root, which
// falls back to the whole path.
std::string relative_path_lower(std::string_view path, RepoRoot root) {
    if (root) {
        if (auto rel = relative_to_root(*root, path)) return unicode_lower(rel->bytes());
    }
    if (auto name = path_file_name_of(path)) return unicode_lower(*name);
    return {};
}

std::string file_stem_string(std::string_view path) { return utf8_lossy(util::file_stem(path)); }

std::optional<std::string> lower_file_name(std::string_view path) {
    const auto name = path_file_name_of(path);
    if (!name) return std::nullopt;
    return unicode_lower(*name);
}

std::optional<std::string> relative_path_under_root(std::string_view path, RepoRoot root) {
    if (!root) return std::nullopt;
    const std::optional<RepoPath> rel = relative_to_root(*root, path);
    // A result equal to the input means nothing was cut off, which counts as no relative path
    // here.
    if (!rel || rel->bytes() == path) return std::nullopt;
    return rel->text();
}

std::string path_relative_to_root(std::string_view path, RepoRoot root) {
    if (auto rel = relative_path_under_root(path, root)) return std::move(*rel);
    return utf8_lossy(path);
}

// "src" and "a.h" give "src/a.h", as do "src/" and "a.h"; "src" and "/a.h" give "/a.h".
std::string join_path_text(std::string_view dir, std::string_view rel) {
    if (rel.starts_with('/') || dir.empty()) return std::string(rel);
    std::string out(dir);
    if (!out.ends_with('/')) out.push_back('/');
    out.append(rel);
    return out;
}

StringMap<FragmentId> representative_fragments_by_path(std::span<const Fragment> fragments, StopToken* run) {
    return representatives(fragments.size(), [&](size_t i) -> const Fragment& { return fragments[i]; }, run);
}

const Fragment* representative_of(std::span<const Fragment* const> fragments) {
    const Fragment* best = nullptr;
    for (const Fragment* f : fragments)
        if (best == nullptr || representative_beats(*f, *best)) best = f;
    return best;
}

// Entries are dereferenced unchecked, so none may be null.
StringMap<FragmentId> representative_fragments_by_path_refs(std::span<const Fragment* const> fragments) {
    return representatives(fragments.size(), [&](size_t i) -> const Fragment& { return *fragments[i]; });
}

FileIndex build_file_index(std::span<const Fragment> fragments, RepoRoot root, StopToken* run,
                           FragmentsByName by_name) {
    FileIndex index;
    if (root) index.root = std::string(*root);
    // The name of a file is worked out once per run of its fragments.
    std::string_view named;
    // Points at the list of the current file name, fetched again at each change of path, before
    // anything else is inserted into the map. Null while the path has no file name, and such
    // fragments are not listed.
    std::vector<FragmentId>* listed = nullptr;
    for (size_t i = 0; i < fragments.size() && by_name == FragmentsByName::Listed; ++i) {
        if (run != nullptr && !poll_run(*run, i, FILE_INDEX_POLL_STRIDE)) return index;
        const Fragment& f = fragments[i];
        if (i == 0 || f.path() != named) {
            named = f.path();
            const auto name = path_file_name_of(named);
            listed = name ? &index.fragments_by_file_name[unicode_lower(*name)] : nullptr;
        }
        if (listed != nullptr) listed->push_back(f.id);
    }
    if (run != nullptr && !poll_run(*run, 0, 1)) return index;
    const StringMap<FragmentId> reps = representative_fragments_by_path(fragments, run);
    StringSet seen;
    std::string_view last;
    for (size_t i = 0; i < fragments.size(); ++i) {
        // A stop while the representatives were worked out leaves `reps` empty, so this poll has
        // to come before the lookup below, which dereferences its result unchecked.
        if (run != nullptr && !poll_run(*run, i, FILE_INDEX_POLL_STRIDE)) return index;
        const Fragment& f = fragments[i];
        // Skips the rest of a run cheaply; `seen` then catches a path that returns after other
        // files. The `i > 0` test keeps an empty first path from matching the still empty `last`.
        if (i > 0 && f.path() == last) continue;
        last = f.path();
        if (!seen.insert(std::string(f.path())).second) continue;
        std::string rel = unicode_lower(path_relative_to_root(f.path(), root));
        // The number the entry will get when it is appended at the end of this pass; nothing may
        // leave the pass in between, or the segment lists would point past `entries`.
        const auto idx = static_cast<uint32_t>(index.entries.size());
        size_t pos = 0;
        while (true) {
            const size_t slash = rel.find('/', pos);
            const std::string_view piece =
                std::string_view(rel).substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            auto& list = map_slot(index.entries_by_segment, piece);
            // Numbers only grow, so looking at the last one is enough to avoid repeats: "a/b/a" is
            // listed once under "a".
            if (list.empty() || list.back() != idx) list.push_back(idx);
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
        index.entries.push_back(FileIndexEntry{std::move(rel), reps.find(f.path())->second});
    }
    return index;
}

// The pointers lead into `index.entries`, so the index must outlive them and stay unchanged. A
// name containing "/" finds nothing, since no segment holds one.
std::vector<const FragmentId*> find_by_name_or_suffix(const FileIndex& index, std::string_view name) {
    std::vector<const FragmentId*> out;
    auto it = index.entries_by_segment.find(name);
    if (it == index.entries_by_segment.end()) return out;
    for (uint32_t i : it->second) {
        const FileIndexEntry& e = index.entries[i];
        const std::string_view q = e.rel_path_lower;
        // The segment list also holds paths with `name` as a directory, so the end is checked: for
        // "a.h", "src/a.h" passes with "/" at position 7 - 3 - 1 = 3, while "a.h/b.c" is dropped.
        if (q == name ||
            (q.size() > name.size() && q.ends_with(name) && q[q.size() - name.size() - 1] == '/')) {
            out.push_back(&e.representative);
        }
    }
    return out;
}

// Nothing is deduplicated: a set holding both "Foo" and "foo" appends `id` twice under "foo".
void index_defined_names(DefinedNames& map, const StringSet& names, const FragmentId& id) {
    for (const std::string& name : names) map[unicode_lower(name)].push_back(id);
}

}  // namespace quarvel::edges
