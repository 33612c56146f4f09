// What of a change may leave the engine. A changed file is withheld when any of its names (both names of
// a rename or copy) is a lock file, a secret file, lies beyond a symbolic link or is ignored; the names are
// judged exactly as git wrote them in its "-z" listing. What is disclosed is redacted by the credential
// sanitizer, one file section at a time, so that a key block without its end line ends with its file.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "git/patch.hpp"
#include "util/sanitize.hpp"
#include "util/types.hpp"
#include "git/runner.hpp"

namespace quarvel {

// The names among `names` (repository-relative, as git wrote them) that must not be disclosed: lock files
// (by last component), secret files, paths beyond a symbolic link inside the root and ignored paths (asked
// once; when git cannot answer, every name is withheld).
[[nodiscard]] StringSet withheld_change_names(const git::GitRun& git, std::string_view top, std::span<const std::string> names);

// The records of a "git diff --raw -z" listing.
[[nodiscard]] std::vector<git::RawRecord> parse_raw_listing(std::string_view listing);

// Every name of the records (the source and the destination of a rename or copy), each once, in order.
[[nodiscard]] std::vector<std::string> record_names(std::span<const git::RawRecord> records);

// The sections of the patch that may be disclosed: a section is kept when its first line is the one git
// prints for a record of the listing (see git_section_line; "diff --cc <name>" for an unmerged path) and
// none of that record's names is in `withheld`. A section that matches no record is withheld. The result
// holds, per kept section in patch order, its lines with trailing carriage returns removed.
[[nodiscard]] std::vector<std::vector<std::string_view>> disclosable_sections(
    const git::Patch& patch, std::span<const git::RawRecord> records, const StringSet& withheld);

// The disclosed text of the kept sections: each section's lines joined with line feeds and redacted on its
// own, the sections joined with line feeds, and one final line feed unless the text already ends with
// one. None when `keep_going` answered false during the redaction (the text must then not be disclosed).
struct DisclosedText {
    std::string text;
    Redactions redactions;
};
[[nodiscard]] std::optional<DisclosedText> redact_sections(std::span<const std::vector<std::string_view>> sections,
                                                           const std::function<bool()>& keep_going);

}  // namespace quarvel
