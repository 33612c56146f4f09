"""Argument binding and conversion: the interpreter-style messages, the notes naming the parameter, the
integer ranges, strict booleans and path lists, scoring-mode parsing and the error mapping."""

import math

import pytest

import _quarvel as q


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


class BoolLike:
    """Has a truth value but is not a bool."""

    def __bool__(self):
        return True


class Index:
    def __index__(self):
        return 7


class FloatLike:
    def __float__(self):
        return 0.25


def numpy_bool_type(name):
    return type(name, (), {"__module__": "numpy", "__bool__": lambda self: True})


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("/r",), {}, "build_diff_context() missing 1 required positional argument: 'diff_range'"),
        ((), {}, "build_diff_context() missing 2 required positional arguments: 'root_dir' and 'diff_range'"),
        (("/r", ""), {"foo": 1}, "build_diff_context() got an unexpected keyword argument 'foo'"),
        (("/r", ""), {"root_dir": "/x"}, "build_diff_context() got multiple values for argument 'root_dir'"),
        (tuple(range(11)), {}, "build_diff_context() takes from 2 to 10 positional arguments but 11 were given"),
    ],
)
def test_binding_messages(argprobe, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        argprobe.build_diff_context(*args, **kwargs)
    assert str(e.value) == message
    assert notes(e) == []


def test_binding_messages_of_the_module_functions():
    with pytest.raises(TypeError, match=r"^count_tokens\(\) takes 1 positional arguments but 2 were given$"):
        q.count_tokens("a", "b")
    with pytest.raises(TypeError, match=r"^sanitize_text\(\) missing 1 required positional argument: 'text'$"):
        q.sanitize_text()
    with pytest.raises(TypeError, match=r"^is_secret_path\(\) got an unexpected keyword argument 'paths'$"):
        q.is_secret_path(paths="x")
    assert q.is_secret_path(path="id_rsa") is True


def test_missing_single_required_of_three(argprobe):
    with pytest.raises(TypeError) as e:
        argprobe.coupling_metrics()
    assert str(e.value) == "coupling_metrics() missing 1 required positional argument: 'pg'"


def test_defaults_and_accepted_forms(argprobe):
    assert argprobe.build_diff_context("/r", "") == ("/r", "", None, 0.6, None, False, False, 1, 300, [])
    got = argprobe.build_diff_context(
        "/r", "main..HEAD", budget_tokens=Index(), alpha=FloatLike(), tau=1, no_content=True,
        full=numpy_bool_type("bool_")(), scoring_mode="PPR", timeout=2**64 - 1, paths=("a.py", "b/c.py"))
    assert got == ("/r", "main..HEAD", 7, 0.25, 1.0, True, True, 0, 2**64 - 1, ["a.py", "b/c.py"])
    assert argprobe.build_diff_context("/r", "", budget_tokens=2**32 - 1)[2] == 2**32 - 1
    assert argprobe.build_diff_context("/r", "", budget_tokens=0)[2] == 0
    assert argprobe.build_diff_context("/r", "", budget_tokens=None)[2] is None
    assert argprobe.build_diff_context("/r", "", full=numpy_bool_type("bool")())[6] is True
    assert argprobe.build_diff_context("/r", "", paths=["x"])[9] == ["x"]
    assert argprobe.coupling_metrics(None, "d", None) is None
    assert argprobe.coupling_metrics(None, "d", ["calls"]) == ["calls"]


@pytest.mark.parametrize(
    "kwargs, exc, message, param",
    [
        ({"budget_tokens": -1}, OverflowError, "out of range integral type conversion attempted", "budget_tokens"),
        ({"budget_tokens": 2**32}, OverflowError, "out of range integral type conversion attempted",
         "budget_tokens"),
        ({"budget_tokens": 2**63}, OverflowError, None, "budget_tokens"),
        ({"budget_tokens": 1.5}, TypeError, "'float' object is not an instance of 'int'", "budget_tokens"),
        ({"budget_tokens": "3"}, TypeError, "'str' object is not an instance of 'int'", "budget_tokens"),
        ({"timeout": -1}, OverflowError, None, "timeout"),
        ({"timeout": 2**64}, OverflowError, None, "timeout"),
        ({"timeout": None}, TypeError, "'None' is not an instance of 'int'", "timeout"),
        ({"timeout": 1.5}, TypeError, "'float' object is not an instance of 'int'", "timeout"),
        ({"alpha": None}, TypeError, "'None' is not an instance of 'float'", "alpha"),
        ({"alpha": "0.5"}, TypeError, "'str' object is not an instance of 'float'", "alpha"),
        ({"tau": "x"}, TypeError, "'str' object is not an instance of 'float'", "tau"),
        ({"no_content": 1}, TypeError, "'int' object is not an instance of 'bool'", "no_content"),
        ({"no_content": None}, TypeError, "'None' is not an instance of 'bool'", "no_content"),
        ({"full": BoolLike()}, TypeError, "'BoolLike' object is not an instance of 'bool'", "full"),
        ({"full": numpy_bool_type("int8")()}, TypeError, "'int8' object is not an instance of 'bool'", "full"),
        ({"scoring_mode": None}, TypeError, "'None' is not an instance of 'str'", "scoring_mode"),
        ({"scoring_mode": b"ego"}, TypeError, "'bytes' object is not an instance of 'str'", "scoring_mode"),
        ({"paths": "src"}, TypeError, "'str' object is not an instance of 'Sequence'", "paths"),
        ({"paths": None}, TypeError, "'None' is not an instance of 'Sequence'", "paths"),
        ({"paths": {"a"}}, TypeError, "'set' object is not an instance of 'Sequence'", "paths"),
        ({"paths": iter(["a"])}, TypeError, "'list_iterator' object is not an instance of 'Sequence'", "paths"),
        ({"paths": ["a", 3]}, TypeError, "'int' object is not an instance of 'str'", "paths"),
        ({"root_dir": "\ud800"}, UnicodeEncodeError, None, "root_dir"),
    ],
)
def test_conversion_failures_name_the_parameter(argprobe, kwargs, exc, message, param):
    call = {"root_dir": "/r", "diff_range": ""}
    call.update(kwargs)
    with pytest.raises(exc) as e:
        argprobe.build_diff_context(**call)
    assert type(e.value) is exc
    if message is not None:
        assert str(e.value) == message
    assert notes(e) == [f"while processing '{param}'"]


def test_first_failing_parameter_wins(argprobe):
    with pytest.raises(TypeError) as e:
        argprobe.build_diff_context(None, None, timeout=None)
    assert notes(e) == ["while processing 'root_dir'"]


def test_optional_list_of_text(argprobe):
    with pytest.raises(TypeError) as e:
        argprobe.coupling_metrics(None, "d", "calls")
    assert notes(e) == ["while processing 'edge_types'"]


@pytest.mark.parametrize(
    "text, mode",
    [("ppr", 0), ("PPR", 0), ("Ego", 1), ("BM25", 2), ("rrf", 3), ("PiT", 4)],
)
def test_scoring_mode_is_lower_cased(argprobe, text, mode):
    assert argprobe.build_diff_context("/r", "", scoring_mode=text)[7] == mode


@pytest.mark.parametrize(
    "text, lowered",
    [(" ego", " ego"), ("Foo", "foo"), ("EGO ", "ego "), ("\u0130", "i\u0307"), ("", ""),
     ("ghp_" + "a" * 36, "[REDACTED:github_token]")],
)
def test_unknown_scoring_mode(argprobe, text, lowered):
    with pytest.raises(ValueError) as e:
        argprobe.build_diff_context("/r", "", scoring_mode=text)
    assert str(e.value) == f"unknown scoring_mode '{lowered}': expected one of ppr|ego|bm25|rrf|pit"


def test_error_mapping(argprobe):
    with pytest.raises(argprobe.GitError) as e:
        argprobe.fail("git")
    assert str(e.value) == "invalid diff range: main..nope"
    with pytest.raises(ValueError, match="^bad query$"):
        argprobe.fail("malformed")
    with pytest.raises(LookupError, match="^no such symbol$"):
        argprobe.fail("missing")
    with pytest.raises(RuntimeError) as e:
        argprobe.fail("chain")
    assert str(e.value) == "outer message"


def test_panics_are_base_exceptions(argprobe):
    assert issubclass(argprobe.PanicException, BaseException)
    assert not issubclass(argprobe.PanicException, Exception)
    with pytest.raises(argprobe.PanicException, match="^boom while detached$"):
        argprobe.fail("panic-detached")
    with pytest.raises(argprobe.PanicException) as e:
        argprobe.fail("panic-opaque")
    assert str(e.value)
    # The thread state was restored: the interpreter keeps working on this thread.
    assert argprobe.attach_depths() == (1, 0)


def test_a_failed_allocation_is_a_memory_error(argprobe):
    with pytest.raises(MemoryError):
        argprobe.fail("no-memory-detached")
    assert argprobe.attach_depths() == (1, 0)


def test_module_classes_are_builtins_sealed_and_made_by_the_engine(argprobe):
    cls = argprobe.ProbeClass
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == "ProbeClass"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = argprobe.new_probe()
    assert type(obj) is cls
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(obj)


def test_every_road_refuses_a_bad_parameter_alike(repo):
    # Each parameter several roads take is checked once, the same way: the same exception with the same
    # message on every road (a conversion's note names the road's own name for it).
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b + 0\n")
    state = q.compute_scored_state(repo.root, "")
    roads = {
        "tau": {
            "build_diff_context": lambda v: q.build_diff_context(repo.root, "", tau=v),
            "build_locate": lambda v: q.build_locate(repo.root, "", tau=v),
        },
        "budget": {
            "build_diff_context": lambda v: q.build_diff_context(repo.root, "", budget_tokens=v),
            "build_locate": lambda v: q.build_locate(repo.root, "", budget_tokens=v),
            "select_with_params": lambda v: q.select_with_params(state, budget_tokens=v),
        },
    }
    refused = [
        ("tau", -5.0, RuntimeError, "tau must be a finite value >= 0, got -5"),
        ("tau", -0.5, RuntimeError, "tau must be a finite value >= 0, got -0.5"),
        ("tau", math.nan, RuntimeError, "tau must be a finite value >= 0, got NaN"),
        ("tau", math.inf, RuntimeError, "tau must be a finite value >= 0, got inf"),
        ("tau", -math.inf, RuntimeError, "tau must be a finite value >= 0, got -inf"),
        # Plain decimals, never an exponent.
        ("tau", -1e20, RuntimeError, "tau must be a finite value >= 0, got -100000000000000000000"),
        ("tau", -1e-7, RuntimeError, "tau must be a finite value >= 0, got -0.0000001"),
        ("budget", -1, OverflowError, "out of range integral type conversion attempted"),
        ("budget", 2 ** 32, OverflowError, "out of range integral type conversion attempted"),
        ("budget", 1.5, TypeError, "'float' object is not an instance of 'int'"),
    ]
    seen = []
    for param, value, exc, message in refused:
        for road, call in roads[param].items():
            try:
                call(value)
            except Exception as e:  # noqa: BLE001 (the table compares what each road raised)
                seen.append((param, value, road, type(e), str(e)))
            else:
                seen.append((param, value, road, None, "accepted"))
    want = [(param, value, road, exc, message)
            for param, value, exc, message in refused for road in roads[param]]
    # NaN compares unequal to itself: compare the rows by their text.
    assert [repr(row) for row in seen] == [repr(row) for row in want]
    # The edges of what is taken are taken on every road.
    for param, value in (("tau", 0.0), ("tau", -0.0), ("budget", 0), ("budget", 2 ** 32 - 1)):
        for road, call in roads[param].items():
            assert call(value) is not None, (param, value, road)


def test_arguments_read_as_their_own_road_reads_them(repo):
    # A scored state is selected again with any tau (the whole request is the one that refuses a bad one);
    # the impact budget is a signed 64-bit number taken as unsigned and capped, so a negative one is no limit;
    # a symbol query git could not search for is refused before git is asked, a well-formed one that names
    # nothing is a LookupError.
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b\n")
    repo.write("pkg/use.py", "from pkg.core import add\n\n\ndef twice(a):\n    return add(a, a)\n")
    repo.commit("initial")
    repo.write("pkg/core.py", "def add(a, b):\n    return a + b + 0\n")
    state = q.compute_scored_state(repo.root, "")
    unlimited = q.build_impact(repo.root, "", budget=2 ** 32 - 1)
    cases = [
        (lambda: q.select_with_params(state, tau=-1.0), dict),
        (lambda: q.select_with_params(state, tau=math.nan), dict),
        (lambda: q.select_with_params(state, tau=math.inf), dict),
        (lambda: q.select_with_params(state, tau=-math.inf), dict),
        (lambda: q.build_impact(repo.root, "", budget=-5), unlimited),
        (lambda: q.build_impact(repo.root, "", budget=2 ** 32), unlimited),
        (lambda: q.build_impact(repo.root, "", budget=2 ** 63 - 1), unlimited),
        (lambda: q.build_impact(repo.root, "", budget=-(2 ** 63)), unlimited),
        (lambda: q.build_impact(repo.root, "", budget=2 ** 63), OverflowError),
        (lambda: q.build_impact(repo.root, "", budget=-(2 ** 63) - 1), OverflowError),
        (lambda: q.build_impact(repo.root, "", budget=1.5), TypeError),
        (lambda: q.build_impact(repo.root, "x", symbol="a" * 100000), ValueError),
        (lambda: q.build_impact(repo.root, "x", symbol="a" * 16385), ValueError),
        (lambda: q.build_impact(repo.root, "x", symbol="a" * 16384), LookupError),
        (lambda: q.build_impact(repo.root, "x", symbol="nowhere_defined"), LookupError),
        (lambda: q.build_impact(repo.root, "x", symbol="a b"), ValueError),
    ]
    seen, want = [], []
    for i, (call, expected) in enumerate(cases):
        try:
            got = call()
        except Exception as e:  # noqa: BLE001 (the table compares what each call raised)
            seen.append((i, type(e)))
        else:
            seen.append((i, type(got) if expected is dict else got == expected))
        want.append((i, expected if isinstance(expected, type) else True))
    assert seen == want
