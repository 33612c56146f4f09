/*
 * Turns reference text into weighted edges by looking it up in a FileIndex, and derives module
 * names, candidate matches and word sets from paths and source text. link_reference handles bare
 * names and hands over to link_path_reference when the reference has a slash or no file carries
 * the name; both drop ambiguous results and end in link_hits. link_relative_import has no such
 * limit: it tries the ordered spellings from relative_import_candidates and stops at the first
 * indexed file. Apart from the cursor in CapturePairs, nothing is kept between calls.
 */
#include "edges/resolve.hpp"

#include <algorithm>

#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {

namespace {

std::string_view after_last_slash(std::string_view s) {
    const size_t slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

void link_hits(const FragmentId& src, const std::vector<const FragmentId*>& hits, EdgeDict& edges, double w,
               double r) {
    for (const FragmentId* t : hits) {
        if (!(*t == src)) add_edge_pair(edges, src, *t, w, r);
    }
}

// Whether `p` occurs in `q` as a run of whole "/" segments.
bool holds_segments(std::string_view q, std::string_view p) {
    // Both sides must come in lower-cased, since the comparison is byte by byte. For `p` = "b/c"
    // it accepts "b/c", "a/b/c", "b/c/d" and "a/b/c/d", but not "ab/c", where the byte before the
    // run is "a" and not a slash.
    if (q == p) return true;
    if (q.size() > p.size()) {
        if (q.ends_with(p) && q[q.size() - p.size() - 1] == '/') return true;
        if (q.starts_with(p) && q[p.size()] == '/') return true;
    }
    if (q.size() >= p.size() + 2) {
        std::string needle;
        needle.reserve(p.size() + 2);
        needle.push_back('/');
        needle.append(p);
        needle.push_back('/');
        if (q.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

void link_reference(const FragmentId& src, std::string_view ref, const FileIndex& index, EdgeDict& edges, double w,
                    double r) {
    if (ref.find('/') != std::string_view::npos) {
        link_path_reference(src, ref, index, edges, w, r);
        return;
    }
    const std::string name = unicode_lower(ref);
    std::vector<const FragmentId*> hits = find_by_name_or_suffix(index, name);
    if (hits.empty()) {
        link_path_reference(src, ref, index, edges, w, r);
        return;
    }
    // Too many files share the name to tell which is meant. This returns without the path
    // fallback, which is kept for names with no file at all.
    if (hits.size() >= AMBIGUOUS_MATCHES) return;
    link_hits(src, hits, edges, w, r);
}

// The returned pointers lead into index.entries, so they are valid only while the index lives and
// its entries stay in place.
std::vector<const FragmentId*> find_by_path_suffix(const FileIndex& index, std::string_view p,
                                                   std::span<const uint32_t> last_segment_entries) {
    std::vector<const FragmentId*> out;
    for (uint32_t i : last_segment_entries) {
        const FileIndexEntry& e = index.entries[i];
        if (holds_segments(e.rel_path_lower, p)) out.push_back(&e.representative);
    }
    return out;
}

void link_path_reference(const FragmentId& src, std::string_view ref, const FileIndex& index, EdgeDict& edges,
                         double w, double r) {
    while (!ref.empty() && ref.front() == '/') ref.remove_prefix(1);
    while (!ref.empty() && ref.back() == '/') ref.remove_suffix(1);
    if (ref.empty()) return;
    const std::string p = unicode_lower(ref);
    // The last segment narrows the search before whole paths are compared: "/Roles/Web/" has
    // become "roles/web", and only the entries listed under "web" are tested.
    auto it = index.entries_by_segment.find(after_last_slash(p));
    if (it == index.entries_by_segment.end()) return;
    std::vector<const FragmentId*> hits = find_by_path_suffix(index, p, it->second);
    if (hits.empty() || hits.size() >= AMBIGUOUS_MATCHES) return;
    link_hits(src, hits, edges, w, r);
}

bool link_relative_import(const FragmentId& src, std::string_view ref, std::span<const std::string_view> suffixes,
                          const FileIndex& index, double w, double r, EdgeDict& edges) {
    RepoRoot root;
    if (index.root) root = std::string_view(*index.root);
    const std::string rel = path_relative_to_root(src.path_view(), root);
    for (const std::string& c : relative_import_candidates(rel, ref, suffixes)) {
        const std::string cl = unicode_lower(c);
        auto it = index.entries_by_segment.find(after_last_slash(cl));
        if (it == index.entries_by_segment.end()) continue;
        for (uint32_t i : it->second) {
            const FileIndexEntry& e = index.entries[i];
            if (e.rel_path_lower != cl) continue;
            // Paths are compared here, not ids, so no fragment is linked to the representative of
            // its own file. The import still counts as resolved, which keeps later candidates from
            // being tried.
            if (e.representative.path_view() != src.path_view()) add_edge_pair(edges, src, e.representative, w, r);
            return true;
        }
    }
    return false;
}

// With importer "src/app/a.ts", reference "../util" and suffixes "" and ".ts", the first base
// joins to "src/app/../util" and gives "src/util" and "src/util.ts"; the second starts at
// "../util", climbs above the root and gives nothing.
std::vector<std::string> relative_import_candidates(std::string_view importer_rel, std::string_view ref,
                                                    std::span<const std::string_view> suffixes) {
    const size_t slash = importer_rel.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : importer_rel.substr(0, slash);
    const std::string_view trimmed = trim_unicode_white_space(ref);
    std::vector<std::string> out;
    for (std::string_view base : {dir, std::string_view{}}) {
        std::string joined;
        if (!base.empty() && !trimmed.starts_with('/')) {
            joined.append(base).push_back('/');
            joined.append(trimmed);
        } else {
            std::string_view r = trimmed;
            while (!r.empty() && r.front() == '/') r.remove_prefix(1);
            joined.assign(r);
        }
        std::vector<std::string_view> kept;
        bool abandoned = false;
        size_t pos = 0;
        while (pos <= joined.size()) {
            size_t next = joined.find('/', pos);
            if (next == std::string::npos) next = joined.size();
            const std::string_view piece = std::string_view(joined).substr(pos, next - pos);
            pos = next + 1;
            if (piece.empty() || piece == ".") continue;
            if (piece == "..") {
                if (kept.empty()) {
                    abandoned = true;
                    break;
                }
                kept.pop_back();
                continue;
            }
            kept.push_back(piece);
        }
        if (abandoned || kept.empty()) continue;
        std::string normal;
        for (std::string_view k : kept) {
            if (!normal.empty()) normal.push_back('/');
            normal.append(k);
        }
        for (std::string_view suffix : suffixes) {
            std::string cand = normal + std::string(suffix);
            if (std::find(out.begin(), out.end(), cand) == out.end()) out.push_back(std::move(cand));
        }
    }
    return out;
}

std::optional<std::string> relative_reference_target(std::string_view from, std::string_view ref) {
    ref = trim_unicode_white_space(ref);
    // Trimming comes first so that leading white space cannot hide a slash. A colon anywhere rules
    // the reference out, not just one near the front.
    if (ref.empty() || ref.starts_with('/') || ref.find(':') != std::string_view::npos) return std::nullopt;
    std::string joined(util::directory_of(from));
    if (!joined.empty()) joined.push_back('/');
    joined.append(ref);
    return util::normalize_relative_path(joined);
}

std::string module_name_for_path(std::string_view path, RepoRoot root) {
    std::string_view p = path;
    // Declared out here because `p`, and the components cut from it, may view this buffer until
    // the name is joined.
    std::string stripped;
    if (root && path.starts_with('/')) {
        if (std::optional<RepoPath> rel = relative_to_root(*root, path)) {
            stripped = rel->bytes();
            p = stripped;
        }
    }
    std::vector<std::string_view> comps;
    for (std::string_view c : util::walker_components(p)) {
        if (is_valid_utf8(c)) comps.push_back(c);
    }
    std::vector<std::string_view> rest;
    // The leftmost marker wins, so "packages/ui/src/button" becomes "ui.src.button".
    auto anchor = std::find_if(comps.begin(), comps.end(),
                               [](std::string_view c) { return c == "src" || c == "lib" || c == "packages"; });
    if (anchor != comps.end()) {
        rest.assign(anchor + 1, comps.end());
        // Three components are the least that leave a name after two are removed.
        // "src/main/java/app/Foo.java" keeps "app/Foo.java" here, whereas "src/java/Foo.java" is
        // untouched because only two follow the anchor.
        if (*anchor == "src" && rest.size() >= 3 &&
            (rest[1] == "kotlin" || rest[1] == "groovy" || rest[1] == "scala" || rest[1] == "java")) {
            rest.erase(rest.begin(), rest.begin() + 2);
        }
    } else {
        rest = comps;
    }
    if (rest.empty()) return {};
    std::string_view& last = rest.back();
    if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) {
        if (CODE_EXTENSIONS().contains(last.substr(dot))) last = last.substr(0, dot);
    }
    // This has to follow the extension step, since "__init__.py" would not compare equal.
    // "pkg/__init__.py" becomes "pkg"; when such a name is the only component, the result is an
    // empty string.
    if (last == "__init__" || last == "index" || last == "mod") rest.pop_back();
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i) out.push_back('.');
        out.append(rest[i]);
    }
    return out;
}

std::vector<std::string> match_candidates_by_names(const StringSet& names, std::span<const std::string> changed,
                                                   std::span<const std::string> candidates, RepoRoot root) {
    std::vector<std::string> out;
    if (names.empty()) return out;
    StringSet changed_keys;
    for (const std::string& c : changed) changed_keys.insert(path_key(c));
    struct Name {
        std::string last_lower;
        std::string lower;
    };
    std::vector<Name> prepared;
    prepared.reserve(names.size());
    for (const std::string& n : names) prepared.push_back(Name{unicode_lower(after_last_slash(n)), unicode_lower(n)});
    for (const std::string& c : candidates) {
        if (!changed_keys.empty() && changed_keys.contains(path_key(c))) continue;
        const auto name = path_file_name_of(c);
        const std::string fname = name ? unicode_lower(*name) : std::string();
        const std::string rel = relative_path_lower(c, root);
        const bool matches = std::any_of(prepared.begin(), prepared.end(), [&](const Name& n) {
            if (n.last_lower == fname) return true;
            // Names of one or two bytes can match only as a file name; as substrings they would
            // hit too many paths.
            if (n.lower.size() <= 2) return false;
            const size_t at = rel.find(n.lower);
            if (at == std::string::npos) return false;
            // For "web/a" in "roles/web/a.yml" the hit is at 6, byte 5 is a slash and byte 11 is a
            // dot, so it matches. "main" in "domain/x.py" is found at 2, after an "o", and fails.
            const bool start_ok = at == 0 || rel[at - 1] == '/' || rel[at - 1] == '\\';
            const size_t end = at + n.lower.size();
            const bool end_ok = end == rel.size() || rel[end] == '.' || rel[end] == '/' || rel[end] == '\\';
            return start_ok && end_ok;
        });
        if (matches) out.push_back(c);
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> CapturePairs::next() {
    // A position equal to the text size is still searched, since a pattern may match the empty
    // string there; after such a match `pos_` is one past the end and this test stops the walk.
    if (done_ || pos_ > text_.size()) return std::nullopt;
    auto m = pattern_.find(text_, pos_);
    if (!m) {
        done_ = true;
        return std::nullopt;
    }
    const util::Span whole = m->whole();
    // Continuing from the end keeps matches from overlapping. After an empty match the end equals
    // the beginning, so the step below is what prevents an endless loop; before a two-byte
    // character it advances by two.
    pos_ = whole.end;
    if (whole.end == whole.begin) {
        // An empty match moves on by one character.
        ++pos_;
        while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80) ++pos_;
    }
    return std::make_pair(std::string(m->str(text_, 1)), std::string(m->str(text_, 2)));
}

std::vector<std::string> collect_capture_group1(const util::Regex& pattern, std::string_view text) {
    std::vector<std::string> out;
    for (const util::Match& m : pattern.find_all(text)) out.emplace_back(m.str(text, 1));
    return out;
}

StringSet capture_group1_set(const util::Regex& pattern, std::string_view text) {
    StringSet out;
    pattern.for_each(text, [&](const util::Match& m) {
        out.emplace(m.str(text, 1));
        return true;
    });
    return out;
}

// In "foo (x) 9b(y)" only "foo" is taken: white space before the parenthesis is allowed, but a
// word starting with a digit is not a call name.
StringSet called_word_set(std::string_view text) {
    StringSet out;
    const util::PatternText t(text);
    util::for_each_pattern_word(text, [&](size_t begin, size_t end) {
        if (word_is_called(t, begin, end)) out.emplace(text.substr(begin, end - begin));
    });
    return out;
}

StringSet capitalized_word_set(std::string_view text) {
    StringSet out;
    const util::PatternText t(text);
    util::for_each_pattern_word(text, [&](size_t begin, size_t end) {
        if (word_is_capitalized(t, begin)) out.emplace(text.substr(begin, end - begin));
    });
    return out;
}

// The two tests are independent, so "Foo(" puts "Foo" into both sets.
CalledAndCapitalizedWords called_and_capitalized_word_sets(std::string_view text) {
    CalledAndCapitalizedWords out;
    for_each_called_or_capitalized_word(text, [&](std::string_view word, bool called, bool capitalized) {
        if (called) out.called.emplace(word);
        if (capitalized) out.capitalized.emplace(word);
    });
    return out;
}

// For "a$Foo(" the called word is "$Foo" and the capitalized word "Foo"; with a space in place of
// the "a" the called word is plain "Foo".
CalledAndCapitalizedWords script_called_and_capitalized_word_sets(std::string_view text) {
    CalledAndCapitalizedWords out;
    for_each_script_word(
        text, [&](std::string_view word) { out.called.emplace(word); },
        [&](std::string_view word) { out.capitalized.emplace(word); });
    return out;
}

void extend_name_set_from_sets(StringSet& out, StringSet a, StringSet b) {
    for (auto& s : a) out.insert(s);
    for (auto& s : b) out.insert(s);
}

}  // namespace quarvel::edges
