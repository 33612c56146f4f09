"""The whole-repository graph from Python: build_project_graph and its object, the quotient graph, the JSON
and GraphML exports, Mermaid text, the summary, coupling metrics and hotspots, on small real repositories."""

import json
import os
import pathlib
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

import pytest

import _quarvel as q

CLASSES = ("PyProjectGraph", "PyQuotientGraph", "PyModuleMetrics")


def write_project(repo):
    """Three directories: pkg/a.py calls into pkg/b.py and lib/c.py, pkg/b.py into lib/c.py, top.py at the top."""
    repo.write("lib/c.py", "def helper_value(x):\n    return x * 2\n\n\ndef other_helper(y):\n    return y + 1\n")
    repo.write("pkg/b.py", "from lib.c import helper_value\n\n\ndef compute_total(items):\n"
                           "    return sum(helper_value(i) for i in items)\n")
    repo.write("pkg/a.py", "from pkg.b import compute_total\nfrom lib.c import other_helper\n\n\n"
                           "def run_all(items):\n    return other_helper(compute_total(items))\n")
    repo.write("top.py", "from pkg.a import run_all\n\n\ndef main():\n    print(run_all([1, 2, 3]))\n")
    repo.commit("project")


@pytest.fixture
def project(repo):
    write_project(repo)
    return repo, q.build_project_graph(repo.root)


def test_graph_object(project):
    repo, pg = project
    assert type(pg) is q.PyProjectGraph
    assert pg.fragment_count > 0 and pg.node_count > 0 and pg.edge_count > 0
    assert pg.root_dir == os.path.realpath(repo.root)
    assert repr(pg) == f"ProjectGraph(fragments={pg.fragment_count}, nodes={pg.node_count}, edges={pg.edge_count})"
    for name in ("fragment_count", "node_count", "edge_count", "root_dir"):
        with pytest.raises(AttributeError):
            setattr(pg, name, 1)


def test_classes_are_sealed_and_made_only_by_the_engine(project):
    _, pg = project
    qg = q.quotient_graph(pg)
    metrics = q.coupling_metrics(pg)
    assert type(qg) is q.PyQuotientGraph and all(type(m) is q.PyModuleMetrics for m in metrics)
    for name in CLASSES:
        cls = getattr(q, name)
        assert cls.__module__ == "builtins" and cls.__name__ == cls.__qualname__ == name
        assert cls.__doc__ == ""
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for obj in (pg, qg, metrics[0]):
        assert not hasattr(obj, "__dict__")
    for name in ("node_count", "edge_count"):
        with pytest.raises(AttributeError):
            setattr(qg, name, 0)
    for name in ("name", "cohesion", "coupling", "instability", "fan_in", "fan_out"):
        with pytest.raises(AttributeError):
            setattr(metrics[0], name, 0)


def test_root_errors_and_plain_directories(tmp_path):
    missing = str(tmp_path / "nowhere")
    with pytest.raises(RuntimeError) as err:
        q.build_project_graph(missing)
    assert str(err.value) == f"failed to canonicalize root_dir '{missing}'"
    with pytest.raises(ValueError):
        q.build_project_graph(str(tmp_path) + "\0/elsewhere")
    # A folder that is not a repository is walked.
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "m.py").write_text("def only():\n    return 1\n")
    pg = q.build_project_graph(str(plain))
    assert pg.fragment_count >= 1
    assert q.graph_summary(pg)["file_count"] == 1


def test_symbolic_link_root_reads_resolved(project, tmp_path):
    repo, pg = project
    link = tmp_path / "link"
    link.symlink_to(repo.path, target_is_directory=True)
    linked = q.build_project_graph(str(link))
    assert linked.root_dir == os.path.realpath(repo.root) == pg.root_dir
    assert repr(linked) == repr(pg)


def test_empty_repository(repo):
    repo.write("README", "no code here\n")
    repo.commit()
    pg = q.build_project_graph(repo.root)
    assert repr(pg) == "ProjectGraph(fragments=0, nodes=0, edges=0)"
    for level in ("fragment", "file", "directory"):
        assert q.graph_summary(pg, level=level) == {
            "node_count": 0, "edge_count": 0, "file_count": 0, "density": 0.0, "edge_type_counts": {},
            "top_in_degree": []}
        qg = q.quotient_graph(pg, level)
        assert (qg.node_count, qg.edge_count) == (0, 0)
        assert q.to_mermaid(qg) == "graph LR\n"
        text = q.graph_to_json_string(pg, level)
        assert '  "edges": []\n' in text and text.endswith("}\n")
        assert json.loads(text)["nodes"] == []
    assert q.coupling_metrics(pg) == [] and q.hotspots(pg) == []


def test_levels_and_their_words(project):
    _, pg = project
    files = q.quotient_graph(pg, "file")
    dirs = q.quotient_graph(pg)
    assert files.node_count == 4  # one group per file holding fragments
    assert dirs.node_count == 3  # ".", "lib", "pkg"
    assert q.quotient_graph(pg, level="fragment").node_count == pg.node_count
    for call in (lambda w: q.quotient_graph(pg, w), lambda w: q.graph_summary(pg, 10, w),
                 lambda w: q.coupling_metrics(pg, w), lambda w: q.graph_to_json_string(pg, w),
                 lambda w: q.graph_to_graphml_string(pg, w)):
        for word in ("File", "Directory", "files", ""):
            with pytest.raises(ValueError) as err:
                call(word)
            assert str(err.value) == f"unknown quotient level: {word}"


ARGUMENT_ERRORS = [
    (lambda: q.hotspots(1), TypeError, "pg"),
    (lambda: q.hotspots(None), TypeError, "pg"),
    (lambda: q.coupling_metrics(pg="x"), TypeError, "pg"),
    (lambda: q.graph_summary([]), TypeError, "pg"),
    (lambda: q.quotient_graph(object()), TypeError, "pg"),
    (lambda: q.graph_to_json_string(0), TypeError, "pg"),
    (lambda: q.graph_to_graphml_string(0), TypeError, "pg"),
    (lambda: q.to_mermaid(0), TypeError, "qg"),
    (lambda: q.build_project_graph(None), TypeError, "root_dir"),
]


@pytest.mark.parametrize("call,exc,param", ARGUMENT_ERRORS)
def test_argument_errors_name_the_parameter(call, exc, param):
    with pytest.raises(exc) as err:
        call()
    assert f"while processing '{param}'" in getattr(err.value, "__notes__", [])


def test_argument_conversion_of_the_analytics(project):
    _, pg = project
    qg = q.quotient_graph(pg)
    cases = [
        (lambda: q.to_mermaid(pg), TypeError, "qg"),  # a project graph is not a quotient graph
        (lambda: q.hotspots(pg, -1), OverflowError, "top"),
        (lambda: q.hotspots(pg, None), TypeError, "top"),
        (lambda: q.hotspots(pg, 1.5), TypeError, "top"),
        (lambda: q.hotspots(pg, edge_types="semantic"), TypeError, "edge_types"),
        (lambda: q.hotspots(pg, edge_types=["semantic", 3]), TypeError, "edge_types"),
        (lambda: q.coupling_metrics(pg, None), TypeError, "level"),
        (lambda: q.coupling_metrics(pg, edge_types={"semantic"}), TypeError, "edge_types"),
        (lambda: q.graph_summary(pg, top_n=2**64), OverflowError, "top_n"),
        (lambda: q.graph_summary(pg, level=b"file"), TypeError, "level"),
        (lambda: q.to_mermaid(qg, -1), OverflowError, "top_n"),
        (lambda: q.graph_to_json_string(pg, None), TypeError, "level"),
    ]
    for call, exc, param in cases:
        with pytest.raises(exc) as err:
            call()
        assert f"while processing '{param}'" in getattr(err.value, "__notes__", [])
    # A negative top_n fails before the level is looked at.
    with pytest.raises(OverflowError):
        q.graph_summary(pg, -1, "Bogus")
    with pytest.raises(TypeError) as err:
        q.hotspots(pg, 1, None, 4)
    assert str(err.value) == "hotspots() takes from 1 to 3 positional arguments but 4 were given"
    with pytest.raises(TypeError) as err:
        q.to_mermaid()
    assert str(err.value) == "to_mermaid() missing 1 required positional argument: 'qg'"


def test_unknown_edge_categories(project):
    _, pg = project
    for call in (lambda t: q.hotspots(pg, edge_types=t), lambda t: q.coupling_metrics(pg, edge_types=t)):
        with pytest.raises(ValueError) as err:
            call(["semantic", "Semantic", "bogus"])
        assert str(err.value) == "unknown edge category: Semantic"
        call(["generic"])
        call(("semantic", "semantic"))
    # The level word is checked before the category names.
    with pytest.raises(ValueError, match="quotient level"):
        q.coupling_metrics(pg, "dir", ["bogus"])


def test_summary_agrees_with_the_graph(project):
    _, pg = project
    s = q.graph_summary(pg)
    assert list(s) == ["node_count", "edge_count", "file_count", "density", "edge_type_counts", "top_in_degree"]
    assert (s["node_count"], s["edge_count"], s["file_count"]) == (pg.node_count, pg.edge_count, 4)
    n = s["node_count"]
    assert s["density"] == s["edge_count"] / (n * (n - 1))
    assert s["edge_type_counts"] and all(type(v) is int and v > 0 for v in s["edge_type_counts"].values())
    assert sum(s["edge_type_counts"].values()) == s["edge_count"]
    degrees = [row["in_degree"] for row in s["top_in_degree"]]
    assert degrees == sorted(degrees, reverse=True) and all(list(r) == ["label", "in_degree"]
                                                            for r in s["top_in_degree"])
    assert q.graph_summary(pg, 0)["top_in_degree"] == []
    assert len(q.graph_summary(pg, 1)["top_in_degree"]) == 1

    d = q.graph_summary(pg, 100, "directory")
    assert d["node_count"] == 3 and d["file_count"] == 4
    assert {row["label"] for row in d["top_in_degree"]} <= {".", "lib", "pkg"}
    f = q.graph_summary(pg, 100, "file")
    assert f["node_count"] == 4
    assert f["edge_count"] == q.quotient_graph(pg, "file").edge_count
    # Every fragment edge between two files ends in one file's in-degree; edges inside a file count nowhere.
    assert {row["label"] for row in f["top_in_degree"]} == {"lib/c.py", "pkg/a.py", "pkg/b.py", "top.py"}
    assert sum(row["in_degree"] for row in f["top_in_degree"]) == sum(f["edge_type_counts"].values())
    assert sum(f["edge_type_counts"].values()) <= sum(s["edge_type_counts"].values())


def test_coupling_metrics_of_the_directories(project):
    _, pg = project
    metrics = q.coupling_metrics(pg)
    names = [m.name for m in metrics]
    assert names == [".", "lib", "pkg"]
    assert all(0 <= m.fan_in <= 2 and 0 <= m.fan_out <= 2 for m in metrics)
    assert metrics[2].fan_in == metrics[2].fan_out == 2  # pkg is linked with both others
    for m in metrics:
        assert type(m.name) is str and type(m.fan_in) is int and type(m.cohesion) is float
        if m.fan_in + m.fan_out:
            assert m.instability == round(m.fan_out / (m.fan_in + m.fan_out), 3)
            assert m.cohesion + m.coupling == pytest.approx(1.0, abs=0.0011)
    # No edge may pass: every group listed with zeros.
    zero = q.coupling_metrics(pg, "file", [])
    assert [m.name for m in zero] == ["lib/c.py", "pkg/a.py", "pkg/b.py", "top.py"]
    assert all((m.cohesion, m.coupling, m.instability, m.fan_in, m.fan_out) == (0.0, 0.0, 0.0, 0, 0) for m in zero)
    # At the fragment level nothing is internal.
    assert all(m.cohesion == 0.0 for m in q.coupling_metrics(pg, "fragment"))


def test_hotspots_rank_files_by_reach(project):
    _, pg = project
    rows = q.hotspots(pg)
    assert all(type(r) is tuple and len(r) == 3 and list(r[2]) == ["out_degree"] for r in rows)
    assert rows[0][1] == 0.5
    assert [r[0] for r in rows][:1] == ["pkg/a.py"]  # reaches pkg/b.py and lib/c.py at least
    assert sorted(r[0] for r in rows) == ["lib/c.py", "pkg/a.py", "pkg/b.py", "top.py"]
    assert rows == sorted(rows, key=lambda r: (-r[1], r[0]))
    top_degree = rows[0][2]["out_degree"]
    for file, score, extra in rows:
        assert score == round(extra["out_degree"] / top_degree * 0.5 + 0.0, 4)
    assert q.hotspots(pg, 0) == [] and len(q.hotspots(pg, 2)) == 2
    assert q.hotspots(pg, edge_types=[]) == []


def test_exports(project):
    repo, pg = project
    for level, count in (("fragment", pg.node_count), ("file", 4), ("directory", 3)):
        text = q.graph_to_json_string(pg, level)
        doc = json.loads(text)
        assert list(doc) == ["name", "type", "node_count", "edge_count", "nodes", "edges"]
        assert doc["name"] == os.path.basename(os.path.realpath(repo.root)) and doc["type"] == "project_graph"
        assert doc["node_count"] == len(doc["nodes"]) == count
        assert doc["edge_count"] == len(doc["edges"]) > 0
        assert list(doc["nodes"][0]) == ["id", "label", "path", "lines", "kind", "symbol", "token_count"]
        assert list(doc["edges"][0]) == ["source", "source_symbol", "target", "target_symbol", "weight", "category"]
        assert text.endswith("}\n") and text.startswith('{\n  "name": ')
        graphml = q.graph_to_graphml_string(pg, level)
        root = ET.fromstring(graphml)
        ns = {"g": root.tag[1:].split("}")[0]}
        assert len(root.findall(".//g:node", ns)) == count
        assert len(root.findall(".//g:edge", ns)) == doc["edge_count"]
    assert q.graph_to_json_string(pg) == q.graph_to_json_string(pg, "fragment")


def test_long_symbols_come_through_the_build_whole(repo):
    # Symbols too long to be held in place are moved in memory before the graph is built.
    names = [f"a_function_whose_name_is_long_{i}" for i in range(40)]
    repo.write("long.py", "".join(f"def {name}(x):\n    return x + {i}\n\n\n" for i, name in enumerate(names)))
    repo.commit("long names")
    doc = json.loads(q.graph_to_json_string(q.build_project_graph(repo.root), "fragment"))
    shown = {node["symbol"] for node in doc["nodes"]}
    assert set(names) <= shown
    assert {f"{name} (long.py:{node['lines']})" for name in names for node in doc["nodes"] if node["symbol"] == name} \
        <= {node["label"] for node in doc["nodes"]}


def test_mermaid_of_a_quotient_graph(project):
    _, pg = project
    text = q.to_mermaid(q.quotient_graph(pg))
    lines = text.splitlines()
    assert text.endswith("\n") and lines[0] == "graph LR"
    nodes = [line for line in lines[1:] if "-->" not in line]
    assert sorted(line.split("[", 1)[1] for line in nodes) == ['"."]', '"lib"]', '"pkg"]']
    assert [line.split("[", 1)[0] for line in nodes] == ["    n0", "    n1", "    n2"]
    assert any("-->|" in line for line in lines)
    assert q.to_mermaid(q.quotient_graph(pg), 0) == "graph LR\n"
    assert len(q.to_mermaid(q.quotient_graph(pg), 1).splitlines()) == 2


def test_mermaid_labels_cannot_break_the_diagram(repo):
    # A directory name that would end the label, open markup or start a new line.
    weird = 'we"ird<b>&#[x]'
    repo.write(f"{weird}/m.py", "def only():\n    return 1\n")
    repo.commit()
    text = q.to_mermaid(q.quotient_graph(q.build_project_graph(repo.root)))
    node_line = text.splitlines()[1]
    assert node_line == '    n0["we#quot;ird#60;b#62;#38;#35;#91;x#93;"]'


TOKEN = "ghp_" + "a1B2" * 9


def test_token_shaped_names_are_redacted_in_every_export(repo):
    # A directory, a file and a function named like an access token, linked to the rest of the project.
    repo.write(f"{TOKEN}/{TOKEN}.py", f"def {TOKEN}(x):\n    return x + 1\n")
    repo.write("app.py", f"from {TOKEN}.{TOKEN} import {TOKEN}\n\n\ndef run(v):\n    return {TOKEN}(v)\n")
    repo.commit()
    pg = q.build_project_graph(repo.root)
    assert pg.edge_count > 0
    texts = {
        f"json {level}": q.graph_to_json_string(pg, level) for level in ("fragment", "file", "directory")
    } | {
        f"graphml {level}": q.graph_to_graphml_string(pg, level) for level in ("fragment", "file", "directory")
    } | {
        f"summary {level}": json.dumps(q.graph_summary(pg, level=level)) for level in ("fragment", "file", "directory")
    } | {
        f"mermaid {level}": q.to_mermaid(q.quotient_graph(pg, level)) for level in ("file", "directory")
    } | {
        "hotspots": json.dumps(q.hotspots(pg)),
        "coupling": json.dumps([m.name for level in ("file", "directory") for m in q.coupling_metrics(pg, level)]),
    }
    for name, text in texts.items():
        assert TOKEN not in text, name
        assert "REDACTED:github_token" in text, name
    json.loads(texts["json fragment"])
    ET.fromstring(texts["graphml fragment"])


def test_cancelled_build_is_refused(project):
    repo, _ = project
    token = q.CancelToken()
    token.cancel()
    with pytest.raises(RuntimeError, match="cancelled"):
        token.scope(lambda: q.build_project_graph(repo.root))
    # The token only acts inside its scope.
    assert q.build_project_graph(repo.root).fragment_count > 0


def test_many_threads_read_one_graph(project):
    _, pg = project
    expected = (q.graph_summary(pg, 5, "file"), q.graph_to_json_string(pg), [m.name for m in q.coupling_metrics(pg)],
                q.hotspots(pg), q.to_mermaid(q.quotient_graph(pg)))
    failures = []

    def work():
        for _ in range(20):
            got = (q.graph_summary(pg, 5, "file"), q.graph_to_json_string(pg),
                   [m.name for m in q.coupling_metrics(pg)], q.hotspots(pg), q.to_mermaid(q.quotient_graph(pg)))
            if got != expected:
                failures.append(got)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_objects_outlive_the_graph_they_came_from(project):
    _, pg = project
    qg = q.quotient_graph(pg, "file")
    metrics = q.coupling_metrics(pg)
    counts = (qg.node_count, qg.edge_count)
    del pg
    assert (qg.node_count, qg.edge_count) == counts
    assert q.to_mermaid(qg).startswith("graph LR\n")
    assert [m.name for m in metrics] == [".", "lib", "pkg"]


def write_bytes_named(repo, name: bytes, text: str):
    path = os.path.join(os.fsencode(repo.root), name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode())


def test_names_shown_alike_keep_nodes_of_their_own(repo):
    # Two files for each kind of name that cannot be shown as it is (a credential, a control character, bytes
    # that are not UTF-8), two directories named like credentials, and ordinary names, every file calling
    # into common.py.
    other_token = "ghp_" + "c3D4" * 9
    names = [f"{TOKEN}.py".encode(), f"{other_token}.py".encode(), b"c\x01x.py", b"c\x02x.py", b"bad\xff.py",
             b"bad\xfe.py", b"bad\\xff.py", f"{TOKEN}/m.py".encode(), f"{other_token}/m.py".encode(),
             "plain ü.py".encode()]
    repo.write("common.py", "def shared_value(x):\n    return x * 3\n")
    for i, name in enumerate(names):
        write_bytes_named(repo, name, f"from common import shared_value\n\n\ndef use_{i}(v):\n"
                                      f"    return shared_value(v) + {i}\n")
    repo.commit()
    pg = q.build_project_graph(repo.root)
    for level, groups in (("file", len(names) + 1), ("directory", 3)):
        doc = json.loads(q.graph_to_json_string(pg, level))
        ids = [n["id"] for n in doc["nodes"]]
        assert len(set(ids)) == len(ids) == groups, (level, ids)
        assert [n["path"] for n in doc["nodes"]] == ids
        # In byte order of the ids shown (Python orders str by code point, as UTF-8 bytes order).
        assert ids == sorted(ids), level
        assert all(e["source"] != e["target"] for e in doc["edges"]), level
        assert {e["source"] for e in doc["edges"]} <= set(ids) and {e["target"] for e in doc["edges"]} <= set(ids)
        graphml = ET.fromstring(q.graph_to_graphml_string(pg, level))
        ns = {"g": "http://graphml.graphdrawing.org/graphml"}
        assert [n.get("id") for n in graphml.iterfind(".//g:node", ns)] == ids, level
        assert len(graphml.findall(".//g:edge", ns)) == len(doc["edges"])
        qg = q.quotient_graph(pg, level)
        assert qg.node_count == groups
        assert len([m.name for m in q.coupling_metrics(pg, level)]) == groups
        mermaid_nodes = [line for line in q.to_mermaid(qg).splitlines() if line.startswith("    n") and "[" in line]
        assert len(mermaid_nodes) == groups
    assert q.graph_summary(pg, level="file")["file_count"] == len(names) + 1
    hot = [h["file"] if isinstance(h, dict) else h[0] for h in q.hotspots(pg, 100)]
    assert len(set(hot)) == len(hot)
    file_ids = [n["id"] for n in json.loads(q.graph_to_json_string(pg, "file"))["nodes"]]
    # Ordinary names stay as they are, a backslash included; nothing secret or unshowable is written.
    assert {"common.py", "plain ü.py", "bad\\xff.py"} <= set(file_ids)
    text = q.graph_to_json_string(pg, "file") + q.graph_to_graphml_string(pg, "fragment")
    for secret in (TOKEN, other_token, "\x01", "\x02", "\ufffd"):
        assert secret not in text
    fragment_ids = [n["id"] for n in json.loads(q.graph_to_json_string(pg))["nodes"]]
    assert len(set(fragment_ids)) == len(fragment_ids)


def test_the_summary_names_a_file_as_its_id_in_the_exports_does(repo):
    # Fragments without a symbol are named by their file: a name that is not UTF-8 or holds a control character
    # as the exports' ids escape it, never by its absolute path.
    repo.write("common.py", "def shared_value(x):\n    return x * 3\n")
    names = [b"bad\xff.py", b"c\x01x.py", b"ok.py"]
    for i, name in enumerate(names):
        write_bytes_named(repo, name, f"from common import shared_value\n\n\ndef use_{i}(v):\n"
                                      f"    return shared_value(v) + {i}\n")
    repo.commit()
    pg = q.build_project_graph(repo.root)
    nodes = json.loads(q.graph_to_json_string(pg))["nodes"]
    by_file = {f"{n['path'].rsplit('/', 1)[-1]}:{n['lines'].split('-')[0]}" for n in nodes if not n["symbol"]}
    labels = {row["label"] for row in q.graph_summary(pg, 100)["top_in_degree"]}
    unnamed = labels - {n["symbol"] for n in nodes}
    assert len(unnamed) == len(names) and unnamed <= by_file, (unnamed, by_file)
    assert "ok.py:1" in unnamed and any(label.startswith("bad\\xff.py~") for label in unnamed), unnamed
    assert not any(repo.root in label or "\ufffd" in label or "\x01" in label for label in labels), labels


def test_a_root_in_gits_own_folder_is_walked_to_nothing(project, tmp_path):
    repo, pg = project
    bare = tmp_path / "bare.git"
    repo.git("clone", "-q", "--bare", repo.root, str(bare))
    for root in (str(bare), os.path.join(repo.root, ".git"), os.path.join(repo.root, ".git", "refs")):
        graph = q.build_project_graph(root)
        assert repr(graph) == "ProjectGraph(fragments=0, nodes=0, edges=0)", root
        assert json.loads(q.graph_to_json_string(graph, "file"))["nodes"] == []
    assert pg.fragment_count > 0


def test_a_root_whose_name_is_not_utf8_is_read_by_its_bytes(tmp_path):
    raw = os.path.join(os.fsencode(str(tmp_path)), b"r\xffoot")
    os.mkdir(raw)
    subprocess_git = ["git", "-C", raw]
    subprocess.run(subprocess_git + ["init", "-q"], check=True)
    with open(os.path.join(raw, b"m.py"), "wb") as f:
        f.write(b"def only():\n    return 1\n")
    subprocess.run(subprocess_git + ["add", "-A"], check=True)
    subprocess.run(subprocess_git + ["commit", "-qm", "x"], check=True)
    link = tmp_path / "linked"
    os.symlink(raw, os.fsencode(str(link)))
    for root in (os.fsdecode(raw), raw, pathlib.Path(os.fsdecode(raw)), str(link)):
        graph = q.build_project_graph(root)
        assert graph.fragment_count == 1, root
        doc = json.loads(q.graph_to_json_string(graph, "file"))
        assert [n["id"] for n in doc["nodes"]] == ["m.py"], root
        assert doc["name"] == "unknown"
        assert graph.root_dir == os.fsdecode(os.path.realpath(raw)).encode("utf-8", "surrogateescape").decode(
            "utf-8", "replace")


def test_texts_that_echo_the_callers_words_are_screened(tmp_path):
    # A root folder and arguments named like a credential.
    root = tmp_path / TOKEN
    root.mkdir()
    (root / "m.py").write_text("def only():\n    return 1\n")
    pg = q.build_project_graph(str(root))
    for level in ("fragment", "file", "directory"):
        for text in (q.graph_to_json_string(pg, level), q.graph_to_graphml_string(pg, level)):
            assert TOKEN not in text and "REDACTED:github_token" in text, level
    missing = str(tmp_path / "gone" / TOKEN)
    with pytest.raises(RuntimeError) as err:
        q.build_project_graph(missing)
    assert TOKEN not in str(err.value) and "REDACTED:github_token" in str(err.value)
    with pytest.raises(ValueError) as err:
        q.graph_to_json_string(pg, TOKEN)
    assert TOKEN not in str(err.value)


DEEP_YAML_CHILD = r"""
import json, sys
import _quarvel as q
root = sys.argv[1]
pg = q.build_project_graph(root)
files = sorted({n["path"] for n in json.loads(q.graph_to_json_string(pg))["nodes"]})
context = q.build_diff_context(root, "HEAD~1..HEAD")
print(json.dumps({"files": files, "changed": sorted({f["path"] for f in context["fragments"]})}))
"""


def test_a_yaml_file_nested_past_the_scanners_state_is_read_by_the_fallback(repo, python_env):
    # Line i is i spaces and "k<i>:": 254 levels outgrow the YAML scanner's state, which ended the process.
    repo.write("base.yaml", "a: 1\n")
    repo.commit("base")
    deep = "".join(" " * i + f"k{i}:\n" for i in range(254)) + " " * 254 + "v\n"
    repo.write("deep.yaml", deep)
    repo.write("shallow.yaml", "".join(" " * i + f"k{i}:\n" for i in range(253)) + " " * 253 + "v\n")
    repo.commit("deep")
    done = subprocess.run([sys.executable, "-c", DEEP_YAML_CHILD, repo.root], env=python_env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    assert {"deep.yaml", "shallow.yaml"} <= set(result["files"])
    assert "deep.yaml" in result["changed"]
