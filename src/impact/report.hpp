// The impact report: what a change touches (its changed definitions and their callers outside the diff,
// with the tests and registrations that reach them), what was not analysed, and what was left out; and its
// JSON document "quarvel.impact.v1" with the token measure the budget fit shrinks it by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/request_services.hpp"

namespace quarvel::impact {

inline constexpr std::string_view IMPACT_SCHEMA = "quarvel.impact.v1";
// The budget of a report the analysis assembles, before any fit.
inline constexpr uint32_t DEFAULT_IMPACT_BUDGET = 2000;

// How a caller was found: a binding verdict confirms it, a verdict exists but does not confirm it, or the
// caller was found by name alone.
enum class Evidence : uint8_t { Resolved, Candidate, Name };
[[nodiscard]] std::string_view evidence_word(Evidence e) noexcept;

// How a caller uses the definition.
enum class CallerRelation : uint8_t { Call, Reference, Implementation };
[[nodiscard]] std::string_view relation_word(CallerRelation r) noexcept;

enum class ContractKind : uint8_t { Schema, RemovedApi, PublicApi };
[[nodiscard]] std::string_view contract_kind_word(ContractKind k) noexcept;

// Why a file was not analysed, or only in part.
enum class UnanalysedReason : uint8_t { TooLarge, Unreadable, NoGrammar, ParseTimeout, ParsePartial, ParseFailed };
[[nodiscard]] std::string_view unanalysed_reason_word(UnanalysedReason r) noexcept;

// A note on a file that was not analysed (rows of `unanalysed_files` and of a definition's `missed_in`).
struct UnanalysedFile {
    std::string path;
    std::optional<std::string> language;  // the file's language key
    UnanalysedReason reason = UnanalysedReason::Unreadable;
    std::vector<uint32_t> lines;
    friend bool operator==(const UnanalysedFile&, const UnanalysedFile&) = default;
};

struct CallerEntry {
    std::string path;                   // repository-relative
    std::optional<std::string> symbol;  // of the definition holding the call
    std::string lines;                  // "first-last" of that definition
    double weight = 0.0;
    std::optional<std::string> tested_by;
    std::optional<std::string> tested_via;
    bool file_tested = false;
    std::optional<std::string> registered_by;
    Evidence evidence = Evidence::Name;
    std::optional<std::string> reason;
    CallerRelation relation = CallerRelation::Call;
    std::vector<uint32_t> sites;  // line numbers of the call sites
    friend bool operator==(const CallerEntry&, const CallerEntry&) = default;
};

struct ChangedDefinition {
    std::string path;  // repository-relative
    std::optional<std::string> symbol;
    std::string lines;  // "first-last"
    std::string kind;   // the fragment kind in lower-case letters, or the word of a removed declaration
    uint64_t commits = 0;
    std::vector<CallerEntry> callers;
    std::optional<std::string> unresolved;
    bool untested = false;
    uint64_t compatible_callers = 0;
    std::vector<UnanalysedFile> missed_in;
    friend bool operator==(const ChangedDefinition&, const ChangedDefinition&) = default;
};

// A place that still names a deleted or renamed path.
struct StaleReference {
    std::string path;
    uint32_t line = 0;
    std::string target;
    std::string kind;  // "deleted", or "renamed to " and the new path
    friend bool operator==(const StaleReference&, const StaleReference&) = default;
};

struct ContractChange {
    std::string path;
    std::optional<std::string> symbol;
    ContractKind kind = ContractKind::Schema;
    friend bool operator==(const ContractChange&, const ContractChange&) = default;
};

// The report, its fields in the key order of the document.
struct ImpactReport {
    std::string schema = std::string(IMPACT_SCHEMA);
    std::string name;  // the repository's name
    std::optional<std::string> range;
    std::optional<std::string> index_tree;
    std::optional<std::string> symbol;
    std::vector<std::string> changed_files;
    std::vector<std::string> untracked_files;
    std::vector<std::string> deleted_files;
    std::vector<StaleReference> stale_references;
    uint64_t stale_references_omitted = 0;
    uint64_t commit_count = 0;
    std::vector<ChangedDefinition> changed;
    std::vector<ContractChange> contracts;
    bool empty = false;
    uint64_t truncated = 0;  // caller rows removed to meet the budget
    uint64_t changed_files_omitted = 0;
    uint64_t untracked_files_omitted = 0;
    uint64_t contracts_omitted = 0;
    std::vector<LimitReason> limits;
    bool tests_known = false;
    uint64_t untested_definitions = 0;
    std::vector<std::string> untested_unlisted;
    std::vector<std::string> untested_called_in_diff;
    std::vector<std::string> layout_only;
    std::vector<std::string> lockfile_changes;
    uint64_t layout_only_omitted = 0;
    uint64_t withheld_files = 0;
    // Files left out unread, by why they could not be read (a git that failed, the deadline, a cancel).
    std::vector<std::pair<LimitReason, uint64_t>> unread_files;
    std::vector<UnanalysedFile> unanalysed_files;
    uint64_t unanalysed_files_omitted = 0;

    // Never written to the document; read by the budget fit and the markdown.
    uint64_t candidate_callers_omitted = 0;
    uint64_t omitted_definitions = 0;
    uint64_t omitted_untested_callers = 0;
    uint64_t traced_definitions = 0;
    uint32_t budget = DEFAULT_IMPACT_BUDGET;

    friend bool operator==(const ImpactReport&, const ImpactReport&) = default;
};

// The repository's name for a report: the last component of the root (lossy UTF-8), or the whole root text
// when it has none.
[[nodiscard]] std::string repository_name(std::string_view root);

// The label of a definition in the report's label lists: "path::symbol (first-last)", or "path:first-last"
// without a symbol.
[[nodiscard]] std::string definition_label(std::string_view path, const std::optional<std::string>& symbol,
                                           uint32_t first_line, uint32_t last_line);

// Appends a list of file notes as a JSON array.
void write_file_notes(std::string& out, const std::vector<UnanalysedFile>& notes);

// The compact JSON document of the report; keys in field order, empty and zero fields left out as the
// document's schema says. Every text is screened for credentials as it is written. Never fails: a weight
// that is not finite is written null.
[[nodiscard]] std::string write_impact_json(const ImpactReport& report);

// The token measure of the report's document: its o200k_base count (bytes / 4 without the vocabulary), times
// the token safety factor when that is not 1.
[[nodiscard]] uint32_t impact_json_tokens(const ImpactReport& report);

}  // namespace quarvel::impact
