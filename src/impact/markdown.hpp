// The markdown form of the impact report: a header line summing the change up, notes on files withheld or
// not analysed and on limits that cut the run short, one block per changed definition, titled lists and
// footers. Mode 0 lists possible callers one by one; mode 1 (the hook's) only counts them. Paths, symbols
// and other texts from the repository stand in code spans, so they read verbatim and cannot form markup
// or links, and the whole text passes the credential sanitizer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "impact/report.hpp"

namespace quarvel::impact {

enum class MarkdownMode : uint8_t { Cli = 0, Hook = 1 };

// The hop limit of static test links, named in the footer.
inline constexpr unsigned STATIC_TEST_LINK_HOPS = 2;

[[nodiscard]] std::string render_impact_markdown(const ImpactReport& report, MarkdownMode mode);

// ", N {noun} withheld by ignore rules", ", R not analysed", ", Q analysed only in part" as they apply.
[[nodiscard]] std::string header_file_notes(const ImpactReport& report, std::string_view noun);

// "N caller(s){suffix}" or "callers unresolved", with the unresolved and partial-run tails.
[[nodiscard]] std::string header_caller_summary(const ImpactReport& report, uint64_t callers, std::string_view suffix);

// One note line (without its line break) over files not analysed, grouped by reason and language; none for
// an empty list.
[[nodiscard]] std::optional<std::string> unanalysed_files_note(std::span<const UnanalysedFile* const> files,
                                                               std::string_view label, uint64_t omitted);

}  // namespace quarvel::impact
