#include "edges/semantic/jvm.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/jvm_facts.hpp"
#include "edges/weights.hpp"
#include "facts/kotlin_bindings.hpp"
#include "git/source.hpp"
#include "parsers/blanked_text_store.hpp"
#include "parsers/grammar_registry.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_compare.hpp"
#include "util/pool.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

// Candidates per pool task when discovery looks at their type names.
constexpr size_t JVM_READ_GRAIN = 16;

constexpr size_t MAX_FILES_PER_NAME = 8;
constexpr size_t JAVA_BLANKING_GRAIN = 16;  // fragments per pool task of the blanking step
constexpr size_t JVM_FRAGMENT_GRAIN = 32;  // fragments per pool task when their declarations are read
constexpr uint32_t NO_CONTAINER = UINT32_MAX;  // a fragment blanked on its own

const util::Regex& kotlin_supertypes_pattern() {
    static const util::Regex p(R"((?:class|interface|object)\s+\w+(?:<[^>]*>)?(?:\([^)]*\))?\s*:\s*([^{]+))");
    return p;
}
const util::Regex& java_supertypes_pattern() {
    static const util::Regex p(R"((?m)\b(?:extends|implements)\s+([A-Z]\w*(?:\s*,\s*[A-Z]\w*)*))");
    return p;
}
const util::Regex& scala_supertypes_pattern() {
    static const util::Regex p(R"((?m)\b(?:extends|with)\s+([A-Z]\w*))");
    return p;
}
const util::Regex& annotation_pattern() {
    static const util::Regex p(R"(@([A-Z]\w*))");
    return p;
}
const util::Regex& short_member_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w*)\s*\.\s*([A-Za-z_]\w?)\b)");
    return p;
}

const StaticStrSet& java_builtin_types() {
    static const StaticStrSet s = str_set_from_slice(
        {"String",      "Integer",   "Long",        "Double",        "Float",       "Boolean",
         "Byte",        "Short",     "Character",   "Object",        "Class",       "System",
         "Math",        "Collections", "Arrays",    "Optional",      "HashMap",     "ArrayList",
         "LinkedList",  "Iterator",  "Iterable",    "Comparable",    "Runnable",    "Thread",
         "Exception",   "RuntimeException", "IllegalArgumentException", "IllegalStateException",
         "NullPointerException", "IndexOutOfBoundsException", "IOException", "InputStream",
         "OutputStream", "StringBuilder", "StringBuffer", "Number",   "Enum",        "Void",
         "Override",    "Unit",      "Any",         "AnyVal",        "AnyRef",      "Nothing",
         "Option",      "Some",      "Either",      "Left",          "Right",       "Try",
         "Success",     "Failure",   "Future",      "Promise",       "Seq",         "Vector",
         "Map",         "Set",       "Tuple",       "Function",      "Product",     "Serializable",
         "Pair",        "Triple",    "Sequence"});
    return s;
}

// What the edges drawn so far say about how two files are tied; the member steps read it.
struct FileRelations {
    StringMap<std::string> package_of_path;
    StringMap<StringSet> import_links;
    StringMap<StringSet> type_links;
    StringMap<StringSet> wildcard_imports;
    StringMap<StringSet> inheritance_pairs;  // each path to the paths of other files it shares an inheritance edge with

    [[nodiscard]] bool related(std::string_view a, std::string_view b) const {
        if (const auto it = import_links.find(a); it != import_links.end() && it->second.contains(b)) return true;
        if (const auto it = type_links.find(a); it != type_links.end() && it->second.contains(b)) return true;
        if (const auto it = wildcard_imports.find(a); it != wildcard_imports.end()) {
            if (const auto pkg = package_of_path.find(b); pkg != package_of_path.end() && it->second.contains(pkg->second))
                return true;
        }
        const auto it = inheritance_pairs.find(a);
        return it != inheritance_pairs.end() && it->second.contains(b);
    }
};

struct ShortMemberKey {
    std::string owner;
    std::string member;
    friend bool operator==(const ShortMemberKey&, const ShortMemberKey&) = default;
};
// A key of borrowed texts, to look a pair up without copying it.
struct ShortMemberView {
    std::string_view owner;
    std::string_view member;
};
struct ShortMemberHash {
    using is_transparent = void;
    size_t operator()(const ShortMemberKey& k) const noexcept { return (*this)(ShortMemberView{k.owner, k.member}); }
    size_t operator()(const ShortMemberView& k) const noexcept {
        size_t h = StringHash{}(k.owner);
        boost::hash_combine(h, StringHash{}(k.member));
        return h;
    }
};
struct ShortMemberEq {
    using is_transparent = void;
    static ShortMemberView view(const ShortMemberKey& k) { return {k.owner, k.member}; }
    static ShortMemberView view(const ShortMemberView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return view(a).owner == view(b).owner && view(a).member == view(b).member;
    }
};

struct Indexes {
    StringMap<std::vector<FragmentId>> package_fragments;
    StringMap<StringSet> type_files;
    StringMap<std::vector<FragmentId>> type_fragments;
    StringMap<std::vector<FragmentId>> qualified_type_fragments;
    StringMap<std::vector<FragmentId>> member_fragments;
    StringMap<StringSet> member_files;
    boost::unordered_flat_map<ShortMemberKey, std::vector<FragmentId>, ShortMemberHash, ShortMemberEq>
        short_member_fragments;
    StringMap<std::vector<const Fragment*>> kotlin_definitions;
    // Each file's entries of member_fragments by lower-cased name: the targets of the call step, which links a
    // Java fragment only within its own file.
    StringMap<StringMap<std::vector<const FragmentId*>>> file_members;
    std::vector<std::optional<std::string>> packages;  // the package each fragment declares, by position
};

bool is_owner_kind(FragmentKind k) {
    return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

// The class-like fragment of the same file that holds a short member: it starts on an earlier line and is
// less indented; of several, the one that starts last (on equal lines the later one in the list).
const Fragment* short_member_owner(const Fragment& member, std::span<const Fragment* const> same_file) {
    const size_t indent = first_code_line_indent(member.content_view());
    const Fragment* owner = nullptr;
    for (const Fragment* c : same_file) {
        if (!is_owner_kind(c->kind) || c->start_line() >= member.start_line()) continue;
        if (first_code_line_indent(c->content_view()) >= indent) continue;
        if (owner == nullptr || c->start_line() >= owner->start_line()) owner = c;
    }
    return owner;
}

Indexes build_indexes(std::span<const Fragment* const> jvm, FileRelations& relations, StopToken& run) {
    Indexes ix;
    // What each fragment declares, read side by side on the pool and kept by position.
    ix.packages.resize(jvm.size());
    std::vector<StringSet> declared(jvm.size());
    pool::parallel_chunks(jvm.size(), JVM_FRAGMENT_GRAIN, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            ix.packages[i] = jvm_package_name(jvm[i]->content_view(), jvm[i]->path());
            declared[i] = jvm_declared_type_names(jvm[i]->content_view(), jvm[i]->path());
        }
    });
    for (size_t i = 0; i < jvm.size(); ++i) {
        const Fragment* f = jvm[i];
        if (relations.package_of_path.contains(f->path())) continue;
        if (ix.packages[i]) relations.package_of_path.emplace(std::string(f->path()), *ix.packages[i]);
    }
    StringMap<std::vector<const Fragment*>> by_path;
    for (const Fragment* f : jvm) map_slot(by_path, f->path()).push_back(f);

    for (size_t i = 0; i < jvm.size(); ++i) {
        const Fragment* f = jvm[i];
        const std::string_view path = f->path();
        if (const auto& pkg = ix.packages[i]) map_slot(ix.package_fragments, *pkg).push_back(f->id);
        const auto file_pkg = relations.package_of_path.find(path);
        for (const auto& t : declared[i]) {
            const std::string lower = unicode_lower(t);
            map_slot(ix.type_files, lower).emplace(path);
            map_slot(ix.type_fragments, lower).push_back(f->id);
            if (file_pkg != relations.package_of_path.end())
                map_slot(ix.qualified_type_fragments, unicode_lower(file_pkg->second + "." + t)).push_back(f->id);
        }
        if ((f->kind == FragmentKind::Function || f->kind == FragmentKind::Property) && f->symbol) {
            if (f->symbol->size() > 2) {
                const std::string lower = unicode_lower(*f->symbol);
                map_slot(ix.member_fragments, lower).push_back(f->id);
                map_slot(ix.member_files, lower).emplace(path);
            } else if (!is_kotlin_path(path)) {
                const Fragment* owner = short_member_owner(*f, by_path.find(path)->second);
                if (owner != nullptr && owner->symbol)
                    ix.short_member_fragments[ShortMemberKey{*owner->symbol, *f->symbol}].push_back(f->id);
            }
        }
        if (is_kotlin_path(path) && f->symbol && is_definition_kind(f->kind))
            map_slot(ix.kotlin_definitions, *f->symbol).push_back(f);
    }
    for (const auto& [name, ids] : ix.member_fragments)
        for (const FragmentId& t : ids) map_slot(map_slot(ix.file_members, t.path_view()), name).push_back(&t);
    return ix;
}

struct Weights {
    double import = 0, inheritance = 0, type = 0, member = 0, same_package = 0, annotation = 0, reverse = 0;
};

class EdgePass {
public:
    EdgePass(const Indexes& ix, FileRelations& rel, const Weights& w, EdgeDict& edges)
        : ix_(ix), rel_(rel), w_(w), edges_(edges) {}

    // `package`: the package the fragment declares.
    void run(const Fragment& f, const std::optional<std::string>& package) {
        imports(f);
        supertypes(f);
        jvm_capitalized_words(f.content_view(), words_);
        for (const std::string_view n : words_) {
            if (java_builtin_types().contains(n)) continue;
            unicode_lower_into(n, lower_);
            link_type_name(f, lower_, false, w_.type);
        }
        for (const auto& a : capture_group1_set(annotation_pattern(), f.content_view()))
            link_type_name(f, unicode_lower(a), false, w_.annotation);
        if (package)
            if (const auto it = ix_.package_fragments.find(*package); it != ix_.package_fragments.end())
                link_all(f, it->second, w_.same_package);
    }

    // `code_text`: the fragment's comment-blanked text for a Java file (none elsewhere or when it cannot be had).
    void members(const Fragment& f, const std::optional<SharedString>& code_text) {
        const std::string own = f.symbol ? unicode_lower(*f.symbol) : std::string();
        const std::string_view text = f.content_view();
        const std::string_view path = f.path();
        StringSet accessed;
        jvm_member_access_names(text, accessed);
        for (const auto& m : accessed) {
            if (f.symbol && m == own) continue;
            const auto files = ix_.member_files.find(m);
            if (files == ix_.member_files.end() || files->second.size() > MAX_FILES_PER_NAME) continue;
            for (const FragmentId& t : ix_.member_fragments.find(m)->second)
                if (t.path_view() != path && rel_.related(path, t.path_view()))
                    add_edge_pair(edges_, f.id, t, w_.member, w_.reverse);
        }
        if (path.ends_with(main_extension(LanguageId::java)) && code_text && *code_text) {
            const auto members = ix_.file_members.find(path);
            if (members != ix_.file_members.end()) {
                const std::string_view code = **code_text;
                StringSet called;
                jvm_called_names(code, called);
                for (const auto& name : called) {
                    if (f.symbol && name == own) continue;
                    const auto it = members->second.find(name);
                    if (it == members->second.end()) continue;
                    for (const FragmentId* t : it->second) {
                        if (*t == f.id) continue;
                        const bool spans = t->start_line <= f.start_line() && t->end_line >= f.end_line();
                        if (!spans) add_edge_pair(edges_, f.id, *t, w_.member, w_.reverse);
                    }
                }
            }
        }
        if (ix_.short_member_fragments.empty()) return;
        short_member_pattern().for_each(text, [&](const util::Match& m) {
            const auto it = ix_.short_member_fragments.find(ShortMemberView{m.str(text, 1), m.str(text, 2)});
            if (it == ix_.short_member_fragments.end()) return true;
            for (const FragmentId& t : it->second)
                if (t.path_view() != path && rel_.related(path, t.path_view()))
                    add_edge_pair(edges_, f.id, t, w_.member, w_.reverse);
            return true;
        });
    }

private:
    const Indexes& ix_;
    FileRelations& rel_;
    const Weights& w_;
    EdgeDict& edges_;
    std::vector<std::string_view> words_;  // one fragment's capitalised words
    std::string lower_;                    // one word lower-cased

    void link_all(const Fragment& f, const std::vector<FragmentId>& targets, double w) {
        for (const FragmentId& t : targets)
            if (!(t == f.id)) add_edge_pair(edges_, f.id, t, w, w_.reverse);
    }

    void link_type_name(const Fragment& f, std::string_view lower, bool is_import, double w) {
        const auto files = ix_.type_files.find(lower);
        if (files == ix_.type_files.end() || files->second.size() > MAX_FILES_PER_NAME) return;
        StringSet& links = map_slot(is_import ? rel_.import_links : rel_.type_links, f.path());
        for (const FragmentId& t : ix_.type_fragments.find(lower)->second) {
            if (t == f.id) continue;
            add_edge_pair(edges_, f.id, t, w, w_.reverse);
            links.emplace(t.path_view());
        }
    }

    // An explicitly imported name: its declarations by qualified name, else by its last segment.
    void link_qualified(const Fragment& f, const std::string& qualified_lower, const std::string& simple_lower) {
        if (const auto it = ix_.qualified_type_fragments.find(qualified_lower);
            it != ix_.qualified_type_fragments.end()) {
            StringSet& links = map_slot(rel_.import_links, f.path());
            for (const FragmentId& t : it->second) {
                if (t == f.id) continue;
                add_edge_pair(edges_, f.id, t, w_.import, w_.reverse);
                links.emplace(t.path_view());
            }
            return;
        }
        link_type_name(f, simple_lower, true, w_.import);
    }

    void wildcard(const Fragment& f, const std::string& prefix) {
        map_slot(rel_.wildcard_imports, f.path()).insert(prefix);
        if (const auto it = ix_.package_fragments.find(prefix); it != ix_.package_fragments.end())
            link_all(f, it->second, w_.import);
    }

    void imports(const Fragment& f) {
        const std::string_view text = f.content_view();
        if (is_scala_path(f.path())) {
            for (const auto& imp : scala_imports(text)) {
                for (const auto& s : imp.selectors) {
                    const std::string simple = unicode_lower(s);
                    if (imp.prefix.empty()) link_type_name(f, simple, true, w_.import);
                    else link_qualified(f, unicode_lower(imp.prefix + "." + s), simple);
                }
                if (imp.wildcard && !imp.prefix.empty()) {
                    wildcard(f, imp.prefix);
                    const size_t dot = imp.prefix.rfind('.');
                    const std::string_view last =
                        dot == std::string::npos ? std::string_view(imp.prefix) : std::string_view(imp.prefix).substr(dot + 1);
                    if (!last.empty() && last.front() >= 'A' && last.front() <= 'Z')
                        link_type_name(f, unicode_lower(last), true, w_.import);
                }
            }
            return;
        }
        for (const auto& name : jvm_imported_names(text, f.path())) {
            if (name.size() > 1 && name.ends_with(".*")) {
                wildcard(f, name.substr(0, name.size() - 2));
                continue;
            }
            const size_t dot = name.rfind('.');
            link_qualified(f, unicode_lower(name), unicode_lower(dot == std::string::npos ? name : name.substr(dot + 1)));
        }
    }

    void supertypes(const Fragment& f) {
        const std::string_view text = f.content_view();
        const std::string_view path = f.path();
        StringSet names;
        if (is_kotlin_path(path)) {
            for (const auto& list : collect_capture_group1(kotlin_supertypes_pattern(), text))
                extend_name_set_from_sets(names, jvm_capitalized_names(list), {});
        } else if (is_java_path(path)) {
            for (const auto& list : collect_capture_group1(java_supertypes_pattern(), text))
                extend_name_set_from_sets(names, jvm_capitalized_names(list), {});
        } else if (auto facts = scala_facts(text)) {
            names = std::move(facts->extends_types);
        } else {
            names = capture_group1_set(scala_supertypes_pattern(), text);
        }
        for (const auto& s : names) {
            const std::string lower = unicode_lower(s);
            const auto files = ix_.type_files.find(lower);
            if (files == ix_.type_files.end() || files->second.size() > MAX_FILES_PER_NAME) continue;
            for (const FragmentId& t : ix_.type_fragments.find(lower)->second) {
                if (t == f.id) continue;
                add_edge_pair(edges_, f.id, t, w_.inheritance, w_.reverse);
                if (t.path_view() != path) {
                    map_slot(rel_.inheritance_pairs, path).emplace(t.path_view());
                    map_slot(rel_.inheritance_pairs, t.path_view()).emplace(path);
                }
            }
        }
    }
};

// Kotlin references judged by name binding: a fragment reaches a Kotlin definition of a name it mentions
// when the resolver binds the fragment's mentions to that definition. The resolver and the declarations
// live for one call; a declaration is looked up once per definition fragment.
class KotlinReferencePass {
public:
    KotlinReferencePass(const Indexes& ix, std::string_view root, const Weights& w, EdgeDict& edges,
                        const git::GitRun& git)
        : ix_(ix), root_(root), w_(w), edges_(edges), resolver_(std::string(root), git) {}

    void run(const Fragment& f) {
        const std::string path = slash_relative_path(root_, f.path());
        const SharedKotlinFacts facts = kotlin_facts_for_path(resolver_, path);
        if (!facts) return;
        std::vector<std::string_view> names;
        for (const KotlinReference& r : facts->references)
            if (r.line >= f.start_line() && r.line <= f.end_line()) names.push_back(r.name);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string_view name : names) {
            const auto it = ix_.kotlin_definitions.find(name);
            if (it == ix_.kotlin_definitions.end() || spread_too_wide(it->second)) continue;
            for (const Fragment* d : it->second) {
                if (d->id == f.id) continue;
                if (d->path() == f.path() && d->start_line() <= f.start_line() && d->end_line() >= f.end_line())
                    continue;
                const std::optional<KotlinDefinition>& definition = declaration_of(*d, name);
                if (!definition) continue;
                const BindingVerdict verdict =
                    resolve_kotlin_reference(resolver_, path, f.start_line(), f.end_line(), *definition);
                if (verdict.kind() == BindingKind::Bound) add_edge_pair(edges_, f.id, d->id, w_.member, w_.reverse);
            }
        }
    }

private:
    const Indexes& ix_;
    std::string_view root_;
    const Weights& w_;
    EdgeDict& edges_;
    KotlinResolver resolver_;
    boost::unordered_flat_map<const Fragment*, std::optional<KotlinDefinition>> declarations_;

    static bool spread_too_wide(const std::vector<const Fragment*>& candidates) {
        StringSet files;
        for (const Fragment* d : candidates) {
            files.emplace(d->path());
            if (files.size() > MAX_FILES_PER_NAME) return true;
        }
        return false;
    }

    // The candidate's symbol is the name it is indexed under, so one declaration per fragment serves.
    const std::optional<KotlinDefinition>& declaration_of(const Fragment& d, std::string_view name) {
        auto it = declarations_.find(&d);
        if (it == declarations_.end())
            it = declarations_
                     .emplace(&d, kotlin_declaration_at(resolver_, slash_relative_path(root_, d.path()), name,
                                                        d.start_line()))
                     .first;
        return it->second;
    }
};

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// False when no call in `f` can be linked: no member of its own file that the call step would accept (another
// fragment not spanning `f`, not `f`'s own name) occurs in its text. A called name is a run of the text's
// own characters (blanking only turns characters into spaces), so a name absent from the text is never
// called. Texts with other than ASCII bytes are always blanked (their lower-casing is not per byte).
bool may_call_same_file(const Fragment& f, const Indexes& ix) {
    const auto members = ix.file_members.find(f.path());
    if (members == ix.file_members.end()) return false;
    const std::string_view raw = f.content_view();
    if (!is_ascii_text(raw)) return true;
    const std::string own = f.symbol ? unicode_lower(*f.symbol) : std::string();
    std::optional<std::string> lowered;
    for (const auto& [name, targets] : members->second) {
        if (f.symbol && name == own) continue;
        const bool linkable = std::any_of(targets.begin(), targets.end(), [&](const FragmentId* t) {
            return !(*t == f.id) && !(t->start_line <= f.start_line() && t->end_line >= f.end_line());
        });
        if (!linkable) continue;
        if (!lowered) lowered = ascii_lowered(raw);
        if (lowered->find(name) != std::string::npos) return true;
    }
    return false;
}

// The byte offset of line `line` (0 for the first) of `text`; none past its end.
std::optional<size_t> line_offset(std::string_view text, uint32_t line) {
    size_t at = 0;
    for (uint32_t k = 0; k < line; ++k) {
        at = util::line_end(text, at);
        if (at >= text.size()) return std::nullopt;
        ++at;
    }
    return at;
}

// The blanked text of `inner` cut from the blanked text of a fragment of its file that holds its lines: the
// same bytes of the container's text as the inner fragment's own. None when the texts do not line up.
std::optional<SharedString> blanked_inside(const Fragment& inner, const Fragment& container, const SharedString& blanked) {
    const std::string_view raw = container.content_view();
    const std::string_view own = inner.content_view();
    if (blanked->size() != raw.size() || inner.start_line() < container.start_line()) return std::nullopt;
    const std::optional<size_t> at = line_offset(raw, inner.start_line() - container.start_line());
    if (!at || raw.substr(*at, own.size()) != own) return std::nullopt;
    return make_shared_string(blanked->substr(*at, own.size()));
}

// The byte offsets at which the lines of one file start, found once for all of its fragments and only as far
// as the fragments reach.
class LineStarts {
public:
    explicit LineStarts(std::string_view text) : text_(text) {}

    // The byte offset of line `line` (0 for the first); none past the text's end (as line_offset).
    std::optional<size_t> of(uint32_t line) {
        while (starts_.size() <= line) {
            const size_t end = util::line_end(text_, starts_.back());
            if (end >= text_.size()) return std::nullopt;
            starts_.push_back(end + 1);
        }
        return starts_[line];
    }

private:
    std::string_view text_;
    std::vector<size_t> starts_{0};
};

// The blanked text of `f` cut from the blanked text of its whole file: the same bytes of the file as the
// fragment's own, found at its first line. None when the texts do not line up.
std::optional<SharedString> blanked_in_file(const Fragment& f, std::string_view file, LineStarts& lines,
                                            const SharedString& blanked) {
    const std::string_view own = f.content_view();
    if (blanked->size() != file.size() || f.start_line() == 0) return std::nullopt;
    const std::optional<size_t> at = lines.of(f.start_line() - 1);
    if (!at || file.substr(*at, own.size()) != own) return std::nullopt;
    return make_shared_string(blanked->substr(*at, own.size()));
}

// A whole Java file's blanked text from the byte scan when its parse in this process found no error (the scan
// reads such a file as its syntax tree does); none otherwise, and the tree is asked.
std::optional<std::string> java_file_blanked_by_scan(std::string_view path, std::string_view text) {
    const std::optional<ParseOutcome> outcome = stored_parse_outcome(path, text);
    if (!outcome || outcome->kind != ParseOutcome::Kind::Clean) return std::nullopt;
    return java_blanked_by_scan(text);
}

// The comment-blanked text of every Java fragment whose calls can be linked (none for the others), by
// position. Blanking parses a text, the largest cost of the call step: fragments whose text names no
// linkable member are skipped, and each file holding one is read and blanked whole on the pool, one parse
// of a complete file, its fragments cut from it. A fragment whose file cannot be had that way (unreadable,
// or its text not the file's lines) is cut from the blanked text of a fragment of its file that holds it,
// or blanked on its own. A whole file that parsed cleanly is blanked by a byte scan instead of a second parse.
// Every text is blanked through the repository's pack, so a text an earlier request blanked is not parsed
// or scanned again. A run told to stop leaves the rest unblanked.
std::vector<std::optional<SharedString>> java_code_texts(std::span<const Fragment* const> jvm, const Indexes& ix,
                                                        RepoRoot root, BlankedTextPack& pack, StopToken& run, RequestServices& services) {
    std::vector<std::optional<SharedString>> out(jvm.size());
    std::vector<uint8_t> wanted(jvm.size(), 0);
    pool::parallel_chunks(jvm.size(), JAVA_BLANKING_GRAIN * 16, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            if (!poll_run(run, i - begin, BUILDER_POLL_STRIDE, 0)) return;
            const Fragment& f = *jvm[i];
            wanted[i] = f.path().ends_with(main_extension(LanguageId::java)) && may_call_same_file(f, ix) ? 1 : 0;
        }
    });
    // Each wanted fragment lying inside another wanted fragment of its file takes its text from the outermost
    // one: a file is parsed once for a class and its members, not once per nesting level.
    std::vector<uint32_t> container(jvm.size(), NO_CONTAINER);
    StringMap<std::vector<uint32_t>> by_path;
    for (size_t i = 0; i < jvm.size(); ++i)
        if (wanted[i] != 0) map_slot(by_path, jvm[i]->path()).push_back(static_cast<uint32_t>(i));
    for (auto& [path, list] : by_path) {
        std::sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
            if (jvm[a]->start_line() != jvm[b]->start_line()) return jvm[a]->start_line() < jvm[b]->start_line();
            if (jvm[a]->end_line() != jvm[b]->end_line()) return jvm[a]->end_line() > jvm[b]->end_line();
            return a < b;
        });
        uint32_t outer = NO_CONTAINER;
        for (const uint32_t i : list) {
            if (outer != NO_CONTAINER && jvm[i]->end_line() <= jvm[outer]->end_line()) {
                container[i] = outer;
            } else {
                outer = i;
            }
        }
    }
    // Each file with a wanted fragment is blanked whole, and its wanted fragments cut from it.
    std::vector<const std::vector<uint32_t>*> files;
    files.reserve(by_path.size());
    for (const auto& [path, list] : by_path) files.push_back(&list);
    pool::parallel_for(files.size(), [&](size_t k) {
        if (!poll_run(run, 0, 1, 0)) return;
        const std::vector<uint32_t>& list = *files[k];
        const std::string_view path = jvm[list.front()]->path();
        const std::optional<std::string> text = related_file_text({run, services}, nullptr, path, root);
        if (!text) return;
        const std::optional<SharedString> blanked = pack.blanked(path, *text, java_file_blanked_by_scan);
        if (!blanked || !*blanked) return;
        LineStarts lines(*text);
        for (const uint32_t i : list) out[i] = blanked_in_file(*jvm[i], *text, lines, *blanked);
    });
    // The rest: the outermost ones are blanked on the pool, then the ones inside them cut out (or blanked on
    // their own when the texts do not line up).
    for (const bool inner_pass : {false, true}) {
        pool::parallel_chunks(jvm.size(), JAVA_BLANKING_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (!poll_run(run, 0, 1, 0)) return;
                if (wanted[i] == 0 || out[i] || (container[i] != NO_CONTAINER) != inner_pass) continue;
                const Fragment& f = *jvm[i];
                if (inner_pass && out[container[i]]) out[i] = blanked_inside(f, *jvm[container[i]], *out[container[i]]);
                if (!out[i]) out[i] = pack.blanked(f.path(), f.content_view());
            }
        });
    }
    return out;
}

}  // namespace


size_t first_code_line_indent(std::string_view text) {
    util::LineReader lines(text);
    std::string_view line;
    while (lines.next(line)) {
        const std::string_view rest = trim_start_unicode_white_space(line);
        if (rest.empty() || rest.front() == '@') continue;
        return line.size() - rest.size();
    }
    return 0;
}

std::string slash_relative_path(RepoRoot root, std::string_view path) {
    std::string rel = path_relative_to_root(path, root);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
}

BuiltEdges JVMEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    std::vector<const Fragment*> jvm = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_jvm_path(p); });
    if (jvm.empty()) return edges;

    Weights w;
    w.import = edge_weight("jvm_import").weight;
    w.inheritance = edge_weight("jvm_inheritance").weight;
    w.type = edge_weight("jvm_type").weight;
    w.member = edge_weight("jvm_member").weight;
    w.same_package = edge_weight("jvm_same_package").weight;
    w.annotation = edge_weight("jvm_annotation").weight;
    w.reverse = edge_weight("jvm_import").reverse_factor;

    FileRelations relations;
    const Indexes ix = build_indexes(jvm, relations, run);
    if (!poll_run(run, 0, 1, 0)) return edges;
    EdgePass pass(ix, relations, w, edges);
    ChargingPoll poll{run};
    uint64_t polled = 0;
    for (size_t i = 0; i < jvm.size(); ++i) {
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        pass.run(*jvm[i], ix.packages[i]);
    }
    if (root && !ix.kotlin_definitions.empty()) {
        KotlinReferencePass kotlin(ix, *root, w, edges, git::GitRun{run, services});
        for (const Fragment* f : jvm) {
            if (!is_kotlin_path(f->path())) continue;
            // Each fragment may ask the resolver for files and verdicts: poll for every one.
            if (!poll(polled++, 1, edges)) return edges;
            kotlin.run(*f);
        }
    }
    // What an earlier request on the repository blanked stands in for parsing again; what this one blanked
    // anew is kept for the next process.
    BlankedTextPack pack(root, &run);
    const std::vector<std::optional<SharedString>> code = java_code_texts(jvm, ix, root, pack, run, services);
    // The pack is written on the pool while the member steps run.
    pool::TaskGroup saving;
    if (poll_run(run, 0, 1, 0)) saving.run([&pack] { pack.save(); });
    for (size_t i = 0; i < jvm.size(); ++i) {
        if (is_kotlin_path(jvm[i]->path())) continue;
        if (!poll(polled++, BUILDER_POLL_STRIDE, edges)) return edges;
        pass.members(*jvm[i], code[i]);
    }
    return edges;
}

std::vector<DiscoveredPath> JVMEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root,
                                                                   const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    return graded_by_hop(related_by_hop(changed, candidates, root, file_cache, run, services));
}

namespace {

// Kotlin and Scala files, whose top-level definitions are reached by bare names within their package.
bool reached_by_bare_names(std::string_view path) { return is_kotlin_path(path) || is_scala_path(path); }

}  // namespace

std::vector<RelatedFile> JVMEdgeBuilder::related_by_hop(
    std::span<const std::string> changed, std::span<const std::string> candidates, RepoRoot root,
    const FileTextCache* file_cache, StopToken& run, RequestServices& services) const {
    std::vector<std::string> frontier;
    for (const auto& p : changed)
        if (is_jvm_path(p)) frontier.push_back(p);
    if (frontier.empty()) return {};
    const PathSet changed_set{std::vector<std::string>(changed.begin(), changed.end())};
    std::vector<std::string_view> jvm_candidates;
    for (const auto& c : candidates)
        if (is_jvm_path(c) && !changed_set.contains(c)) jvm_candidates.push_back(c);

    PathSet found_set;
    std::vector<RelatedFile> found;
    for (int hop = 0; hop < 2; ++hop) {
        StringSet referenced;
        StringSet frontier_types;
        // The packages of the changed Kotlin and Scala files (first hop): their top-level functions and values
        // are reached by their bare names from a Kotlin or Scala file of the same package, which needs no
        // import for them. (Java code is reached through its types, which the names above follow.)
        StringSet changed_packages;
        for (const auto& p : frontier) {
            const auto text = related_file_text({run, services}, file_cache, p, root);
            if (!text) continue;
            extend_name_set_from_sets(referenced, jvm_capitalized_names(*text), {});
            extend_name_set_from_sets(frontier_types, jvm_declared_type_names(*text, p), {});
            if (hop == 0 && reached_by_bare_names(p))
                if (auto package = jvm_package_name(*text, p)) changed_packages.insert(std::move(*package));
        }
        // Whether each candidate names the frontier (2) or is only named by it (1), worked out side by side on
        // the pool and taken in listed order; a stop takes the candidates up to the first one not looked at.
        std::vector<char> hits(jvm_candidates.size(), 0);
        std::vector<char> same_package(jvm_candidates.size(), 0);
        std::vector<char> looked(jvm_candidates.size(), 0);
        pool::parallel_chunks(jvm_candidates.size(), JVM_READ_GRAIN, [&](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) {
                if (!poll_run(run, k - begin, BUILDER_POLL_STRIDE, 0)) return;
                looked[k] = 1;
                const std::string_view c = jvm_candidates[k];
                if (found_set.contains(c)) continue;
                const auto text = related_file_text({run, services}, file_cache, c, root);
                if (!text) continue;
                const auto any_in = [](const StringSet& names, const StringSet& pool) {
                    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return pool.contains(n); });
                };
                bool names_frontier = any_in(jvm_capitalized_names(*text), frontier_types);
                if (!names_frontier) {
                    for (const auto& name : jvm_imported_names(*text, c)) {
                        const size_t dot = name.rfind('.');
                        if (frontier_types.contains(dot == std::string::npos ? std::string_view(name)
                                                                             : std::string_view(name).substr(dot + 1))) {
                            names_frontier = true;
                            break;
                        }
                    }
                }
                hits[k] = names_frontier ? 2 : any_in(jvm_declared_type_names(*text, c), referenced) ? 1 : 0;
                if (hits[k] && !changed_packages.empty() && reached_by_bare_names(c)) {
                    const auto package = jvm_package_name(*text, c);
                    same_package[k] = package && changed_packages.contains(*package);
                }
            }
        });
        std::vector<std::string> accepted;
        PathSet accepted_set;
        for (size_t k = 0; k < jvm_candidates.size() && looked[k]; ++k) {
            const std::string_view c = jvm_candidates[k];
            if (!hits[k] || accepted_set.contains(c)) continue;
            accepted_set.insert(c);
            accepted.emplace_back(c);
            // A file naming a changed file's types at the first hop uses the changed module as an importer does;
            // a Kotlin or Scala file of a changed Kotlin or Scala file's package reaches it as one does.
            found.push_back(RelatedFile{std::string(c), static_cast<uint8_t>(hop + 1),
                                        hop == 0 && (hits[k] == 2 || same_package[k])});
        }
        if (accepted.empty()) break;
        for (const auto& a : accepted) found_set.insert(a);
        frontier = std::move(accepted);
    }
    return found;
}

}  // namespace quarvel::edges
