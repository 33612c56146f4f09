// CancelToken: a withdrawable request. The token holds the shared cancel flag; scope(work) makes it the
// calling thread's current cancel state while work() runs, so every request created meanwhile observes
// it; cancel() from any thread sets it.
#include "pybridge/args.hpp"
#include "pybridge/context_entries.hpp"
#include "pybridge/frame.hpp"

#include "util/request_services.hpp"
#include <memory>
#include <new>

namespace quarvel::py {
namespace {

// The interpreter allocates this as raw memory and runs no C++ constructor or destructor.
// token_new therefore constructs `state` in place, and token_dealloc must destroy it by hand.
struct CancelTokenObject {
    PyObject_HEAD
    CancelStatePtr state;
};

CancelTokenObject* as_token(PyObject* self) { return reinterpret_cast<CancelTokenObject*>(self); }

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    AttachedScope attached;
    try {
        // With a count of zero the null name table is never read, and any argument is an error:
        // one positional value gives "takes 0 positional arguments but 1 was given".
        static const Signature sig{"CancelToken.__new__()", nullptr, 0, 0};
        PyObject* bound[1] = {nullptr};
        if (!bind_tuple_arguments(sig, args, kwargs, bound)) return nullptr;
        // Created before the Python object, so if this allocation throws there is no half-built
        // token whose deallocation would destroy an unconstructed `state`.
        CancelStatePtr state = std::make_shared<CancelState>();
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        ::new (&as_token(self)->state) CancelStatePtr(std::move(state));
        return self;
    } catch (...) {
        raise_escaped_exception();
    }
    return nullptr;
}

void token_dealloc(PyObject* self) {
    // The type is read before the memory is freed. An instance of a heap type owns a reference to
    // its type, which is dropped last because tp_free is still reached through it.
    PyTypeObject* type = Py_TYPE(self);
    as_token(self)->state.~CancelStatePtr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* token_cancel(PyObject* self, PyObject*) {
    as_token(self)->state->cancel();
    Py_RETURN_NONE;
}

PyObject* token_cancelled(PyObject* self, void*) {
    return PyBool_FromLong(as_token(self)->state->is_cancelled() ? 1 : 0);
}

const char* const kScopeParams[] = {"work"};

PyObject* token_scope_body(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"CancelToken.scope()", kScopeParams, 1, 1};
    PyObject* b[1];
    // Binding comes before the guard, so a bad call leaves the thread's current state alone.
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    // The guard puts the previous state back whether work() returns or raises; work() runs attached.
    CancelStateGuard guard(as_token(self)->state);
    // The call finishes before the guard's destructor runs, so all of work() sees this token. Its
    // result, or nullptr with its exception, passes through unchanged.
    return PyObject_CallNoArgs(b[0]);
}

PyMethodDef token_methods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"scope", fast_method<token_scope_body>(), METH_FASTCALL | METH_KEYWORDS, "scope($self, work)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes `cancelled` read-only from Python.
PyGetSetDef token_getset[] = {
    {"cancelled", token_cancelled, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kTokenDoc[] =
    "CancelToken()\n--\n\n"
    "A withdrawable request: scope(fn) runs fn so that every pipeline it starts on this thread stops at its\n"
    "next poll and every git child it waits on is killed, once cancel() is called from any thread; the\n"
    "agent-tool server cancels on its own deadline and on the client's cancellation, so that a worker it\n"
    "abandons does not run to completion.";

PyType_Slot token_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&token_dealloc)},
    {Py_tp_methods, token_methods},
    {Py_tp_getset, token_getset},
    {Py_tp_doc, const_cast<char*>(kTokenDoc)},
    {0, nullptr},
};

PyType_Spec token_spec = {"builtins.CancelToken", sizeof(CancelTokenObject), 0, kClassFlags, token_slots};

// Cache slot handed to module_class by cancel_token_type; null until the class is first needed.
PyObject* g_cancel_token_type = nullptr;

}  // namespace

PyObject* cancel_token_type() { return module_class(g_cancel_token_type, &token_spec); }

}  // namespace quarvel::py
