/*
 * Runs the impact analysis behind a hook answer and turns its report into text for the agent. Each
 * worker starts a run of its own that shares the event's object folders, then sends one reply
 * through its one-shot sender: a tag, or the texts. The review worker writes one budget-fitted
 * text for a whole range. The search worker analyses against HEAD and gathers texts by symbol, so
 * that the receiver can pick those it was asked about.
 */
#include "hook/workers.hpp"

#include <algorithm>
#include <vector>

#include "impact/budget_fit.hpp"
#include "impact/markdown.hpp"
#include "impact/run_impact.hpp"
#include "impact/symbol_impact.hpp"
#include "util/lines.hpp"
#include "util/scoring_mode.hpp"

namespace quarvel::hook {
namespace {

// The analysis behind a hook answer has 20 seconds of its own inside the event's 30, and its text is fitted
// to 600 tokens of the agent's context.
constexpr uint64_t WORKER_TIMEOUT_SECS = 20;
constexpr uint32_t HOOK_TEXT_TOKENS = 600;
constexpr double HOOK_ALPHA = 0.6;

// The analysis's own run, reading what the event wrote for git (a staged tree's objects).
RequestPtr analysis_run(const RequestServices& event) {
    RequestPtr run = request_for_timeout(WORKER_TIMEOUT_SECS);
    share_object_folders(event, run->services);
    return run;
}

std::string fitted_markdown(impact::ImpactReport& report) {
    impact::fit_impact_to_budget(report, HOOK_TEXT_TOKENS, impact::hook_markdown_tokens);
    return impact::render_impact_markdown(report, impact::MarkdownMode::Hook);
}

}  // namespace

void hook_review_worker(OneShot<ReviewReply>::Sender sender, const RequestServices& event, std::string root,
                        std::string range, ReviewTarget target, bool is_post) {
    auto report = impact::run_impact(analysis_run(event), root, range, {}, HOOK_ALPHA, ScoringMode::Ego, WORKER_TIMEOUT_SECS);
    if (!report.ok()) {
        sender.send(std::string_view("error:pipeline"));
        return;
    }
    impact::ImpactReport& r = report.value();
    if (r.empty) {
        sender.send(std::string_view("empty"));
        return;
    }
    // This flag and the next are read before fitted_markdown, which passes the report on by
    // mutable reference, so they speak of the analysis and not of what fits the budget.
    const bool any_callers = std::any_of(r.changed.begin(), r.changed.end(),
                                         [](const impact::ChangedDefinition& d) { return !d.callers.empty(); });
    const bool partial = !r.limits.empty();
    const std::string markdown = fitted_markdown(r);
    std::string text = review_opening_sentence(target, is_post);
    text += " What it reaches outside the diff:\n";
    text += markdown;
    text += "\n";
    text += any_callers ? "Check these callers" : "Check these";
    text += " before going on, or tell the user why they are unaffected.";
    sender.send(ReviewText{std::move(text), std::string(util::first_line(markdown)), partial});
}

void hook_search_worker(OneShot<SearchReply>::Sender sender, const RequestServices& event, std::string root) {
    auto report = impact::run_impact(analysis_run(event), root, std::string("HEAD"), {}, HOOK_ALPHA, ScoringMode::Ego, WORKER_TIMEOUT_SECS);
    if (!report.ok()) {
        sender.send(std::string_view("error:pipeline"));
        return;
    }
    const impact::ImpactReport& r = report.value();
    SearchTexts out;
    for (const std::string& entry : r.layout_only) {
        if (auto symbol = layout_only_symbol(entry)) out.layout_only.insert(std::move(*symbol));
    }
    impact::SymbolGroups groups;
    for (const impact::ChangedDefinition& d : r.changed) {
        // Definitions that share a name land in one group; those without a symbol cannot be looked
        // up by name and are left out.
        if (d.symbol) groups[*d.symbol].push_back(d);
    }
    // The template every symbol's text starts from: the report without its per-change lists.
    impact::ImpactReport base = r;
    // Lists and omitted counts are reset together, since a count left behind would tell of entries
    // the template no longer has.
    base.changed.clear();
    base.contracts.clear();
    base.stale_references.clear();
    base.contracts_omitted = 0;
    base.stale_references_omitted = 0;
    base.empty = false;
    while (auto text = impact::render_symbol_impact(groups, base)) out.texts.insert(std::move(*text));
    // Lets hint_for keep quiet about a symbol without a text, whose callers a cut-short analysis
    // may have missed.
    out.partial = !r.limits.empty();
    sender.send(std::move(out));
}

}  // namespace quarvel::hook
