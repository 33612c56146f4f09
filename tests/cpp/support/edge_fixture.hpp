// Declarative edge-builder cases: a folder of files plus a case.txt naming the builder, the expected and
// forbidden edges and, optionally, explicit fragments, commits and discovery checks. The format is
// described in tests/fixtures/edges/README.md. This header reads a case, lays its files out in a
// temporary repository, makes the fragments and checks a builder's answer against the case.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "edges/base.hpp"
#include "edges/file_index.hpp"
#include "edges/mod.hpp"
#include "edges/weights.hpp"
#include "git_test_support.hpp"
#include "parsers/registry.hpp"
#include "util/lines.hpp"
#include "util/tokenizer.hpp"
#include "util/types.hpp"
#include "support/test_request.hpp"

namespace quarvel::edges::fixture {

namespace fs = std::filesystem;

inline fs::path fixtures_root() { return fs::path(QUARVEL_SOURCE_DIR) / "tests" / "fixtures" / "edges"; }

struct FragmentLine {
    std::string path;
    uint32_t start = 0;
    uint32_t end = 0;
    FragmentKind kind = FragmentKind::Chunk;
    std::optional<uint32_t> tokens;
    std::optional<std::string> symbol;
};

struct EdgeLine {
    size_t line = 0;
    std::string from;
    std::string to;
    std::string weight;  // empty for a forbid line without weight
};

struct Case {
    fs::path dir;
    std::string name;     // builder/case
    std::string builder;  // builder name
    bool with_root = true;
    bool only_expected = false;
    bool tracked = false;  // a git repository whose first commit holds every file as written
    std::vector<FragmentLine> fragments;
    std::vector<std::vector<std::string>> commits;
    std::vector<EdgeLine> expect;
    std::vector<EdgeLine> forbid;
    std::vector<std::string> changed;
    std::vector<std::string> candidates;
    std::vector<std::string> discover;
    std::vector<std::string> no_discover;
    std::vector<std::string> files;  // every file of the case but case.txt, relative, sorted
    std::string error;               // a malformed case.txt
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

inline std::optional<std::pair<uint32_t, uint32_t>> parse_range(std::string_view text) {
    const size_t dash = text.find('-');
    auto number = [](std::string_view s) -> std::optional<uint32_t> {
        if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(std::stoul(std::string(s)));
    };
    if (dash == std::string_view::npos) {
        auto n = number(text);
        if (!n) return std::nullopt;
        return std::make_pair(*n, *n);
    }
    auto a = number(text.substr(0, dash));
    auto b = number(text.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    return std::make_pair(*a, *b);
}

inline Case load_case(const fs::path& dir) {
    Case c;
    c.dir = dir;
    c.builder = dir.parent_path().filename().string();
    c.name = c.builder + "/" + dir.filename().string();
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::string rel = fs::relative(entry.path(), dir).generic_string();
        if (rel != "case.txt") c.files.push_back(rel);
    }
    std::sort(c.files.begin(), c.files.end());
    std::ifstream in(dir / "case.txt");
    std::string line;
    size_t number = 0;
    auto fail = [&](const std::string& why) {
        if (c.error.empty()) c.error = "case.txt line " + std::to_string(number) + ": " + why;
    };
    while (std::getline(in, line)) {
        ++number;
        if (const size_t hash = line.find(" #"); hash != std::string::npos) line.resize(hash);
        std::vector<std::string> w = split_words(line);
        if (w.empty() || w[0].starts_with("#")) continue;
        const std::string& d = w[0];
        if (d == "builder" && w.size() == 2) {
            c.builder = w[1];
        } else if (d == "root" && w.size() == 2 && w[1] == "none") {
            c.with_root = false;
        } else if (d == "only-expected" && w.size() == 1) {
            c.only_expected = true;
        } else if (d == "fragment" && w.size() >= 3) {
            FragmentLine f;
            f.path = w[1];
            auto range = parse_range(w[2]);
            if (!range) {
                fail("bad line range " + w[2]);
                continue;
            }
            f.start = range->first;
            f.end = range->second;
            for (size_t i = 3; i < w.size(); ++i) {
                if (w[i].starts_with("tokens=")) {
                    f.tokens = static_cast<uint32_t>(std::stoul(w[i].substr(7)));
                } else if (w[i].starts_with("symbol=")) {
                    f.symbol = w[i].substr(7);
                } else if (auto kind = fragment_kind_from_name(w[i])) {
                    f.kind = *kind;
                } else {
                    fail("unknown fragment attribute " + w[i]);
                }
            }
            c.fragments.push_back(std::move(f));
        } else if (d == "tracked" && w.size() == 1) {
            c.tracked = true;
        } else if (d == "commit" && w.size() >= 2) {
            c.commits.emplace_back(w.begin() + 1, w.end());
        } else if ((d == "expect" || d == "forbid") && w.size() >= 4 && w[2] == "->") {
            EdgeLine e{number, w[1], w[3], w.size() >= 5 ? w[4] : std::string()};
            if (d == "expect" && e.weight.empty()) fail("expect needs a weight (a kind, reverse:KIND, a number or any)");
            (d == "expect" ? c.expect : c.forbid).push_back(std::move(e));
        } else if (d == "changed" && w.size() == 2) {
            c.changed.push_back(w[1]);
        } else if (d == "candidate" && w.size() == 2) {
            c.candidates.push_back(w[1]);
        } else if (d == "discover" && w.size() == 2) {
            c.discover.push_back(w[1]);
        } else if (d == "no-discover" && w.size() == 2) {
            c.no_discover.push_back(w[1]);
        } else {
            fail("cannot read: " + line);
        }
    }
    return c;
}

// Every case under tests/fixtures/edges/<builder>/<case>/case.txt, sorted by name.
inline std::vector<Case> load_all_cases() {
    std::vector<Case> out;
    if (!fs::exists(fixtures_root())) return out;
    for (const auto& b : fs::directory_iterator(fixtures_root())) {
        if (!b.is_directory()) continue;
        for (const auto& k : fs::directory_iterator(b.path())) {
            if (k.is_directory() && fs::exists(k.path() / "case.txt")) out.push_back(load_case(k.path()));
        }
    }
    std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
    return out;
}

// A case laid out in a temporary repository, with its fragments.
struct Materialized {
    std::unique_ptr<git::testing::TempDir> dir;
    std::string root;
    std::vector<Fragment> fragments;

    [[nodiscard]] std::string abs(const std::string& rel) const { return root + "/" + rel; }
    [[nodiscard]] std::string rel(std::string_view path) const {
        std::string_view p = path;
        if (p.starts_with(root) && p.size() > root.size() && p[root.size()] == '/') p.remove_prefix(root.size() + 1);
        return std::string(p);
    }
};

inline std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Copies the case's files under `root`/`prefix` and appends their fragments (parsed, or as declared).
inline void lay_out(const Case& c, const fs::path& root, const std::string& prefix, std::vector<Fragment>& out) {
    const std::string base = root.string() + "/" + prefix;
    for (const std::string& f : c.files) {
        fs::create_directories((root / (prefix + f)).parent_path());
        fs::copy_file(c.dir / f, root / (prefix + f));
    }
    std::map<std::string, std::vector<const FragmentLine*>> declared;
    for (const FragmentLine& f : c.fragments) declared[f.path].push_back(&f);
    for (const std::string& rel : c.files) {
        if (declared.contains(rel)) continue;
        const std::string text = read_all(c.dir / rel);
        std::vector<Fragment> parsed = parsers::parse_with_registry(make_shared_string(base + rel), text, test_requests::never_stops());
        count_fragment_tokens_leaf(parsed);
        for (Fragment& f : parsed) out.push_back(std::move(f));
    }
    for (const auto& [rel, lines] : declared) {
        const fs::path file = c.dir / rel;
        const std::string text = fs::exists(file) ? read_all(file) : std::string();
        const std::vector<std::string_view> split = util::split_pieces(text);
        const SharedString path = make_shared_string(base + rel);
        for (const FragmentLine* f : lines) {
            std::string content;
            if (!text.empty() && f->start >= 1 && f->end <= split.size() && f->start <= f->end) {
                content = parsers::fragment_text(split, f->start, f->end);
            }
            Fragment fr = parsers::make_fragment(path, f->start, f->end, content, f->kind, f->symbol);
            fr.token_count = f->tokens.value_or(estimate_tokens(content));
            out.push_back(std::move(fr));
        }
    }
}

// Makes `root` a git repository holding the commits (paths relative to the root), in order: each
// appends a line to every path it names and holds only those paths.
inline void make_history(const fs::path& root, const std::vector<std::vector<std::string>>& commits) {
    git::testing::sh(root, "git init -q -b main .");
    size_t n = 0;
    for (const auto& commit : commits) {
        std::string cmd, paths;
        for (const std::string& p : commit) {
            cmd += "mkdir -p \"$(dirname " + git::testing::shell_quote(p) + ")\" && echo " + std::to_string(++n) +
                   " >> " + git::testing::shell_quote(p) + " && ";
            paths += " " + git::testing::shell_quote(p);
        }
        git::testing::sh(root, cmd + "git add --" + paths + " && git commit -q -m c" + std::to_string(n));
    }
}

inline Materialized materialize(const Case& c) {
    Materialized m;
    m.dir = std::make_unique<git::testing::TempDir>();
    m.root = m.dir->str();
    lay_out(c, m.dir->path(), "", m.fragments);
    if (c.tracked) {
        git::testing::init_repo(m.dir->path());
        git::testing::commit_all(m.dir->path(), "files");
    }
    if (!c.commits.empty()) make_history(m.dir->path(), c.commits);
    return m;
}

// The fragments an end names.
inline std::vector<const Fragment*> resolve_end(const Materialized& m, const std::string& end, std::string* error) {
    std::string rel = end;
    std::string selector;
    if (const size_t colon = end.rfind(':'); colon != std::string::npos) {
        rel = end.substr(0, colon);
        selector = end.substr(colon + 1);
    }
    const std::string path = m.abs(rel);
    std::vector<const Fragment*> of_file;
    for (const Fragment& f : m.fragments) {
        if (f.path() == path) of_file.push_back(&f);
    }
    if (of_file.empty()) {
        *error = "no fragment of " + rel;
        return {};
    }
    if (selector.empty()) {
        std::vector<Fragment> copies;
        for (const Fragment* f : of_file) copies.push_back(*f);
        const FragmentId rep = representative_fragments_by_path(copies).begin()->second;
        for (const Fragment* f : of_file) {
            if (f->id == rep) return {f};
        }
    }
    if (selector == "*") return of_file;
    if (auto range = parse_range(selector)) {
        if (selector.find('-') != std::string::npos) {
            for (const Fragment* f : of_file) {
                if (f->id.start_line == range->first && f->id.end_line == range->second) return {f};
            }
            *error = "no fragment " + end;
            return {};
        }
        const Fragment* best = nullptr;
        for (const Fragment* f : of_file) {
            if (f->id.start_line <= range->first && range->first <= f->id.end_line &&
                (!best || f->id.end_line - f->id.start_line < best->id.end_line - best->id.start_line)) {
                best = f;
            }
        }
        if (!best) *error = "no fragment holds " + end;
        return best ? std::vector<const Fragment*>{best} : std::vector<const Fragment*>{};
    }
    for (const Fragment* f : of_file) {
        if (f->symbol == selector) return {f};
    }
    *error = "no fragment with the symbol " + end;
    return {};
}

// The weight a case line names; none for "any". A malformed text sets `error`.
inline std::optional<double> expected_weight(const std::string& text, std::string* error) {
    if (text == "any") return std::nullopt;
    if (text.starts_with("reverse:")) {
        if (const EdgeWeight* w = find_edge_weight(text.substr(8))) return w->weight * w->reverse_factor;
        *error = "unknown edge kind " + text.substr(8);
        return std::nullopt;
    }
    if (text.starts_with("f32:")) return static_cast<double>(std::stof(text.substr(4)));
    if (const EdgeWeight* w = find_edge_weight(text)) return w->weight;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') {
        *error = "not a weight: " + text;
        return std::nullopt;
    }
    return v;
}

inline bool weight_matches(double actual, std::optional<double> expected) {
    if (!expected) return true;
    return std::fabs(actual - *expected) <= 1e-12 * std::max(1.0, std::fabs(*expected));
}

inline std::string describe(const Materialized& m, const FragmentId& id) {
    return m.rel(id.path_view()) + ":" + std::to_string(id.start_line) + "-" + std::to_string(id.end_line);
}

inline std::string describe_all(const Materialized& m, const EdgeDict& edges) {
    std::string out;
    for (const EdgeEntry& e : sorted_edges(edges)) {
        char w[64];
        std::snprintf(w, sizeof w, "%.17g", e.weight);
        out += "  " + describe(m, e.source) + " -> " + describe(m, e.target) + " " + w + "\n";
    }
    return out.empty() ? "  (none)\n" : out;
}

// Checks the builder's edges against the case's expect, forbid and only-expected lines.
inline void check_edges(const Case& c, const Materialized& m, const EdgeDict& edges) {
    std::vector<bool> matched_any(edges.size(), false);
    std::vector<EdgeEntry> all = sorted_edges(edges);
    auto find_matches = [&](const EdgeLine& line, std::optional<double> weight, bool need_weight,
                            std::string* error) -> std::vector<size_t> {
        std::vector<size_t> hits;
        auto from = resolve_end(m, line.from, error);
        auto to = resolve_end(m, line.to, error);
        if (!error->empty()) return hits;
        for (size_t i = 0; i < all.size(); ++i) {
            const bool src = std::any_of(from.begin(), from.end(), [&](const Fragment* f) { return f->id == all[i].source; });
            const bool dst = std::any_of(to.begin(), to.end(), [&](const Fragment* f) { return f->id == all[i].target; });
            if (src && dst && (!need_weight || weight_matches(all[i].weight, weight))) hits.push_back(i);
        }
        return hits;
    };
    for (const EdgeLine& line : c.expect) {
        std::string error;
        const std::optional<double> w = expected_weight(line.weight, &error);
        auto hits = find_matches(line, w, true, &error);
        if (!error.empty()) {
            ADD_FAILURE() << c.name << " line " << line.line << ": " << error;
            continue;
        }
        if (hits.empty()) {
            ADD_FAILURE() << c.name << " line " << line.line << ": expected " << line.from << " -> " << line.to << " "
                          << line.weight << "; the builder emitted:\n"
                          << describe_all(m, edges);
        }
        for (size_t i : hits) matched_any[i] = true;
    }
    for (const EdgeLine& line : c.forbid) {
        std::string error;
        std::optional<double> w;
        if (!line.weight.empty()) w = expected_weight(line.weight, &error);
        auto hits = find_matches(line, w, !line.weight.empty(), &error);
        if (!error.empty()) {
            ADD_FAILURE() << c.name << " line " << line.line << ": " << error;
            continue;
        }
        for (size_t i : hits) {
            ADD_FAILURE() << c.name << " line " << line.line << ": forbidden edge " << describe(m, all[i].source)
                          << " -> " << describe(m, all[i].target) << " " << all[i].weight;
        }
    }
    if (c.only_expected) {
        for (size_t i = 0; i < all.size(); ++i) {
            if (!matched_any[i]) {
                ADD_FAILURE() << c.name << ": unexpected edge " << describe(m, all[i].source) << " -> "
                              << describe(m, all[i].target) << " " << all[i].weight;
            }
        }
    }
}

// Checks discover_related_files when the case names changed paths.
inline void check_discovery(const Case& c, const Materialized& m, const EdgeBuilder& builder, Request& run) {
    if (c.changed.empty()) return;
    std::vector<std::string> changed, candidates;
    for (const std::string& p : c.changed) changed.push_back(m.abs(p));
    for (const std::string& p : c.candidates.empty() ? c.files : c.candidates) candidates.push_back(m.abs(p));
    RepoRoot root;
    if (c.with_root) root = std::string_view(m.root);
    const std::vector<std::string> found =
        proposed_paths(builder.discover_related_files(changed, candidates, root, nullptr, run.stop, run.services));
    std::string listing;
    for (const std::string& f : found) listing += "  " + m.rel(f) + "\n";
    for (const std::string& p : c.discover) {
        if (std::find(found.begin(), found.end(), m.abs(p)) == found.end()) {
            ADD_FAILURE() << c.name << ": discovery did not propose " << p << "; it proposed:\n" << listing;
        }
    }
    for (const std::string& p : c.no_discover) {
        if (std::find(found.begin(), found.end(), m.abs(p)) != found.end()) {
            ADD_FAILURE() << c.name << ": discovery proposed " << p;
        }
    }
}

// The registered builder of that name (any family); null when none is registered.
inline BuilderPtr registered_builder(std::string_view name) {
    for (const BuilderFamily& family : builder_families()) {
        for (BuilderPtr& b : family.factory()) {
            if (b->name() == name) return std::move(b);
        }
    }
    return nullptr;
}

}  // namespace quarvel::edges::fixture
