/*
 * Decides, for one possible caller of a changed definition, whether it is rejected, judged by a
 * binding resolver, or kept on textual evidence alone. A context is made once per definition and
 * then passed with each caller to the classifier, which runs its tests in a fixed order and
 * returns at the first that settles the case. Where both files share a binding model, the
 * resolver's verdict is final; otherwise mentions of the name and a reference to the module
 * decide. The Python and JavaScript road keeps its per-definition targets and per-file function
 * spans in the shared resolvers, so later callers reuse them.
 */
#include "impact/classify.hpp"
#include "impact/removed_binding.hpp"

#include <algorithm>
#include <numeric>

#include "impact/definition_shape.hpp"
#include "impact/go_binding_road.hpp"
#include "impact/kotlin_definition.hpp"
#include "impact/name_evidence.hpp"
#include "impact/vocabulary.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace {

using Outcome = CallerClassification::Outcome;

// The result keeps only a view of the reason, so pass text that outlives it, such as a string
// literal.
CallerClassification rejected(std::string_view reason) { return {Outcome::Rejected, {}, reason, {}}; }

// Whether the text binds `base` with "let" (or "let mut") as a whole word.
bool binds_with_let(std::string_view text, std::string_view base) {
    // An empty name would be found at the same position again and again, and the loop below would
    // not advance.
    if (base.empty()) return false;
    for (size_t pos = text.find(base); pos != std::string_view::npos; pos = text.find(base, pos + base.size())) {
        std::string_view before = trim_end_unicode_white_space(text.substr(0, pos));
        if (before.ends_with("mut")) before = trim_end_unicode_white_space(before.substr(0, before.size() - 3));
        if (!before.ends_with("let")) continue;
        // Both ends must be word boundaries: for "count", neither "outlet count" nor "let counter"
        // is a binding, while "let mut count" is.
        if (word_char_before(before, before.size() - 3)) continue;
        if (word_char_at(text, pos + base.size())) continue;
        return true;
    }
    return false;
}

std::string file_stem_utf8(std::string_view path) {
    const std::string_view stem = util::file_stem(path);
    return is_valid_utf8(stem) ? std::string(stem) : std::string();
}

BindingVerdict no_reference() { return BindingVerdict{}; }

// The symbol of the narrowest object-literal variable spanning the definition, "<object>" for a property
// written as a key, else the owner type's symbol.
std::optional<std::string> owner_text(const Fragment& definition, std::span<const Fragment* const> file_fragments,
                                      std::span<const Fragment* const> file_holders, std::string_view base) {
    const Fragment* holder = nullptr;
    for (const Fragment* f : file_fragments) {
        if (!is_object_literal_holder(definition, *f)) continue;
        const auto span = [](const Fragment* x) { return uint64_t{x->end_line()} - x->start_line(); };
        if (!holder || span(f) < span(holder)) holder = f;
    }
    if (holder && holder->symbol) return holder->symbol;
    {
        // The key must open the definition and touch its colon: for "run", a text starting with
        // run: or "run": counts, but one starting with "run :" does not.
        const std::string_view head = trim_start_unicode_white_space(definition.content_view());
        const auto keyed = [&](std::string_view quote) {
            const std::string key = std::string(quote) + std::string(base) + std::string(quote) + ":";
            return head.starts_with(key);
        };
        if (!base.empty() && (keyed("") || keyed("\"") || keyed("'"))) return std::string("<object>");
    }
    if (is_member_definition(definition, file_holders)) {
        if (const Fragment* owner = enclosing_type_fragment(definition, file_holders); owner && owner->symbol)
            return owner->symbol;
    }
    return std::nullopt;
}

using LineSpan = std::optional<std::pair<uint32_t, uint32_t>>;

// For every fragment of a file, the lines of the first function in the file's order that starts before it
// and ends at or after its end (a fragment of other lines or identity). One sweep in line order keeps the
// functions open at each start, so a file costs its fragments (times their nesting), not their square.
FragmentIdMap<LineSpan> enclosing_functions_of(std::span<const Fragment* const> file) {
    std::vector<uint32_t> functions;
    std::vector<uint32_t> order(file.size());
    std::iota(order.begin(), order.end(), 0U);
    // Ties fall back to the file position, which makes the order total. The sweep below relies on
    // starts that never decrease, in this order and in the function list taken from it.
    const auto by_start = [&](uint32_t a, uint32_t b) {
        return file[a]->start_line() != file[b]->start_line() ? file[a]->start_line() < file[b]->start_line() : a < b;
    };
    std::sort(order.begin(), order.end(), by_start);
    for (uint32_t i : order)
        if (file[i]->kind == FragmentKind::Function) functions.push_back(i);
    FragmentIdMap<LineSpan> out;
    // Only the top is popped, so a function that has ended can remain beneath a longer one; the
    // end test in the inner loop skips it. Whatever is popped ended before this start, and later
    // fragments start no earlier.
    std::vector<uint32_t> open;  // functions started before the current fragment, that may still span it
    size_t next = 0;
    for (uint32_t i : order) {
        const Fragment& d = *file[i];
        while (next < functions.size() && file[functions[next]]->start_line() < d.start_line()) open.push_back(functions[next++]);
        while (!open.empty() && file[open.back()]->end_line() < d.start_line()) open.pop_back();
        std::optional<uint32_t> first;
        for (uint32_t f : open) {
            if (file[f]->end_line() < d.end_line() || !is_other_fragment(*file[f], d)) continue;
            if (!first || f < *first) first = f;
        }
        // The entry is made even when no function encloses the fragment, so a later lookup can
        // tell "none" from "not swept" and skips the slow scan.
        LineSpan& span = out[d.id];
        if (first) span = std::pair(file[*first]->start_line(), file[*first]->end_line());
    }
    return out;
}

// The lines of the function that encloses the definition, from its file's sweep (made once per file).
LineSpan enclosing_function(BindingResolvers& resolvers, const Fragment& definition,
                            std::span<const Fragment* const> def_file) {
    auto file = resolvers.enclosing_functions.find(definition.path());
    if (file == resolvers.enclosing_functions.end())
        file = resolvers.enclosing_functions.emplace(std::string(definition.path()), enclosing_functions_of(def_file)).first;
    if (auto it = file->second.find(definition.id); it != file->second.end()) return it->second;
    // A definition that is no fragment of the run's file: its file is read for it alone.
    for (const Fragment* f : def_file) {
        // Keeps the sweep's rule: a strictly earlier start, an end at or after the definition's,
        // and the first match in file order.
        if (f->kind != FragmentKind::Function || !is_other_fragment(*f, definition)) continue;
        if (f->start_line() < definition.start_line() && f->end_line() >= definition.end_line())
            return std::pair(f->start_line(), f->end_line());
    }
    return std::nullopt;
}

// The definition's target, read from its file on the definition's first judgement.
const DefinitionTarget& definition_target(BindingResolvers& resolvers, const Fragment& definition,
                                          std::string_view base_name) {
    // The cache is keyed by definition id alone, so the name is compared too; a request under
    // another base name rebuilds the target and replaces the entry.
    if (auto it = resolvers.targets.find(definition.id); it != resolvers.targets.end() && it->second.target.name == base_name)
        return it->second;
    const std::span<const Fragment* const> def_file = resolvers.index->fragments_of(definition.path());
    DefinitionTarget made;
    // The enclosing function comes first because it decides whether an owner is sought: a
    // definition local to a function is confined by line range instead and gets no owner.
    made.enclosing_function = enclosing_function(resolvers, definition, def_file);
    made.target.path = relative_path_lossy(resolvers.root, std::string(definition.path()));
    made.target.name = std::string(base_name);
    if (!made.enclosing_function)
        made.target.owner = owner_text(definition, def_file, resolvers.index->holders_of(definition.path()), base_name);
    return resolvers.targets.insert_or_assign(definition.id, std::move(made)).first->second;
}

}  // namespace

bool is_same_name_kind(FragmentKind kind) noexcept {
    // A kind that is not listed counts as no same-name definition, so a new kind stays out until
    // it is added here.
    switch (kind) {
        case FragmentKind::Function:
        case FragmentKind::Class:
        case FragmentKind::Struct:
        case FragmentKind::Interface:
        case FragmentKind::Enum:
        case FragmentKind::Module:
        case FragmentKind::Type:
        case FragmentKind::Record:
        case FragmentKind::Property:
        case FragmentKind::Declaration:
        case FragmentKind::Definition:
            return true;
        default:
            return false;
    }
}

// Several definitions of one symbol in a file collapse into one pair, which is enough because the
// classifier only asks for membership.
SameNameDefinitions build_same_name_definitions(std::span<const Fragment> fragments) {
    SameNameDefinitions set;
    for (const Fragment& f : fragments)
        if (f.symbol && is_same_name_kind(f.kind)) set.emplace(*f.symbol, std::string(f.path()));
    return set;
}

CallerClassificationContext make_classification_context(const Fragment& definition,
                                                         const SameNameDefinitions& same_name,
                                                         BindingResolvers& resolvers, const ImpactFileIndex& index) {
    CallerClassificationContext ctx;
    // The context borrows the definition, the same-name set, the resolvers and the index; all four
    // must outlive it. Only the name and the stem are held by value.
    ctx.definition = &definition;
    ctx.name = definition.symbol;
    ctx.same_name_definitions = &same_name;
    ctx.binding_resolvers = &resolvers;
    ctx.file_index = &index;
    const std::string_view path = definition.path();
    if (ctx.name) {
        // A definition without a symbol keeps the flag false, whatever its language, and so goes
        // down the textual road.
        ctx.has_binding_model = binding_language_for_path(path) != BindingLanguage::None || is_kotlin_path(path) ||
                                is_go_path(path);
    }
    ctx.definition_is_member = is_member_definition(definition, index.holders_of(path));
    ctx.definition_stem = file_stem_utf8(path);
    return ctx;
}

CallerClassification classify_caller(const CallerClassificationContext& ctx, const Fragment& caller) {
    const Fragment& def = *ctx.definition;
    const std::string_view caller_path = caller.path();
    // The definition's own file is left out because its own pair may be in the set, which would
    // then reject callers beside it.
    const bool same_name = caller_path != def.path() && ctx.name &&
                           ctx.same_name_definitions->contains(std::pair(*ctx.name, std::string(caller_path)));
    if (caller.kind == FragmentKind::Excerpt) return rejected("excerpt");
    if (!same_runtime_family(caller_path, def.path())) return rejected("other_runtime");
    // With a binding model a same-named definition is no ground for rejection, since the resolver
    // can tell which of the two a reference means.
    if (same_name && !ctx.has_binding_model) return rejected("defines_same_name");
    if (is_import_block(caller.content_view())) return rejected("import_block");
    const std::string_view base = ctx.name ? base_name_of(*ctx.name) : std::string_view{};
    if (!ctx.has_binding_model && ctx.name) {
        const SharedString code = code_text(caller_path, caller.content_view());
        if (binds_with_let(*code, base)) return rejected("local_binding");
    }
    if (!has_code_extension(caller_path)) return rejected("not_code");
    // A definition with a model can still meet a caller of another one; that pair skips the
    // resolver and is judged by name evidence below.
    if (ctx.has_binding_model && same_binding_model(caller_path, def.path())) {
        BindingVerdict verdict = resolve_caller_binding(*ctx.binding_resolvers, caller, def, base);
        // An empty verdict, which also stands for missing facts, rejects the caller here and does
        // not fall through to the textual tests.
        switch (verdict.kind()) {
            case BindingKind::Empty:
                return rejected("binding_rejected");
            case BindingKind::NotBound:
                return {Outcome::NotBound, std::move(verdict), {}, {}};
            case BindingKind::Unresolved:
                return {Outcome::Unresolved, std::move(verdict), {}, {}};
            case BindingKind::Bound:
                return {Outcome::Bound, std::move(verdict), {}, {}};
        }
    }
    NameEvidence evidence;
    // The test is for presence, so an empty namespace list still selects the C and C++ road.
    if (ctx.c_namespaces) {
        evidence.c_qualifiers = ctx.c_namespaces;
        evidence.c_class = ctx.c_class;
        if (ctx.c_class) {
            const Fragment* cls = enclosing_type_fragment(caller, ctx.file_index->holders_of(caller_path));
            // A class derived from it calls its members unqualified too ("class Square : public Shape {").
            const auto derives = [&](const Fragment& c) {
                // Only text after the colon is searched, so the class's own name, which stands
                // before it, does not make it derived from itself.
                const std::string_view head = util::first_line(c.content_view());
                const size_t colon = head.find(':');
                return colon != std::string_view::npos &&
                       find_whole_reference_name(head.substr(colon), *ctx.c_class) != std::string_view::npos;
            };
            // Three cases count as inside: the class itself, a class deriving from it, and a
            // function whose own first line qualifies its name with the class.
            evidence.inside_class = (cls && (cls->symbol == ctx.c_class || derives(*cls))) ||
                                    (caller.symbol && c_head_qualifier(util::first_line(caller.content_view()),
                                                                       *caller.symbol) == ctx.c_class);
        }
    } else if (!ctx.definition_is_member) {
        // The file stem and its aliases serve only definitions that are not members; for a member
        // the evidence stays at its defaults.
        evidence.stem = ctx.definition_stem;
        evidence.aliases = module_aliases_in_file(ctx.definition_stem, ctx.file_index->fragments_of(caller_path));
    }
    std::vector<uint32_t> lines = name_mention_lines(caller, ctx.name, evidence);
    // A definition without a name cannot be missed in the text, so it passes with no lines and
    // rests on the module test alone.
    if (ctx.name && !ctx.name->empty() && lines.empty()) return rejected("no_mention_in_code");
    if (caller_names_module(caller_path, *ctx.file_index, ctx.name, def.path()))
        return {Outcome::Candidate, {}, {}, std::move(lines)};
    return rejected("no_module_reference");
}

BindingVerdict resolve_caller_binding(BindingResolvers& resolvers, const Fragment& caller, const Fragment& definition,
                                      std::string_view base_name) {
    // Kotlin and Go each need both files in their language; a mixed pair drops to the general
    // resolver below.
    if (is_kotlin_path(caller.path()) && is_kotlin_path(definition.path()))
        return resolve_kotlin_caller_binding(resolvers, caller, definition);
    if (is_go_path(caller.path()) && is_go_path(definition.path()))
        return resolvers.go ? go_caller_binding(*resolvers.go, resolvers.root, caller, definition) : no_reference();
    // This must precede the target lookup, which dereferences the index without a test of its own.
    if (!resolvers.python_js || !resolvers.index) return no_reference();

    const DefinitionTarget& target = definition_target(resolvers, definition, base_name);
    if (const auto& enclosing = target.enclosing_function) {
        if (caller.path() != definition.path() || caller.start_line() < enclosing->first ||
            caller.end_line() > enclosing->second)
            return no_reference();
    }
    BindingCaller facts;
    facts.path = relative_path_lossy(resolvers.root, std::string(caller.path()));
    facts.text = std::string(caller.content_view());
    facts.start_line = caller.start_line();
    // Class name and header are set together or not at all; an enclosing type without a symbol
    // leaves both unset.
    if (const Fragment* cls = enclosing_type_fragment(caller, resolvers.index->holders_of(caller.path()));
        cls && cls->symbol) {
        facts.enclosing_class = cls->symbol;
        facts.enclosing_class_header = std::string(util::first_line(cls->content_view()));
    }
    return resolve_python_js_reference(*resolvers.python_js, facts, target.target);
}

}  // namespace quarvel::impact
