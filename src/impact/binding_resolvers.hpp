// What the binding roads of caller classification share: the resolvers of one analysis and the base name
// of a definition's symbol.
#pragma once

#include <string>
#include <string_view>

#include "facts/bindings.hpp"
#include "impact/predicates.hpp"

namespace quarvel {
class GoResolver;
class KotlinResolver;
}

namespace quarvel::impact {

// What resolving a caller's binding needs: the resolvers of the run, the root, and the fragments by file.
// A road whose resolver is absent sees no reference.
struct BindingResolvers {
    ImportResolver* python_js = nullptr;
    std::string root;
    const ImpactFileIndex* index = nullptr;
    KotlinResolver* kotlin = nullptr;
    GoResolver* go = nullptr;  // the Go road; null: no reference seen
};

// The text before the first '[' of a symbol.
[[nodiscard]] inline std::string_view base_name_of(std::string_view symbol) noexcept {
    return symbol.substr(0, symbol.find('['));
}

}  // namespace quarvel::impact
