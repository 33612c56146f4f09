// The call frame shared by every function of the module: the fast-call entry wrapper that turns a C++
// exception escaping a body into the panic exception, running engine work detached from the
// interpreter, the module's exception classes, scoring-mode parsing and the one mapping of engine errors
// to Python exceptions.
#pragma once

#include "pybridge/compat.hpp"

#include "util/engine_thread.hpp"
#include "util/environment.hpp"
#include "util/pool.hpp"
#include "util/scoring_mode.hpp"
#include "util/result.hpp"
#include "util/stop_token.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// detached() for a request, which may run long (git children, a whole repository): made on the
// interpreter's main thread, the request runs on a thread of its own while the calling thread waits and looks
// for the host's signals every SIGNAL_POLL_STRIDE. When a signal handler raises (Ctrl-C's KeyboardInterrupt,
// a SIGTERM handler that raises), the request is cancelled, ends as a cancelled request does (its git children
// ended, its scratch folders removed), and the handler's exception is raised in place of its answer (by a
// throw of SignalRaised, which the entry wrapper lets through as the set exception). Made on any other thread
// it is detached().
template <class F>
auto detached_request(F&& work) -> decltype(work());

// Thrown by detached_request once a signal handler raised: the handler's exception is the current one.
struct SignalRaised {};

inline constexpr std::chrono::milliseconds SIGNAL_POLL_STRIDE{50};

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
    } catch (const SignalRaised&) {
        // The signal handler's exception is set.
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
// Takes the interpreter back for a thread that released it. When the interpreter is ending and ends the
// thread instead (a daemon thread coming back from the engine while the host exits), the thread waits for
// the process's end there: ended by the interpreter, its unwinding would run through frames that cannot end
// it, and end the whole process.
void reattach(PyThreadState* state) noexcept;
// Whether the calling thread (which holds the interpreter) is the one the host's signal handlers run on.
[[nodiscard]] bool handles_signals() noexcept;
// Runs the host's pending signal handlers on the calling thread, detached from the interpreter in `state`
// (taken back for the while); false when a handler raised (its exception is then the thread's).
[[nodiscard]] bool handlers_passed(PyThreadState* state) noexcept;

// Tells the waiting thread that the request's thread has ended.
struct RequestEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    void mark() {
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
    }
    // True once ended; waits up to `stride`.
    bool wait_for(std::chrono::milliseconds stride) {
        std::unique_lock lock(mutex);
        return ended.wait_for(lock, stride, [&] { return done; });
    }
};
// The interpreter released by the calling thread for the scope's life, and taken back at its end.
struct Released {
    int depth = swap_attach_depth(0);
    PyThreadState* state = PyEval_SaveThread();
    Released() = default;
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() {
        reattach(state);
        swap_attach_depth(depth);
    }
};
}  // namespace detail

template <class F>
auto detached(F&& work) -> decltype(work()) {
    const EnvironmentScope request_environment(EnvironmentSnapshot::capture());
    const detail::Released released;
    return std::forward<F>(work)();
}

template <class F>
auto detached_request(F&& work) -> decltype(work()) {
    using Answer = decltype(work());
    static_assert(!std::is_void_v<Answer> && !std::is_reference_v<Answer>);
    // In a forked child whose pool came from its parent, only the calling thread may hand work to it.
    if (!detail::handles_signals() || !pool::takes_new_threads()) return detached(std::forward<F>(work));
    const EnvironmentSnapshot environment = EnvironmentSnapshot::capture();
    const EnvironmentScope request_environment(environment);
    // The request observes the host's cancel scope and the cancel a signal makes.
    const CancelStatePtr cancel = std::make_shared<CancelState>(current_cancel_state());
    std::optional<Answer> answer;
    detail::RequestEnd end;
    const detail::Released released;
    std::optional<JoinedThread> runner;
    try {
        runner.emplace([&] {
            struct Marked {
                detail::RequestEnd& end;
                ~Marked() { end.mark(); }
            } marked{end};
            const CancelStateGuard observed(cancel);
            const EnvironmentScope scope(environment);
            answer.emplace(work());
        });
    } catch (...) {
        // No thread for it: the request runs here, as detached() runs it.
        return std::forward<F>(work)();
    }
    bool raised = false;
    while (!end.wait_for(SIGNAL_POLL_STRIDE)) {
        if (!raised && !detail::handlers_passed(released.state)) {
            raised = true;
            cancel->cancel();
        }
        // The host's cancel reaches the request's own flag too, which its git children's waits read alone.
        if (!cancel->cancelled.load(std::memory_order_acquire) && cancel->is_cancelled()) cancel->cancel();
    }
    runner->join();
    if (raised) throw SignalRaised{};
    return std::move(*answer);
}

}  // namespace quarvel::py
