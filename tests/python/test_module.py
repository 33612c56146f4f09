"""Import contract of `_quarvel`: registered names and their order in `__all__`, constants, exception
classes, function signatures, re-import, and a host process whose allocator the import leaves as it was."""

import importlib
import inspect
import mmap
import subprocess
import sys

import _quarvel as q
import sanitized_run

# Every name the module registers, in registration order.
REGISTRATION_ORDER = [
    "build_diff_context", "build_locate", "build_impact", "hook_respond", "compute_scored_state",
    "select_with_params", "PyScoredState", "CancelToken", "get_raw_diff_text", "resolve_diff_range",
    "get_language_for_file", "count_tokens", "is_secret_path", "sanitize_text", "withheld_paths",
    "build_project_graph", "hotspots", "coupling_metrics", "quotient_graph", "to_mermaid",
    "graph_to_json_string", "graph_to_graphml_string", "graph_summary", "PyProjectGraph", "PyQuotientGraph",
    "PyModuleMetrics", "DEFAULT_TAU", "DEFAULT_ALPHA", "DEFAULT_CORE_BUDGET_FRACTION", "DEFAULT_SCORING",
    "DEFAULT_TIMEOUT", "SCORING_MODES", "GitError", "ComputeTimeoutError",
]

SIGNATURES = {
    "build_diff_context": "(root_dir, diff_range, budget_tokens=None, alpha=Ellipsis, tau=None, no_content=False, "
                          "full=False, scoring_mode=Ellipsis, timeout=Ellipsis, paths=Ellipsis)",
    "build_locate": "(root_dir, diff_range, budget_tokens=None, alpha=Ellipsis, tau=None, scoring_mode=Ellipsis, "
                    "timeout=Ellipsis, paths=Ellipsis)",
    "compute_scored_state": "(root_dir, diff_range, alpha=Ellipsis, scoring_mode=Ellipsis, timeout=Ellipsis)",
    "select_with_params": "(state, budget_tokens=None, tau=None, no_content=False)",
    "hook_respond": "(event, stdin_json, gate=False)",
    "get_raw_diff_text": "(root_dir, diff_range, timeout=Ellipsis, paths=Ellipsis)",
    "resolve_diff_range": "(root_dir, diff_range)",
    "get_language_for_file": "(path)",
    "count_tokens": "(text)",
    "is_secret_path": "(path)",
    "sanitize_text": "(text)",
    "withheld_paths": "(root_dir, rel_paths)",
    "build_project_graph": "(root_dir)",
    "hotspots": "(pg, top=10, edge_types=None)",
    "coupling_metrics": "(pg, level='directory', edge_types=None)",
    "quotient_graph": "(pg, level='directory')",
    "to_mermaid": "(qg, top_n=50)",
    "graph_to_json_string": "(pg, level='fragment')",
    "graph_to_graphml_string": "(pg, level='fragment')",
    "graph_summary": "(pg, top_n=10, level='fragment')",
}


def test_all_lists_every_registered_name_once_in_order():
    assert isinstance(q.__all__, list)
    assert len(REGISTRATION_ORDER) == 34
    assert q.__all__ == REGISTRATION_ORDER
    public = {n for n in vars(q) if not n.startswith("__")}
    assert public == set(q.__all__)


def test_constants():
    assert type(q.DEFAULT_TAU) is float and q.DEFAULT_TAU == 0.05
    assert type(q.DEFAULT_ALPHA) is float and q.DEFAULT_ALPHA == 0.6
    assert type(q.DEFAULT_CORE_BUDGET_FRACTION) is float and q.DEFAULT_CORE_BUDGET_FRACTION == 0.4
    assert type(q.DEFAULT_SCORING) is str and q.DEFAULT_SCORING == "ego"
    assert type(q.DEFAULT_TIMEOUT) is int and q.DEFAULT_TIMEOUT == 300
    assert type(q.SCORING_MODES) is list and q.SCORING_MODES == ["ppr", "ego", "bm25", "rrf", "pit"]
    assert all(type(m) is str for m in q.SCORING_MODES)


def test_exception_classes():
    assert q.GitError.__bases__ == (Exception,)
    assert q.ComputeTimeoutError.__bases__ == (TimeoutError,)
    assert issubclass(q.ComputeTimeoutError, OSError)
    assert q.GitError.__module__ == "_quarvel" and q.GitError.__qualname__ == "GitError"
    assert q.ComputeTimeoutError.__module__ == "_quarvel"
    assert q.GitError.__doc__ is None and q.ComputeTimeoutError.__doc__ is None


def test_functions_carry_signatures_and_belong_to_the_module():
    for name, sig in SIGNATURES.items():
        fn = getattr(q, name)
        assert fn.__module__ == "_quarvel"
        assert fn.__self__ is q
        assert fn.__name__ == name
        assert str(inspect.signature(fn)) == sig


def test_reimport_registers_the_same_exception_classes():
    first = sys.modules.pop("_quarvel")
    try:
        again = importlib.import_module("_quarvel")
        assert again is not first
        assert again.GitError is first.GitError
        assert again.ComputeTimeoutError is first.ComputeTimeoutError
        assert again.__all__ == first.__all__
        assert again.SCORING_MODES is not first.SCORING_MODES
    finally:
        sys.modules["_quarvel"] = first


# The child frees many small blocks of the C library's allocator once the module is loaded, and prints the bytes
# its fast lists then hold: 0 when the import turned the fast lists off.
FAST_LIST_PROBE = r"""
import ctypes
libc = ctypes.CDLL(None)
class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]
libc.mallinfo2.restype = MallInfo2
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
import _quarvel
blocks = [libc.malloc(48) for _ in range(1000)]
for block in blocks:
    libc.free(block)
print(libc.mallinfo2().fsmblks)
"""


def test_importing_the_module_leaves_the_hosts_allocator_alone(python_env):
    # The module refers to no setting of the C library's allocator (a name its dynamic symbols would hold).
    with open(q.__file__, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
        assert image.find(b"\0mallopt\0") < 0
    if sanitized_run.SANITIZED:
        return  # the sanitizer's allocator serves the host, and the C library's fast lists stay empty
    done = subprocess.run([sys.executable, "-c", FAST_LIST_PROBE], capture_output=True, text=True, env=python_env,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) > 0, "the fast lists of the host's allocator were turned off by the import"
