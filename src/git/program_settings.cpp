/*
 * Splits a configuration key at its first and last dot and looks the outer parts up in the table
 * of settings that name programs.
 */
#include "git/program_settings.hpp"

namespace quarvel::git {

std::string_view key_subsection(std::string_view key) noexcept {
    const size_t first = key.find('.');
    // Searched from the back because a subsection may hold dots: "filter.a.b.clean" gives "a.b".
    const size_t last = key.rfind('.');
    if (first == std::string_view::npos || last == first) return {};
    return key.substr(first + 1, last - first - 1);
}

const ProgramSetting* program_setting(std::string_view key) noexcept {
    const size_t first = key.find('.');
    const size_t last = key.rfind('.');
    if (first == std::string_view::npos) return nullptr;
    const std::string_view section = key.substr(0, first);
    const std::string_view name = key.substr(last + 1);
    const bool subsection = last != first;
    for (const ProgramSetting& s : PROGRAM_SETTINGS) {
        if (s.section != section) continue;
        if (s.name.empty()) return &s;  // every variable of the section
        // The flag must agree too: "diff.external" matches its entry, "diff.x.external" does not.
        if (s.subsection == subsection && s.name == name) return &s;
    }
    return nullptr;
}

}  // namespace quarvel::git
