// The callers of one changed definition outside the diff: the candidates its sources find (the fragment
// graph, name mentions, pytest fixture users, the Kotlin and Go binding models) and the caller entries they
// become.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "impact/analysis_inputs.hpp"
#include "impact/diff_membership.hpp"
#include "impact/report.hpp"
#include "impact/reachability.hpp"
#include "impact/screening.hpp"
#include "impact/test_links.hpp"

namespace quarvel::impact {

// How a caller reaches the definition under a binding model: 0 not bound, 1 unresolved (with a reason
// word), 2 bound, 3 no reference seen.
struct CallerVerdict {
    uint8_t kind = 3;
    std::optional<std::string> reason;
    std::vector<uint32_t> sites;
    CallerRelation relation = CallerRelation::Call;
};

struct CallerCandidate {
    const Fragment* caller = nullptr;
    double weight = 0.0;
    CallerVerdict verdict;
};

// What the caller phases share for one run.
struct CallerContext {
    const AnalysisInputs* inputs = nullptr;
    DiffMembership membership;
    TestLinkContext* tests = nullptr;
    const ReachabilityContext* reach = nullptr;
    ImportResolver* resolver = nullptr;
};

// Whether an import of the test file (repository-relative) resolves to exactly `path`.
[[nodiscard]] bool test_file_imports(ImportResolver& resolver, std::string_view test_path, std::string_view path);

// The test fields of a caller entry: its static test link, or else whether its file is tested (a test edge
// or a test file importing it).
void apply_test_link(const CallerContext& ctx, const Fragment& caller, CallerEntry& entry);

// The caller's file is tested: a test edge names it, or some test fragment's file imports it.
[[nodiscard]] bool caller_file_tested(const CallerContext& ctx, const Fragment& caller);

// The per-definition working state of the caller phases.
struct DefinitionCallers {
    std::vector<CallerCandidate> candidates;
    std::vector<CallerCandidate> binding_rows;  // found by the binding models outside the graph, merged in later
    bool called_in_diff = false;
};

// Users of a pytest fixture: functions of the fixture's module (or, for a conftest.py fixture, of every
// file below its directory) whose parameters name it. Users inside the diff set `called_in_diff`.
void add_pytest_fixture_users(const CallerContext& ctx, const Fragment& definition, DefinitionCallers& callers);

// The name of the fixture a decorated definition declares, or none: the leading decorator lines are read
// until the first one naming "pytest.fixture" or "fixture".
[[nodiscard]] bool is_pytest_fixture(std::string_view content);

// The caller entries of the candidates: binding rows appended, anonymous and variable callers lifted to
// their enclosing function, the definition's own body and the diff removed, repeats folded, evidence and
// relation from the kept verdict, weights at three decimals, merged and ordered.
[[nodiscard]] std::vector<CallerEntry> caller_entries(const CallerContext& ctx, const Fragment& definition,
                                                      DefinitionCallers& callers);

// The weight at three decimals, halves away from zero.
[[nodiscard]] double round_weight(double weight) noexcept;

// The forward weight of the edge from -> to, 0.0 without one.
[[nodiscard]] double forward_weight(const AnalysisInputs& inputs, const FragmentId& from, const FragmentId& to);

// Weight descending (total order), then path, then the lines text.
void sort_caller_entries(std::vector<CallerEntry>& entries);

}  // namespace quarvel::impact
