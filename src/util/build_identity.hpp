// The identity of the engine's own machine code: the build id the linker stamps into the loaded object
// that holds the engine, so that anything a build stores on disk can be tied to the exact code that made it.
#pragma once

#include <optional>
#include <string>

namespace quarvel::util {

// The hexadecimal build id of the object this engine was linked into; none when it carries no build id.
// Read once per process.
[[nodiscard]] const std::optional<std::string>& engine_build_id();

}  // namespace quarvel::util
