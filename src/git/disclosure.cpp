/*
 * Filters a git patch down to the sections that may be shown and redacts their text. The raw
 * listing is parsed into records, their names are collected and judged, and the resulting set of
 * withheld names then decides which patch sections are kept. Listing and patch must describe the
 * same change, because a section is tied to its record only by its header line. The kept sections
 * are views of the patch's lines, so the text behind them has to live until redact_sections has
 * copied it.
 */
#include "disclosure.hpp"

#include "git/listing.hpp"
#include "git/runner.hpp"
#include "util/lines.hpp"
#include "util/secret_paths.hpp"

namespace quarvel {

StringSet withheld_change_names(const git::GitRun& git, std::string_view top, std::span<const std::string> names) {
    StringSet withheld;
    if (names.empty()) return withheld;
    // Beyond-link and ignored names come from the one ignore query (which answers a name below a link as
    // withheld without asking git).
    withheld = git::ignored_path_set(git, top, names);
    // Must follow the assignment above, which replaces the whole set. A name caught by both rules
    // is held once.
    for (const std::string& n : names)
        if (is_lockfile(n) || path_is_secret(n)) withheld.insert(n);
    return withheld;
}

// `pos` is carried from call to call, and the first call without a record ends the parsing.
std::vector<git::RawRecord> parse_raw_listing(std::string_view listing) {
    const std::vector<std::string_view> pieces = util::split_nul(listing);
    std::vector<git::RawRecord> records;
    size_t pos = 0;
    while (auto r = git::next_raw_record(pieces, pos)) records.push_back(std::move(*r));
    return records;
}

// The set drops repeats while the vector keeps the order of first sight: a rename of a to b
// followed by a record for b gives a, b.
std::vector<std::string> record_names(std::span<const git::RawRecord> records) {
    std::vector<std::string> names;
    StringSet seen;
    auto add = [&](const std::string& n) {
        if (seen.insert(n).second) names.push_back(n);
    };
    for (const git::RawRecord& r : records) {
        add(r.name);
        if (r.moved_to) add(*r.moved_to);
    }
    return names;
}

std::vector<std::vector<std::string_view>> disclosable_sections(const git::Patch& patch,
                                                                std::span<const git::RawRecord> records,
                                                                const StringSet& withheld) {
    // The first line git prints for each record's section(s). A type change prints two sections under the
    // same line; both belong to the one record.
    StringMap<size_t> record_of_line;
    for (size_t i = 0; i < records.size(); ++i) {
        const git::RawRecord& r = records[i];
        // Git heads a merge section with either word, depending on the format asked for, so both
        // lines lead to the same record.
        if (r.combined) {
            record_of_line.insert_or_assign("diff --cc " + git::quote_git_name("", r.name), i);
            record_of_line.insert_or_assign("diff --combined " + git::quote_git_name("", r.name), i);
        } else {
            record_of_line.insert_or_assign(git::git_section_line(r.name, r.moved_to ? *r.moved_to : r.name), i);
        }
    }
    std::vector<std::vector<std::string_view>> kept;
    for (const git::PatchSection& s : patch.sections) {
        // The lookup needs an exact match, so the carriage returns go first; without this a header
        // ending in one would match no record and its section would be withheld.
        std::string_view first = patch.lines[s.first];
        while (!first.empty() && first.back() == '\r') first.remove_suffix(1);
        auto it = record_of_line.find(first);
        if (it == record_of_line.end()) continue;  // no name git listed: withheld
        const git::RawRecord& r = records[it->second];
        // One withheld name is enough to drop the section: a secret file renamed to a harmless
        // name still shows its old content in the patch.
        if (withheld.contains(r.name) || (r.moved_to && withheld.contains(*r.moved_to))) continue;
        std::vector<std::string_view> lines;
        lines.reserve(s.end - s.first);
        for (size_t i = s.first; i < s.end; ++i) {
            std::string_view line = patch.lines[i];
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            lines.push_back(line);
        }
        kept.push_back(std::move(lines));
    }
    return kept;
}

// Stopping part way returns nothing at all, so sections already redacted are dropped too.
std::optional<DisclosedText> redact_sections(std::span<const std::vector<std::string_view>> sections,
                                             const std::function<bool()>& keep_going) {
    DisclosedText out;
    std::string section_text;
    for (size_t k = 0; k < sections.size(); ++k) {
        // The buffer is reused, and clearing it keeps one section's text out of the next one's
        // redaction.
        section_text.clear();
        for (size_t i = 0; i < sections[k].size(); ++i) {
            if (i) section_text.push_back('\n');
            section_text.append(sections[k][i]);
        }
        auto r = redact_in_place_until(section_text, keep_going);
        if (!r) return std::nullopt;
        merge_redactions(out.redactions, std::move(*r));
        if (k) out.text.push_back('\n');
        out.text.append(section_text);
    }
    // Without sections the text stays empty and gets no line feed.
    if (!out.text.empty() && out.text.back() != '\n') out.text.push_back('\n');
    return out;
}

}  // namespace quarvel
