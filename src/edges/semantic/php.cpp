#include "edges/semantic/php.hpp"

#include <algorithm>
#include <vector>

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/lines.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;

const util::Regex& class_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:abstract\s+)?(?:class|interface|trait|enum)\s+([A-Z]\w*))");
    return p;
}
// A class-like declaration with any of its modifiers: what a class's body and its parents are read from,
// also where the class is no definition of the name index (a final or readonly class).
const util::Regex& declaration_pattern() {
    static const util::Regex p(R"((?m)^[^\S\n]*+(?:(?:abstract|final|readonly)\s++)*(?:class|interface|trait|enum)\s+([A-Za-z_]\w*))");
    return p;
}
// The indentation is the line's own white space (a run of blank lines is not read again from each of its
// lines) and the white space after a modifier is taken whole, so that a match reads each line once; what it
// captures is what "^\s*(?:modifier)?\s*" captured.
const util::Regex& function_pattern() {
    static const util::Regex p(R"((?m)^[^\S\n]*+(?:(?:public|protected|private|static)\s*+)?function\s+([a-zA-Z_]\w*))");
    return p;
}
const util::Regex& use_pattern() {
    static const util::Regex p(R"((?m)^\s*use\s+([\w\\]+))");
    return p;
}
const util::Regex& require_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:require_once|require|include_once|include)\s+['"]([^'"]+)['"])");
    return p;
}
const util::Regex& inheritance_pattern() {
    static const util::Regex p(R"((?:extends|implements)\s+([\w\\,\s]+))");
    return p;
}
const util::Regex& type_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w*)\b)");
    return p;
}
// A second keyword inside one inheritance list ("B implements C").
const util::Regex& keyword_split_pattern() {
    static const util::Regex p(R"(\s+(?:extends|implements)\s+)");
    return p;
}

bool is_php_file(std::string_view path) { return PHP_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

StringSet defined_names(std::string_view text) {
    StringSet out = script::group_set(class_pattern(), text);
    script::add_group(out, function_pattern(), text);
    return out;
}

std::string_view after_backslash(std::string_view name) { return script::last_segment(name, "\\"); }

const util::Regex& namespace_pattern() {
    static const util::Regex p(R"((?m)^\s*namespace\s+([\w\\]+)\s*[;{])");
    return p;
}

// One name a use statement imports: the full name (no leading backslash), the alias it is known by in the
// file (the part after its last backslash when no " as " names one), and whether it imports a class-like name
// (not a "function" or "const" import).
struct UseItem {
    std::string_view name;
    std::string_view alias;
    bool names_class = true;
};

// Calls fn with every item of the use statements of a text. A statement runs from its keyword to the first
// ";" (to the line end when none comes); a group use ("App\Models\{User, Post as P}") gives each item its
// prefix, so that `full` is a buffer the item's name is built in.
template <class Fn>
void for_each_use_item(std::string_view text, Fn&& fn) {
    std::string full;
    use_pattern().for_each(text, [&](const util::Match& m) {
        const size_t begin = m.groups[1]->begin;
        size_t end = text.find(';', begin);
        if (end == std::string_view::npos) end = util::line_end(text, begin);
        std::string_view statement = trim_unicode_white_space(text.substr(begin, end - begin));
        bool statement_class = true;
        for (std::string_view kw : {"function", "const"})
            if (statement.starts_with(kw) && statement.size() > kw.size() && is_ascii_white_space(statement[kw.size()])) {
                statement = trim_unicode_white_space(statement.substr(kw.size()));
                statement_class = false;
            }
        std::string_view prefix;
        std::string_view list = statement;
        if (const size_t open = statement.find('{'); open != std::string_view::npos) {
            prefix = trim_unicode_white_space(statement.substr(0, open));
            const size_t close = statement.find('}', open);
            list = statement.substr(open + 1, (close == std::string_view::npos ? statement.size() : close) - open - 1);
        }
        while (!list.empty()) {
            const size_t comma = list.find(',');
            std::string_view item = trim_unicode_white_space(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            bool names_class = statement_class;
            for (std::string_view kw : {"function", "const"})
                if (item.starts_with(kw) && item.size() > kw.size() && is_ascii_white_space(item[kw.size()])) {
                    item = trim_unicode_white_space(item.substr(kw.size()));
                    names_class = false;
                }
            std::string_view alias;
            if (const size_t gap = item.find_first_of(" \t\r\n"); gap != std::string_view::npos) {
                std::string_view rest = trim_unicode_white_space(item.substr(gap));
                item = item.substr(0, gap);
                if (rest.size() > 2 && rest.starts_with("as") && is_ascii_white_space(rest[2]))
                    alias = trim_unicode_white_space(rest.substr(2));
            }
            full.assign(prefix);
            full.append(item);
            std::string_view name = full;
            while (name.starts_with('\\')) name.remove_prefix(1);
            if (alias.empty()) alias = after_backslash(name);
            if (!name.empty() && !alias.empty()) fn(UseItem{name, alias, names_class});
        }
        return true;
    });
}

// The names a use statement imports: the statement runs from its keyword to the first ";" or "{" (to the
// line end when neither comes), and each comma-separated item names the part after its last backslash,
// an alias (" as X") and a leading "function" or "const" left out. A group use ("App\Models\{...}")
// names nothing of its own.
StringSet use_names(std::string_view text) {
    StringSet out;
    use_pattern().for_each(text, [&](const util::Match& m) {
        const size_t begin = m.groups[1]->begin;
        size_t end = text.find_first_of(";{", begin);
        if (end == std::string_view::npos) end = util::line_end(text, begin);
        std::string_view list = text.substr(begin, end - begin);
        while (!list.empty()) {
            const size_t comma = list.find(',');
            std::string_view item = trim_unicode_white_space(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            for (std::string_view kw : {"function ", "const "})
                if (item.starts_with(kw)) item = trim_unicode_white_space(item.substr(kw.size()));
            if (const size_t as = item.find(" as "); as != std::string_view::npos) item = item.substr(0, as);
            item = after_backslash(trim_unicode_white_space(item));
            if (!item.empty()) out.emplace(item);
        }
        return true;
    });
    return out;
}

// Calls fn with every class and interface name (as written) a text's declarations extend and implement.
template <class Fn>
void for_each_inheritance_name(std::string_view text, Fn&& fn) {
    inheritance_pattern().for_each(text, [&](const util::Match& m) {
        std::string_view list = m.str(text, 1);
        while (true) {
            const size_t comma = list.find(',');
            const std::string_view piece = list.substr(0, comma);
            // "B implements C" is cut at the keyword so that B and C both count.
            size_t from = 0;
            auto take = [&](std::string_view part) {
                const std::string_view name = trim_unicode_white_space(part);
                if (!name.empty()) fn(name);
            };
            keyword_split_pattern().for_each(piece, [&](const util::Match& k) {
                take(piece.substr(from, k.whole().begin - from));
                from = k.whole().end;
                return true;
            });
            take(piece.substr(from));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return true;
    });
}

// The classes and interfaces a text's declarations extend and implement, by the part after their last backslash.
StringSet inheritance_parents(std::string_view text) {
    StringSet parents;
    for_each_inheritance_name(text, [&](std::string_view name) {
        const std::string_view last = after_backslash(name);
        if (!last.empty()) parents.emplace(last);
    });
    return parents;
}

// Adds the class names a text's use statements import to `imports`, by lower-cased alias.
void add_class_imports(std::string_view text, StringMap<std::string>& imports) {
    for_each_use_item(text, [&](const UseItem& item) {
        if (item.names_class) imports.insert_or_assign(unicode_lower(item.alias), std::string(item.name));
    });
}

// The full name a class name written in a namespace stands for, lower-cased: a leading backslash makes it
// full already, "namespace\" is the current namespace, a first part that a use statement imports stands for
// the imported name, and any other name is in the current namespace.
std::string resolve_class_name(std::string_view name, std::string_view ns, const StringMap<std::string>& imports) {
    std::string full;
    const size_t sep = name.find('\\');
    const std::string_view first = name.substr(0, sep);
    if (name.starts_with('\\')) {
        full.assign(name.substr(1));
    } else if (sep != std::string_view::npos && unicode_lower(first) == "namespace") {
        full.assign(ns);
        full.append(name.substr(sep));
    } else if (const auto it = imports.find(unicode_lower(first)); it != imports.end()) {
        full.assign(it->second);
        if (sep != std::string_view::npos) full.append(name.substr(sep));
    } else {
        full.assign(ns);
        if (!full.empty()) full.push_back('\\');
        full.append(name);
    }
    return unicode_lower(full);
}

// A parent of the same namespace is named without a use statement: the file of its name is as related as an
// imported one's. A parent imported under an alias, alone or in a group use, is followed by the name the
// alias stands for.
void discovery_names(std::string_view text, StringSet& out) {
    script::add_group(out, require_pattern(), text);
    for (const auto& name : use_names(text)) out.insert(name);
    for (const auto& name : inheritance_parents(text)) out.insert(name);
    StringMap<std::string> imports;
    add_class_imports(text, imports);
    for_each_inheritance_name(text, [&](std::string_view name) {
        const std::string full = resolve_class_name(name, {}, imports);
        if (const std::string_view last = after_backslash(full); !last.empty()) out.emplace(last);
    });
}

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

// Kinds: 0 php_use, 1 php_require, 2 php_inheritance, 3 php_type.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    const StringSet own = defined_names(text);
    for (const auto& path : script::group_set(require_pattern(), text))
        link_reference(f.id, path, ctx.files, ctx.edges, ctx.weight[1], ctx.r());
    for (const auto& name : use_names(text)) ctx.link_defined(f.id, name, ctx.weight[0]);

    const StringSet parents = inheritance_parents(text);
    for (const auto& name : parents) ctx.link_defined(f.id, name, ctx.weight[2]);
    for (const auto& name : script::group_set(type_pattern(), text))
        ctx.link_defined_unless_own(f.id, name, own, ctx.weight[3]);
}

// The net count of braces a PHP text opens (those of strings and comments left out); `opens` is set when
// it opens one.
int brace_balance(std::string_view text, bool& opens) {
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'' || c == '"') {
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
            if (c == '#' && i + 1 < text.size() && text[i + 1] == '[') continue;  // an attribute
            i = util::line_end(text, i);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 1;
        } else if (c == '{') {
            ++depth;
            opens = true;
        } else if (c == '}') {
            --depth;
        }
    }
    return depth;
}

// A class of a file as its fragments show it: the fragment that declares it, the names it extends and
// implements as written, the namespace it is declared in and the fragments of its body.
struct PhpClass {
    const Fragment* head = nullptr;
    std::vector<std::string_view> parents;
    std::string_view ns;
    std::vector<const Fragment*> members;
};

// What a file's fragments say: its classes and the class names its use statements import (by lower-cased alias).
struct PhpFile {
    std::vector<PhpClass> classes;
    StringMap<std::string> imports;
};

// The namespace in force at a line: that of the last namespace declaration of a fragment starting before it.
std::string_view namespace_at(std::span<const std::pair<uint32_t, std::string_view>> declared, uint32_t line) {
    std::string_view ns;
    for (const auto& [at, name] : declared)
        if (at <= line) ns = name;
    return ns;
}

PhpFile read_file(std::span<const Fragment* const> frags) {
    PhpFile file;
    std::vector<std::pair<uint32_t, std::string_view>> declared;
    for (const Fragment* f : frags)
        namespace_pattern().for_each(f->content_view(), [&](const util::Match& m) {
            declared.emplace_back(f->start_line(), m.str(f->content_view(), 1));
            return true;
        });
    // The fragments in line order, each enclosing one before those it encloses. A class runs from the
    // fragment that declares it until the braces its fragments open are closed again, or until a fragment
    // that starts with another declaration (PHP declares no class inside a class: braces miscounted in a
    // heredoc end there); a fragment inside one of its fragments belongs to it too.
    PhpClass* open = nullptr;
    int depth = 0;
    bool opened = false;
    uint32_t covered_end = 0;
    bool any = false;
    for (const Fragment* f : frags) {
        const std::string_view text = f->content_view();
        const bool nested = any && f->end_line() <= covered_end;
        if (!nested) {
            covered_end = f->end_line();
            any = true;
        }
        if (open != nullptr && nested) {
            open->members.push_back(f);
            continue;
        }
        const auto declaration = declaration_pattern().find(text);
        if (open != nullptr && declaration && trim_unicode_white_space(text.substr(0, declaration->whole().begin)).empty())
            open = nullptr;
        if (open != nullptr) {
            depth += brace_balance(text, opened);
            if (opened && depth <= 0) open = nullptr;
            else open->members.push_back(f);
            continue;
        }
        if (nested) continue;
        if (declaration) {
            // A fragment that declares a class may hold the use statements above it.
            add_class_imports(text.substr(0, declaration->whole().begin), file.imports);
            PhpClass& c = file.classes.emplace_back();
            c.head = f;
            c.ns = namespace_at(declared, f->start_line());
            for_each_inheritance_name(text, [&](std::string_view name) { c.parents.push_back(name); });
            opened = false;
            depth = brace_balance(text, opened);
            if (!opened || depth > 0) open = &c;
            continue;
        }
        add_class_imports(text, file.imports);
    }
    return file;
}

// A class's parent of the project, named as PHP resolves the name in the class's file, is what the class's
// declaration and every fragment of its body extend: a change inside a method reaches the parent's file as a
// change of the declaration does, whether the parent is of the same namespace, imported (aliased, in a
// group) or named in full.
void link_files(std::span<const Fragment* const> kept, BuildContext& ctx) {
    StringMap<std::vector<const Fragment*>> by_path;
    std::vector<std::string_view> paths;  // in the order of their first fragment
    for (const Fragment* f : kept) {
        std::vector<const Fragment*>& slot = map_slot(by_path, f->path());
        if (slot.empty()) paths.push_back(f->path());
        slot.push_back(f);
    }
    std::vector<PhpFile> files;
    files.reserve(paths.size());
    // Full lower-cased class name -> the fragments that declare it.
    StringMap<std::vector<FragmentId>> declared;
    for (const std::string_view path : paths) {
        if (!ctx.live()) return;
        std::vector<const Fragment*>& frags = by_path.find(path)->second;
        std::stable_sort(frags.begin(), frags.end(), [](const Fragment* a, const Fragment* b) {
            if (a->start_line() != b->start_line()) return a->start_line() < b->start_line();
            return a->end_line() > b->end_line();
        });
        PhpFile& file = files.emplace_back(read_file(frags));
        for (const PhpClass& c : file.classes)
            for (const auto& name : script::group_set(declaration_pattern(), c.head->content_view())) {
                std::string full(c.ns);
                if (!full.empty()) full.push_back('\\');
                full.append(name);
                map_slot(declared, unicode_lower(full)).push_back(c.head->id);
            }
    }
    for (const PhpFile& file : files) {
        for (const PhpClass& c : file.classes) {
            if (!ctx.live()) return;
            for (std::string_view parent : c.parents) {
                const auto it = declared.find(resolve_class_name(parent, c.ns, file.imports));
                if (it == declared.end()) continue;
                ctx.link_all(c.head->id, &it->second, ctx.weight[2]);
                // One way only: the parent reaches the class through its declaration, not through every
                // member of every class that extends it.
                for (const Fragment* m : c.members)
                    for (const FragmentId& target : it->second) {
                        add_edge(ctx.edges, m->id, target, ctx.weight[2]);
                        if (!ctx.poll.after_adds(ctx.edges)) {
                            ctx.stopped = true;
                            return;
                        }
                    }
            }
        }
    }
}

const script::Language& php() {
    static const script::Language lang{
        .is_file = is_php_file,
        .kinds = {"php_use", "php_require", "php_inheritance", "php_type"},
        .define = define,
        .link = link,
        .link_files = link_files,
        .discovery_names = discovery_names,
    };
    return lang;
}

}  // namespace

BuiltEdges PhpEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(php(), fragments, root, run);
}

std::vector<DiscoveredPath> PhpEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                   std::span<const std::string> candidates,
                                                                   RepoRoot root, const FileTextCache* file_cache,
                                                                   StopToken& run, RequestServices& services) const {
    return script::discover_files(php(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
