// The Go road of impact analysis: the declaration a Go definition fragment stands for, the verdict of a
// Go caller fragment's uses of it, and whether one Go file can reach another's package at all.
#pragma once

#include <optional>
#include <string_view>

#include "facts/bindings.hpp"
#include "facts/go_bindings.hpp"
#include "util/types.hpp"

namespace quarvel::impact {

// The declaration record of the definition's file that the fragment stands for: looked up by the symbol
// before its first '[' and after its last '.' (Type.Method is found as Method), the record whose lines hold
// the fragment's start line, else the nearest one starting at or after it. None without a symbol, without
// bindings for the file, or without such a record.
[[nodiscard]] std::optional<GoDefinition> go_definition_for(GoResolver& resolver, std::string_view root,
                                                            const Fragment& definition);

// The verdict of the caller fragment's uses of the Go definition: kind Empty (no reference seen) when the
// caller file has no bindings or cannot name the definition's package.
[[nodiscard]] BindingVerdict go_caller_verdict(GoResolver& resolver, std::string_view root, const Fragment& caller,
                                               const GoDefinition& definition);

// Both fragments in Go files: the definition's record, then the caller's verdict.
[[nodiscard]] BindingVerdict go_caller_binding(GoResolver& resolver, std::string_view root, const Fragment& caller,
                                               const Fragment& definition);

// Go file A reaches Go file B: both in one directory, or one of A's imports names B's directory's package.
[[nodiscard]] bool go_file_reaches(GoResolver& resolver, std::string_view root, std::string_view a,
                                   std::string_view b);

}  // namespace quarvel::impact
