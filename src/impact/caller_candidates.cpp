#include "impact/caller_candidates.hpp"

#include <algorithm>
#include <numeric>
#include <span>

#include "edges/graph.hpp"
#include "facts/bindings.hpp"
#include "impact/construction_binding.hpp"
#include "impact/definition_shape.hpp"
#include "impact/name_evidence.hpp"
#include "impact/predicates.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"

namespace quarvel::impact {
namespace {

// A signature node stands for the definition it heads: the non-signature fragment of its file starting on
// its line and reaching at least its end, the shortest (the first on a tie).
FragmentId unsigned_id(const AnalysisInputs& in, const FragmentId& id) {
    const Fragment* sig = in.fragment(id);
    if (!sig || !is_signature_kind(sig->kind)) return id;
    const Fragment* best = nullptr;
    for (const Fragment* f : in.files.fragments_of(sig->path())) {
        if (is_signature_kind(f->kind) || f->start_line() != sig->start_line() || f->end_line() < sig->end_line())
            continue;
        if (!best || f->end_line() - f->start_line() < best->end_line() - best->start_line()) best = f;
    }
    return best ? best->id : id;
}

}  // namespace

CallerVerdict verdict_of(const BindingVerdict& v) {
    CallerVerdict out;
    out.kind = static_cast<uint8_t>(v.kind());
    if (v.kind() == BindingKind::Unresolved && !v.outcome.reason.empty()) out.reason = std::string(v.outcome.reason);
    out.sites = v.lines;
    // The verdict's flag holds while every merged mention was a non-call use.
    if (v.kind() != BindingKind::Empty && v.flag) out.relation = CallerRelation::Reference;
    return out;
}

std::optional<CallerVerdict> accepted_verdict(const CallerClassification& c) {
    using O = CallerClassification::Outcome;
    switch (c.outcome) {
        case O::Rejected: return std::nullopt;
        case O::Candidate: {
            CallerVerdict mention;  // no verdict: the name's mentions stand as its sites
            mention.sites = c.mention_lines;
            return mention;
        }
        default: return verdict_of(c.verdict);
    }
}

void add_graph_and_mention_candidates(const CallerContext& ctx, CallerPhaseState& phase, const Fragment& def,
                                      const DefinitionFacts& facts, DefinitionCallers& callers) {
    // A constructor's callers are the code that builds its type (add_constructor_candidates), not every
    // mention of the type's name.
    if (facts.constructed) return;
    const AnalysisInputs& in = *ctx.inputs;
    const FragmentGraph& graph = in.state->scored.outcome.graph;
    const std::string base(def.symbol ? base_name_of(*def.symbol) : std::string_view{});
    FragmentIdSet neighbours;
    FragmentIdSet in_diff;

    auto row = graph.reverse.node_index.find(def.id);
    if (graph.forward && graph.reverse.node_count > 0 && row != graph.reverse.node_index.end()) {
        const auto targets = graph.reverse.row_targets(row->second);
        const auto weights = graph.reverse.row_weights(row->second);
        for (size_t i = 0; i < targets.size(); ++i) {
            if (!stop_check(in.run->stop)) break;
            const FragmentId& source = graph.reverse.nodes[targets[i]];
            neighbours.insert(source);
            const FragmentId id = unsigned_id(in, source);
            if (is_inside_diff(ctx.membership, id)) in_diff.insert(id);
            if (facts.ambiguous_name) continue;
            const Fragment* cand = in.fragment(id);
            if (id.path_view() == def.path() && id.start_line >= def.start_line() && id.end_line <= def.end_line())
                continue;
            if (facts.has_binding_model && cand && same_binding_model(cand->path(), def.path()) &&
                cand->kind != FragmentKind::Excerpt && !is_import_block(cand->content_view())) {
                const BindingVerdict v = resolve_caller_binding(*phase.resolvers, *cand, def, base);
                if (v.kind() == BindingKind::Bound) {
                    callers.candidates.push_back(CallerCandidate{cand, weights[i], verdict_of(v)});
                    continue;
                }
            }
            if (edge_category_between(graph, id, def.id) != EdgeCategory::Semantic) continue;
            if (!(edge_weight_between(graph, id, def.id).value_or(0.0) > edge_weight_between(graph, def.id, id).value_or(0.0)))
                continue;
            if (!cand) continue;
            if (auto v = accepted_verdict(classify_caller(phase.classification, *cand)))
                callers.candidates.push_back(CallerCandidate{cand, weights[i], std::move(*v)});
        }
    }

    if (!facts.ambiguous_name && !is_kotlin_path(def.path()) && !is_go_path(def.path()) && def.symbol) {
        const std::string name = unicode_lower(*def.symbol);
        const FragmentIdSet& capped = graph.build_stats.capped_nodes;
        for (const auto& [path, fragments] : in.files.fragments) {
            if (path == def.path()) continue;
            if (!stop_check(in.run->stop)) break;
            for (const Fragment* f : fragments) {
                if (!capped.contains(f->id) || neighbours.contains(f->id) || !f->identifiers.contains(name)) continue;
                if (is_inside_diff(ctx.membership, f->id)) in_diff.insert(f->id);
                if (auto v = accepted_verdict(classify_caller(phase.classification, *f)))
                    callers.candidates.push_back(CallerCandidate{f, 0.0, std::move(*v)});
            }
        }
    }

    if (!in_diff.empty()) {
        const size_t before = callers.candidates.size();
        std::erase_if(callers.candidates, [&](const CallerCandidate& c) { return in_diff.contains(c.caller->id); });
        callers.called_in_diff = callers.candidates.size() != before;
    }
}

void add_constructor_candidates(const CallerContext& ctx, const Fragment& def, const DefinitionFacts& facts,
                                DefinitionCallers& callers) {
    if (!facts.constructed) return;
    const AnalysisInputs& in = *ctx.inputs;
    const FragmentGraph& graph = in.state->scored.outcome.graph;
    const Fragment& type = *facts.constructed->type;
    // The type's name, and the constructor's own where calls may write it (PHP's "__construct").
    std::vector<std::string_view> written{facts.constructed->written};
    if (*def.symbol != facts.constructed->written && *def.symbol != *type.symbol) written.push_back(*def.symbol);
    FragmentIdSet taken;
    for (const CallerCandidate& c : callers.candidates) taken.insert(c.caller->id);
    ConstructionBinding binding(in, type, def);
    std::vector<const Fragment*> derived;
    const auto consider = [&](const Fragment* candidate, double weight) {
        // A signature without a body counts only by the constructor it chains to (Dart's "Big() : super(4);").
        const bool signature = candidate && is_signature_kind(candidate->kind);
        if (!candidate || (candidate->kind >= FragmentKind::Excerpt && !signature) || taken.contains(candidate->id)) return;
        if (candidate->path() == def.path() && spans(def, *candidate)) return;
        if (!same_runtime_family(candidate->path(), def.path()) || !has_code_extension(candidate->path()) ||
            is_import_block(candidate->content_view()))
            return;
        if (is_member_holder_kind(candidate->kind) && binding.derives_from_type(*candidate)) derived.push_back(candidate);
        // The constructor's declarations and overloads beside it or its type write its name too: of those only
        // a call of another constructor through `this(` counts. Elsewhere the name counts where it binds to
        // the type.
        const bool beside =
            candidate->symbol == def.symbol && (candidate->path() == def.path() || candidate->path() == type.path());
        std::vector<uint32_t> sites;
        if (!beside && !signature && binding.binds_in(candidate->path()) && !binding.shadowed_in(*candidate))
            sites = construction_lines(*candidate, written);
        if (const std::vector<uint32_t> chained = binding.chained_lines(*candidate); !chained.empty()) {
            sites.insert(sites.end(), chained.begin(), chained.end());
            std::sort(sites.begin(), sites.end());
            sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
        }
        if (sites.empty()) return;
        taken.insert(candidate->id);
        if (is_inside_diff(ctx.membership, candidate->id)) {
            callers.called_in_diff = true;
            return;
        }
        callers.candidates.push_back(CallerCandidate{candidate, weight, CallerVerdict{3, std::nullopt, std::move(sites)}});
    };
    // The other constructors of the type, which may chain to this one.
    for (const Fragment* f : in.files.fragments_of(type.path()))
        if (f->symbol == def.symbol && (f->kind == FragmentKind::Function || is_signature_kind(f->kind)) && spans(type, *f))
            consider(f, 0.0);
    // The fragments whose references the builders resolved to the type or to the constructor.
    for (const FragmentId* target : {&type.id, &def.id}) {
        const auto row = graph.reverse.node_index.find(*target);
        if (!graph.forward || row == graph.reverse.node_index.end()) continue;
        const auto sources = graph.reverse.row_targets(row->second);
        const auto weights = graph.reverse.row_weights(row->second);
        for (size_t i = 0; i < sources.size(); ++i) {
            if (!stop_check(in.run->stop)) return;
            const FragmentId& source = graph.reverse.nodes[sources[i]];
            if (edge_category_between(graph, source, *target) != EdgeCategory::Semantic) continue;
            consider(in.fragment(unsigned_id(in, source)), weights[i]);
        }
    }
    // Fragments whose outgoing edges the cap cut, as the name mentions are sought.
    const std::string name = unicode_lower(*type.symbol);
    const FragmentIdSet& capped = graph.build_stats.capped_nodes;
    if (!capped.empty()) {
        for (const auto& [path, fragments] : in.files.fragments) {
            if (!stop_check(in.run->stop)) return;
            for (const Fragment* f : fragments)
                if (capped.contains(f->id) && f->identifiers.contains(name)) consider(f, 0.0);
        }
    }
    // The constructors of the classes derived from the type, which call one of its constructors through
    // `super(` without writing its name.
    for (size_t i = 0; i < derived.size(); ++i) {
        const Fragment& holder = *derived[i];
        bool has_constructor = false;
        for (const Fragment* f : in.files.fragments_of(holder.path())) {
            if ((f->kind == FragmentKind::Function || is_signature_kind(f->kind)) &&
                enclosing_type_fragment(*f, in.files.holders_of(holder.path())) == &holder) {
                has_constructor = has_constructor || f->symbol == holder.symbol;
                consider(f, 0.0);
            }
        }
        // A derived class without a constructor of its own gets one that calls this one.
        if (has_constructor || !binding.called_implicitly() || taken.contains(holder.id)) continue;
        if (!binding.binds_in(holder.path()) || binding.shadowed_in(holder)) continue;
        taken.insert(holder.id);
        if (is_inside_diff(ctx.membership, holder.id)) {
            callers.called_in_diff = true;
            continue;
        }
        callers.candidates.push_back(CallerCandidate{&holder, 0.0, CallerVerdict{3, std::nullopt, {holder.start_line()}}});
    }
}

namespace {

// How a file's imports reach the definition's name: the local names that bind it (a named import of it,
// renamed or not, through any module that passes it on, and the namespace of a whole-module import whose
// module does), and the fragments that may refer to it through them.
struct ImportReach {
    std::vector<std::string> locals;
    std::vector<const Fragment*> fragments;
};

template <class Words>
bool holds_any(std::string_view text, const Words& words) {
    return std::any_of(words.begin(), words.end(), [&](const auto& w) { return text.find(w) != text.npos; });
}

const StringMap<std::vector<uint32_t>>& words_of(BoundFile& file) {
    if (file.words) return *file.words;
    StringMap<std::vector<uint32_t>>& words = file.words.emplace();
    for (uint32_t position = 0; position < file.fragments.size(); ++position) {
        const std::string_view text = file.fragments[position]->content_view();
        for (size_t i = 0; i < text.size();) {
            if (!is_reference_name_byte(text[i])) {
                ++i;
                continue;
            }
            const size_t start = i;
            while (i < text.size() && is_reference_name_byte(text[i])) ++i;
            const std::string_view word = text.substr(start, i - start);
            auto it = words.find(word);
            if (it == words.end()) it = words.emplace(std::string(word), std::vector<uint32_t>{}).first;
            std::vector<uint32_t>& positions = it->second;
            if (positions.empty() || positions.back() != position) positions.push_back(position);
        }
    }
    return words;
}

// The positions, ascending, of the file's fragments in which one of the words may stand as a whole word
// (where the reading finds a name): from the file's word positions, or every fragment when a word is
// not one run of word bytes.
std::vector<uint32_t> fragments_holding(BoundFile& file, std::span<const std::string_view> sought) {
    std::vector<uint32_t> positions;
    const bool indexed = std::all_of(sought.begin(), sought.end(), [](std::string_view w) {
        return !w.empty() && std::all_of(w.begin(), w.end(), is_reference_name_byte);
    });
    if (!indexed) {
        positions.resize(file.fragments.size());
        std::iota(positions.begin(), positions.end(), 0U);
        return positions;
    }
    const StringMap<std::vector<uint32_t>>& words = words_of(file);
    for (std::string_view w : sought)
        if (auto it = words.find(w); it != words.end()) positions.insert(positions.end(), it->second.begin(), it->second.end());
    if (sought.size() > 1) {
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }
    return positions;
}

// The reference reading looks for the name and for the file's renamed imports of it (or of a default) in
// a fragment, and a fragment refers through an import only where its text holds that import's local
// name: a fragment holding neither has no reference to judge. The imports are resolved only for a file
// with such a fragment, so the work follows the uses of the name, not every file times every name.
ImportReach import_reach(ImportResolver& resolver, BoundFile& file, std::string_view def_path,
                         std::string_view name, const FragmentIdSet& seen) {
    ImportReach reach;
    if (!file.imports) file.imports = resolver.file_import_table(file.relative);
    if (!*file.imports) return reach;
    std::vector<const std::pair<const std::string, ImportBinding>*> entries;
    std::vector<std::string_view> locals;
    std::vector<std::string_view> sought{name};
    for (const auto& entry : (*file.imports)->bindings) {
        const auto& [local, binding] = entry;
        const bool module = binding.kind == ImportBinding::Kind::Module;
        if (!module && binding.name != name && binding.name != "default") continue;
        if (!module && local != name) sought.push_back(local);
        entries.push_back(&entry);
        locals.push_back(local);
    }
    if (entries.empty()) return reach;
    for (const uint32_t position : fragments_holding(file, sought)) {
        const Fragment* f = file.fragments[position];
        if (f->kind >= FragmentKind::Excerpt || seen.contains(f->id)) continue;
        const std::string_view text = f->content_view();
        if (holds_any(text, locals) && holds_any(text, sought)) reach.fragments.push_back(f);
    }
    if (reach.fragments.empty()) return reach;
    for (const auto* entry : entries) {
        const auto& [local, binding] = *entry;
        const bool module = binding.kind == ImportBinding::Kind::Module;
        const ImportBinding named = module ? ImportBinding::of_name(binding.module, std::string(name)) : binding;
        if (import_entry_binding(resolver, file.relative, named, def_path, name, 0).kind == BindingKind::Bound)
            reach.locals.push_back(local);
    }
    return reach;
}

std::vector<BoundFile>& bound_files(const AnalysisInputs& in, BindingResolvers& resolvers) {
    if (resolvers.bound_files) return *resolvers.bound_files;
    std::vector<BoundFile>& files = resolvers.bound_files.emplace();
    for (const auto& [path, fragments] : in.files.fragments) {
        const BindingLanguage language = binding_language_for_path(path);
        if (language == BindingLanguage::None) continue;
        BoundFile& file = files.emplace_back();
        file.path = path;
        file.relative = relative_path_lossy(in.root(), path);
        file.language = language;
        file.fragments = fragments;
    }
    return files;
}

}  // namespace

void add_import_binding_callers(const CallerContext& ctx, BindingResolvers& resolvers, const Fragment& def,
                                DefinitionCallers& callers) {
    if (!resolvers.python_js || !def.symbol) return;
    const BindingLanguage language = binding_language_for_path(def.path());
    if (language == BindingLanguage::None) return;
    const AnalysisInputs& in = *ctx.inputs;
    if (is_member_definition(def, in.files.holders_of(def.path()))) return;
    const std::string base(base_name_of(*def.symbol));
    const std::string def_rel = relative_path_lossy(in.root(), std::string(def.path()));
    FragmentIdSet seen;
    for (const CallerCandidate& c : callers.candidates) seen.insert(c.caller->id);
    uint64_t visited = 0;
    for (BoundFile& file : bound_files(in, resolvers)) {
        if (file.path == def.path() || file.language != language) continue;
        if (!poll_run(in.run->stop, visited++, IMPACT_POLL_STRIDE)) return;
        const ImportReach reach = import_reach(*resolvers.python_js, file, def_rel, base, seen);
        if (reach.locals.empty()) continue;
        for (const Fragment* f : reach.fragments) {
            if (seen.contains(f->id) || !holds_any(f->content_view(), reach.locals) || is_import_block(f->content_view()))
                continue;
            const BindingVerdict verdict = resolve_caller_binding(resolvers, *f, def, base);
            if (verdict.kind() == BindingKind::Empty) continue;
            seen.insert(f->id);
            if (is_inside_diff(ctx.membership, f->id)) {
                callers.called_in_diff = true;
                continue;
            }
            callers.binding_rows.push_back(CallerCandidate{f, 0.0, verdict_of(verdict)});
        }
    }
}

}  // namespace quarvel::impact
