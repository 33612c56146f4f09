#include "pybridge/frame.hpp"

#include "util/fork_guard.hpp"
#include "util/pool.hpp"
#include "util/sanitize.hpp"
#include "util/types.hpp"

#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <new>
#include <system_error>

namespace quarvel::py {
namespace {

thread_local int g_attach_depth = 0;

// Guards the one-time creation of the exception classes. A thread that has to wait for another thread's
// creation waits detached, so the creating thread can take the interpreter. Having taken this lock, such a
// waiter waits for the interpreter, whose holder is who forks: so a fork never waits for this lock, and a
// forked child finds it free.
util::ForkFreedMutex g_types_mutex;

class TypesLock {
public:
    TypesLock() {
        if (!g_types_mutex.try_lock()) {
            Py_BEGIN_ALLOW_THREADS g_types_mutex.lock();
            Py_END_ALLOW_THREADS
        }
    }
    ~TypesLock() { g_types_mutex.unlock(); }
    TypesLock(const TypesLock&) = delete;
    TypesLock& operator=(const TypesLock&) = delete;
};

PyObject* g_git_error = nullptr;
PyObject* g_compute_timeout_error = nullptr;
PyObject* g_panic_exception = nullptr;

PyObject* exception_type(PyObject*& slot, const char* qualified_name, PyObject* base) {
    TypesLock lock;
    if (!slot) slot = PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, nullptr);
    return slot;  // lives until the process ends
}

}  // namespace

int attach_depth() noexcept { return g_attach_depth; }

void start_pool() noexcept { pool::start(); }

AttachedScope::AttachedScope() noexcept { ++g_attach_depth; }
AttachedScope::~AttachedScope() { --g_attach_depth; }

namespace detail {
int swap_attach_depth(int depth) noexcept { return std::exchange(g_attach_depth, depth); }

void reattach(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread: it waits here for the process to end (see frame.hpp).
        for (;;) ::pause();
    }
}

bool handles_signals() noexcept {
    // Signal handlers run on the main thread of the main interpreter, which is the process's first thread
    // (its thread id is the process id, in a forked child too).
    return PyThreadState_Get()->interp == PyInterpreterState_Main() && ::syscall(SYS_gettid) == ::getpid();
}

bool handlers_passed(PyThreadState* state) noexcept {
    reattach(state);
    const bool passed = PyErr_CheckSignals() == 0;
    static_cast<void>(PyEval_SaveThread());
    return passed;
}
}  // namespace detail

PyObject* git_error_type() { return exception_type(g_git_error, "_quarvel.GitError", PyExc_Exception); }

PyObject* compute_timeout_error_type() {
    return exception_type(g_compute_timeout_error, "_quarvel.ComputeTimeoutError", PyExc_TimeoutError);
}

PyObject* panic_exception_type() {
    return exception_type(g_panic_exception, "_quarvel.PanicException", PyExc_BaseException);
}

PyObject* module_class(PyObject*& slot, PyType_Spec* spec) {
    TypesLock lock;
    if (!slot) {
        PyObject* type = PyType_FromSpec(spec);
#if PY_VERSION_HEX >= 0x030E0000
        if (type && PyType_Freeze(reinterpret_cast<PyTypeObject*>(type)) < 0) Py_CLEAR(type);
#endif
        slot = type;
    }
    return slot;
}

void raise_escaped_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const pool::PassAbandoned&) {
        // A pass cut short reaches the host only when the failure that cut it was lost: the pool drops a
        // failure it has no memory left to keep.
        PyErr_NoMemory();
    } catch (const std::system_error& e) {
        // A thread that could not be started for want of memory is a failed allocation too.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory) {
            PyErr_NoMemory();
        } else {
            raise_panic(e.what());
        }
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic({});
    }
}

void raise_panic(std::string_view message) {
    if (message.empty()) message = "the engine panicked";
    PyObject* type = panic_exception_type();
    if (!type) return;  // the creation error is set
    PyObject* text = str_from_utf8(message);
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void PyErrorSpec::raise() const {
    if (!type) return;
    // An engine error echoes what it was given (a root, a revision, a symbol): screened like every text handed out.
    const std::string shown = sanitize_secrets(message).text;
    PyObject* text = str_from_utf8(shown);
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

PyErrorSpec map_error_to_python(const Error& error) {
    PyErrorSpec spec;
    if (error.is_git()) {
        spec.type = git_error_type();
    } else if (error.kind() == ErrorKind::SymbolMalformed) {
        spec.type = PyExc_ValueError;
    } else if (error.kind() == ErrorKind::SymbolNotFound) {
        spec.type = PyExc_LookupError;
    } else {
        spec.type = PyExc_RuntimeError;
    }
    spec.message = error.message();
    return spec;
}

void raise_engine_error(const Error& error) { map_error_to_python(error).raise(); }

Result<ScoringMode, std::string> parse_scoring_mode(std::string_view text) {
    const std::string lowered = unicode_lower(text);
    if (auto mode = scoring_mode_from_name(lowered)) return *mode;
    std::string expected;
    for (size_t i = 0; i < SCORING_MODE_NAMES.size(); ++i) {
        if (i) expected += "|";
        expected += SCORING_MODE_NAMES[i];
    }
    // The caller's text comes back in the message: screened like every text handed out.
    return "unknown scoring_mode '" + sanitize_secrets(lowered).text + "': expected one of " + expected;
}

}  // namespace quarvel::py
