/*
 * Maps a function fragment to the class or struct it constructs, together with the name that calls
 * write. A type fragment enclosing the function in its own file settles the answer, for or
 * against. With no such type, the head must spell the name qualified by itself, and the type is
 * then picked from the targets of the definition's edges. That second route finds nothing when the
 * analysis state holds no forward graph.
 */
#include "impact/constructors.hpp"

#include "edges/graph.hpp"
#include "facts/bindings.hpp"
#include "impact/definition_shape.hpp"
#include "util/lines.hpp"

namespace quarvel::impact {
namespace {

bool is_class_or_struct(FragmentKind kind) { return kind == FragmentKind::Class || kind == FragmentKind::Struct; }

// Whether the definition's head writes its name qualified by itself, as a C++ constructor defined outside its
// class does: "Box::Box(".
bool head_qualifies_name_by_itself(const Fragment& definition) {
    const std::string& name = *definition.symbol;
    const std::string_view head = util::first_line(strip_leading_decorators(definition.content_view()));
    const std::string qualified = name + "::" + name;
    // An occurrence without a parenthesis after it does not end the search: the scan resumes one
    // byte further on, so a later "Box::Box (" on the same line still counts.
    for (size_t at = find_whole_reference_name(head, qualified); at != std::string_view::npos;
         at = find_whole_reference_name(head, qualified, at + 1)) {
        const std::string_view after = trim_start_unicode_white_space(head.substr(at + qualified.size()));
        if (after.starts_with('(')) return true;
    }
    return false;
}

// Of the fragments the definition's edges reach, the class or struct of its name with the strongest edge.
const Fragment* referenced_type_named(const AnalysisInputs& in, const Fragment& definition) {
    const FragmentGraph& graph = in.state->scored.outcome.graph;
    if (!graph.forward) return nullptr;
    const auto row = graph.forward->node_index.find(definition.id);
    if (row == graph.forward->node_index.end()) return nullptr;
    const auto targets = graph.forward->row_targets(row->second);
    const auto weights = graph.forward->row_weights(row->second);
    const Fragment* best = nullptr;
    double best_weight = 0.0;
    for (size_t i = 0; i < targets.size(); ++i) {
        const Fragment* f = in.fragment(graph.forward->nodes[targets[i]]);
        if (!f || !is_class_or_struct(f->kind) || f->symbol != definition.symbol) continue;
        // The first candidate is taken whatever its weight; after that only a strictly greater
        // weight replaces it, so equal weights keep the earlier target.
        if (!best || weights[i] > best_weight) {
            best = f;
            best_weight = weights[i];
        }
    }
    return best;
}

}  // namespace

std::optional<ConstructedType> constructed_type(const AnalysisInputs& in, const Fragment& definition) {
    if (definition.kind != FragmentKind::Function || !definition.symbol) return std::nullopt;
    const std::string& name = *definition.symbol;
    if (const Fragment* owner = enclosing_type_fragment(definition, in.files.holders_of(definition.path()))) {
        if (!owner->symbol || !is_class_or_struct(owner->kind)) return std::nullopt;
        const std::string& type = *owner->symbol;
        if (name == type || name == "__construct") return ConstructedType{owner, type};
        // The length test keeps the index in range and demands text after the dot: for the type
        // "Box", "Box.origin" passes, while "Box." and "Boxer" do not.
        if (name.size() > type.size() + 1 && name.starts_with(type) && name[type.size()] == '.')
            return ConstructedType{owner, name};
        return std::nullopt;
    }
    if (!head_qualifies_name_by_itself(definition)) return std::nullopt;
    if (const Fragment* type = referenced_type_named(in, definition)) return ConstructedType{type, name};
    return std::nullopt;
}

}  // namespace quarvel::impact
