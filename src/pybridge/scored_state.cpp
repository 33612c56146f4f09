// Scored-state objects: compute_scored_state runs the scoring pass once and wraps its state in a
// PyScoredState; select_with_params selects and assembles on it as often as wanted. A state is bound to the
// thread that created it: using it elsewhere is a panic, releasing it elsewhere keeps it allocated.
#include "pybridge/args.hpp"
#include "pybridge/context_dict.hpp"
#include "pybridge/context_entries.hpp"
#include "pybridge/frame.hpp"

#include "pipeline/diff_context.hpp"
#include "scoring/pagerank.hpp"
#include "util/fork_guard.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace quarvel::py {
namespace {

// Used in the messages about thread misuse only; the class itself is registered under the name
// given in state_spec.
constexpr const char* kClassPath = "_quarvel::pybridge::PyScoredState";

// A number unique to each thread of the process, fixed for the thread's life.
uint64_t current_thread_identity() {
    // The counter starts at 1 and each thread draws once, on its first call: the first thread to
    // ask gets 1, the next 2. Numbers aren't reused after a thread ends, so a new thread can't
    // pass for a state's dead creator. Relaxed order is enough because only uniqueness matters.
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t identity = next.fetch_add(1, std::memory_order_relaxed);
    return identity;
}

using StateHandle = std::shared_ptr<const ScoredState>;

// Memory for this comes from tp_alloc, which runs no constructors: new_state_object builds the two
// class-type members in place and state_dealloc destroys them by hand. A member added here needs
// the same care in both.
struct ScoredStateObject {
    PyObject_HEAD
    StateHandle state;
    std::atomic<uint64_t> shared_uses;
    // Identity of the creating thread, written once in new_state_object and compared on every
    // selection and on release.
    uint64_t thread;
};

ScoredStateObject* as_state(PyObject* self) { return reinterpret_cast<ScoredStateObject*>(self); }

// States released on a thread other than their creator's stay allocated until the process ends.
void keep_for_process_life(StateHandle handle) {
    static util::ProcessMutex mutex(util::ForkRank::python_objects);
    static std::vector<StateHandle>* kept = nullptr;
    std::lock_guard lock(mutex);
    // A static vector would be destroyed at process exit and would free the states with it; a
    // plain pointer to a heap vector has no such destructor.
    if (!kept) kept = std::make_unique<std::vector<StateHandle>>().release();  // never freed on purpose
    kept->push_back(std::move(handle));
}

// On the creator's thread the object's hold on the state is simply dropped. On another thread the
// state is parked for good and a RuntimeError is reported; the Python object itself is freed in
// both cases.
void state_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    ScoredStateObject* obj = as_state(self);
    if (obj->thread != current_thread_identity()) {
        // The move empties obj->state, so the destructor call further down releases nothing on
        // this path.
        keep_for_process_life(std::move(obj->state));
        // An object may be dropped while another exception is on its way up. That one is set aside
        // first and put back after the report, or the report would replace it.
        PyObject* pending = take_raised_exception();
        PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", kClassPath);
        // A dealloc function has no way to return an error, so the exception is printed through
        // Python's unraisable hook, which also clears it.
        PyErr_WriteUnraisable(nullptr);
        restore_raised_exception(pending);
    }
    obj->state.~StateHandle();
    obj->shared_uses.~atomic<uint64_t>();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot state_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&state_dealloc)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec state_spec = {"builtins.PyScoredState", sizeof(ScoredStateObject), 0, kClassFlags | kNotConstructible,
                          state_slots};

PyObject* g_scored_state_type = nullptr;

// Wraps a finished state and binds it to the calling thread. The shared pointer is made before the
// object is allocated, so if tp_alloc fails the state is freed on return.
PyObject* new_state_object(ScoredState&& state) {
    PyObject* type_obj = scored_state_type();
    if (!type_obj) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
    StateHandle handle = std::make_shared<const ScoredState>(std::move(state));
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    ScoredStateObject* obj = as_state(self);
    ::new (&obj->state) StateHandle(std::move(handle));
    ::new (&obj->shared_uses) std::atomic<uint64_t>(0);
    obj->thread = current_thread_identity();
    return self;
}

// Shared use of a state for the duration of one call.
class SharedUse {
public:
    // The count goes up for the object's current call and comes down in the destructor, so every
    // early return in select_with_params_body is covered too.
    explicit SharedUse(ScoredStateObject* obj) : obj_(obj) { obj_->shared_uses.fetch_add(1, std::memory_order_relaxed); }
    ~SharedUse() { obj_->shared_uses.fetch_sub(1, std::memory_order_relaxed); }
    // A copy would subtract a second time for a single addition, hence no copying.
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;

private:
    ScoredStateObject* obj_;
};

const char* const kComputeParams[] = {"root_dir", "diff_range", "alpha", "scoring_mode", "timeout"};
const char* const kSelectParams[] = {"state", "budget_tokens", "tau", "no_content"};

// Converts all arguments, checks the scoring mode, runs the pass detached and wraps the state. A
// wrongly typed timeout is therefore reported before an unknown scoring mode.
PyObject* compute_scored_state_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"compute_scored_state()", kComputeParams, 5, 2};
    PyObject* b[5];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir, diff_range, scoring_mode = "ego";
    double alpha = DEFAULT_ALPHA;
    uint64_t timeout = DEFAULT_TIMEOUT_SECS;
    if (!to_path_text(b[0], "root_dir", root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    if (b[2] && !to_f64(b[2], "alpha", alpha)) return nullptr;
    if (b[3] && !to_text(b[3], "scoring_mode", scoring_mode)) return nullptr;
    if (b[4] && !to_u64(b[4], "timeout", timeout)) return nullptr;
    auto mode = parse_scoring_mode(scoring_mode);
    if (!mode.ok()) {
        PyErr_SetString(PyExc_ValueError, mode.error().c_str());
        return nullptr;
    }
    PipelineResult<ScoredState> pass = detached_request([&] {
        std::optional<std::string> range;
        // An empty diff_range is passed on as no range at all, not as an empty one; "HEAD~1" would
        // be passed as it is.
        if (!diff_range.empty()) range = diff_range;
        return compute_diff_scored_state(root_dir, std::move(range), {}, alpha, mode.value(), timeout);
    });
    if (!pass.ok()) {
        // The error may carry a separate git error; when it does, that one is raised in preference
        // to the engine error.
        raise_engine_error(pass.error().git ? *pass.error().git : pass.error().engine);
        return nullptr;
    }
    return new_state_object(std::move(pass).value());
}

// Can be called repeatedly on one state, since it only reads it. The class is checked first, then
// the thread, then the remaining arguments, so a call from the wrong thread panics even if its
// other arguments are bad as well.
PyObject* select_with_params_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"select_with_params()", kSelectParams, 4, 1};
    PyObject* b[4];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    PyObject* type = scored_state_type();
    if (!type) return nullptr;
    if (!check_instance(b[0], reinterpret_cast<PyTypeObject*>(type), "state")) return nullptr;
    ScoredStateObject* obj = as_state(b[0]);
    const uint64_t here = current_thread_identity();
    // A state made on thread 1 and used on thread 2 gives `left: ThreadId(2)` and `right:
    // ThreadId(1)`: left is the caller, right the creator.
    if (obj->thread != here) {
        const std::string message = std::string("assertion `left == right` failed: ") + kClassPath +
                                    " is unsendable, but sent to another thread\n  left: ThreadId(" +
                                    std::to_string(here) + ")\n right: ThreadId(" + std::to_string(obj->thread) + ")";
        raise_panic(message);
        return nullptr;
    }
    SharedUse use(obj);
    // Omitted or None arguments leave these two empty, which select_with_params receives as such.
    std::optional<uint32_t> budget_tokens;
    std::optional<double> tau;
    bool no_content = false;
    if (b[1] && !to_opt_u32(b[1], "budget_tokens", budget_tokens)) return nullptr;
    if (b[2] && !to_opt_f64(b[2], "tau", tau)) return nullptr;
    if (b[3] && !to_bool(b[3], "no_content", no_content)) return nullptr;
    StateHandle handle = obj->state;  // the call's own reference while detached
    PipelineResult<DiffContextResult> result =
        detached([&] { return select_with_params(*handle, budget_tokens, tau, no_content); });
    // The extra hold ends as soon as the selection is done, before the result is turned into
    // Python objects.
    handle.reset();
    if (!result.ok()) {
        raise_engine_error(result.error().engine);
        return nullptr;
    }
    return context_result_to_dict(std::move(result).value(), false, 0.0);
}

}  // namespace

PyObject* scored_state_type() { return module_class(g_scored_state_type, &state_spec); }

PyMethodDef compute_scored_state_def = {
    "compute_scored_state", fast_method<compute_scored_state_body>(), METH_FASTCALL | METH_KEYWORDS,
    "compute_scored_state(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=...)\n--\n\n"};

// The defaults shown here mirror the initial values of the locals in select_with_params_body, so a
// change to one belongs in the other.
PyMethodDef select_with_params_def = {
    "select_with_params", fast_method<select_with_params_body>(), METH_FASTCALL | METH_KEYWORDS,
    "select_with_params(state, budget_tokens=None, tau=None, no_content=False)\n--\n\n"};

}  // namespace quarvel::py
