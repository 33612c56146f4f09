// Whether a file that hit a resource limit concerns the change: it is one of the change's or the
// selection's files, or a source file with an import-like line naming one of the changed files' modules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/source.hpp"
#include "util/limits_report.hpp"
#include "util/request_services.hpp"
#include "util/types.hpp"

namespace quarvel {

struct MentionContext {
    std::filesystem::path root;
    std::vector<std::string> module_names;  // of the changed files, in their order (repeats allowed)
    StringSet known_paths;                   // root-relative: changed files and presented fragments' files
    SourceSnapshotPtr source;                // none: the working tree
    RequestPtr run = nullptr;             // the request the files are read for (none: an unlimited one)
    // The sizes the source's listing gives its blobs, by root-joined path: made by the first look-up that
    // needs one, so that each limited file is looked up at once, not by a pass over the repository's listing.
    mutable std::shared_ptr<const StringMap<uint64_t>> listed_sizes = nullptr;
};

// The module name of a changed file: its file stem, when that is valid UTF-8, at least 3 bytes long and
// not one of "mod", "lib", "main", "index", "__init__"; none otherwise.
[[nodiscard]] std::optional<std::string> changed_file_module_name(std::string_view path);

// True for a known path; else, for a source file (by extension) read through the context's source, when
// a line beginning "import ", "from ", "use ", "mod ", "#include" or "require" (after leading white
// space) has a word equal to one of the module names. Never fails; an unreadable file is not accepted.
[[nodiscard]] bool imports_any_name(const MentionContext& context, std::string_view path);

// The predicate bound to its context, as the limits summary takes it.
[[nodiscard]] PathFilter mention_filter(MentionContext context);

}  // namespace quarvel
