// Which type a construction's name binds to in the languages whose constructors the impact analysis finds by
// their written name (Java, C#, C++, PHP, Dart): a file that declares its own type of the name builds that
// one, and a Java file outside the type's package builds it only through an import or a qualified name.
// Beside the constructions, a constructor is called through its class's own `this(…)` and a subclass's
// `super(…)` (C#'s `base(…)`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impact/analysis_inputs.hpp"

namespace quarvel::impact {

class ConstructionBinding {
public:
    // `constructor` is the changed constructor of the type.
    ConstructionBinding(const AnalysisInputs& in, const Fragment& type, const Fragment& constructor);

    // Whether the type's name, written in the file (a stored path), names the type.
    [[nodiscard]] bool binds_in(std::string_view path);
    // The file lines of the fragment that call a constructor of the type without writing its name: `this(`
    // in a constructor of the type itself, `super(` or `base(` in a constructor of a class derived from it, and
    // the head of a derived class's constructor that calls neither, which calls a constructor without
    // parameters implicitly.
    [[nodiscard]] std::vector<uint32_t> chained_lines(const Fragment& candidate);
    // Whether the changed constructor takes no parameters in a language whose derived classes call such a
    // constructor implicitly (a derived class without a constructor of its own calls it too).
    [[nodiscard]] bool called_implicitly() const noexcept { return implicit_; }
    // Whether the class fragment derives from the type (its head names it after "extends" or ":").
    [[nodiscard]] bool derives_from_type(const Fragment& type_fragment) const;

private:
    const std::string* text(std::string_view path);

    const AnalysisInputs& in_;
    const Fragment& type_;
    std::string name_;
    bool implicit_ = false;
    std::optional<std::string> outer_;  // the class the type is nested in
    std::optional<std::string> package_;
    StringMap<std::optional<std::string>> texts_;
    StringMap<bool> binds_;
};

}  // namespace quarvel::impact
