// Framework registrations: a definition that no code calls directly may be routed to, scheduled, or built
// by a framework. Found from the definition's annotations (JVM files, with a framework import) or its
// decorators (and those of its enclosing type).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "impact/classify.hpp"
#include "impact/predicates.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// The registration of the definition (its annotation or decorator name, without "@"), if any. A Kotlin
// definition whose declaration the resolvers' Kotlin resolver finds is judged by that declaration's
// annotations, any other JVM definition by the annotation lines of its text.
[[nodiscard]] std::optional<std::string> registered_by_for(const ImpactFileIndex& index, const Fragment& definition,
                                                           BindingResolvers* resolvers = nullptr);

// The first leading decorator of the text that is neither a plain decorator nor a "pytest." one, whole
// (dots kept, arguments dropped).
[[nodiscard]] std::optional<std::string> registration_decorator(std::string_view text);

}  // namespace quarvel::impact
