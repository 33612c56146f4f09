"""The process around a request: a host that forks (before, after or during a request), exits while a request
runs, is interrupted by a signal during a request, or runs with odd process state (SIGCHLD ignored, a missing
TMPDIR). Each case runs in an interpreter of its own, with a time-out: a hang fails the case, not the suite."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from git_stand_in import put_git_first

# Every child script starts with this: the repository is its first argument, and `wait_child(pid, seconds)`
# waits for a forked child, killing it when it does not end in time (its status then says so).
PRELUDE = r"""
import json, os, signal, sys, threading, time
root = sys.argv[1]

def in_sanitizer_runtime(pid):
    # Whether every thread of the process waits inside the address sanitizer's runtime. GCC 12's libasan holds
    # its allocator's locks across fork: a child forked while another thread allocated may wait on them for
    # ever, whatever it runs (the interpreter's own frees at exit too). Such a wait is not the engine's.
    try:
        with open(f"/proc/{pid}/maps") as f:
            runtime = [tuple(int(x, 16) for x in line.split()[0].split("-")) for line in f if "libasan" in line]
        pcs = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                pcs.append(int(f.read().split()[-1], 16))
    except (OSError, ValueError, IndexError):
        return False
    return bool(runtime) and all(any(lo <= pc < hi for lo, hi in runtime) for pc in pcs)

def wait_child(pid, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.02)
    hung = "hung in the sanitizer" if in_sanitizer_runtime(pid) else "hung"
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return hung
"""


def run_child(script, python_env, *args, env=None, timeout=120):
    full_env = dict(python_env)
    # The cases end processes with threads still at work: the leak check at such an exit is not what they test.
    full_env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:malloc_context_size=0:quarantine_size_mb=0"
    full_env.update(env or {})
    # A session of its own, so that a child that hangs is ended with every process it forked.
    with subprocess.Popen([sys.executable, "-c", PRELUDE + script, *map(str, args)], env=full_env, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True) as child:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            out, err = child.communicate()
            pytest.fail(f"the child did not end in {timeout} s: {err[-3000:]}")
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


@pytest.fixture
def changed_repo(repo):
    for i in range(12):
        repo.write(f"pkg/m{i}.py", f"import re\n\n\ndef f{i}(x):\n    return re.sub(r'a+', 'b', x) + str({i})\n")
    repo.write("pkg/main.py", "from pkg.m1 import f1\n\n\ndef run():\n    return f1('aa')\n")
    repo.commit("base")
    repo.write("pkg/m1.py", "import re\n\n\ndef f1(x):\n    return re.sub(r'a+', 'c', x)\n")
    return repo


# ---------------------------------------------------------------------------------------------
# Fork.

# How much a forked worker's memory may grow over its requests once warm: far below what the requests built.
GROWTH_BOUND_KIB = 16 * 1024

FORKED_CHILDREN = r"""
import _quarvel as q
first = q.build_diff_context(root, "", timeout=60)
statuses = []
for i in range(int(sys.argv[2])):
    pid = os.fork()
    if pid == 0:
        if i % 2:
            # A request of its own, answered as the parent's was, then a normal end.
            again = q.build_diff_context(root, "", timeout=60)
            sys.exit(0 if again["changed_files"] == first["changed_files"] else 5)
        sys.exit(0)
    statuses.append(wait_child(pid, 60))
print(json.dumps(statuses))
"""


def test_forked_children_end_normally(changed_repo, python_env):
    done = run_child(FORKED_CHILDREN, python_env, changed_repo.root, 8)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [0] * 8, done.stderr


FORKED_WORKER = r"""
import _quarvel as q
q.build_diff_context(root, "", timeout=60)

def resident_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

read, write = os.pipe()
pid = os.fork()
if pid == 0:
    # A worker of a forked pool: many requests, each of which frees what it built after it answers.
    for i in range(6):
        q.build_diff_context(root, "", timeout=60)
        q.build_impact(root, "", timeout=60)
    before = resident_kib()
    for i in range(int(sys.argv[2])):
        q.build_diff_context(root, "", timeout=60)
        q.build_impact(root, "", timeout=60)
    os.write(write, json.dumps({"grown_kib": resident_kib() - before}).encode())
    sys.exit(0)
os.close(write)
status = wait_child(pid, 240)
print(json.dumps({"status": status, **json.loads(os.read(read, 1000) or b"{}")}))
"""


def test_a_forked_worker_frees_what_its_requests_built(changed_repo, python_env):
    done = run_child(FORKED_WORKER, python_env, changed_repo.root, 100, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["status"] == 0, report
    assert report["grown_kib"] < GROWTH_BOUND_KIB, report


FORK_DURING_REQUEST = r"""
import _quarvel as q
first = q.build_diff_context(root, "", timeout=60)
stop = False

def busy():
    while not stop:
        q.build_diff_context(root, "", timeout=60)
        q.build_impact(root, "", timeout=60)

worker = threading.Thread(target=busy)
worker.start()
errors = sys.argv[3]
children = []
for i in range(int(sys.argv[2])):
    # Forks fall at different points of the other thread's requests; the children run side by side, each
    # writing its errors to a file of its own.
    time.sleep(0.01 + 0.013 * (i % 7))
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.path.join(errors, str(os.getpid())), os.O_WRONLY | os.O_CREAT, 0o600), 2)
        again = q.build_diff_context(root, "", timeout=60)
        impact = q.build_impact(root, "", timeout=60)
        sys.exit(0 if again["changed_files"] == first["changed_files"] and impact else 5)
    children.append(pid)
statuses = [wait_child(pid, 60) for pid in children]
stop = True
worker.join()

def said(pid, status):
    # The address sanitizer keeps its own account of the stacks the engine's fibers run on; in a forked child
    # that account can fail its own consistency check ("AddressSanitizer: CHECK failed") while it describes
    # an address, which aborts the child. Such an end is the sanitizer's, not the engine's.
    with open(os.path.join(errors, str(pid)), errors="replace") as f:
        text = f.read()
    if status == signal.SIGABRT and "AddressSanitizer: CHECK failed" in text:
        return "ended by the sanitizer"
    if status != 0:
        sys.stderr.write(text[-3000:])
    return status

print(json.dumps([said(pid, s) for pid, s in zip(children, statuses)]))
"""


def test_a_fork_while_another_thread_is_inside_a_request(changed_repo, python_env, tmp_path):
    # The child has none of its parent's threads: no lock, once-cell or pool state they held at the fork
    # may keep its own requests waiting.
    runs = 50
    errors = tmp_path / "errors"
    errors.mkdir()
    done = run_child(FORK_DURING_REQUEST, python_env, changed_repo.root, runs, errors, timeout=300)
    assert done.returncode == 0, done.stderr
    statuses = json.loads(done.stdout)
    # A child that waits on the sanitizer's own locks (see in_sanitizer_runtime) or that the sanitizer's own
    # check ended is left out; a few at most.
    ended = [s for s in statuses if s not in ("hung in the sanitizer", "ended by the sanitizer")]
    assert ended == [0] * len(ended) and len(ended) >= runs - 5, (statuses, done.stderr[-3000:])


# ---------------------------------------------------------------------------------------------
# Exit while a request runs.

EXIT_DURING_REQUEST = r"""
import _quarvel as q
q.build_diff_context(root, "", timeout=60)

def busy():
    while True:
        q.build_diff_context(root, "", timeout=60)
        q.build_impact(root, "", timeout=60)

threading.Thread(target=busy, daemon=True).start()
time.sleep(float(sys.argv[2]))
sys.exit(0)
"""


def test_exit_while_a_daemon_thread_is_inside_a_request(changed_repo, python_env):
    # Each exit in its own process, several at once; the exits fall at different points of the requests.
    runs = 20
    children = []
    for i in range(runs):
        full_env = dict(python_env, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1")
        children.append(subprocess.Popen(
            [sys.executable, "-c", PRELUDE + EXIT_DURING_REQUEST, changed_repo.root, str(0.05 + 0.04 * (i % 8))],
            env=full_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
        if len(children) % 4 == 0:
            for c in children[-4:]:
                c.wait(timeout=120)
    failures = []
    for c in children:
        err = c.communicate(timeout=120)[1]
        if c.returncode != 0:
            failures.append((c.returncode, err[-2000:]))
    assert not failures, failures


EXIT_DURING_REVIEW = r"""
import _quarvel as q
started = threading.Event()

def review():
    payload = json.dumps({"cwd": root, "session_id": "s", "tool_input": {"command": "git commit -m x"}})
    started.set()
    q.hook_respond("pretooluse", payload, gate=True)
    # The review ended before the interpreter did: this exit says nothing of an exit under a running review.
    print("answered", flush=True)

threading.Thread(target=review, daemon=True).start()
started.wait()
time.sleep(float(sys.argv[2]))
how = sys.argv[3]
if how == "exit":
    sys.exit(3)
if how == "raise":
    raise RuntimeError("the host gives up")
"""

# How each host ends its interpreter, and the status it must end with.
HOST_ENDS = {"return": 0, "exit": 3, "raise": 1}


@pytest.fixture
def large_staged_change(repo):
    # A staged file that the gate's review parses and matches for some seconds (more under the sanitizer):
    # the host below ends while the review's worker is still inside the engine.
    repo.write("README.md", "base\n")
    repo.commit("base")
    repo.write("pkg/big.py", "import re\n\n" + "".join(
        f"def f{i}(x):\n    return f{i * 7 % 20000}(x) + re.sub(r'a+', 'b', str(x))\n\n" for i in range(20000)))
    repo.git("add", "-A")
    return repo


def test_exit_while_a_daemon_thread_is_inside_a_hook_review(large_staged_change, python_env, tmp_path):
    # Ten hosts at once, each ending in one of three ways at a different point of its review (the later ones
    # while the pool's workers parse and match the fragments); each must end with its own status, never by
    # a signal or an abort.
    runs = 10
    children = []
    for i in range(runs):
        how = list(HOST_ENDS)[i % 3]
        full_env = dict(python_env, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1",
                        QUARVEL_CACHE_DIR=str(tmp_path / f"cache{i}"))
        children.append((how, subprocess.Popen(
            [sys.executable, "-c", PRELUDE + EXIT_DURING_REVIEW, large_staged_change.root, str(0.8 + 0.25 * i), how],
            env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)))
    results = []
    deadline = time.monotonic() + 120
    for how, c in children:
        try:
            out, err = c.communicate(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(c.pid, signal.SIGKILL)
            out, err = c.communicate()
        results.append((how, c.returncode, "answered" in out, err[-2000:]))
    failures = [r for r in results if r[1] != HOST_ENDS[r[0]]]
    assert not failures, failures
    # The review was still running when the host ended (else the case tested nothing).
    assert not any(r[2] for r in results), results


# ---------------------------------------------------------------------------------------------
# A signal during a request.

SIGNAL_DURING_REQUEST = r"""
import _quarvel as q
marker, pids, which, road = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]

sessions = iter(range(3))

def ask():
    if road == "hook":
        # A session of its own each time: a session is not told twice of the same review.
        payload = json.dumps({"cwd": root, "session_id": f"s{next(sessions)}",
                              "tool_input": {"command": "git commit -m x"}})
        return q.hook_respond("pretooluse", payload, gate=True) is not None
    return q.build_diff_context(root, "", timeout=120)["changed_files"]

first = ask()
if which == "SIGTERM":
    class Stop(Exception):
        pass
    def stop(signum, frame):
        raise Stop()
    signal.signal(signal.SIGTERM, stop)
    expected = Stop
else:
    # A process started in the background by a shell without job control inherits SIGINT ignored, and the
    # interpreter then leaves it so: the host here wants Ctrl-C, as an interactive one has it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    expected = KeyboardInterrupt
open(marker, "w").close()
sent = []

def interrupt():
    while not (os.path.exists(pids) and open(pids).read().strip()):
        time.sleep(0.01)
    sent.append(time.monotonic())
    os.kill(os.getpid(), getattr(signal, which))

threading.Thread(target=interrupt, daemon=True).start()
try:
    ask()
    raised = None
except BaseException as e:
    raised = type(e)
waited = time.monotonic() - sent[0] if sent else None
os.unlink(marker)
hung = int(open(pids).read().split()[0])
again = ask()
print(json.dumps({"raised": raised is expected, "waited": waited, "git_left": os.path.exists(f"/proc/{hung}"),
                  "again": again == first}))
"""


@pytest.mark.parametrize("which, road", [("SIGINT", "context"), ("SIGTERM", "context"), ("SIGINT", "hook")])
def test_a_signal_during_a_request_raises_at_once(changed_repo, python_env, tmp_path, monkeypatch, which, road):
    # The hook's review of a commit of the staged change waits on git as a request does.
    changed_repo.git("add", "-A")
    marker, pids = tmp_path / "slow", tmp_path / "slow.pids"
    # A git that sleeps far longer than the bound below while the marker is there.
    put_git_first(tmp_path, monkeypatch, f'if [ -e "{marker}" ]; then echo $$ >> "{pids}"; exec sleep 60; fi')
    env = {"PATH": os.environ["PATH"], "QUARVEL_CACHE_DIR": str(tmp_path / "cache")}
    done = run_child(SIGNAL_DURING_REQUEST, python_env, changed_repo.root, marker, pids, which, road, env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["raised"] and report["again"], report
    assert report["waited"] < 0.5, report
    assert not report["git_left"], report


# ---------------------------------------------------------------------------------------------
# Odd process state: a failed git read is no empty answer.

GRAPH_AND_CONTEXT = r"""
if sys.argv[2] == "ignore":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
import _quarvel as q
report = {}
try:
    report["nodes"] = q.graph_summary(q.build_project_graph(root))["node_count"]
except q.GitError as e:
    report["graph_error"] = str(e)
try:
    context = q.build_diff_context(root, "", timeout=60)
    report["fragments"] = sorted({f["path"] for f in context["fragments"]})
    report["excluded"] = context.get("policy_excluded_count", 0)
    report["impact"] = q.build_impact(root, "", timeout=60, markdown=True)
except q.GitError as e:
    report["context_error"] = str(e)
# The landing gate, asked about a commit of the staged change.
payload = json.dumps({"cwd": root, "tool_input": {"command": "git commit -m x"}})
report["gate"] = q.hook_respond("pretooluse", payload, gate=True)
print(json.dumps(report))
"""


def test_sigchld_ignored_fails_the_project_graph_and_notes_the_landing(changed_repo, python_env, tmp_path):
    # A host that ignores SIGCHLD (as some daemons leave it) has its git children reaped before the engine
    # can wait for them: every read of git fails, and no road may answer as if the repository were empty.
    changed_repo.git("add", "-A")
    done = run_child(GRAPH_AND_CONTEXT, python_env, changed_repo.root, "ignore",
                     env={"QUARVEL_CACHE_DIR": str(tmp_path / "cache")})
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert "nodes" not in report and report["graph_error"], report
    assert "context_error" in report, report
    assert report["gate"] is not None, report


def test_a_missing_tmpdir_is_no_empty_answer(changed_repo, python_env, tmp_path):
    done = run_child(GRAPH_AND_CONTEXT, python_env, changed_repo.root, "keep",
                     env={"TMPDIR": str(tmp_path / "no-such-folder"), "QUARVEL_CACHE_DIR": str(tmp_path / "cache")})
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report.get("nodes", 0) > 0, report
    assert "pkg/m1.py" in report["fragments"] and report["excluded"] == 0, report
    assert "ignore rules" not in report["impact"], report


def test_a_change_the_ignore_check_could_not_judge_is_said_as_not_read(changed_repo, tmp_path, monkeypatch):
    # git fails the ignore check alone: the changed file is still left out (the check fails closed), but is
    # counted as a file not read, with the cause, and not as one that ignore rules withheld.
    put_git_first(tmp_path, monkeypatch, 'case " $* " in *" check-ignore "*) echo broken >&2; exit 128;; esac')
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(tmp_path / "cache"))
    import _quarvel as q
    impact = q.build_impact(changed_repo.root, "", timeout=60, markdown=True)
    assert "ignore rules" not in impact and "1 file(s) not read (read_failed)" in impact, impact
    context = q.build_diff_context(changed_repo.root, "", timeout=60)
    # Its name is not given: whether ignore rules name it is not known.
    assert context.get("policy_excluded_count", 0) == 0, context
    assert "read_failed" in context["coverage"]["limit_reasons"], context["coverage"]
    assert "pkg/m1.py" not in json.dumps(context), context


def test_a_file_found_by_a_search_the_ignore_check_could_not_judge_is_said_as_not_read(repo, tmp_path, monkeypatch):
    # The callers of a removed function are searched for; git fails the ignore check of the caller found
    # alone. The caller is left out (the check fails closed) and counted as a file not read, with the cause,
    # not as one that ignore rules withheld.
    repo.write("lib.py", "def keep(x):\n    return x\n\n\ndef gone(x):\n    return x * 2\n")
    repo.write("app.py", "from lib import gone\n\n\ndef main(v):\n    return gone(v)\n")
    repo.commit("initial")
    repo.write("lib.py", "def keep(x):\n    return x\n")
    query, real = tmp_path / "ignore-query", shutil.which("git")
    put_git_first(tmp_path, monkeypatch,
                  'case " $* " in *" check-ignore "*)\n'
                  f'  cat > "{query}"\n'
                  f'  if grep -qz "app.py" "{query}"; then echo broken >&2; exit 128; fi\n'
                  f'  exec "{real}" "$@" < "{query}";;\n'
                  'esac')
    monkeypatch.setenv("QUARVEL_CACHE_DIR", str(tmp_path / "cache"))
    import _quarvel as q
    impact = q.build_impact(repo.root, "", timeout=60, markdown=True)
    assert "ignore rules" not in impact and "1 file(s) not read (read_failed)" in impact, impact
    assert "app.py" not in impact, impact
