/*
 * Finds callers of a Kotlin definition in two passes that share one set of seen fragment ids and
 * append to the same binding rows. The first pass goes from references in each Kotlin file to the
 * fragment around them and lets the resolver judge it. The second, for members only, looks for
 * overriding declarations in other classes. The set is filled from the existing candidates first,
 * so neither pass lists a fragment again.
 */
#include "impact/kotlin_callers.hpp"

#include <algorithm>

#include "impact/caller_candidates.hpp"
#include "impact/kotlin_definition.hpp"
#include "impact/predicates.hpp"
#include "util/repo_path.hpp"

namespace quarvel::impact {
namespace {

uint64_t line_count(const Fragment& f) { return uint64_t{f.end_line()} - f.start_line(); }

// Ends are inclusive, so a fragment is also within another one that has the same lines.
bool within(const Fragment& inner, const Fragment& outer) {
    return inner.path() == outer.path() && inner.start_line() >= outer.start_line() &&
           inner.end_line() <= outer.end_line();
}

// The lines of the file's references named by one of `names`, in stored order, runs of one line collapsed.
std::vector<uint32_t> reference_lines(const KotlinFacts& facts, std::span<const std::string> names) {
    std::vector<uint32_t> lines;
    for (const KotlinReference& r : facts.references) {
        if (std::find(names.begin(), names.end(), r.name) == names.end()) continue;
        if (lines.empty() || lines.back() != r.line) lines.push_back(r.line);
    }
    return lines;
}

// The definition must have a symbol, which is read without a check here;
// add_kotlin_binding_callers tests it before the call. Stopping midway keeps the rows found so
// far.
void add_reference_callers(const CallerContext& ctx, BindingResolvers& resolvers, const Fragment& def,
                           const KotlinDefinition& declaration, FragmentIdSet& seen, DefinitionCallers& callers) {
    const AnalysisInputs& in = *ctx.inputs;
    KotlinResolver& kotlin = *resolvers.kotlin;
    const std::string_view base = base_name_of(*def.symbol);
    for (const auto& [path, fragments] : in.files.fragments) {
        if (!is_kotlin_path(path)) continue;
        if (!stop_check(in.run->stop)) return;
        const SharedKotlinFacts facts = kotlin_facts_for_path(kotlin, relative_path_lossy(in.root(), path));
        if (!facts) continue;
        // Computed per file because the imports of that file take part in which names can refer to
        // the declaration.
        const std::vector<std::string> names = kotlin_reference_names(facts->imports, declaration);
        for (const uint32_t line : reference_lines(*facts, names)) {
            const Fragment* caller = innermost_fragment_at_line(fragments, line);
            // Uses inside the definition's own lines are not callers, which leaves out recursion
            // and nested fragments.
            if (!caller || caller->id == def.id || within(*caller, def)) continue;
            // A caller in the diff gets no row; it is judged only until one of them binds, since a
            // single one settles the flag.
            if (is_inside_diff(ctx.membership, caller->id)) {
                if (!callers.called_in_diff)
                    callers.called_in_diff = resolve_caller_binding(resolvers, *caller, def, base).kind() != BindingKind::Empty;
                continue;
            }
            // The id goes in before the verdict, so a fragment with several reference lines is
            // resolved once, even if the verdict turns out Empty.
            if (!seen.insert(caller->id).second) continue;
            const BindingVerdict verdict = resolve_caller_binding(resolvers, *caller, def, base);
            if (verdict.kind() != BindingKind::Empty) callers.binding_rows.push_back(CallerCandidate{caller, 0.0, verdict_of(verdict)});
        }
    }
}

// Declarations that override the member in classes derived from the member's class.
void add_override_callers(const CallerContext& ctx, BindingResolvers& resolvers, const KotlinDefinition& declaration,
                          FragmentIdSet& seen, DefinitionCallers& callers) {
    const AnalysisInputs& in = *ctx.inputs;
    KotlinResolver& kotlin = *resolvers.kotlin;
    // Without an enclosing type there is no class to derive from, hence no overrides to look for.
    const std::optional<KotlinTypeRef> own_class = enclosing_type_ref(declaration);
    if (!own_class) return;
    const KotlinDeclaration& member = declaration.declaration;
    // The stored path is a view of the file map's key, so the map must stay unchanged while these
    // entries live; the declaration is copied, as the facts pointer goes out of scope with each
    // file.
    struct Overriding {
        std::string_view stored_path;
        KotlinDeclaration declaration;
    };
    std::vector<Overriding> found;
    for (const auto& [path, fragments] : in.files.fragments) {
        if (!is_kotlin_path(path)) continue;
        // A stop during this search returns before the rows are built, so no override is added in
        // that case.
        if (!stop_check(in.run->stop)) return;
        const std::string rel = relative_path_lossy(in.root(), path);
        const SharedKotlinFacts facts = kotlin_facts_for_path(kotlin, rel);
        if (!facts) continue;
        for (const KotlinDeclaration& d : facts->declarations) {
            // The test for an empty owner chain comes first because the next statement reads its
            // last element.
            if (d.enclosing_names.empty() || !d.is_override || d.name != member.name || d.kind != member.kind) continue;
            // Splits the owner chain into the class and what surrounds it: for owners Outer, Inner
            // the class is Inner and the chain before it holds Outer.
            const KotlinTypeRef cls{rel, d.enclosing_names.back(), {d.enclosing_names.begin(), d.enclosing_names.end() - 1}};
            if (cls == *own_class) continue;
            if (kotlin_declarations_named(kotlin, cls, *own_class, 0)) found.push_back(Overriding{path, d});
        }
    }
    for (const Overriding& o : found) {
        const Fragment* holder = nullptr;
        for (const Fragment* f : in.files.fragments_of(o.stored_path)) {
            // The fragment must carry exactly the declaration's name as its symbol and hold its
            // start line; the first such fragment is taken, and an override without one is
            // dropped.
            if (f->symbol && *f->symbol == o.declaration.name && f->start_line() <= o.declaration.start_line &&
                o.declaration.start_line <= f->end_line()) {
                holder = f;
                break;
            }
        }
        if (!holder) continue;
        // In symbol mode diff membership does not exclude an override.
        if (!in.symbol_mode() && is_inside_diff(ctx.membership, holder->id)) continue;
        // A fragment already listed by the reference pass keeps that row and gets no second one as
        // an implementation.
        if (!seen.insert(holder->id).second) continue;
        CallerVerdict verdict;
        // The verdict is filled in by hand, as there is no call to resolve: the kind is Bound and
        // the only site is the line where the override starts.
        verdict.kind = static_cast<uint8_t>(BindingKind::Bound);
        verdict.sites = {o.declaration.start_line};
        verdict.relation = CallerRelation::Implementation;
        callers.binding_rows.push_back(CallerCandidate{holder, 0.0, std::move(verdict)});
    }
}

}  // namespace

const Fragment* innermost_fragment_at_line(std::span<const Fragment* const> fragments, uint32_t line) {
    const Fragment* best = nullptr;
    for (const Fragment* f : fragments) {
        if (static_cast<uint8_t>(f->kind) >= static_cast<uint8_t>(FragmentKind::Excerpt)) continue;
        if (f->start_line() > line || line > f->end_line()) continue;
        // Strictly fewer lines are needed to replace the best one, so among nested fragments the
        // inner one wins and equals keep the first.
        if (!best || line_count(*f) < line_count(*best)) best = f;
    }
    return best;
}

void add_kotlin_binding_callers(const CallerContext& ctx, BindingResolvers& resolvers, const Fragment& def,
                                DefinitionCallers& callers) {
    if (!resolvers.kotlin || !def.symbol || !is_kotlin_path(def.path())) return;
    const std::optional<KotlinDefinition> declaration = kotlin_declaration_for(*resolvers.kotlin, resolvers.root, def);
    if (!declaration) return;
    FragmentIdSet seen;
    for (const CallerCandidate& c : callers.candidates) seen.insert(c.caller->id);
    add_reference_callers(ctx, resolvers, def, *declaration, seen, callers);
    if (is_kotlin_member(declaration->declaration)) add_override_callers(ctx, resolvers, *declaration, seen, callers);
}

}  // namespace quarvel::impact
