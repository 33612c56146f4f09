"""The context result as the caller's dict: key order, omitted members, numbers and latency forms, through the
bridge's conversion of hand-made results (built into the argument probe)."""

LATENCY_DURATIONS = ["pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms",
                     "parse_discovered_ms", "tokenization_ms", "graph_build_ms", "scoring_selection_ms",
                     "total_ms", "scoring_ms", "selection_ms"]


def test_bare_result_has_only_the_fixed_keys(argprobe):
    bare = argprobe.context_dict("bare")
    assert list(bare) == ["schema", "name", "type", "fragment_count", "fragments", "latency"]
    assert bare == {"schema": "quarvel.context.v1", "name": "repo", "type": "diff_context", "fragment_count": 0,
                    "fragments": [], "latency": {}}
    # The call's elapsed time shows only where the result carries no stage timings.
    assert argprobe.context_dict("bare-elapsed")["latency"] == {"total_ms": 12.3}


def test_every_member_in_order(argprobe):
    d = argprobe.context_dict("full")
    assert list(d) == ["schema", "name", "type", "commit_message", "commit_messages", "commit_count",
                       "changed_files", "changes", "deleted_files", "renamed_files", "lockfile_changes",
                       "ignored_changes", "policy_excluded_count", "fragment_count", "fragments", "coverage",
                       "redactions", "latency"]
    assert d["commit_count"] == 2**63 + 4 and d["commit_count"] > 0
    assert d["changes"] == [{"path": "a.py", "class": "mechanical", "represented": True},
                            {"path": "b.py", "class": "content", "represented": False, "no_fragments": True}]
    assert list(d["renamed_files"][0]) == ["from", "to"]
    assert d["renamed_files"] == [{"from": "old.py", "to": "new.py"}]
    assert d["policy_excluded_count"] == 3
    assert d["fragments"] == [{"path": "a.py", "lines": "1-2", "role": "changed", "kind": "function",
                               "symbol": "f", "content": "def f():\n    pass\n"}]
    assert "cancelled" in d["coverage"]["limit_reasons"]
    assert d["redactions"] == {"count": 2, "categories": ["aws_access_key"]}


def test_stage_timings(argprobe):
    latency = argprobe.context_dict("full")["latency"]
    assert len(latency) == 24
    assert list(latency)[:11] == LATENCY_DURATIONS
    assert list(latency)[-1] == "edge_emissions_by_category"
    assert latency["pre_phase_ms"] == 12.3
    assert latency["parse_changed_ms"] == 0.1
    assert latency["universe_walk_ms"] is None
    assert latency["total_ms"] == 0.0  # the record's own total; the call's elapsed time is not used
    assert latency["stopping_certificate"] == 0.123456789  # not rounded
    assert latency["ppr_truncated"] is True and latency["candidate_count"] == 7
    assert type(latency["candidate_count"]) is int
