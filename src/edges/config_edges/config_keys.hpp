// The keys of a configuration text (YAML, JSON, TOML/INI, .env, properties, XML), read with one
// line-anchored pattern per format, with the words each key is made of.
#pragma once

#include <string_view>

#include "util/stop_token.hpp"
#include "util/types.hpp"

namespace quarvel::edges {

// Key (lower-cased, at least 2 bytes) -> whole-key flag: true when the string stood as a complete key
// somewhere in the text, false when it only came from splitting a key at "_" and "-" (pieces of 3 bytes or
// more) or from joining its pieces (4 bytes or more). `extension` is the lower-cased extension with its dot
// (".yaml", ".env", ...); any other value gives an empty map. The run is polled between keys (a text of
// hundreds of thousands of keys takes a while to read): a stop ends the reading with the keys read so far.
[[nodiscard]] StringMap<bool> extract_config_keys(std::string_view extension, std::string_view text, StopToken& run);

}  // namespace quarvel::edges
