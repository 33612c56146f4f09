/*
 * Finds the functions that take a changed pytest fixture as a parameter, and turns the collected
 * candidates of one definition into sorted caller entries. The sources share a DefinitionCallers:
 * add_pytest_fixture_users appends to it and skips callers already listed, so it belongs after the
 * other sources and before caller_entries, which empties both lists. caller_entries lifts and
 * filters the candidates, then has apply_test_link fill the test fields of each remaining caller.
 * Both steps set called_in_diff instead of reporting a caller that lies inside the diff.
 */
#include "impact/callers.hpp"

#include <algorithm>
#include <cmath>

#include "edges/graph.hpp"
#include "impact/name_hits.hpp"
#include "impact/registrations.hpp"
#include "impact/vocabulary.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/repo_path.hpp"
#include "util/path_text.hpp"

namespace quarvel::impact {
namespace {

// Bounds are inclusive and equal ranges count, so a fragment lies within itself; caller_entries
// relies on that to drop the definition along with its body.
bool within(const Fragment& inner, const Fragment& outer) {
    return inner.path() == outer.path() && inner.start_line() >= outer.start_line() &&
           inner.end_line() <= outer.end_line();
}

// The parent directory of a path holds the other path (component-wise).
bool path_under(std::string_view dir, std::string_view path) {
    // An empty directory holds every path. For the rest, the slash test keeps "tests" from holding
    // "tests_old/a.py".
    if (dir.empty()) return true;
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The site line of a fragment whose parameters name the fixture, or none.
std::optional<uint32_t> fixture_use_site(const Fragment& f, std::string_view fixture) {
    const std::vector<std::string_view> lines = util::split_lines(f.content_view(), util::LineCr::AtLineEnd);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = trim_start_unicode_white_space(lines[i]);
        if (!t.starts_with("def ") && !t.starts_with("async def ")) continue;
        std::string joined(lines[i]);
        // A signature may span lines, so up to four lines after the def line are joined to it. A
        // parameter list that closes later than that gives no site.
        for (size_t j = i + 1; j < lines.size() && j <= i + 4; ++j) {
            joined.push_back(' ');
            joined.append(lines[j]);
        }
        const size_t open = joined.find('(');
        if (open == std::string::npos) return std::nullopt;
        const size_t close = joined.find(')', open + 1);
        if (close == std::string::npos) return std::nullopt;
        const std::string_view params = std::string_view(joined).substr(open + 1, close - open - 1);
        size_t start = 0;
        // Equality is allowed because a trailing comma leaves start at the very end; substr then
        // yields an empty piece instead of throwing.
        while (start <= params.size()) {
            const size_t comma = params.find(',', start);
            std::string_view p = params.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // Cuts off annotation and default, whichever comes first: in "db: Session = None" the
            // colon at 2 beats the equals sign at 12 and leaves "db". With neither present, min
            // gives npos and the whole piece stays.
            p = p.substr(0, std::min(p.find('='), p.find(':')));
            if (trim_unicode_white_space(p) == fixture) return static_cast<uint32_t>(f.start_line() + i);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        // The first def line decides alone; parameters of functions nested in the body are not
        // looked at.
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// For example, 0.0625 becomes 62.5, rounds to 63 and returns 0.063.
double round_weight(double weight) noexcept { return std::round(weight * 1000.0) / 1000.0; }

double forward_weight(const AnalysisInputs& in, const FragmentId& from, const FragmentId& to) {
    return edge_weight_between(in.state->scored.outcome.graph, from, to).value_or(0.0);
}

// Blank lines are skipped and the first line that is not a decorator ends the scan, so a fixture
// decorator is still found below another one-line decorator.
bool is_pytest_fixture(std::string_view content) {
    util::LineReader reader(content, util::LineCr::AtLineEnd);
    for (std::string_view line; reader.next(line);) {
        std::string_view t = trim_start_unicode_white_space(line);
        if (t.empty() || trim_unicode_white_space(t).empty()) continue;
        if (t.front() != '@') return false;
        while (!t.empty() && t.front() == '@') t.remove_prefix(1);
        if (t.starts_with("pytest.fixture") || t.starts_with("fixture")) return true;
    }
    return false;
}

void add_pytest_fixture_users(const CallerContext& ctx, const Fragment& def, DefinitionCallers& callers) {
    if (!def.symbol || !def.path().ends_with(main_extension(LanguageId::python)) || !is_pytest_fixture(def.content_view())) return;
    const AnalysisInputs& in = *ctx.inputs;
    const std::string_view name = symbol_head(*def.symbol);
    const std::string_view parent = util::directory_of(def.path());
    const bool conftest = util::last_normal_component(def.path()) == "conftest.py";
    FragmentIdSet taken;
    // Callers that another source already found keep their own verdict and weight; no second row
    // is added for them.
    for (const CallerCandidate& c : callers.candidates) taken.insert(c.caller->id);
    for (const auto& [path, fragments] : in.files.fragments) {
        if (path != def.path() && !(conftest && path_under(parent, path))) continue;
        if (!stop_check(in.run->stop)) break;
        for (const Fragment* f : fragments) {
            if (f->id == def.id || taken.contains(f->id)) continue;
            auto site = fixture_use_site(*f, name);
            if (!site) continue;
            if (is_inside_diff(ctx.membership, f->id)) {
                callers.called_in_diff = true;
                continue;
            }
            // A parameter naming the fixture counts as bound (kind 2), but as a reference, since
            // the test's code does not call the fixture itself. The weight is 0.0 when the graph
            // has no such edge.
            callers.candidates.push_back(CallerCandidate{
                f, forward_weight(in, f->id, def.id), CallerVerdict{2, std::nullopt, {*site}, CallerRelation::Reference}});
        }
    }
}

bool test_file_imports(ImportResolver& resolver, std::string_view test_path, std::string_view path) {
    if (binding_language_for_path(test_path) == BindingLanguage::None) return false;
    return file_imports_file(resolver, test_path, path);
}

bool caller_file_tested(const CallerContext& ctx, const Fragment& caller) {
    const AnalysisInputs& in = *ctx.inputs;
    // The recorded test edges are a plain lookup, so they are tried before any import is resolved.
    if (in.test_file_of.contains(caller.path())) return true;
    if (!ctx.resolver) return false;
    const std::string rel = relative_path_lossy(in.root(), std::string(caller.path()));
    StringSet tried;
    for (const Fragment* t : in.test_fragments) {
        // Several fragments can share one test file; its imports are checked only once.
        if (!tried.insert(std::string(t->path())).second) continue;
        if (!stop_check(in.run->stop)) return false;
        if (test_file_imports(*ctx.resolver, relative_path_lossy(in.root(), std::string(t->path())), rel)) return true;
    }
    return false;
}

void apply_test_link(const CallerContext& ctx, const Fragment& caller, CallerEntry& e) {
    const AnalysisInputs& in = *ctx.inputs;
    std::optional<TestLink> link;
    if (ctx.tests && ctx.reach)
        link = static_test_links(*ctx.tests, caller, in.state->scored.outcome.graph, in.fragment_by_id, *ctx.reach);
    if (link) {
        e.tested_by = relative_path_lossy(in.root(), link->tested_by);
        e.tested_via = link->tested_via;
        return;
    }
    // Reached only without a static link. A registration in turn takes precedence over the
    // file-level check, so file_tested is left untouched when registered_by is set.
    e.registered_by = registered_by_for(in.files, caller, ctx.reach ? ctx.reach->resolvers : nullptr);
    if (!e.registered_by) e.file_tested = caller_file_tested(ctx, caller);
}

void sort_caller_entries(std::vector<CallerEntry>& entries) {
    if (entries.size() < 2) return;
    std::stable_sort(entries.begin(), entries.end(), [](const CallerEntry& a, const CallerEntry& b) {
        // strong_order ranks even NaN, where a plain less-than would break the ordering that
        // stable_sort requires.
        if (auto c = std::strong_order(b.weight, a.weight); c != 0) return c < 0;
        if (a.path != b.path) return a.path < b.path;
        // Compared as text, so "10-20" sorts before "9-12".
        return a.lines < b.lines;
    });
}

std::vector<CallerEntry> caller_entries(const CallerContext& ctx, const Fragment& def, DefinitionCallers& callers) {
    const AnalysisInputs& in = *ctx.inputs;
    std::vector<CallerCandidate> list = std::move(callers.candidates);
    // Binding rows get their weight from the graph here, and come last, so they win where the
    // later row of a caller overrides an earlier one.
    for (CallerCandidate& row : callers.binding_rows) {
        row.weight = forward_weight(in, row.caller->id, def.id);
        list.push_back(std::move(row));
    }
    callers.binding_rows.clear();

    // Anonymous functions and variables stand for the named function around them.
    for (CallerCandidate& c : list) {
        const Fragment& f = *c.caller;
        const bool variable = f.kind == FragmentKind::Variable;
        const bool anonymous = f.kind == FragmentKind::Function && !f.symbol;
        if (!variable && !anonymous) continue;
        const Fragment* best = nullptr;
        for (const Fragment* g : in.files.fragments_of(f.path())) {
            if (g->id == f.id || !g->symbol || !within(f, *g)) continue;
            // A variable is lifted only to a function, while an anonymous function may also stand
            // for the named variable that holds it.
            const bool kind_ok = g->kind == FragmentKind::Function || (anonymous && g->kind == FragmentKind::Variable);
            if (!kind_ok) continue;
            // The smallest enclosing range wins: for a lambda at 12-14, a method at 10-20 (span
            // 10) beats a function at 1-50 (span 49). On a tie the first one stays.
            if (!best || uint64_t{g->end_line()} - g->start_line() < uint64_t{best->end_line()} - best->start_line()) best = g;
        }
        if (best) c.caller = best;
    }
    // Runs before the diff filter, so that a recursive call in the definition's own body does not
    // set called_in_diff.
    std::erase_if(list, [&](const CallerCandidate& c) { return within(*c.caller, def); });
    const size_t before = list.size();
    // Membership is tested after lifting, so a lambda is judged by the function that now stands
    // for it.
    std::erase_if(list, [&](const CallerCandidate& c) { return is_inside_diff(ctx.membership, c.caller->id); });
    if (list.size() != before) callers.called_in_diff = true;

    // Per caller: the last weight, the last verdict that saw a reference and the last lines found naming
    // the definition without one.
    FragmentIdMap<double> weight_of;
    FragmentIdMap<const CallerVerdict*> verdict_of;
    FragmentIdMap<const std::vector<uint32_t>*> mentions_of;
    StringSet named_paths;
    for (const CallerCandidate& c : list) {
        weight_of[c.caller->id] = c.weight;
        if (c.verdict.kind != 3) verdict_of[c.caller->id] = &c.verdict;
        else if (!c.verdict.sites.empty()) mentions_of[c.caller->id] = &c.verdict.sites;
        if (c.caller->symbol) named_paths.insert(std::string(c.caller->path()));
    }
    std::erase_if(list, [&](const CallerCandidate& c) {
        return !c.caller->symbol && c.verdict.kind == 3 && named_paths.contains(c.caller->path());
    });
    std::vector<const Fragment*> refs;
    refs.reserve(list.size());
    for (const CallerCandidate& c : list) refs.push_back(c.caller);
    refs = innermost_fragment_refs(std::move(refs));

    std::vector<CallerEntry> entries;
    entries.reserve(refs.size());
    for (const Fragment* f : refs) {
        // A stopped run keeps the callers judged so far.
        if (!stop_check(in.run->stop)) break;
        CallerEntry e;
        e.path = relative_path_lossy(in.root(), std::string(f->path()));
        e.symbol = f->symbol;
        e.lines = std::to_string(f->start_line()) + "-" + std::to_string(f->end_line());
        apply_test_link(ctx, *f, e);
        if (auto v = verdict_of.find(f->id); v != verdict_of.end()) {
            const CallerVerdict& verdict = *v->second;
            e.evidence = verdict.kind == 2 ? Evidence::Resolved : Evidence::Candidate;
            if (verdict.kind == 1) e.reason = verdict.reason;
            e.sites = verdict.sites;
            e.relation = verdict.relation;
        } else {
            e.evidence = Evidence::Name;
            if (auto m = mentions_of.find(f->id); m != mentions_of.end()) e.sites = *m->second;
        }
        // Rounding comes before sorting: 0.1234 and 0.1231 both become 0.123, and the path then
        // decides their order.
        e.weight = round_weight(weight_of[f->id]);
        entries.push_back(std::move(e));
    }
    entries = merge_caller_entries(std::move(entries));
    sort_caller_entries(entries);
    return entries;
}

}  // namespace quarvel::impact
