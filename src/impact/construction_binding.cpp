#include "impact/construction_binding.hpp"

#include <algorithm>
#include <array>

#include "facts/bindings.hpp"
#include "git/source.hpp"
#include "impact/definition_shape.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace {

bool is_java(std::string_view path) { return util::path_of(path, {LanguageId::java}); }

// The word that ends the text (after trailing white space), or empty.
std::string_view last_word(std::string_view text) {
    text = trim_end_unicode_white_space(text);
    size_t start = text.size();
    while (start > 0 && is_ascii_word_byte(text[start - 1])) --start;
    return text.substr(start);
}

// The package a Java text declares ("package a.b;" gives "a.b"), or none.
std::optional<std::string> java_package(std::string_view code) {
    util::LineReader reader(code, util::LineCr::AtLineEnd);
    for (std::string_view raw; reader.next(raw);) {
        const std::string_view line = trim_unicode_white_space(raw);
        if (!line.starts_with("package ")) continue;
        std::string_view rest = trim_unicode_white_space(line.substr(8));
        if (rest.ends_with(';')) rest.remove_suffix(1);
        return std::string(trim_unicode_white_space(rest));
    }
    return std::nullopt;
}

// The type a Java text's single-type imports bring in under the name ("import r.Adapter;" gives "r.Adapter"), or
// none. Such an import shadows a type of the name in the file's own package and every on-demand import.
std::optional<std::string> java_single_type_import(std::string_view code, std::string_view name) {
    util::LineReader reader(code, util::LineCr::AtLineEnd);
    for (std::string_view raw; reader.next(raw);) {
        std::string_view line = trim_unicode_white_space(raw);
        if (!line.starts_with("import ")) continue;
        line = trim_unicode_white_space(line.substr(7));
        if (line.ends_with(';')) line = trim_end_unicode_white_space(line.substr(0, line.size() - 1));
        if (line.starts_with("static ")) continue;
        const size_t dot = line.rfind('.');
        if (dot != std::string_view::npos && line.substr(dot + 1) == name) return std::string(line);
    }
    return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the occurrence of the name at `at` declares a type ("class Node {", "record Node(int v)", "struct
// Node :"); a forward declaration, a use of an elaborated type or a template argument declares nothing.
bool declares_type_at(std::string_view code, size_t at, std::string_view name) {
    static constexpr std::array<std::string_view, 5> heads = {"class", "record", "struct", "interface", "enum"};
    const std::string_view word = last_word(code.substr(0, at));
    if (std::find(heads.begin(), heads.end(), word) == heads.end()) return false;
    size_t after = at + name.size();
    while (after < code.size() && is_space(code[after])) ++after;
    return !(after < code.size() && std::string_view(";*&>,)").find(code[after]) != std::string_view::npos);
}

// The head of the block the '{' at `open` opens: the text after the last ';', '{' or '}' before it.
std::string_view block_head(std::string_view code, size_t open) {
    const size_t start = open == 0 ? std::string_view::npos : code.find_last_of(";{}", open - 1);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    return code.substr(from, open - from);
}

// One level of C# name lookup around a position: a namespace (the empty name for the global one) and what the
// using-directives of its declaration there bring in.
struct CsScope {
    std::string name;
    std::vector<std::string> usings;            // "using P;": the namespaces imported
    std::optional<std::string> alias;           // "using Adapter = R.Adapter;": the target of the name's alias
};

// The C# namespace levels open at the start of the 1-based line of the comment-free code, outermost (the
// global namespace with the compilation unit's using-directives) first. "namespace R.Sub {" opens R and
// R.Sub, whose declaration holds the directives written in it; a file-scoped "namespace R;" lasts to the end.
std::vector<CsScope> cs_scopes_at(std::string_view code, uint32_t line, std::string_view name) {
    std::vector<CsScope> levels(1);
    std::vector<size_t> opened;  // per open block: the levels its namespace opened (0 for another block)
    const auto open_namespace = [&](std::string_view head) {
        const size_t at = find_whole_reference_name(head, "namespace");
        size_t added = 0;
        for (std::string_view part : util::split_at(trim_unicode_white_space(head.substr(at + 9)), '.')) {
            part = trim_unicode_white_space(part);
            if (part.empty()) continue;
            const std::string& outer = levels.back().name;
            levels.push_back(CsScope{outer.empty() ? std::string(part) : outer + "." + std::string(part), {}, {}});
            ++added;
        }
        return added;
    };
    uint32_t at_line = 1;
    for (size_t i = 0; i < code.size() && at_line < line; ++i) {
        const char c = code[i];
        if (c == '\n') {
            ++at_line;
        } else if (c == '{') {
            const std::string_view head = block_head(code, i);
            opened.push_back(find_whole_reference_name(head, "namespace") != std::string_view::npos
                                 ? open_namespace(head)
                                 : 0);
        } else if (c == '}' && !opened.empty()) {
            levels.resize(levels.size() - std::min(opened.back(), levels.size() - 1));
            opened.pop_back();
        } else if (c == ';' && std::all_of(opened.begin(), opened.end(), [](size_t n) { return n > 0; })) {
            std::string_view statement = trim_unicode_white_space(block_head(code, i));
            if (find_whole_reference_name(statement, "namespace") == 0) {
                open_namespace(statement);
                continue;
            }
            CsScope* scope = &levels.back();
            if (statement.starts_with("global ")) {
                statement = trim_start_unicode_white_space(statement.substr(7));
                scope = &levels.front();
            }
            if (!statement.starts_with("using ")) continue;
            statement = trim_start_unicode_white_space(statement.substr(6));
            if (statement.starts_with("static ")) continue;
            const size_t equals = statement.find('=');
            if (equals == std::string_view::npos) {
                scope->usings.emplace_back(statement);
            } else if (trim_unicode_white_space(statement.substr(0, equals)) == name) {
                std::string_view target = trim_unicode_white_space(statement.substr(equals + 1));
                if (target.starts_with("global::")) target.remove_prefix(8);
                scope->alias = std::string(target);
            }
        }
    }
    return levels;
}

bool heads_type(std::string_view head) {
    for (std::string_view w : {"class", "record", "struct", "interface", "enum"})
        if (find_whole_reference_name(head, w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

ConstructionBinding::Declarations ConstructionBinding::declarations_of(std::string_view code) const {
    Declarations out;
    struct Block {
        size_t open;
        uint32_t line;
        bool type;
        bool scope;  // a namespace block
    };
    std::vector<Block> open;
    struct Closed {
        size_t open, close;
        uint32_t first, last;
    };
    std::vector<Closed> types;
    std::vector<size_t> nested;  // offsets of declarations inside some type
    uint32_t line = 1;
    size_t next = find_whole_reference_name(code, name_);
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '\n') {
            ++line;
        } else if (c == '{') {
            const std::string_view head = block_head(code, i);
            const bool scope = find_whole_reference_name(head, "namespace") != std::string_view::npos;
            open.push_back(Block{i, line, !scope && heads_type(head), scope});
        } else if (c == '}' && !open.empty()) {
            if (open.back().type) types.push_back(Closed{open.back().open, i, open.back().line, line});
            open.pop_back();
        } else if (i == next) {
            next = find_whole_reference_name(code, name_, i + name_.size());
            if (!declares_type_at(code, i, name_)) continue;
            if (std::all_of(open.begin(), open.end(), [](const Block& b) { return b.scope; })) {
                out.top_level = true;
            } else {
                nested.push_back(i);
            }
        }
    }
    for (const Closed& t : types)
        if (std::any_of(nested.begin(), nested.end(), [&](size_t d) { return t.open < d && d < t.close; }))
            out.shadowing.emplace_back(t.first, t.last);
    return out;
}

namespace {

// The lines (file line numbers) of the fragment where one of the words is called: the word alone, not after a
// ".", before "(".
std::vector<uint32_t> lines_calling(const Fragment& f, std::initializer_list<std::string_view> words) {
    std::vector<uint32_t> out;
    const SharedString code = code_text(f.path(), f.content_view());
    util::LineReader reader(*code, util::LineCr::AtLineEnd);
    uint32_t index = 0;
    for (std::string_view line; reader.next(line); ++index) {
        bool calls = false;
        for (std::string_view w : words) {
            for (size_t at = find_whole_reference_name(line, w); at != std::string_view::npos && !calls;
                 at = find_whole_reference_name(line, w, at + w.size())) {
                const std::string_view before = trim_end_unicode_white_space(line.substr(0, at));
                if (before.ends_with('.') || before.ends_with("->") || before.ends_with("::")) continue;
                const std::string_view after = trim_start_unicode_white_space(line.substr(at + w.size()));
                calls = after.starts_with('(');
            }
        }
        if (calls) out.push_back(f.start_line() + index);
    }
    return out;
}

}  // namespace

ConstructionBinding::ConstructionBinding(const AnalysisInputs& in, const Fragment& type, const Fragment& constructor)
    : in_(in), type_(type) {
    name_ = type.symbol.value_or("");
    // A constructor without parameters ("Pair() {", "Box::Box() :"): PHP calls a parent's constructor only
    // when told to.
    if (!util::path_of(constructor.path(), {LanguageId::php}) && !name_.empty()) {
        const SharedString code = code_text(constructor.path(), constructor.content_view());
        const std::string_view text = *code;
        const size_t at = find_whole_reference_name(text, name_);
        const size_t open = at == std::string_view::npos ? at : text.find_first_not_of(" \t", at + name_.size());
        if (open != std::string_view::npos && text[open] == '(') {
            const size_t close = text.find(')', open);
            implicit_ = close != std::string_view::npos && trim_unicode_white_space(text.substr(open + 1, close - open - 1)).empty();
        }
    }
    if (const Fragment* outer = enclosing_type_fragment(type, in.files.holders_of(type.path()))) outer_ = outer->symbol;
    if (is_java(type.path()))
        if (const std::string* t = text(type.path())) package_ = java_package(*code_text(type.path(), *t));
    // A C# type that is its namespace's member: the namespace, looked up by the rules of C# names.
    if (!outer_ && util::path_of(type.path(), {LanguageId::csharp}) && !name_.empty())
        if (const std::string* t = text(type.path()))
            cs_namespace_ = cs_scopes_at(*code_text(type.path(), *t), type.start_line(), name_).back().name;
}

const std::string* ConstructionBinding::text(std::string_view path) {
    auto it = texts_.find(path);
    if (it == texts_.end()) {
        std::optional<std::string> bytes = read_source_bytes(git::git_of(*in_.run), path, in_.root());
        if (bytes && !is_valid_utf8(*bytes)) bytes.reset();
        it = texts_.emplace(std::string(path), std::move(bytes)).first;
    }
    return it->second ? &*it->second : nullptr;
}

bool ConstructionBinding::binds_in(std::string_view path) {
    if (name_.empty() || path == type_.path()) return true;
    if (auto it = binds_.find(path); it != binds_.end()) return it->second;
    bool binds = true;
    if (const std::string* t = text(path)) {
        const SharedString code = code_text(path, *t);
        const Declarations& found = declarations_.emplace(std::string(path), declarations_of(*code)).first->second;
        const std::optional<std::string> imported =
            is_java(path) && is_java(type_.path()) ? java_single_type_import(*code, name_) : std::nullopt;
        if (found.top_level) {
            binds = false;
        } else if (imported) {
            binds = *imported == (package_ ? *package_ + "." : std::string()) + (outer_ ? *outer_ + "." : std::string()) + name_;
        } else if (package_ && is_java(path) && java_package(*code) != package_) {
            // Another package sees the type through an import of it (or of its package, or of the class it is
            // nested in) or by its qualified name.
            const std::string& pkg = *package_;
            std::vector<std::string> names = {pkg + "." + name_};
            if (outer_) names.push_back(pkg + "." + *outer_);
            binds = false;
            for (const std::string& qualified : names)
                if (find_whole_reference_name(*code, qualified) != std::string_view::npos) binds = true;
            util::LineReader reader(*code, util::LineCr::AtLineEnd);
            for (std::string_view raw; !binds && reader.next(raw);) {
                std::string_view line = trim_unicode_white_space(raw);
                if (!line.starts_with("import ")) continue;
                line = trim_unicode_white_space(line.substr(7));
                if (line.ends_with(';')) line = trim_end_unicode_white_space(line.substr(0, line.size() - 1));
                if (line == pkg + ".*" || (outer_ && line == pkg + "." + *outer_ + ".*")) binds = true;
            }
        }
    }
    binds_.emplace(std::string(path), binds);
    return binds;
}

bool ConstructionBinding::cs_shadowed_in(const Fragment& candidate) {
    if (!cs_namespace_ || !util::path_of(candidate.path(), {LanguageId::csharp})) return false;
    const std::string* t = text(candidate.path());
    if (!t) return false;
    if (!cs_declared_in_) {
        // The namespaces that declare a type of the name as their member (not nested in another type).
        cs_declared_in_.emplace();
        cs_declared_in_->insert(*cs_namespace_);
        for (const auto& [path, holders] : in_.files.holders) {
            if (!util::path_of(path, {LanguageId::csharp})) continue;
            for (const Fragment* h : holders) {
                if (h->symbol != name_ || enclosing_type_fragment(*h, holders) != nullptr) continue;
                if (const std::string* held = text(path))
                    cs_declared_in_->insert(cs_scopes_at(*code_text(path, *held), h->start_line(), name_).back().name);
            }
        }
    }
    // The name is looked up from the innermost namespace out: a namespace's own types first, then what its
    // declaration's using-directives bring in. Where neither names a type of it, another file's global
    // using-directive may: the construction is taken as the type's.
    const std::vector<CsScope> scopes = cs_scopes_at(*code_text(candidate.path(), *t), candidate.start_line(), name_);
    for (auto level = scopes.rbegin(); level != scopes.rend(); ++level) {
        if (cs_declared_in_->contains(level->name)) return level->name != *cs_namespace_;
        if (level->alias) return *level->alias != (cs_namespace_->empty() ? name_ : *cs_namespace_ + "." + name_);
        if (std::find(level->usings.begin(), level->usings.end(), *cs_namespace_) != level->usings.end()) return false;
    }
    return false;
}

bool ConstructionBinding::shadowed_in(const Fragment& candidate) {
    if (name_.empty() || candidate.path() == type_.path() || !binds_in(candidate.path())) return false;
    if (cs_shadowed_in(candidate)) return true;
    const auto found = declarations_.find(candidate.path());
    if (found == declarations_.end()) return false;
    const uint32_t line = candidate.start_line();
    return std::any_of(found->second.shadowing.begin(), found->second.shadowing.end(),
                       [&](const std::pair<uint32_t, uint32_t>& r) { return r.first <= line && line <= r.second; });
}

bool ConstructionBinding::derives_from_type(const Fragment& type_fragment) const {
    const std::string_view content = type_fragment.content_view();
    const size_t body = content.find('{');
    const std::string_view head = content.substr(0, body);
    for (size_t at = find_whole_reference_name(head, name_); at != std::string_view::npos;
         at = find_whole_reference_name(head, name_, at + name_.size())) {
        size_t start = at;
        while (start > 0 && (is_ascii_word_byte(head[start - 1]) || head[start - 1] == '.')) --start;
        const std::string_view before = trim_end_unicode_white_space(head.substr(0, start));
        if (last_word(before) == "extends" || before.ends_with(':')) return true;
    }
    return false;
}

std::vector<uint32_t> ConstructionBinding::chained_lines(const Fragment& candidate) {
    if ((candidate.kind != FragmentKind::Function && !is_signature_kind(candidate.kind)) || name_.empty()) return {};
    const Fragment* owner = enclosing_type_fragment(candidate, in_.files.holders_of(candidate.path()));
    if (!owner) return {};
    if (owner == &type_ || (owner->path() == type_.path() && owner->start_line() == type_.start_line()))
        return lines_calling(candidate, {"this"});
    if (!derives_from_type(*owner) || !binds_in(owner->path()) || shadowed_in(*owner)) return {};
    std::vector<uint32_t> lines = lines_calling(candidate, {"super", "base"});
    if (lines.empty() && implicit_ && candidate.symbol == owner->symbol && lines_calling(candidate, {"this"}).empty())
        lines.push_back(candidate.start_line());
    return lines;
}

}  // namespace quarvel::impact
