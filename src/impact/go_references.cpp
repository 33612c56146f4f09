/*
 * Walks the run's Go files and turns uses of a changed Go definition into callers. The
 * definition's record is resolved once, each file gets one scope that says whether it can name the
 * definition, and each use line is mapped to its innermost fragment, which is then judged over its
 * whole line range. Fragments outside the diff become binding rows; those inside it only settle
 * the called_in_diff flag.
 */
#include "impact/go_references.hpp"

#include "facts/go_bindings.hpp"
#include "impact/caller_candidates.hpp"
#include "impact/go_binding_road.hpp"
#include "impact/predicates.hpp"
#include "util/repo_path.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

// The innermost fragment of the file (kind below Excerpt) holding the line: the fewest lines, the first
// on a tie.
const Fragment* innermost_at(std::span<const Fragment* const> fragments, uint32_t line) {
    const Fragment* best = nullptr;
    for (const Fragment* f : fragments) {
        if (f->kind >= FragmentKind::Excerpt || f->start_line() > line || f->end_line() < line) continue;
        // The strict comparison keeps the earlier fragment on a tie.
        if (!best || f->end_line() - f->start_line() < best->end_line() - best->start_line()) best = f;
    }
    return best;
}

}  // namespace

void add_go_reference_callers(const CallerContext& ctx, BindingResolvers& resolvers, const Fragment& def,
                              DefinitionCallers& callers) {
    if (!resolvers.go || !is_go_path(def.path())) return;
    const AnalysisInputs& in = *ctx.inputs;
    Request& run = *in.run;
    GoResolver& go = *resolvers.go;
    const std::optional<GoDefinition> definition = go_definition_for(go, in.root(), def);
    if (!definition) return;

    FragmentIdSet seen;
    // Seeding the set with the existing candidates keeps a fragment from being listed twice.
    for (const CallerCandidate& c : callers.candidates) seen.insert(c.caller->id);
    for (const auto& [path, fragments] : in.files.fragments) {
        if (!is_go_path(path)) continue;
        if (!stop_check(run.stop)) return;
        const std::string rel = relative_path_lossy(in.root(), path);
        const SharedGoFileBindings bindings = go.go_file_bindings(rel);
        if (!bindings) continue;
        const std::optional<GoReferenceScope> scope = go_reference_binds(go, rel, *bindings, *definition);
        if (!scope) continue;
        for (const uint32_t line : go.use_lines(rel, definition->name)) {
            const Fragment* caller = innermost_at(fragments, line);
            if (!caller || caller->id == def.id) continue;
            // Skips fragments nested in the definition itself, so a recursive use does not make it
            // its own caller.
            if (caller->path() == def.path() && caller->start_line() >= def.start_line() &&
                caller->end_line() <= def.end_line())
                continue;
            // In-diff fragments never enter the seen set; once the flag is true, later ones skip
            // the verdict.
            if (is_inside_diff(ctx.membership, caller->id)) {
                if (!callers.called_in_diff)
                    callers.called_in_diff =
                        go_fragment_verdict(*scope, rel, *bindings, *definition, caller->start_line(), caller->end_line())
                            .kind() != BindingKind::Empty;
                continue;
            }
            if (!seen.insert(caller->id).second) continue;
            const BindingVerdict verdict =
                go_fragment_verdict(*scope, rel, *bindings, *definition, caller->start_line(), caller->end_line());
            if (verdict.kind() != BindingKind::Empty)
                callers.binding_rows.push_back(CallerCandidate{caller, 0.0, verdict_of(verdict)});
        }
    }
}

}  // namespace quarvel::impact
