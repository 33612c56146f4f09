/*
 * Classifies paths as contracts by extension marks, directory names and pieces of the file name,
 * and builds the capped contract list from them. The collector lower-cases a path only for the
 * classification and stores it as it was given. File entries are appended before the public
 * definitions, and the cap cuts from the end, so the order of appending decides what survives.
 */
#include "impact/contracts.hpp"

#include <algorithm>
#include <array>

#include "util/language_table.hpp"
#include "util/lines.hpp"

namespace quarvel::impact {
namespace {

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Splits at every slash and keeps empty components: "a//b" gives "a", "" and "b". Even an empty
// path yields one component, which is why the caller may take back() unchecked.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        out.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

}  // namespace

bool is_contract_path(std::string_view p) {
    for (std::string_view e : extensions_with(Mark::schema))
        if (p.ends_with(e)) return true;
    const std::vector<std::string_view> parts = components(p);
    const std::string_view name = parts.back();
    const size_t dot = name.rfind('.');
    // A dot in first position starts a hidden file's name, not an extension, so ".schema" keeps
    // its whole name as stem.
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;

    const auto dotted_has = [&](Mark mark) { return has_ext && extension_has_mark(name.substr(dot), mark); };
    // Document extensions are exempt here, so a text about migrations kept in such a directory is
    // no contract by this rule. The file name is compared as well as the directories.
    if (!dotted_has(Mark::document))
        for (std::string_view c : parts)
            if (c == "migrations" || c == "migration") return true;
    if (p.find("/alembic/versions/") != std::string_view::npos || p.find("db/migrate/") != std::string_view::npos)
        return true;
    if (parts.size() >= 2 && parts[parts.size() - 2] == "db" && (stem == "schema" || stem == "structure")) return true;
    if (dotted_has(Mark::contract_data)) {
        static constexpr std::array<std::string_view, 6> dirs = {"schema",  "schemas",   "openapi",
                                                                 "swagger", "migration", "migrations"};
        // The bound leaves out the last component, the file name, which is examined piece by piece
        // below.
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            if (one_of(parts[i], dirs)) return true;
        static constexpr std::array<std::string_view, 3> pieces = {"schema", "openapi", "swagger"};
        size_t start = 0;
        // Whole pieces between dots are compared: "user.schema.json" matches through "schema",
        // while "userschema.json" does not.
        while (start <= name.size()) {
            const size_t d = name.find('.', start);
            const size_t end = d == std::string_view::npos ? name.size() : d;
            if (one_of(name.substr(start, end - start), pieces)) return true;
            if (d == std::string_view::npos) break;
            start = d + 1;
        }
    }
    return false;
}

uint64_t collect_contracts(std::vector<ContractChange>& contracts, std::span<const std::string> changed_paths,
                           const StringSet& layout_only_paths, std::vector<PublicApiChange> public_api) {
    for (const std::string& path : changed_paths) {
        if (is_test_path(path)) continue;
        if (!is_contract_path(unicode_lower(path)) || layout_only_paths.contains(path)) continue;
        contracts.push_back(ContractChange{path, std::nullopt, ContractKind::Schema});
    }
    // Only the new definitions are sorted, so entries already in the list keep their places.
    // Definitions with equal keys stay in the order received.
    std::stable_sort(public_api.begin(), public_api.end(), [](const PublicApiChange& a, const PublicApiChange& b) {
        if (a.no_callers != b.no_callers) return !a.no_callers;
        return a.path < b.path;
    });
    for (PublicApiChange& c : public_api)
        contracts.push_back(ContractChange{std::move(c.path), std::move(c.symbol), ContractKind::PublicApi});
    // Entries present before the call count towards the cap too: 15 in total leave 12 and return
    // 3. Definitions without callers, being last, go first.
    if (contracts.size() <= CONTRACTS_CAP) return 0;
    const uint64_t dropped = contracts.size() - CONTRACTS_CAP;
    contracts.resize(CONTRACTS_CAP);
    return dropped;
}

}  // namespace quarvel::impact
