// The knob table: every knob the engine declares, each registered once, in the order of the effective
// configuration that enumerates it. The knobs are declared where their layers read them; a row says where
// the document shows the knob's value (or that only the overrides show it, or that it is a run or host
// name). The rows that are not knobs place the document's fixed texts and the request's own values.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/token_corpus.hpp"
#include "edges/admission.hpp"
#include "edges/mod.hpp"
#include "parsers/tree_memory.hpp"
#include "pipeline/knobs.hpp"
#include "scoring/candidate_filter.hpp"
#include "scoring/ego.hpp"
#include "scoring/fusion.hpp"
#include "scoring/pagerank.hpp"
#include "scoring/pit.hpp"
#include "scoring/registry.hpp"
#include "select/boltzmann.hpp"
#include "select/core_phase.hpp"
#include "select/needs.hpp"
#include "select/postpass.hpp"
#include "select/utility.hpp"
#include "util/cache_files.hpp"
#include "util/knobs.hpp"
#include "util/request_services.hpp"
#include "util/timing_trace.hpp"
#include "util/tokenizer.hpp"

namespace quarvel {

inline constexpr std::string_view EFFECTIVE_CONFIG_SCHEMA = "quarvel.effective_config.v1";
inline constexpr std::string_view TOKENIZER_ID = "o200k_base";
inline constexpr std::string_view SCORING_PROFILE_VERSION = "v5-2026-08-19";
inline constexpr std::string_view EDGE_WEIGHTS_PROFILE_VERSION = "v2-2026-09-16";
inline constexpr std::string_view PARSER_PROFILE_VERSION = "v1-2026-09-02";

enum class KnobRowKind : uint8_t {
    Constant,      // a fixed text of the document (no knob)
    Request,       // a value of the request (no knob): its scoring options, its limits, its overrides
    Shown,         // an engine knob's value: read now, or the value it keeps when it is read once
    ShownNegated,  // an engine knob that is a switch, shown as whether it is off
    Overridden,    // an engine knob the document shows among the overrides only
    Host,          // a run or host name: declared, never among the overrides
};

// The request values a Request row shows.
enum class RequestField : uint8_t { None, Scoring, Objective, Alpha, GraphDepth, Bm25TopK, Resources, Overrides };

struct KnobRow {
    KnobRowKind kind = KnobRowKind::Constant;
    const Knob* knob = nullptr;
    std::string_view section;  // the document's member that holds the value; empty: the top level
    std::string_view key;      // the value's key (empty for the rows the document does not place)
    std::string_view text;     // a Constant row's text
    RequestField field = RequestField::None;

    [[nodiscard]] constexpr bool engine() const noexcept {
        return kind == KnobRowKind::Shown || kind == KnobRowKind::ShownNegated || kind == KnobRowKind::Overridden;
    }
    [[nodiscard]] constexpr bool placed() const noexcept { return !key.empty(); }
};

namespace knob_rows {
[[nodiscard]] constexpr KnobRow constant(std::string_view section, std::string_view key, std::string_view text) {
    return KnobRow{KnobRowKind::Constant, nullptr, section, key, text, RequestField::None};
}
[[nodiscard]] constexpr KnobRow request(std::string_view key, RequestField field) {
    return KnobRow{KnobRowKind::Request, nullptr, {}, key, {}, field};
}
[[nodiscard]] constexpr KnobRow shown(const Knob& k, std::string_view section, std::string_view key) {
    return KnobRow{KnobRowKind::Shown, &k, section, key, {}, RequestField::None};
}
[[nodiscard]] constexpr KnobRow shown_negated(const Knob& k, std::string_view key) {
    return KnobRow{KnobRowKind::ShownNegated, &k, {}, key, {}, RequestField::None};
}
[[nodiscard]] constexpr KnobRow overridden(const Knob& k) {
    return KnobRow{KnobRowKind::Overridden, &k, {}, {}, {}, RequestField::None};
}
[[nodiscard]] constexpr KnobRow host(const Knob& k) {
    return KnobRow{KnobRowKind::Host, &k, {}, {}, {}, RequestField::None};
}
}  // namespace knob_rows

inline constexpr auto KNOB_TABLE = [] {
    using namespace knob_rows;
    using F = RequestField;
    return std::array{
        constant({}, "schema", EFFECTIVE_CONFIG_SCHEMA),
        request("scoring", F::Scoring),
        request("objective", F::Objective),
        request("alpha", F::Alpha),
        request("graph_depth", F::GraphDepth),
        request("bm25_discovery_top_k", F::Bm25TopK),
        shown_negated(knob::FILE_ADMISSION, "file_admission"),
        shown_negated(knob::NO_COMMIT_SIGNAL, "commit_signal"),
        request("resources", F::Resources),
        shown(knob::OP_SELECTION_CORE_BUDGET_FRACTION, "selection", "core_budget_fraction"),
        shown(knob::OP_SELECTION_R_CAP_MIN, "selection", "r_cap_min"),
        shown(knob::OP_SELECTION_PER_FILE_BUDGET_FRACTION, "selection", "per_file_budget_fraction"),
        shown(knob::OP_RESCUE_BUDGET_FRACTION, "rescue", "budget_fraction"),
        shown(knob::OP_RESCUE_MIN_SCORE_PERCENTILE, "rescue", "min_score_percentile"),
        shown(knob::OP_BOLTZMANN_CALIBRATION_TOLERANCE, "boltzmann", "calibration_tolerance"),
        shown(knob::OP_BOLTZMANN_BISECT_ITERS, "boltzmann", "bisect_iters"),
        shown(knob::EGO_LEXICAL_EPS, "ego", "identifier_overlap_epsilon"),
        shown(knob::EGO_PER_HOP_DECAY, "ego", "per_hop_decay"),
        shown(knob::RRF_K, {}, "rrf_k"),
        shown(knob::PIT_BLEND, "pit", "blend"),
        shown(knob::PIT_AGREEMENT_BONUS, "pit", "agreement_bonus"),
        shown(knob::PIT_AGREEMENT_TOP_K, "pit", "agreement_top_k"),
        shown(knob::PIT_SHAPE, "pit", "shape"),
        shown(knob::PIT_TRANSFORM, "pit", "transform"),
        shown(knob::OP_PPR_ALPHA, "ppr", "alpha"),
        shown(knob::OP_PPR_FORWARD_BLEND, "ppr", "forward_blend"),
        shown(knob::OP_UTILITY_ETA, "utility", "eta"),
        shown(knob::OP_UTILITY_STRUCTURAL_BONUS_WEIGHT, "utility", "structural_bonus_weight"),
        shown(knob::OP_UTILITY_R_CAP_SIGMA, "utility", "r_cap_sigma"),
        shown(knob::OP_UTILITY_PROXIMITY_DECAY, "utility", "proximity_decay"),
        shown(knob::OP_FILTERING_PROXIMITY_HALF_DECAY, "filtering", "proximity_half_decay"),
        shown(knob::OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY, "filtering", "definition_proximity_half_decay"),
        shown(knob::MIN_REL_FOR_BONUS, "needs", "min_rel_for_bonus"),
        shown(knob::RELATEDNESS_BONUS, "needs", "relatedness_bonus"),
        constant("tokenizer", "id", TOKENIZER_ID),
        shown(knob::TOKEN_SAFETY_FACTOR, "tokenizer", "safety_factor"),
        constant("profiles", "scoring", SCORING_PROFILE_VERSION),
        constant("profiles", "edge_weights", EDGE_WEIGHTS_PROFILE_VERSION),
        constant("profiles", "parser", PARSER_PROFILE_VERSION),
        request("overrides", F::Overrides),
        // Engine knobs shown through the request's values (its scoring options and limits) or not at all.
        overridden(knob::BM25_DISCOVERY_TOP_K),
        overridden(knob::DISABLE_BUILDERS),
        overridden(knob::MAX_CANDIDATE_FILES),
        overridden(knob::MAX_EDGE_CONTRIBUTIONS),
        overridden(knob::MAX_EDGES_PER_NODE),
        overridden(knob::MAX_FRAGMENTS),
        overridden(knob::MAX_NEEDS),
        overridden(knob::MAX_SOURCE_BYTES),
        overridden(knob::OBJECTIVE),
        overridden(knob::OP_GRAPH_DEPTH),
        overridden(knob::TEST_DEADLINE_AFTER_POLLS),
        overridden(knob::TEST_DEADLINE_EXPIRED),
        overridden(knob::TEST_TREE_BUDGET),
        // The run and host names.
        host(knob::ALLOWED_PATHS),
        host(knob::BENCH_TIMEOUT_SEC),
        host(knob::BUILD_SHA),
        host(knob::CACHE_DIR),
        host(knob::CONFIG_DIR),
        host(knob::DIR_IGNORE),
        host(knob::DIR_WHITELIST),
        host(knob::DUMP_DIR),
        host(knob::DUMP_SCORES),
        host(knob::EVAL_STRICT),
        host(knob::IGNORE_RELPATH),
        host(knob::MCP_LEGACY_TOOLS),
        host(knob::NO_MARKER),
        host(knob::PROBE_MODE),
        host(knob::PROBE_TAU),
        host(knob::PROVENANCE),
        host(knob::PROVENANCE_DUMP),
        host(knob::RANDOM_BASELINE_SEED),
        host(knob::SCORING),
        host(knob::TEST_WATCHDOG_GRACE_SECS),
        host(knob::TOKEN_CACHE_DIR),
        host(knob::TOKEN_CACHE_MAX_BYTES),
        host(knob::TRACE_BUILDERS),
        host(knob::YAML_CASES_LIMIT),
        host(knob::YAML_IGNORE_BASELINE),
        host(knob::YAML_MIN_SCORE),
    };
}();

namespace knob_rows {
template <class Keep>
[[nodiscard]] constexpr size_t count(Keep keep) {
    size_t n = 0;
    for (const KnobRow& r : KNOB_TABLE) n += keep(r) ? 1 : 0;
    return n;
}
// The names of the rows `keep` takes, in byte order.
template <size_t N, class Keep>
[[nodiscard]] constexpr std::array<const Knob*, N> sorted_knobs(Keep keep) {
    std::array<const Knob*, N> out{};
    size_t i = 0;
    for (const KnobRow& r : KNOB_TABLE)
        if (keep(r)) out[i++] = r.knob;
    std::sort(out.begin(), out.end(), [](const Knob* a, const Knob* b) { return a->name < b->name; });
    return out;
}
inline constexpr auto is_engine = [](const KnobRow& r) { return r.engine(); };
inline constexpr auto is_host = [](const KnobRow& r) { return r.kind == KnobRowKind::Host; };
}  // namespace knob_rows

// The 41 engine knobs in name order: the names that may appear under the effective configuration's
// "overrides".
inline constexpr auto ENGINE_KNOB_TABLE =
    knob_rows::sorted_knobs<knob_rows::count(knob_rows::is_engine)>(knob_rows::is_engine);
inline constexpr auto ENGINE_KNOBS = [] {
    std::array<std::string_view, ENGINE_KNOB_TABLE.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = ENGINE_KNOB_TABLE[i]->name;
    return names;
}();

// The 26 run and host knobs in name order, declared beside the engine knobs; never part of the overrides.
inline constexpr auto RUN_AND_HOST_KNOBS = [] {
    constexpr auto knobs = knob_rows::sorted_knobs<knob_rows::count(knob_rows::is_host)>(knob_rows::is_host);
    std::array<std::string_view, knobs.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = knobs[i]->name;
    return names;
}();

// All declared names: the engine knobs followed by the run and host knobs.
inline constexpr auto DECLARED_KNOBS = [] {
    std::array<std::string_view, ENGINE_KNOBS.size() + RUN_AND_HOST_KNOBS.size()> all{};
    size_t i = 0;
    for (auto k : ENGINE_KNOBS) all[i++] = k;
    for (auto k : RUN_AND_HOST_KNOBS) all[i++] = k;
    return all;
}();

static_assert(ENGINE_KNOB_TABLE.size() == 41 && RUN_AND_HOST_KNOBS.size() == 26);
static_assert(
    [] {
        for (size_t i = 1; i < DECLARED_KNOBS.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (DECLARED_KNOBS[i] == DECLARED_KNOBS[j]) return false;
        return true;
    }(),
    "a knob is registered once");

}  // namespace quarvel
