"""A commit that vendors a tree: a change of tens of thousands of new files is cut to its first files before any
of them is read, the cut is said among the limits, and the request answers with what it kept on every road."""

import json
import subprocess

import pytest

import _quarvel as q

# The changed files a request reads at most (the first in git's order, those a stopped run keeps).
READ_AT_MOST = 1000
VENDORED = 30000


def fast_import(path, commands):
    subprocess.run(["git", "-C", str(path), "fast-import", "--quiet"], input=commands, check=True,
                   capture_output=True)


@pytest.fixture(scope="module")
def vendoring_commit(tmp_path_factory):
    """HEAD~1 holds one module; HEAD adds 30,000 tiny modules under vendor/ (a few names with characters a git
    pathspec reads as wildcards or magic among the first), and changes the module."""
    path = tmp_path_factory.mktemp("vendored") / "repo"
    path.mkdir()
    subprocess.run(["git", "-C", str(path), "init", "-q", "-b", "main"], check=True, capture_output=True)
    who = "committer Test <test@example.com> 1700000000 +0000\n"

    def blob(text):
        data = text.encode()
        return b"data %d\n%s\n" % (len(data), data)

    base = b"commit refs/heads/main\n" + who.encode() + b"data 4\nbase\n"
    base += b"M 100644 inline app/main.py\n" + blob("def entry(x):\n    return x + 1\n")
    vendor = b"commit refs/heads/main\n" + who.encode() + b"data 6\nvendor\n"
    vendor += b"M 100644 inline app/main.py\n" + blob("def entry(x):\n    return x + 2\n")
    # '*' and '[' would match other files were the names given to git as plain pathspecs; ':' would be magic.
    for odd in ("vendor/0/*.py", "vendor/0/[a].py", "vendor/0/:x.py", "vendor/0/-y.py"):
        vendor += b"M 100644 inline " + odd.encode() + b"\n" + blob("def odd(x):\n    return x\n")
    vendor += b"".join(b"M 100644 inline vendor/%d/m%d.py\n" % (i // 500, i) +
                       blob(f"def f{i}(x):\n    return x + {i}\n") for i in range(VENDORED))
    fast_import(path, base + vendor)
    subprocess.run(["git", "-C", str(path), "checkout", "-q", "main"], check=True, capture_output=True)
    return str(path)


@pytest.mark.parametrize("timeout", [60, 300])
def test_a_vendoring_commit_is_cut_to_its_first_files_before_they_are_read(vendoring_commit, timeout):
    result = q.build_diff_context(vendoring_commit, "HEAD~1..HEAD", timeout=timeout)
    coverage = result["coverage"]
    assert "candidate_limit" in coverage["limit_reasons"], coverage
    assert "deadline" not in coverage["limit_reasons"], coverage
    changed = result["changed_files"]
    assert 0 < len(changed) <= READ_AT_MOST, len(changed)
    # The first files in git's order, the odd names each matching itself alone.
    assert changed[:5] == ["app/main.py", "vendor/0/*.py", "vendor/0/-y.py", "vendor/0/:x.py", "vendor/0/[a].py"]
    # The changed files read, and the few that discovery adds: never the tens of thousands.
    assert coverage["resources"]["parsed_files"] < 2 * READ_AT_MOST, coverage["resources"]

    located = json.loads(q.build_locate(vendoring_commit, "HEAD~1..HEAD", timeout=timeout))
    assert "candidate_limit" in located["coverage"]["limit_reasons"], located["coverage"]
    assert located["items"], located["coverage"]


def test_a_tree_put_down_untracked_is_cut_to_its_first_files(repo):
    repo.write("app/main.py", "def entry(x):\n    return x + 1\n")
    repo.commit()
    repo.write("app/main.py", "def entry(x):\n    return x + 2\n")
    for i in range(READ_AT_MOST + 500):
        repo.write(f"vendor/{i // 500}/m{i}.py", f"def f{i}(x):\n    return x + {i}\n")
    result = q.build_diff_context(repo.root, "", timeout=300)
    coverage = result["coverage"]
    assert "candidate_limit" in coverage["limit_reasons"], coverage
    changed = result["changed_files"]
    assert "app/main.py" in changed
    assert len(changed) <= READ_AT_MOST + 1, len(changed)
    assert coverage["resources"]["parsed_files"] < 2 * READ_AT_MOST, coverage["resources"]
