// Where a definition sits in its file: its owner type, whether it is a member, whether an object literal
// holds it, and where its text proper begins after decorators. Works on fragments only; reads no file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "util/types.hpp"

namespace quarvel::impact {

// The leading white space, in bytes, of the first line that is neither blank nor a decorator line; 0
// when there is none.
[[nodiscard]] size_t code_line_indent(std::string_view text);

// The text from its first line that is neither blank nor a decorator line; empty when there is none.
[[nodiscard]] std::string_view strip_leading_decorators(std::string_view text);

// A class, struct, interface or impl: the fragments a member sits in. The two tests below read only the
// fragments of these kinds, so a list of just those gives their answers.
[[nodiscard]] bool is_member_holder_kind(FragmentKind kind) noexcept;

// The class, struct or interface of the definition's file that owns it: the narrowest one spanning it,
// else (for an indented definition) the nearest one above it that is indented less. `file_fragments` are
// the fragments of the definition's file; the result points into them.
[[nodiscard]] const Fragment* enclosing_type_fragment(const Fragment& definition,
                                                      std::span<const Fragment* const> file_fragments);

// Whether the definition is a member of a type (an owner, a Kotlin receiver, or a spanning impl).
[[nodiscard]] bool is_member_definition(const Fragment& definition, std::span<const Fragment* const> file_fragments);

// Whether `holder` is a variable assigned an object literal that spans the definition.
[[nodiscard]] bool is_object_literal_holder(const Fragment& definition, const Fragment& holder);

// True when `a` and `b` differ in identity hash, start line or end line.
[[nodiscard]] bool is_other_fragment(const Fragment& a, const Fragment& b) noexcept;

// True when `outer` starts at or before `inner` and ends at or after it.
[[nodiscard]] bool spans(const Fragment& outer, const Fragment& inner) noexcept;

}  // namespace quarvel::impact
