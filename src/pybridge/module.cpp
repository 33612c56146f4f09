// The extension module `_quarvel`: multi-phase initialisation whose execution step registers the
// functions, classes, constants and exception classes, each also listed in `__all__` in order.
#include "pybridge/compat.hpp"
#include "pybridge/context_entries.hpp"
#include "pybridge/frame.hpp"
#include "pybridge/hook_entry.hpp"
#include "pybridge/project_graph.hpp"
#include "pybridge/services.hpp"

#include "scoring/pagerank.hpp"
#include "select/core_phase.hpp"
#include "select/mod.hpp"
#include "util/request_services.hpp"
#include "util/pool.hpp"
#include "util/scoring_mode.hpp"

#include <cstdint>
#include <string_view>
#include <exception>

namespace quarvel::py {
namespace {

// Stores `value` (a new reference, consumed) as a module attribute and appends the name to `__all__`.
int add_name(PyObject* module, const char* name, PyObject* value) {
    if (!value) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(value);
            return -1;
        }
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(value);
            return -1;
        }
    }
    int rc = PyObject_SetAttrString(module, name, value);
    Py_DECREF(value);
    if (rc == 0) {
        PyObject* key = PyUnicode_FromString(name);
        rc = key ? PyList_Append(all, key) : -1;
        Py_XDECREF(key);
    }
    Py_DECREF(all);
    return rc;
}

int add_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    PyObject* fn = PyCFunction_NewEx(def, module, module_name);
    Py_DECREF(module_name);
    if (!fn) return -1;
    return add_name(module, def->ml_name, fn);
}

int add_type(PyObject* module, const char* name, PyObject* type) {
    if (!type) return -1;
    Py_INCREF(type);
    return add_name(module, name, type);
}

int module_exec_body(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "expected a module, got '%.200s'", Py_TYPE(module)->tp_name);
        return -1;
    }
    PyMethodDef* const context_functions[] = {
        &build_diff_context_def,
        &build_locate_def,
        &build_impact_def,
        &hook_respond_def,
        &compute_scored_state_def,
        &select_with_params_def,
    };
    for (PyMethodDef* def : context_functions)
        if (add_function(module, def) < 0) return -1;
    if (add_type(module, "PyScoredState", scored_state_type()) < 0) return -1;
    if (add_type(module, "CancelToken", cancel_token_type()) < 0) return -1;

    PyMethodDef* const functions[] = {
        &get_raw_diff_text_def,
        &resolve_diff_range_def,
        &get_language_for_file_def,
        &count_tokens_def,
        &is_secret_path_def,
        &sanitize_text_def,
        &withheld_paths_def,
    };
    for (PyMethodDef* def : functions)
        if (add_function(module, def) < 0) return -1;

    PyMethodDef* const graph_functions[] = {
        &build_project_graph_def, &hotspots_def,           &coupling_metrics_def,        &quotient_graph_def,
        &to_mermaid_def,          &graph_to_json_string_def, &graph_to_graphml_string_def, &graph_summary_def,
    };
    for (PyMethodDef* def : graph_functions)
        if (add_function(module, def) < 0) return -1;
    if (add_type(module, "PyProjectGraph", project_graph_type()) < 0) return -1;
    if (add_type(module, "PyQuotientGraph", quotient_graph_type()) < 0) return -1;
    if (add_type(module, "PyModuleMetrics", module_metrics_type()) < 0) return -1;

    const std::string_view default_scoring = scoring_mode_name(DEFAULT_SCORING_MODE);
    if (add_name(module, "DEFAULT_TAU", PyFloat_FromDouble(DEFAULT_TAU)) < 0) return -1;
    if (add_name(module, "DEFAULT_ALPHA", PyFloat_FromDouble(DEFAULT_ALPHA)) < 0) return -1;
    if (add_name(module, "DEFAULT_CORE_BUDGET_FRACTION", PyFloat_FromDouble(DEFAULT_CORE_BUDGET_FRACTION)) < 0)
        return -1;
    if (add_name(module, "DEFAULT_SCORING",
                 PyUnicode_FromStringAndSize(default_scoring.data(), static_cast<Py_ssize_t>(default_scoring.size()))) < 0)
        return -1;
    if (add_name(module, "DEFAULT_TIMEOUT", PyLong_FromUnsignedLongLong(uint64_t{DEFAULT_TIMEOUT_SECS})) < 0)
        return -1;
    {
        const auto count = static_cast<Py_ssize_t>(SCORING_MODE_NAMES.size());
        PyObject* list = PyList_New(count);
        if (!list) return -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            const std::string_view name = SCORING_MODE_NAMES[static_cast<size_t>(i)];
            PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
            if (!s) {
                Py_DECREF(list);
                return -1;
            }
            PyList_SET_ITEM(list, i, s);
        }
        if (add_name(module, "SCORING_MODES", list) < 0) return -1;
    }
    if (add_type(module, "GitError", git_error_type()) < 0) return -1;
    if (add_type(module, "ComputeTimeoutError", compute_timeout_error_type()) < 0) return -1;
    // The frees an answer left on the pool finish before the process ends (once, however many times the
    // module is initialised).
    static const int waits_at_exit = Py_AtExit(&pool::wait_for_releases);
    (void)waits_at_exit;
    return 0;
}

int module_exec(PyObject* module) {
    AttachedScope attached;
    try {
        return module_exec_body(module);
    } catch (...) {
        raise_escaped_exception();
    }
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if QUARVEL_HAVE_MOD_GIL
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quarvel",     // m_name
    "",             // m_doc
    0,              // m_size: no per-module state
    nullptr,        // m_methods: the execution step adds the functions
    module_slots,   // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

}  // namespace
}  // namespace quarvel::py

// The module's static objects are never destroyed. They live until the process ends: a request may still run
// on a thread the host left behind (a daemon thread, a hook's worker past its deadline) while the host exits,
// and the pool's threads with it, each reading the compiled patterns, the caches and the registries. Every
// static object of the module registers its destructor through this one function, which the module's code
// calls in place of the C library's, and which keeps none: what the objects hold goes with the process.
extern "C" __attribute__((visibility("hidden"))) int __cxa_atexit(void (*)(void*), void*, void*) noexcept {
    return 0;
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quarvel(void) {
    return PyModuleDef_Init(&quarvel::py::module_def);
}
