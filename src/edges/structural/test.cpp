/*
 * Pairs test files with the files their names point at, both as weighted edges and as discovery
 * proposals. The build splits fragments into tests and possible subjects, files the subjects by
 * lower-cased stem, and looks up the stem that each test's name yields. Subjects beside the test
 * win over those elsewhere, and a matching import raises the weight. Discovery works from names
 * alone: a changed test proposes its subject, and another changed file proposes the test names
 * derived from its stem.
 */
#include "edges/structural/test.hpp"

#include <algorithm>
#include <vector>

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/weights.hpp"
#include "facts/python_import_syntax.hpp"
#include "util/language_table.hpp"
#include "util/stop_token.hpp"

namespace quarvel::edges {

namespace {

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// What two paths share exactly when their parent directories are the same path (compared component by
// component), two paths without a parent counting as equal: "/" and the parent's normal form, or "" for
// none.
std::string parent_key(std::string_view path) {
    const auto parent = util::parent_directory(path);
    if (!parent) return {};
    // The leading "/" keeps a parent whose normal form is empty apart from a path that has no
    // parent at all.
    return "/" + path_key(*parent);
}

// The subject fragments of one stem: all of them in list order, grouped by parent, and how many distinct
// paths they lie in.
struct StemSubjects {
    std::vector<const Fragment*> all;
    // Filled, like `distinct_paths`, in a second pass once `all` is complete.
    StringMap<std::vector<const Fragment*>> by_parent;
    size_t distinct_paths = 0;
};

// Distinct paths allowed among the subject candidates of a test that has none beside it.
constexpr size_t MAX_REMOTE_SUBJECT_FILES = 8;
// Fragments filed by file kind between two polls of the run.
constexpr uint64_t FILING_POLL_STRIDE = 4096;

}  // namespace

// The first matching rule wins, so "test_foo_test" gives "foo_test". The separator forms are tried
// on the lower-cased stem; the camel-case forms need the original case to see where a word starts.
std::optional<std::string> test_file_pairing(std::string_view stem) {
    const std::string lower = unicode_lower(stem);
    const std::string_view l = lower;
    if (l.starts_with("test_")) return std::string(l.substr(5));
    if (l.ends_with("_test")) return std::string(l.substr(0, l.size() - 5));
    if (size_t at = l.find(".test"); at != std::string_view::npos) return std::string(l.substr(0, at));
    if (size_t at = l.find(".spec"); at != std::string_view::npos) return std::string(l.substr(0, at));
    const std::string_view s = stem;
    // The capital after "Test" marks a word boundary: "TestFoo" gives "foo", while "Testing" is
    // not taken as a prefix form.
    if (s.size() > 4 && s.starts_with("Test") && is_ascii_upper(s[4])) return unicode_lower(s.substr(4));
    if (s.size() >= 6 && s.ends_with("Tests")) return unicode_lower(s.substr(0, s.size() - 5));
    if (s.size() > 4 && s.ends_with("Spec")) return unicode_lower(s.substr(0, s.size() - 4));
    // The lower-case letter before "IT" keeps all-capital words out: "FooIT" gives "foo", but
    // "AUDIT" has 'D' there and names no subject.
    if (s.size() > 2 && s.ends_with("IT") && is_ascii_lower(s[s.size() - 3])) {
        return unicode_lower(s.substr(0, s.size() - 2));
    }
    if (s.size() > 4 && s.ends_with("Test")) return unicode_lower(s.substr(0, s.size() - 4));
    return std::nullopt;
}

bool is_test_file(std::string_view path) {
    return is_test_path(std::filesystem::path(std::string(path))) || util::path_has_mark(path, Mark::test);
}

BuiltEdges TestEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    const double direct = edge_weight("test_direct").weight;
    const double naming = edge_weight("test_naming").weight;
    const double reverse = edge_weight("test_reverse").weight;
    EdgeDict edges;

    std::vector<const Fragment*> tests;
    StringMap<std::vector<const Fragment*>> test_files;
    StringMap<StemSubjects> by_stem;
    StringMap<std::string> module_names;
    StringMap<bool> test_by_path;
    uint64_t filed = 0;
    for (const Fragment& f : fragments) {
        if (!poll_run(run, filed++, FILING_POLL_STRIDE, 0)) return edges;
        // The verdict is kept per path, so a file's name is classified once, however many
        // fragments it has.
        auto known = test_by_path.find(f.path());
        if (known == test_by_path.end()) known = test_by_path.emplace(std::string(f.path()), is_test_file(f.path())).first;
        if (known->second) {
            tests.push_back(&f);
            map_slot(test_files, f.path()).push_back(&f);
        } else {
            // Only files that are not tests are filed here, so a test cannot become the subject of
            // another test. Each path filed also gets its `module_names` entry, which the lookup
            // in the edge loop relies on.
            by_stem[unicode_lower(file_stem_string(f.path()))].all.push_back(&f);
            if (!module_names.contains(f.path())) module_names.emplace(std::string(f.path()), module_name_for_path(f.path(), root));
        }
    }
    if (tests.empty()) return edges;
    const StringMap<FragmentId> reps = representative_fragments_by_path(fragments, &run);
    uint64_t polls = 0;
    // Groups each stem's subjects by parent and counts their paths before the tests are matched,
    // so a stem shared by several tests is grouped once.
    for (auto& [stem, subjects] : by_stem) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) return edges;
        StringSet distinct;
        StringMap<std::string> parents;  // per path, computed once
        for (const Fragment* c : subjects.all) {
            auto parent = parents.find(c->path());
            if (parent == parents.end()) parent = parents.emplace(std::string(c->path()), parent_key(c->path())).first;
            map_slot(subjects.by_parent, parent->second).push_back(c);
            distinct.emplace(c->path());
        }
        subjects.distinct_paths = distinct.size();
    }

    StringSet handled_tests;
    StringSet handled_pairs;
    for (const Fragment* t : tests) {
        if (!poll_run(run, polls++, BUILDER_POLL_STRIDE, 0)) break;
        // A test file is handled once, at its first fragment; its other fragments are reached
        // through `test_files`.
        if (!handled_tests.emplace(std::string(t->path())).second) continue;
        const std::optional<std::string> subject = test_file_pairing(file_stem_string(t->path()));
        if (!subject) continue;
        auto stem_it = by_stem.find(*subject);
        if (stem_it == by_stem.end()) continue;
        const StemSubjects& subjects = stem_it->second;

        static const std::vector<const Fragment*> none;
        const std::vector<const Fragment*>* beside = find_in(subjects.by_parent, parent_key(t->path()));
        const std::vector<const Fragment*>* kept_list = beside != nullptr ? beside : &none;
        // With no subject beside the test, all files of that stem are taken, but only if they are
        // few: 8 distinct paths are accepted, while 9 make the name too ambiguous and give no
        // edge.
        if (kept_list->empty() && subjects.distinct_paths <= MAX_REMOTE_SUBJECT_FILES) kept_list = &subjects.all;
        const std::vector<const Fragment*>& kept = *kept_list;
        auto test_rep = reps.find(t->path());
        if (test_rep == reps.end()) continue;

        StringSet imports;
        // Imports are gathered from every fragment of the test file, since the fragment that holds
        // them need not be its representative.
        for (const Fragment* part : map_slot(test_files, t->path())) {
            const std::string_view text = part->content_view();
            facts::for_each_python_imported_name(text, [&](std::string_view name) { imports.emplace(name); });
        }
        for (const Fragment* c : kept) {
            // `kept` lists fragments, so a subject file may come up several times; the key lets
            // only its first one add edges. The zero byte keeps the two paths apart: "a" with "bc"
            // and "ab" with "c" would otherwise give the same key.
            std::string pair_key(t->path());
            pair_key.push_back('\0');
            pair_key.append(c->path());
            if (!handled_pairs.insert(std::move(pair_key)).second) continue;
            auto subject_rep = reps.find(c->path());
            if (subject_rep == reps.end()) continue;
            double w = naming;
            const std::string& module = module_names.find(c->path())->second;
            if (!module.empty()) {
                // An import matches the whole module name or a dotted suffix. For module
                // "pkg.foo", "src.pkg.foo" matches because x[11 - 7 - 1] is '.', while "mypkg.foo"
                // has 'y' there and does not.
                const bool imported = std::any_of(imports.begin(), imports.end(), [&](const std::string& x) {
                    return x == module ||
                           (x.size() > module.size() && x.ends_with(module) && x[x.size() - module.size() - 1] == '.');
                });
                if (imported) w = direct;
            }
            add_edge(edges, test_rep->second, subject_rep->second, w);
            // The way back has its own fixed weight, 0.3, whether the forward edge is 0.6 for an
            // import or 0.5 for the name alone; a pair with a reverse factor would scale it with
            // the forward weight.
            add_edge(edges, subject_rep->second, test_rep->second, reverse);
        }
    }
    return edges;
}

// A test of a changed file, or the file a changed test names, is direct evidence.
std::vector<DiscoveredPath> TestEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates, RepoRoot,
                                                                    const FileTextCache*,
                                                                    StopToken& run, RequestServices& services) const {
    StringSet changed_keys;
    for (const std::string& c : changed) changed_keys.insert(path_key(c));
    StringMap<std::vector<const std::string*>> by_stem;
    for (const std::string& c : candidates) {
        // Changed files are left out by their normalised key, so a different spelling of the same
        // path does not get it proposed.
        if (changed_keys.contains(path_key(c))) continue;
        by_stem[unicode_lower(file_stem_string(c))].push_back(&c);
    }
    std::vector<std::string> out;
    // Stems are looked up in lower case, and the extension must equal that of the changed file, so
    // a Python test is not proposed for a Java file of the same stem.
    auto propose = [&](const std::string& stem, std::string_view ext, bool tests_only) {
        auto it = by_stem.find(stem);
        if (it == by_stem.end()) return;
        for (const std::string* c : it->second) {
            if (util::lowercase_dot_extension(*c) != ext) continue;
            if (tests_only && !is_test_file(*c)) continue;
            out.push_back(*c);
        }
    };
    for (const std::string& p : changed) {
        const std::string ext = util::lowercase_dot_extension(p);
        const std::string stem = file_stem_string(p);
        if (is_test_file(p)) {
            // The subject may be any candidate of that stem; the test check applies only in the
            // other direction, where a name such as "foo_test" has to belong to a test file.
            if (auto subject = test_file_pairing(stem)) propose(*subject, ext, false);
            continue;
        }
        const std::string s = unicode_lower(stem);
        std::vector<std::string> stems{"test_" + s, s + "_test"};
        if (extension_has_mark(ext, Mark::jvm_test_names)) {
            // Suffixes are in lower case to fit the keys of `by_stem`: "Foo.java" looks for
            // "footest", "footests", "foospec" and "fooit", the first of which finds
            // "FooTest.java".
            for (const char* suffix : {"test", "tests", "spec", "it"}) stems.push_back(s + suffix);
        }
        if (extension_has_mark(ext, Mark::dot_test_names)) {
            stems.push_back(s + ".test");
            stems.push_back(s + ".spec");
        }
        for (const std::string& stem_name : stems) propose(stem_name, ext, true);
    }
    return in_path_order(std::move(out), Evidence::Direct);
}

}  // namespace quarvel::edges
