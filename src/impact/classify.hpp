// Caller classification: for one caller candidate of a changed definition, a ladder of cheap tests
// (fragment kind, runtime, same-name definitions, import blocks, local rebinding, code extension), then a
// binding verdict for languages with a binding model, else textual name evidence.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "facts/bindings.hpp"
#include "impact/binding_resolvers.hpp"
#include "impact/predicates.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// (symbol, path) of every definition-like fragment of the run.
struct NamePathHash {
    [[nodiscard]] size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
        return static_cast<size_t>(siphash13(p.first) * 31 + siphash13(p.second));
    }
};
using SameNameDefinitions = boost::unordered_flat_set<std::pair<std::string, std::string>, NamePathHash>;

// Whether a fragment kind counts for the same-name set (Function to Definition, less Impl and Variable).
[[nodiscard]] bool is_same_name_kind(FragmentKind kind) noexcept;
[[nodiscard]] SameNameDefinitions build_same_name_definitions(std::span<const Fragment> fragments);

// Built once per changed definition, shared by the classification of all its candidates.
struct CallerClassificationContext {
    const Fragment* definition = nullptr;
    std::optional<std::string> name;
    const SameNameDefinitions* same_name_definitions = nullptr;
    bool has_binding_model = false;
    BindingResolvers* binding_resolvers = nullptr;
    bool definition_is_member = false;
    const ImpactFileIndex* file_index = nullptr;
    std::string definition_stem;
    // C and C++ (set by the analysis from the definition's file): the namespaces around the definition and the
    // class of a member function, by which calls may qualify its name.
    std::optional<std::vector<std::string>> c_namespaces;
    std::optional<std::string> c_class;
};

// Fills the derived fields (name, binding model, member flag, stem) for a definition.
[[nodiscard]] CallerClassificationContext make_classification_context(const Fragment& definition,
                                                                      const SameNameDefinitions& same_name,
                                                                      BindingResolvers& resolvers,
                                                                      const ImpactFileIndex& index);

struct CallerClassification {
    enum class Outcome : uint8_t { NotBound = 0, Unresolved = 1, Bound = 2, Candidate = 3, Rejected = 4 };
    Outcome outcome = Outcome::Rejected;
    BindingVerdict verdict;    // outcomes 0 to 2
    std::string_view reason;  // outcome 4: a static reason word
    std::vector<uint32_t> mention_lines;  // outcome 3: the lines of the caller that name the definition
};

[[nodiscard]] CallerClassification classify_caller(const CallerClassificationContext& context, const Fragment& caller);

// The binding verdict of the caller's references to the definition, by the road of the two files'
// extensions; kind Empty (no reference seen) for every missing fact.
[[nodiscard]] BindingVerdict resolve_caller_binding(BindingResolvers& resolvers, const Fragment& caller,
                                                    const Fragment& definition, std::string_view base_name);

}  // namespace quarvel::impact
