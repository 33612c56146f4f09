// The call frame shared by every function of the module: the fast-call entry wrapper that turns a C++
// exception escaping a body into the panic exception, running engine work detached from the
// interpreter, the module's exception classes, scoring-mode parsing and the one mapping of engine errors
// to Python exceptions.
#pragma once

#include "pybridge/compat.hpp"

#include "util/environment.hpp"
#include "util/scoring_mode.hpp"
#include "util/result.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::py {

// ---------------------------------------------------------------------------------------------
// Interpreter attachment.

// How deeply the calling thread is inside attached engine code (0 while detached or outside the module).
[[nodiscard]] int attach_depth() noexcept;

// Marks one attached entry for the lifetime of the guard.
class AttachedScope {
public:
    AttachedScope() noexcept;
    ~AttachedScope();
    AttachedScope(const AttachedScope&) = delete;
    AttachedScope& operator=(const AttachedScope&) = delete;
};

// Runs `work` with the interpreter released (the thread's attach count is 0 meanwhile) and returns its
// result. Work must use plain engine values only. The process environment is read first, while the
// interpreter is still held, and `work` runs with that snapshot as its request environment: a Python
// thread changing os.environ meanwhile never reaches it. An exception thrown by `work` is rethrown after the
// thread state has been restored.
template <class F>
auto detached(F&& work) -> decltype(work());

// ---------------------------------------------------------------------------------------------
// Exception classes (created once per process on first need).

[[nodiscard]] PyObject* git_error_type();             // _quarvel.GitError(Exception)
[[nodiscard]] PyObject* compute_timeout_error_type(); // _quarvel.ComputeTimeoutError(TimeoutError)
[[nodiscard]] PyObject* panic_exception_type();       // _quarvel.PanicException(BaseException)

// Module classes: heap types named "builtins.<Class>" (so `__module__` reads "builtins"), base object, no
// instance dictionary or weak-reference slot, and never subclassable (no Py_TPFLAGS_BASETYPE). A class
// without a constructor adds kNotConstructible. The type is created from `spec` once per process, on
// first need, into `slot`, and lives until the process ends; concurrent first uses create one object.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
inline constexpr unsigned long kNotConstructible = Py_TPFLAGS_DISALLOW_INSTANTIATION;
[[nodiscard]] PyObject* module_class(PyObject*& slot, PyType_Spec* spec);

// Raises the panic exception with the message (a generic text when empty).
void raise_panic(std::string_view message);
// Raises what the C++ exception being handled stands for (call inside a catch block): MemoryError for a failed
// allocation (a thread that found no memory for its stack included), else the panic exception with the
// exception's message.
void raise_escaped_exception() noexcept;

// ---------------------------------------------------------------------------------------------
// Errors.

// The Python exception to raise for an engine error: its type (borrowed) and message. A repository-layer
// error becomes _quarvel.GitError with its display text, a malformed symbol query ValueError, a symbol
// query that names nothing LookupError, anything else RuntimeError with its outermost message only (the
// causes attached beneath it are not appended).
struct PyErrorSpec {
    PyObject* type = nullptr;
    std::string message;
    void raise() const;  // sets it as the current exception
};
[[nodiscard]] PyErrorSpec map_error_to_python(const Error& error);

// Raises the exception of an engine error (map_error_to_python, then raise).
void raise_engine_error(const Error& error);

// Lower-cases with full Unicode case mapping and maps "ppr", "ego", "bm25", "rrf", "pit" to modes 0..4;
// otherwise the ValueError message "unknown scoring_mode '<lowered>': expected one of ppr|ego|bm25|rrf|pit".
[[nodiscard]] Result<ScoringMode, std::string> parse_scoring_mode(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Entry wrapper.

using FastBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

// Starts the work pool's threads before the first request needs them (util/pool.hpp).
void start_pool() noexcept;

// The fast-call entry of a body: marks the thread attached, starts the work pool's threads, and turns an
// escaping C++ exception into a Python one (raise_escaped_exception).
template <FastBody Body>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    AttachedScope attached;
    start_pool();
    try {
        return Body(self, args, nargsf, kwnames);
    } catch (...) {
        raise_escaped_exception();
    }
    return nullptr;
}

// The entry of a body as a method table holds it (a METH_FASTCALL | METH_KEYWORDS method).
template <FastBody Body>
[[nodiscard]] PyCFunction fast_method() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<Body>));
}

// ---------------------------------------------------------------------------------------------
// Implementation of detached().

namespace detail {
int swap_attach_depth(int depth) noexcept;
}

template <class F>
auto detached(F&& work) -> decltype(work()) {
    const EnvironmentScope request_environment(EnvironmentSnapshot::capture());
    const int depth = detail::swap_attach_depth(0);
    PyThreadState* state = PyEval_SaveThread();
    struct Reattach {
        PyThreadState* state;
        int depth;
        ~Reattach() {
            PyEval_RestoreThread(state);
            detail::swap_attach_depth(depth);
        }
    } reattach{state, depth};
    return std::forward<F>(work)();
}

}  // namespace quarvel::py
