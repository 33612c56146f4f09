// What counts as public API: one definition by its file's language and header line, and a whole Rust file
// by whether its module can be reached from outside the crate through public module declarations.
#pragma once

#include <string_view>

#include "util/request_services.hpp"

namespace quarvel::impact {

// Go: an exported (ASCII capital) name. Elsewhere: a header beginning with "pub ", "export ", "public ",
// "module.exports" or "exports.".
[[nodiscard]] bool is_public_api(std::string_view path, std::string_view name, std::string_view header);

// Whether the Rust file's module is reachable from its crate root through "pub mod" or "pub use"
// declarations; files that are not Rust, or outside a crate's source directory, count as public.
[[nodiscard]] bool rust_module_is_public(Request& context, std::string_view path);

}  // namespace quarvel::impact
