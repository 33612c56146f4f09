"""The effective configuration that provenance records, in a fresh process (process-wide knobs keep the first
value they are read with): its members and its hash, which is taken over the engine's own compact text and so
pins that text byte for byte, with no knob set and with every engine knob set to a value of its own."""

import json
import subprocess
import sys
import textwrap

import pytest

HOST = textwrap.dedent("""
    import json, sys
    import _quarvel as q
    kwargs = json.loads(sys.argv[2])
    doc = json.loads(q.build_locate(sys.argv[1], "HEAD~1..HEAD", **kwargs))
    print(json.dumps(doc["provenance"]))
""")

PROFILES = {"scoring": "v5-2026-08-19", "edge_weights": "v2-2026-09-16", "parser": "v1-2026-09-02"}

DEFAULTS = {
    "schema": "quarvel.effective_config.v1", "scoring": "ego", "objective": "submodular", "alpha": 0.6,
    "graph_depth": 2, "bm25_discovery_top_k": 1, "file_admission": True, "commit_signal": True,
    "resources": {"max_wall_secs": 300, "max_source_bytes": 268435456, "max_file_bytes": 100000,
                  "max_changed_file_bytes": 5000000, "max_candidate_files": 200000, "max_fragments_per_file": 200,
                  "max_edge_contributions": 20000000, "max_out_edges_per_node": 64, "max_needs": 4000},
    "selection": {"core_budget_fraction": 0.4, "r_cap_min": 0.01, "per_file_budget_fraction": 0.25},
    "rescue": {"budget_fraction": 0.05, "min_score_percentile": 0.8},
    "boltzmann": {"calibration_tolerance": 0.05, "bisect_iters": 24},
    "ego": {"identifier_overlap_epsilon": 0.1, "per_hop_decay": 0.5}, "rrf_k": 60.0,
    "pit": {"blend": 0.65, "agreement_bonus": 0.1, "agreement_top_k": 20, "shape": "quantile",
            "transform": "percentile"},
    "ppr": {"alpha": 0.6, "forward_blend": 0.4},
    "utility": {"eta": 0.2, "structural_bonus_weight": 0.1, "r_cap_sigma": 2.0, "proximity_decay": 0.3},
    "filtering": {"proximity_half_decay": 50.0, "definition_proximity_half_decay": 5.0},
    "needs": {"min_rel_for_bonus": 0.03, "relatedness_bonus": 0.25},
    "tokenizer": {"id": "o200k_base", "safety_factor": 1.0}, "profiles": PROFILES, "overrides": {},
}

# Every engine knob but the two deadline test hooks, each at a value that is not its default.
KNOBS = {
    "QUARVEL_BM25_DISCOVERY_TOP_K": "3", "QUARVEL_DISABLE_BUILDERS": "config", "QUARVEL_EGO_LEXICAL_EPS": "0.2",
    "QUARVEL_EGO_PER_HOP_DECAY": "0.7", "QUARVEL_FILE_ADMISSION": "0", "QUARVEL_MAX_CANDIDATE_FILES": "1000",
    "QUARVEL_MAX_EDGE_CONTRIBUTIONS": "5000000", "QUARVEL_MAX_EDGES_PER_NODE": "32", "QUARVEL_MAX_FRAGMENTS": "150",
    "QUARVEL_MAX_NEEDS": "300", "QUARVEL_MAX_SOURCE_BYTES": "100000000", "QUARVEL_MIN_REL_FOR_BONUS": "0.05",
    "QUARVEL_NO_COMMIT_SIGNAL": "1", "QUARVEL_OBJECTIVE": "boltzmann", "QUARVEL_OP_BOLTZMANN_BISECT_ITERS": "10",
    "QUARVEL_OP_BOLTZMANN_CALIBRATION_TOLERANCE": "0.1", "QUARVEL_OP_FILTERING_DEFINITION_PROXIMITY_HALF_DECAY": "4",
    "QUARVEL_OP_FILTERING_PROXIMITY_HALF_DECAY": "40", "QUARVEL_OP_GRAPH_DEPTH": "3", "QUARVEL_OP_PPR_ALPHA": "0.5",
    "QUARVEL_OP_PPR_FORWARD_BLEND": "0.3", "QUARVEL_OP_RESCUE_BUDGET_FRACTION": "0.1",
    "QUARVEL_OP_RESCUE_MIN_SCORE_PERCENTILE": "0.7", "QUARVEL_OP_SELECTION_CORE_BUDGET_FRACTION": "0.5",
    "QUARVEL_OP_SELECTION_PER_FILE_BUDGET_FRACTION": "0.3", "QUARVEL_OP_SELECTION_R_CAP_MIN": "0.02",
    "QUARVEL_OP_UTILITY_ETA": "0.25", "QUARVEL_OP_UTILITY_PROXIMITY_DECAY": "0.35",
    "QUARVEL_OP_UTILITY_R_CAP_SIGMA": "2.5", "QUARVEL_OP_UTILITY_STRUCTURAL_BONUS_WEIGHT": "0.15",
    "QUARVEL_PIT_AGREEMENT_BONUS": "0.2", "QUARVEL_PIT_AGREEMENT_TOP_K": "15", "QUARVEL_PIT_BLEND": "0.6",
    "QUARVEL_PIT_SHAPE": "flat", "QUARVEL_PIT_TRANSFORM": "maxnorm", "QUARVEL_RELATEDNESS_BONUS": "0.3",
    "QUARVEL_RRF_K": "50", "QUARVEL_TOKEN_SAFETY_FACTOR": "1.1",
}

def changed(document, changes):
    """The document with `changes` applied, a section's changes member by member, the order kept."""
    out = dict(document)
    for key, value in changes.items():
        out[key] = {**document[key], **value} if isinstance(value, dict) and key != "overrides" else value
    return out


EVERY_KNOB = changed(DEFAULTS, {
    "scoring": "pit", "objective": "boltzmann_modular", "graph_depth": 3, "bm25_discovery_top_k": 3,
    "file_admission": False, "commit_signal": False,
    "resources": {"max_wall_secs": 200, "max_source_bytes": 100000000, "max_candidate_files": 1000,
                  "max_fragments_per_file": 150, "max_edge_contributions": 5000000, "max_out_edges_per_node": 32,
                  "max_needs": 300},
    "selection": {"core_budget_fraction": 0.5, "r_cap_min": 0.02, "per_file_budget_fraction": 0.3},
    "rescue": {"budget_fraction": 0.1, "min_score_percentile": 0.7},
    "boltzmann": {"calibration_tolerance": 0.1, "bisect_iters": 10},
    "ego": {"identifier_overlap_epsilon": 0.2, "per_hop_decay": 0.7}, "rrf_k": 50.0,
    "pit": {"blend": 0.6, "agreement_bonus": 0.2, "agreement_top_k": 15, "shape": "flat", "transform": "maxnorm"},
    "ppr": {"alpha": 0.5, "forward_blend": 0.3},
    "utility": {"eta": 0.25, "structural_bonus_weight": 0.15, "r_cap_sigma": 2.5, "proximity_decay": 0.35},
    "filtering": {"proximity_half_decay": 40.0, "definition_proximity_half_decay": 4.0},
    "needs": {"min_rel_for_bonus": 0.05, "relatedness_bonus": 0.3},
    "tokenizer": {"safety_factor": 1.1}, "overrides": KNOBS,
})


@pytest.mark.parametrize("knobs, kwargs, expected, digest", [
    ({}, {}, DEFAULTS, "3ad2dc485277f13c"),
    (KNOBS, {"scoring_mode": "pit", "timeout": 200}, EVERY_KNOB, "4c48347cc9434b48"),
], ids=["defaults", "every-knob"])
def test_effective_configuration_and_its_hash_are_pinned(repo, python_env, knobs, kwargs, expected, digest):
    repo.write("a.py", "def f(x):\n    return x\n")
    repo.write("b.py", "from a import f\nprint(f(1))\n")
    repo.commit()
    repo.write("a.py", "def f(x):\n    return x + 1\n")
    repo.commit()
    env = {k: v for k, v in python_env.items() if not k.startswith("QUARVEL_")}
    env.update(knobs, QUARVEL_PROVENANCE="full")
    done = subprocess.run([sys.executable, "-c", HOST, repo.root, json.dumps(kwargs)], env=env,
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")[-3000:]
    provenance = json.loads(done.stdout)
    config = provenance["effective_config"]
    assert list(config) == list(expected)
    assert config == expected
    assert provenance["effective_config_hash"] == digest
