// The effective configuration of a request: every tunable that shaped the run and the raw text of every
// engine knob set in the environment, written as byte-stable compact JSON (its hash goes into provenance).
// Its members are the rows of the knob table (pipeline/knob_table.hpp), in table order. Also the
// strict-environment check against the knobs the table declares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "scoring/registry.hpp"
#include "util/knobs.hpp"
#include "util/request_services.hpp"
#include "util/result.hpp"

namespace quarvel {

[[nodiscard]] bool is_engine_knob(std::string_view name) noexcept;
[[nodiscard]] bool is_declared_knob(std::string_view name) noexcept;

struct EffectiveConfig {
    // The request's own values.
    std::string scoring = std::string(scoring_mode_name(DEFAULT_SCORING_MODE));
    std::string objective = "submodular";
    double alpha = ScoringOptions{}.alpha;
    uint64_t graph_depth = ScoringOptions{}.graph_depth;
    uint64_t bm25_discovery_top_k = ScoringOptions{}.bm25_top_k;
    ResourceLimits resources;
    // What the document shows of each knob the table places, in table order: a number, a count, a text or
    // a switch's state. The knobs' defaults until effective_config() reads them.
    std::vector<boost::json::value> shown;
    std::map<std::string, std::string> overrides;  // engine knobs set in the environment, raw text, byte order

    EffectiveConfig();
    // The shown value of `knob`, which the table places in the document.
    [[nodiscard]] boost::json::value& at(const Knob& knob);
    [[nodiscard]] const boost::json::value& at(const Knob& knob) const;
};

// Reads the request's environment at the moment of the call.
[[nodiscard]] EffectiveConfig effective_config(const ScoringOptions& options, uint64_t timeout_secs);
// The configuration as a JSON object: the table's members in table order, floats as numbers (null when not
// finite), "overrides" as string members in name order.
[[nodiscard]] boost::json::object effective_config_to_value(const EffectiveConfig& config);
// Appends the compact JSON text of that object (fixed key order, no white space, bare exponents).
void write_effective_config(const EffectiveConfig& config, std::string& out);
[[nodiscard]] std::string effective_config_json(const EffectiveConfig& config);

// Strict-environment check: when QUARVEL_EVAL_STRICT is exactly "1", fails naming every undeclared
// QUARVEL_ variable of the request's environment (byte order, ", "-separated). Otherwise succeeds.
[[nodiscard]] Status<> check_strict_environment();

}  // namespace quarvel
