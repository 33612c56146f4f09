// Locate assembly: the ranked items with their reasons, the overflow, the coverage, the header lists and
// the provenance of one scored state and its selection, every handed-out text screened for credentials.
#include "pipeline/locate_assembly.hpp"

#include <algorithm>
#include <filesystem>

#include "context_result.hpp"
#include "provenance_dump.hpp"
#include "pipeline/locate_coverage.hpp"
#include "pipeline/locate_reasons.hpp"
#include "util/language_table.hpp"
#include "util/types.hpp"
#include "util/json.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

// The signature kinds count as types along with the full declarations; a kind not listed here
// gives false.
bool is_type_kind(FragmentKind kind) {
    switch (kind) {
        case FragmentKind::Struct:
        case FragmentKind::Interface:
        case FragmentKind::Enum:
        case FragmentKind::Type:
        case FragmentKind::Record:
        case FragmentKind::ClassSignature:
        case FragmentKind::StructSignature: return true;
        default: return false;
    }
}

// Builds the item for one fragment. A changed fragment returns early with that single reason,
// whatever the edge table or the hops hold for it. Any other fragment collects up to two reasons,
// edge first and then proximity, with a post-pass reason as the fallback, so an item never leaves
// without a reason.
LocateItem item_of(const ScoredState& state, const BudgetedSelection& selection, const Fragment& f,
                   const EdgeReasonTable& table, const FragmentIdMap<uint32_t>& hops) {
    LocateItem item;
    const bool core = is_core_fragment(f, state.scored.core, selection.extra_core_ids);
    item.path = relative_path_lossy(state.root, f.path());
    item.lines = fragment_lines_text(f);
    item.kind = dump_kind_name(f.kind);
    item.symbol = f.symbol;
    if (core) item.role = "changed";
    // Reads the item's path, so the path has to be set first.
    item.group = locate_item_group(item.path, f.kind);
    auto s = state.scored.outcome.scores.find(f.id);
    // A fragment the scorer gave no score shows 0 instead of failing; a score of 0.123456 is shown
    // as 0.1235.
    item.score = json::round_to_decimals(s == state.scored.outcome.scores.end() ? 0.0 : s->second, 4);
    item.tokens = f.token_count;
    if (core) {
        item.reasons.push_back(LocateReason::changed());
        return item;
    }
    if (auto it = table.find(f.id); it != table.end() && !it->second.empty()) {
        // Only the first row is told, so the order of the table's rows decides which edge explains
        // the item.
        const EdgeReasonRow& row = it->second.front();
        item.reasons.push_back(LocateReason::edge(std::string(row.category), relative_path_lossy(state.root, row.from),
                                                  json::round_to_decimals(row.mass, 3)));
    }
    if (auto h = hops.find(f.id); h != hops.end()) item.reasons.push_back(LocateReason::proximity(h->second));
    // Neither an edge nor a hop count explains this fragment, so its place is put down to the
    // post-pass.
    if (item.reasons.empty()) item.reasons.push_back(LocateReason::post_pass());
    return item;
}

}  // namespace

// The first match wins: a struct in a test file is "test", not "type", and the extension is looked
// at only when both earlier checks fail. No match gives no group.
std::optional<std::string_view> locate_item_group(std::string_view path, FragmentKind kind) {
    if (is_test_path(std::filesystem::path(std::string(path)))) return "test";
    if (is_type_kind(kind)) return "type";
    const size_t dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        // The suffix keeps its dot and is lowered before the lookup, so "conf/App.YAML" is looked
        // up as ".yaml".
        if (extension_has_mark(ascii_lower(path.substr(dot)), Mark::key_value)) return "config";
    }
    return std::nullopt;
}

// Fills the document in dependency order: hops and edge table first, since the overflow and the
// items both read them, then the coverage, which needs the changed files and the overflow's next
// entries, and the screening last.
LocateDocument assemble_locate(const ScoredState& state, const BudgetedSelection& selection) {
    LocateDocument doc;
    const FragmentIdMap<uint32_t> hops =
        compute_seed_hops(state.scored.core, state.scored.outcome.graph, stop_of(state.request));
    const EdgeReasonTable table = build_edge_reason_table(state);
    FragmentIdSet selected_ids;
    // Collected before the overflow is built, which takes these ids to tell selected fragments
    // from the rest.
    for (const Fragment& f : selection.selected) selected_ids.insert(f.id);
    LocateOverflow overflow = build_overflow(state, selection, selected_ids, table, hops);

    doc.items.reserve(selection.selected.size());
    for (const Fragment& f : selection.selected) doc.items.push_back(item_of(state, selection, f, table, hops));

    doc.commit_message = state.change.commit_message;
    doc.commit_messages = selection.commit_messages;
    doc.changed_files.reserve(state.change.changed_files.size());
    for (const AbsPath& p : state.change.changed_files) doc.changed_files.push_back(p.relative_text(state.root));

    // The coverage learns of redactions below, once every text of the document is screened.
    doc.coverage = build_locate_coverage(state, selection, doc.changed_files, table, overflow.next_up, 0);

    // Set only when the change has more commits than messages listed: 5 commits with 3 messages
    // give 5, while 3 with 3 give 0.
    doc.commit_count = state.change.commit_count > selection.commit_messages.size() ? state.change.commit_count : 0;
    doc.name = repository_display_name(state.root);
    doc.deleted_files = path_texts(state.change.deleted_files);
    doc.renamed_files = renamed_file_texts(state.change.renamed_files);
    doc.lockfile_changes = path_texts(state.change.lockfile_changes);
    doc.ignored_changes = path_texts(state.change.ignored_paths);
    doc.policy_excluded_count = state.change.policy_excluded_count;
    doc.budget_tokens = selection.budget;
    // Counted from the finished items, so it has to follow the loop that adds them.
    doc.summary = recount_locate_summary(doc.items);
    doc.item_count = doc.items.size();
    doc.provenance = build_provenance(
        state.provenance_input,
        ProvenanceSelection{selection.budget, selection.budget_requested, selection.tau,
                            selection.admission_gate ? std::string_view("admission") : std::string_view("none")});
    // Moved in before the screening, so that the overflow entries are part of the document it is
    // given.
    doc.overflow = std::move(overflow.entries);
    doc.overflow_count = overflow.count;
    // A text put into the document after this call would go out unscreened, so new text fields
    // belong above it.
    Redactions redactions = screen_locate_document(doc);
    if (redactions.count > 0) {
        auto& reasons = doc.coverage.limit_reasons;
        // The reason may already be listed; it is added only once, and the list is sorted again
        // after the addition.
        if (std::find(reasons.begin(), reasons.end(), LimitReason::SanitizationRedaction) == reasons.end()) {
            reasons.push_back(LimitReason::SanitizationRedaction);
            std::sort(reasons.begin(), reasons.end());
        }
        doc.redactions = std::move(redactions);
    }
    return doc;
}

}  // namespace quarvel
