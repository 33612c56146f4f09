// The locate document ("quarvel.locate.v1"): a header describing the change, a summary, the ranked items
// with the reasons that brought them in, the coverage of the analysis, the provenance record, the
// candidates that did not fit and what was redacted. Records, their compact JSON form and token counts;
// every text is screened for credentials as it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "git/changes.hpp"
#include "provenance.hpp"
#include "util/request_services.hpp"
#include "util/sanitize.hpp"

namespace quarvel {

inline constexpr std::string_view LOCATE_SCHEMA = "quarvel.locate.v1";

enum class LocateReasonType : uint8_t { Changed = 0, Edge = 1, Proximity = 2, PostPass = 3 };

struct LocateReason {
    LocateReasonType type = LocateReasonType::PostPass;
    std::string category;  // Edge only: an edge category name
    std::string from;      // Edge only: root-relative path of the strongest source
    double mass = 0.0;     // Edge only
    uint32_t seed_hops = 0;  // Proximity only

    [[nodiscard]] static LocateReason changed() { return {LocateReasonType::Changed, {}, {}, 0.0, 0}; }
    [[nodiscard]] static LocateReason edge(std::string category, std::string from, double mass) {
        return {LocateReasonType::Edge, std::move(category), std::move(from), mass, 0};
    }
    [[nodiscard]] static LocateReason proximity(uint32_t hops) { return {LocateReasonType::Proximity, {}, {}, 0.0, hops}; }
    [[nodiscard]] static LocateReason post_pass() { return {}; }
    friend bool operator==(const LocateReason&, const LocateReason&) = default;
};

struct LocateItem {
    std::string path;   // root-relative
    std::string lines;  // "start-end"
    std::string kind;
    std::optional<std::string> symbol;
    std::optional<std::string_view> role;   // "changed"
    std::optional<std::string_view> group;  // "test", "type", "config"
    double score = 0.0;
    uint32_t tokens = 0;
    std::vector<LocateReason> reasons;
};

struct LocateSummary {
    uint64_t files = 0;
    uint64_t changed = 0;
    uint64_t context = 0;
    uint64_t tests = 0;
    friend bool operator==(const LocateSummary&, const LocateSummary&) = default;
};

struct LocateOverflowEntry {
    std::string path;
    std::string lines;
    double score = 0.0;
    uint32_t tokens = 0;
    std::string why;
};

struct LocateCoverage {
    std::vector<std::string> unparsed_files;
    std::vector<std::string> zero_edge_files;
    bool ppr_truncated = false;
    uint64_t next_up = 0;
    std::vector<LimitReason> limit_reasons;
    std::vector<LimitReason> capped;
    std::vector<std::pair<std::string, LimitReason>> limited_files;
    std::vector<std::string> unrepresented_changed_files;
    std::vector<std::string> no_fragment_changed_files;
    double confidence = 0.0;
};

struct LocateDocument {
    std::string_view schema = LOCATE_SCHEMA;
    std::string name;
    std::optional<std::string> commit_message;
    std::vector<std::string> commit_messages;
    uint64_t commit_count = 0;
    std::vector<std::string> changed_files;
    std::vector<std::string> deleted_files;
    std::vector<std::pair<std::string, std::string>> renamed_files;
    std::vector<std::string> lockfile_changes;
    std::vector<std::string> ignored_changes;
    uint64_t policy_excluded_count = 0;
    uint32_t budget_tokens = 0;
    LocateSummary summary;
    uint64_t item_count = 0;
    std::vector<LocateItem> items;
    LocateCoverage coverage;
    std::optional<Provenance> provenance;
    std::vector<LocateOverflowEntry> overflow;
    uint64_t overflow_count = 0;
    std::optional<Redactions> redactions;
};

// One item as a JSON object: path, lines, kind, [symbol], [role], [group], score, tokens, reasons.
[[nodiscard]] boost::json::object locate_item_value(const LocateItem& item);
// Appends the item's object to an "items" array.
void write_locate_item(const LocateItem& item, boost::json::array& items);
// The token estimate of the item's own compact text (as it stands inside "items").
[[nodiscard]] uint32_t locate_item_tokens(const LocateItem& item);

// The token estimate of one overflow entry's own compact text (as it stands inside "overflow").
[[nodiscard]] uint32_t locate_overflow_entry_tokens(const LocateOverflowEntry& entry);

// The whole document as a value tree, members in order, empty optional members left out.
[[nodiscard]] boost::json::object locate_document_value(const LocateDocument& document);
// The document's compact JSON text.
[[nodiscard]] std::string write_locate_document(const LocateDocument& document);
// The token estimate of the document's compact text.
[[nodiscard]] uint32_t locate_document_tokens(const LocateDocument& document);

// Screens the document's own texts for credentials in place, member by member in document order, and
// returns what it replaced. The writer screens every text again as it writes it (a screened text passes
// unchanged), so the provenance and any text set later leave the engine screened too, uncounted.
[[nodiscard]] Redactions screen_locate_document(LocateDocument& document);

[[nodiscard]] LocateSummary recount_locate_summary(std::span<const LocateItem> items);

// True when nothing but capped reasons, limited files and the confidence would be written: such a
// coverage is left out of the document.
[[nodiscard]] bool coverage_is_empty(const LocateCoverage& coverage);

}  // namespace quarvel
