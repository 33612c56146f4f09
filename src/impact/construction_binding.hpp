// Which type a construction's name binds to in the languages whose constructors the impact analysis finds by
// their written name (Java, C#, C++, PHP, Dart): a file that declares its own type of the name builds that
// one, and a Java file outside the type's package builds it only through an import or a qualified name, while a
// single-type import of another type of the name shadows it; in C# a type of the name in a namespace around the
// construction shadows one that a using-directive brings in.
// Beside the constructions, a constructor is called through its class's own `this(…)` and a subclass's
// `super(…)` (C#'s `base(…)`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "impact/analysis_inputs.hpp"

namespace quarvel::impact {

class ConstructionBinding {
public:
    // `constructor` is the changed constructor of the type.
    ConstructionBinding(const AnalysisInputs& in, const Fragment& type, const Fragment& constructor);

    // Whether the type's name, written in the file (a stored path), names the type: no type of the name
    // declared at the file's top level, and for Java the type's package or an import of it.
    [[nodiscard]] bool binds_in(std::string_view path);
    // Whether a type around the fragment (in another file than the type's) declares a nested type of the name,
    // which the name then means there.
    [[nodiscard]] bool shadowed_in(const Fragment& candidate);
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
    // How a file declares types of the name: at its top level (outside every other type), and the line ranges
    // of the types that declare a nested one.
    struct Declarations {
        bool top_level = false;
        std::vector<std::pair<uint32_t, uint32_t>> shadowing;
    };
    [[nodiscard]] Declarations declarations_of(std::string_view code) const;
    // Whether a C# type of the name in a namespace around the candidate, met before the type's own namespace
    // or a using-directive of it, is the one the name means there.
    [[nodiscard]] bool cs_shadowed_in(const Fragment& candidate);
    const std::string* text(std::string_view path);

    const AnalysisInputs& in_;
    const Fragment& type_;
    std::string name_;
    bool implicit_ = false;
    std::optional<std::string> outer_;  // the class the type is nested in
    std::optional<std::string> package_;
    std::optional<std::string> cs_namespace_;   // a C# type's namespace ("" for the global one)
    std::optional<StringSet> cs_declared_in_;  // the C# namespaces with a member type of the name
    StringMap<std::optional<std::string>> texts_;
    StringMap<bool> binds_;
    StringMap<Declarations> declarations_;
};

}  // namespace quarvel::impact
