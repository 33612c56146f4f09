"""The layer check's rule for the C++ tests (scripts/check_layers.py --tests): a test file under
tests/cpp/<folder>/ includes no engine header of a layer above its folder's, itself or through the shared
helpers it includes; the repository's own tests keep to it."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers.py"


def check(src, table, tests):
    return subprocess.run([sys.executable, str(CHECK), "--src", str(src), "--table", str(table), "--tests", str(tests)],
                          capture_output=True, text=True)


def test_the_repositorys_tests_keep_to_the_layers():
    done = check(ROOT / "src", ROOT / "cmake" / "layers.txt", ROOT / "tests" / "cpp")
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("test_file,text,verdict", [
    ("low/a_test.cpp", '#include "low/a.hpp"\n', None),
    ("high/mix_test.cpp", '#include "low/a.hpp"\n#include "high/b.hpp"\n', None),
    ("low/mix_test.cpp", '#include "low/a.hpp"\n#include "high/b.hpp"\n', "tests/cpp/low/mix_test.cpp includes high/b.hpp"),
    # Through a shared helper of the test tree, looked up from the tree and beside the file.
    ("low/helped_test.cpp", '#include "support/helper.hpp"\n', "tests/cpp/low/helped_test.cpp includes high/b.hpp"),
    ("support/helper_test.cpp", '#include "high/b.hpp"\n', None),   # shared helpers sit in no layer
    ("side/lateral_test.cpp", '#include "high/b.hpp"\n', None),     # another folder of the same layer
])
def test_a_test_above_its_folders_layer_fails(tmp_path, test_file, text, verdict):
    (tmp_path / "src" / "low").mkdir(parents=True)
    (tmp_path / "src" / "high").mkdir()
    (tmp_path / "src" / "side").mkdir()
    (tmp_path / "src" / "low" / "a.hpp").write_text("#pragma once\n")
    (tmp_path / "src" / "high" / "b.hpp").write_text('#pragma once\n#include "low/a.hpp"\n')
    (tmp_path / "src" / "side" / "c.hpp").write_text("#pragma once\n")
    table = tmp_path / "layers.txt"
    table.write_text("bottom  low/\ntop     high/ side/\n")
    tests = tmp_path / "tests" / "cpp"
    (tests / "support").mkdir(parents=True)
    (tests / "support" / "helper.hpp").write_text('#pragma once\n#include "deeper.hpp"\n')
    (tests / "support" / "deeper.hpp").write_text('#pragma once\n#include "high/b.hpp"\n')
    (tests / test_file).parent.mkdir(parents=True, exist_ok=True)
    (tests / test_file).write_text(text)
    done = check(tmp_path / "src", table, tests)
    if verdict is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode == 1 and verdict in done.stderr, done.stderr
        assert "layer top is above bottom" in done.stderr
