// Constructors of the languages without a binding model here (Java, C#, C++, PHP, Dart): which type a
// changed constructor builds and the name its calls write, so that the code that builds the type is found
// as its callers.
#pragma once

#include <optional>
#include <string>

#include "impact/analysis_inputs.hpp"

namespace quarvel::impact {

struct ConstructedType {
    const Fragment* type = nullptr;  // the class or struct fragment of the type
    std::string written;             // the name a call writes: the type's ("Box"), a Dart named one's ("Box.origin")
};

// The type a function fragment constructs: the class or struct around it whose name it bears (a PHP
// constructor is "__construct", a Dart named constructor "Box.origin"), or, for a C++ constructor defined
// outside its class ("Box::Box(int v) {"), the class or struct of its name that it refers to. None for any
// other definition.
[[nodiscard]] std::optional<ConstructedType> constructed_type(const AnalysisInputs& in, const Fragment& definition);

}  // namespace quarvel::impact
