// Test-only extension: drives the module's argument binding, converters, scoring-mode parsing, error
// mapping and panic handling through entry points shaped like the module's own functions.
#include "pybridge/args.hpp"
#include "pybridge/context_dict.hpp"
#include "pybridge/frame.hpp"

#include "git/error.hpp"

#include <limits>
#include <new>
#include <stdexcept>

using namespace quarvel;
using namespace quarvel::py;

namespace {

// Both overloads return a new reference, None included, which the "N" codes of Py_BuildValue below
// then take over.
PyObject* opt_to_py(const std::optional<uint32_t>& v) {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*v);
}

PyObject* opt_to_py(const std::optional<double>& v) {
    if (!v) Py_RETURN_NONE;
    return PyFloat_FromDouble(*v);
}

PyObject* list_to_py(const std::vector<std::string>& items) {
    PyObject* list = PyList_New(0);
    for (const auto& s : items) {
        PyObject* o = str_from_utf8(s);
        // PyList_Append takes its own reference, so the one from str_from_utf8 has to be dropped
        // on each pass or every string would leak.
        PyList_Append(list, o);
        Py_DECREF(o);
    }
    return list;
}

// Parameters and defaults of build_diff_context; returns the converted values.
PyObject* diff_context_like(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"root_dir", "diff_range", "budget_tokens", "alpha", "tau",
                                        "no_content", "full", "scoring_mode", "timeout", "paths"};
    // Ten parameters, the first two required. That is why b[0] and b[1] are converted without a
    // null test, while each later slot is tested first: an omitted argument leaves its slot null
    // and the default set below stands.
    static const Signature sig{"build_diff_context()", names, 10, 2};
    PyObject* b[10];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root, range, mode = "ego";
    std::optional<uint32_t> budget;
    double alpha = 0.6;
    std::optional<double> tau;
    bool no_content = false, full = false;
    uint64_t timeout = 300;
    std::vector<std::string> paths;
    if (!to_text(b[0], "root_dir", root)) return nullptr;
    if (!to_text(b[1], "diff_range", range)) return nullptr;
    if (b[2] && !to_opt_u32(b[2], "budget_tokens", budget)) return nullptr;
    if (b[3] && !to_f64(b[3], "alpha", alpha)) return nullptr;
    if (b[4] && !to_opt_f64(b[4], "tau", tau)) return nullptr;
    if (b[5] && !to_bool(b[5], "no_content", no_content)) return nullptr;
    if (b[6] && !to_bool(b[6], "full", full)) return nullptr;
    if (b[7] && !to_text(b[7], "scoring_mode", mode)) return nullptr;
    if (b[8] && !to_u64(b[8], "timeout", timeout)) return nullptr;
    if (b[9] && !to_text_list(b[9], "paths", paths)) return nullptr;
    // The mode is parsed only after all the converters have run, so when both scoring_mode is an
    // unknown string and paths has the wrong type, the caller sees the error about paths.
    auto parsed = parse_scoring_mode(mode);
    if (!parsed.ok()) {
        PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
        return nullptr;
    }
    // The arguments are variadic, so each must have exactly the type its code reads, hence the
    // casts. "s#" takes pointer and length, which keeps embedded NUL bytes; "N" consumes the fresh
    // references from the helpers, while "O" adds a reference to the shared True or False.
    return Py_BuildValue("(s#s#NdNOOiKN)", root.data(), static_cast<Py_ssize_t>(root.size()), range.data(),
                         static_cast<Py_ssize_t>(range.size()), opt_to_py(budget), alpha, opt_to_py(tau),
                         no_content ? Py_True : Py_False, full ? Py_True : Py_False,
                         static_cast<int>(parsed.value()), static_cast<unsigned long long>(timeout),
                         list_to_py(paths));
}

// Parameters of coupling_metrics: the optional list kind.
PyObject* edge_types_like(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"pg", "level", "edge_types"};
    static const Signature sig{"coupling_metrics()", names, 3, 1};
    PyObject* b[3];
    // The first two arguments are bound but never converted, so a test can pass any objects for
    // them.
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::optional<std::vector<std::string>> types;
    if (b[2] && !to_opt_text_list(b[2], "edge_types", types)) return nullptr;
    // None and an empty list stay distinct: an unset optional returns None, a set but empty vector
    // returns [].
    if (!types) Py_RETURN_NONE;
    return list_to_py(*types);
}

// Raises what the frame makes of an engine failure of the given kind.
PyObject* fail(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"kind"};
    static const Signature sig{"fail()", names, 1, 1};
    PyObject* b[1];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string kind;
    if (!to_text(b[0], "kind", kind)) return nullptr;
    if (kind == "git") {
        raise_engine_error(Error::invalid_range("main..nope"));
    } else if (kind == "malformed") {
        raise_engine_error(Error::symbol_malformed("bad query"));
    } else if (kind == "missing") {
        raise_engine_error(Error::symbol_not_found("no such symbol"));
    } else if (kind == "chain") {
        Error e = Error("inner cause").context("outer message");
        raise_engine_error(e);
    } else if (kind == "panic-detached") {
        // The lambda needs its explicit int return type, because a body that only throws would
        // deduce void. The exception starts inside detached and has to unwind through it.
        detached([]() -> int { throw std::runtime_error("boom while detached"); });
    } else if (kind == "panic-opaque") {
        // An int does not derive from std::exception, so only a catch-all handler can stop it.
        throw 42;
    } else if (kind == "no-memory-detached") {
        // std::bad_alloc does derive from std::exception, so a handler meant to tell it apart must
        // come before the general one.
        detached([]() -> int { throw std::bad_alloc(); });
    }
    return nullptr;
}

// The calling thread's attach count, attached and detached.
PyObject* attach_depths(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    int attached = attach_depth();
    // Only a plain int leaves the lambda; the Python tuple is built after detached has returned.
    int inside = detached([] { return attach_depth(); });
    return Py_BuildValue("(ii)", attached, inside);
}

// The dict of a hand-made context result: "bare" (nothing optional), "bare-elapsed" (the same with an
// elapsed time), "full" (every optional member, stage timings included).
PyObject* context_dict(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const char* const names[] = {"kind"};
    static const Signature sig{"context_dict()", names, 1, 1};
    PyObject* b[1];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string kind;
    if (!to_text(b[0], "kind", kind)) return nullptr;
    DiffContextResult r;
    r.name = "repo";
    if (kind == "bare") return context_result_to_dict(std::move(r), false, 0.0);
    if (kind == "bare-elapsed") return context_result_to_dict(std::move(r), true, 12.345);
    // Any kind other than the two bare ones reaches this point and gets the full result.
    r.commit_message = "subject";
    r.commit_messages = {"subject\n\nbody"};
    // The cast comes before the addition because adding 5 to the int64_t maximum would overflow.
    // The sum, 9223372036854775812, fits only an unsigned 64-bit integer; a signed conversion
    // would turn it negative.
    r.commit_count = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 5;
    r.changed_files = {"a.py", "b.py"};
    r.changes = {{"a.py", 2, true, false}, {"b.py", 0, false, true}};
    r.deleted_files = {"gone.py"};
    r.renamed_files = {{"old.py", "new.py"}};
    r.lockfile_changes = {"poetry.lock"};
    r.ignored_changes = {"build/out.py"};
    r.policy_excluded_count = 3;
    r.fragment_count = 1;
    // The string_view refers to a literal, which lives as long as the program, so it stays valid
    // after r is moved.
    r.fragments.push_back({"a.py", "1-2", std::string_view("changed"), "function", std::string("f"),
                           make_shared_string("def f():\n    pass\n")});
    LimitsReport coverage;
    coverage.status = "partial";
    coverage.limit_reasons = {LimitReason::Cancelled};
    r.coverage = coverage;
    r.redactions = Redactions{2, {"aws_access_key"}};
    ContextDiagnostics d;
    d.pre_phase_ms = 12.345;
    d.parse_changed_ms = 0.05;
    // Infinity covers a timing that has no finite value to round or convert to an integer.
    d.universe_walk_ms = std::numeric_limits<double>::infinity();
    d.candidate_count = 7;
    d.stopping_certificate = 0.123456789;
    d.ppr_truncated = true;
    r.latency = d;
    return context_result_to_dict(std::move(r), true, 99.0);
}

struct ProbeObject {
    PyObject_HEAD
};

PyType_Slot probe_slots[] = {{0, nullptr}};
// Python takes the part before the last dot as the type's __module__, so the class reports itself
// as belonging to builtins.
PyType_Spec probe_spec = {"builtins.ProbeClass", sizeof(ProbeObject), 0, kClassFlags | kNotConstructible, probe_slots};
PyObject* probe_class = nullptr;

PyObject* new_probe(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    PyObject* type = module_class(probe_class, &probe_spec);
    if (!type) return nullptr;
    // Allocating directly bypasses the type's constructor, which lets this function produce an
    // instance of a class flagged kNotConstructible.
    return PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
}

// The body is a template argument, so each function gets its own instance of entry with a plain
// C-style address. Going through void (*)(void) avoids compiler warnings about casting between
// unrelated function types.
#define FAST(body) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<body>))

// The flags must match the signature behind the cast: METH_FASTCALL with METH_KEYWORDS passes an
// argument array, a count and a tuple of keyword names. The all-null row ends the table.
PyMethodDef methods[] = {
    {"build_diff_context", FAST(diff_context_like), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"coupling_metrics", FAST(edge_types_like), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"fail", FAST(fail), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"attach_depths", FAST(attach_depths), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"new_probe", FAST(new_probe), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"context_dict", FAST(context_dict), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 tells Python that the module keeps its state in globals, as probe_class does.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_argprobe", "", -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The import system looks up PyInit_ followed by the module name, hence the double underscore. C
// linkage keeps the name unmangled, and default visibility exports it even in a build that hides
// symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__argprobe(void) {
    PyObject* m = PyModule_Create(&def);
    if (!m) return nullptr;
    // PyModule_AddObjectRef takes its own reference and leaves the caller's untouched, unlike
    // PyModule_AddObject, which steals it on success.
    PyModule_AddObjectRef(m, "PanicException", panic_exception_type());
    PyModule_AddObjectRef(m, "GitError", git_error_type());
    PyModule_AddObjectRef(m, "ProbeClass", module_class(probe_class, &probe_spec));
    return m;
}
