/*
 * Merges the records of removed definitions into the lists of changed definitions and contract
 * changes, and supplies the name search with its inputs. Each caller entry is traced back to a
 * fragment by path, symbol and first site, and that fragment decides the entry's test status.
 * Fragments are keyed by stored path but entries carry root-relative ones, so a map between the
 * two is built first.
 */
#include "impact/removed_merge.hpp"
#include "util/repo_path.hpp"

namespace quarvel::impact {
namespace {

// The fragment of the caller entry: same symbol, same root-relative path, its lines holding the first site;
// the one with the fewest lines (the first on a tie).
const Fragment* entry_fragment(const AnalysisInputs& in, const StringMap<std::string>& stored_path,
                               const CallerEntry& e) {
    const auto stored = stored_path.find(e.path);
    if (stored == stored_path.end()) return nullptr;
    // Needs at least one site; the merge loop skips entries without any before calling.
    const uint32_t site = e.sites.front();
    const Fragment* best = nullptr;
    for (const Fragment* f : in.files.fragments_of(stored->second)) {
        if (f->symbol != e.symbol || f->start_line() > site || site > f->end_line()) continue;
        if (!best || f->end_line() - f->start_line() < best->end_line() - best->start_line()) best = f;
    }
    return best;
}

// A static test link to the fragment wins; the file-level check is only the fallback, so an entry
// never carries both.
void apply_removed_test_status(const CallerContext& ctx, const Fragment& f, CallerEntry& e) {
    const AnalysisInputs& in = *ctx.inputs;
    std::optional<TestLink> link;
    if (ctx.tests && ctx.reach)
        link = static_test_links(*ctx.tests, f, in.state->scored.outcome.graph, in.fragment_by_id, *ctx.reach);
    if (link) {
        e.tested_by = relative_path_lossy(in.root(), link->tested_by);
        e.tested_via = link->tested_via;
        e.file_tested = false;
        return;
    }
    e.tested_by.reset();
    e.tested_via.reset();
    e.file_tested = caller_file_tested(ctx, f);
}

}  // namespace

void merge_removed_records(const CallerContext& ctx, std::vector<RemovedEntry> records,
                           std::vector<ChangedDefinition>& changed, std::vector<ContractChange>& contracts) {
    const AnalysisInputs& in = *ctx.inputs;
    StringMap<std::string> stored_path;
    // With no scored fragments the map stays empty, no fragment is found, and entries keep the
    // test fields they came with.
    if (!in.state->scored.fragments.empty())
        for (const auto& [path, fragments] : in.files.fragments)
            stored_path.emplace(relative_path_lossy(in.root(), path), path);
    for (auto& [definition, contract] : records) {
        // Taken before the caller check below, so a removed public definition without callers
        // still reports its contract change.
        if (contract) contracts.push_back(std::move(*contract));
        for (CallerEntry& e : definition.callers) {
            // A stop skips only the test lookups; the remaining records are still moved out.
            if (e.sites.empty() || !stop_check(in.run->stop)) continue;
            if (const Fragment* f = entry_fragment(in, stored_path, e)) apply_removed_test_status(ctx, *f, e);
        }
        if (!definition.callers.empty() || definition.unresolved) changed.push_back(std::move(definition));
    }
}

StringMap<StringSet> defined_files_by_name(const AnalysisInputs& in) {
    StringMap<StringSet> out;
    // A stopped run searches no removed name: it needs none of the table.
    uint64_t step = 0;
    for (const auto& [name, paths] : in.defined_names) {
        // Gives up the whole table, not a partial one.
        if (!poll_run(in.run->stop, step++, IMPACT_POLL_STRIDE)) return {};
        StringSet& files = out[name];
        for (const std::string& p : paths) files.insert(relative_path_lossy(in.root(), p));
    }
    return out;
}

std::vector<RemovedEntry> removed_definitions_by_name(const AnalysisInputs& in, ImportResolver& resolver) {
    std::optional<std::string_view> head;
    if (in.head_revision) head = *in.head_revision;
    return search_callers_by_name(*in.state, defined_files_by_name(in), in.base_revision, head, in.change, resolver,
                                  in.source_paths);
}

}  // namespace quarvel::impact
