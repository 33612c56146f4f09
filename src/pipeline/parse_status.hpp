// How a changed or searched file fared as code: not a source file at all, no grammar for it in this
// build, unreadable, or parsed cleanly, with errors or past its time limit. The answers come from the
// process-wide parse-outcome cache, so a file the run already parsed is not parsed again.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/request_services.hpp"

namespace quarvel {

// `Stopped`: the request stopped before the file was read or while it was parsed; nothing is known of it.
enum class FileParseStatus : uint8_t { NotCode, NoGrammar, Unreadable, Clean, ErrorLines, TimedOut, Stopped };

// `relative` is the file's root-relative text. The file is read through the run's source (its working
// tree reads capped like a changed file's) only when it is a source file with a compiled grammar.
[[nodiscard]] FileParseStatus file_parse_status(std::string_view root, std::string_view relative,
                                                Request& run);

}  // namespace quarvel
