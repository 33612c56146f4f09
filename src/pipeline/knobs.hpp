// The knobs the pipeline reads, and the run and host names: variables the engine declares because its host
// or the layers above the pipeline read them (the hook reads QUARVEL_CACHE_DIR and QUARVEL_NO_MARKER; the
// others only the host). All of them are registered in the knob table (pipeline/knob_table.hpp).
#pragma once

#include "util/knobs.hpp"

namespace quarvel::knob {

// "1" turns the commit signal off: discovery then leaves the commit messages out of its query.
inline constexpr Knob NO_COMMIT_SIGNAL = text_knob("QUARVEL_NO_COMMIT_SIGNAL", KnobParse::Switch, "1");
// "1" makes a request fail when the environment holds a QUARVEL_ variable that no knob declares.
inline constexpr Knob EVAL_STRICT = text_knob("QUARVEL_EVAL_STRICT", KnobParse::Switch, "1");
// "full" adds the effective configuration and the resource limits to the provenance record.
inline constexpr Knob PROVENANCE = text_knob("QUARVEL_PROVENANCE", KnobParse::Switch, "full");
// A JSON Lines file that every selection rewrites with one object per candidate fragment (none when empty).
inline constexpr Knob PROVENANCE_DUMP = text_knob("QUARVEL_PROVENANCE_DUMP", KnobParse::Text, "");

// The hook's state directory's base, and the switch that keeps impact from recording the reviewed change.
inline constexpr Knob CACHE_DIR = text_knob("QUARVEL_CACHE_DIR", KnobParse::Directory, "");
inline constexpr Knob NO_MARKER = text_knob("QUARVEL_NO_MARKER", KnobParse::Present, "");

// Read by the host only.
inline constexpr Knob ALLOWED_PATHS = host_knob("QUARVEL_ALLOWED_PATHS");
inline constexpr Knob BENCH_TIMEOUT_SEC = host_knob("QUARVEL_BENCH_TIMEOUT_SEC");
inline constexpr Knob BUILD_SHA = host_knob("QUARVEL_BUILD_SHA");
inline constexpr Knob CONFIG_DIR = host_knob("QUARVEL_CONFIG_DIR");
inline constexpr Knob DIR_IGNORE = host_knob("QUARVEL_DIR_IGNORE");
inline constexpr Knob DIR_WHITELIST = host_knob("QUARVEL_DIR_WHITELIST");
inline constexpr Knob DUMP_DIR = host_knob("QUARVEL_DUMP_DIR");
inline constexpr Knob DUMP_SCORES = host_knob("QUARVEL_DUMP_SCORES");
inline constexpr Knob IGNORE_RELPATH = host_knob("QUARVEL_IGNORE_RELPATH");
inline constexpr Knob MCP_LEGACY_TOOLS = host_knob("QUARVEL_MCP_LEGACY_TOOLS");
inline constexpr Knob PROBE_MODE = host_knob("QUARVEL_PROBE_MODE");
inline constexpr Knob PROBE_TAU = host_knob("QUARVEL_PROBE_TAU");
inline constexpr Knob RANDOM_BASELINE_SEED = host_knob("QUARVEL_RANDOM_BASELINE_SEED");
inline constexpr Knob SCORING = host_knob("QUARVEL_SCORING");
inline constexpr Knob TEST_WATCHDOG_GRACE_SECS = host_knob("QUARVEL_TEST_WATCHDOG_GRACE_SECS");
inline constexpr Knob YAML_CASES_LIMIT = host_knob("QUARVEL_YAML_CASES_LIMIT");
inline constexpr Knob YAML_IGNORE_BASELINE = host_knob("QUARVEL_YAML_IGNORE_BASELINE");
inline constexpr Knob YAML_MIN_SCORE = host_knob("QUARVEL_YAML_MIN_SCORE");

}  // namespace quarvel::knob
