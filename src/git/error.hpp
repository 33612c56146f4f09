// The repository layer's error: the engine's one error type (util/result.hpp) with one of the eleven git
// kinds, each with a fixed display text; the display text is what the user finally sees (the Python layer
// raises its GitError with it).
#pragma once

#include "util/result.hpp"
#include "util/types.hpp"

namespace quarvel::git {

using GitError = quarvel::Error;
using GitErrorKind = quarvel::ErrorKind;

template <class T>
using GitResult = Result<T, Error>;
using GitStatus = Result<Unit, Error>;

// Bytes decoded as UTF-8 with every invalid sequence replaced by U+FFFD (maximal-subpart rule).
using quarvel::utf8_lossy;

}  // namespace quarvel::git
