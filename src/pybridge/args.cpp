/*
 * Turns the raw arguments of a Python call into C++ values in two stages. Binding comes first: it
 * sorts positional and keyword arguments into one slot per parameter, as borrowed pointers, with
 * nullptr for what was omitted. The caller then passes each filled slot to a converter together
 * with the parameter's name. Failure travels as a false return plus the thread's current
 * exception, to which the converter attaches a note naming the parameter. Helpers that raise
 * without a note, and converters built on other converters, leave the noting to exactly one layer,
 * so a message is not annotated twice.
 */
#include "pybridge/args.hpp"

#include <cstring>
#include <limits>

namespace quarvel::py {
namespace {

// Joins names the way the interpreter words its own messages: one gives 'a', two give 'a' and 'b',
// three give 'a', 'b', and 'c', with a comma before the last "and" only from three names up. An
// empty list gives an empty string.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

// Text without the note (the list converter notes once for the whole parameter).
bool text_value(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        raise_wrong_type(obj, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);  // UnicodeEncodeError for lone surrogates
    if (!data) return false;
    // The explicit size keeps NUL characters inside the text, which a plain C-string assignment
    // would cut at.
    out.assign(data, static_cast<size_t>(size));
    return true;
}

// Recognises numpy's boolean scalar by type name, so numpy is neither imported nor linked. A
// dotted tp_name settles it at once; a bare "bool_" or "bool" counts only if the type's __module__
// is "numpy", since another library may use the same short name. A failed attribute lookup is
// cleared and means "no", leaving no stray exception behind.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    const char* name = type->tp_name;  // "numpy.bool_" / "numpy.bool" for static types
    if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) return true;
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
    if (!module) {
        PyErr_Clear();
        return false;
    }
    bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
    Py_DECREF(module);
    if (!numpy) return false;
    return std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0;
}

bool list_value(PyObject* obj, std::vector<std::string>& out) {
    // A str is itself a sequence, so without the first test "abc" would be accepted as the list
    // "a", "b", "c". Sets and generators fail the second test because they can be iterated but are
    // not sequences.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        raise_wrong_type(obj, "Sequence");
        return false;
    }
    PyObject* iter = PyObject_GetIter(obj);
    if (!iter) return false;
    // Items gather in a local vector and reach `out` only after the last one converts, so a bad
    // item halfway leaves the caller's list untouched.
    std::vector<std::string> items;
    for (;;) {
        PyObject* item = nullptr;
        int rc = iter_next_item(iter, &item);
        if (rc == 0) break;
        if (rc < 0) {
            Py_DECREF(iter);
            return false;
        }
        std::string text;
        bool ok = text_value(item, text);
        Py_DECREF(item);
        if (!ok) {
            Py_DECREF(iter);
            return false;
        }
        items.push_back(std::move(text));
    }
    Py_DECREF(iter);
    out = std::move(items);
    return true;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    PyObject** out) {
    // The raw count may carry the vectorcall offset flag in its top bit; the macro strips it, and
    // the plain number is needed for every comparison and index below.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (Py_ssize_t i = 0; i < sig.count; ++i) out[i] = nullptr;
    // Must come before the copy loop, because `out` has room for only sig.count entries. With one
    // required parameter of three and four values given, the text reads "takes from 1 to 3
    // positional arguments but 4 were given".
    if (nargs > sig.count) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (sig.required == sig.count)
            PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given", sig.display,
                         sig.count, nargs, verb);
        else
            PyErr_Format(PyExc_TypeError, "%s takes from %zd to %zd positional arguments but %zd %s given",
                         sig.display, sig.required, sig.count, nargs, verb);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t match = -1;
        for (Py_ssize_t i = 0; i < sig.count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, key);
            return false;
        }
        // A filled slot means the parameter already came by position or through an earlier
        // keyword, so f(1, a=2) with first parameter `a` ends here.
        if (out[match]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display,
                         sig.names[match]);
            return false;
        }
        // Vectorcall places keyword values right after the positional ones, in the order of
        // kwnames: with two positional arguments, the first keyword's value is args[2].
        out[match] = args[nargs + k];
    }
    // All gaps are collected before raising, so a single error names every missing parameter.
    // Slots from sig.required onward may stay nullptr; the caller applies its default there.
    std::vector<const char*> missing;
    for (Py_ssize_t i = 0; i < sig.required; ++i)
        if (!out[i]) missing.push_back(sig.names[i]);
    if (!missing.empty()) {
        std::string list = quoted_list(missing);
        PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s", sig.display,
                     static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", list.c_str());
        return false;
    }
    return true;
}

// Rebuilds the vectorcall layout, positional values followed by keyword values with a parallel
// tuple of names, so that both call styles share one set of rules and messages.
bool bind_tuple_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    std::vector<PyObject*> vector;
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) vector.push_back(PyTuple_GET_ITEM(args, i));
    PyObject* kwnames = nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = PyTuple_New(PyDict_GET_SIZE(kwargs));
        if (!kwnames) return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference while PyDict_Next only lends one, hence the
            // increment. Name and value are appended in the same step, which keeps position k of
            // both in agreement.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, k++, key);
            vector.push_back(value);
        }
    }
    const bool ok = bind_arguments(sig, vector.data(), nargs, kwnames, out);
    // Releasing the names is fine on success too: `out` points at objects owned by `args` and
    // `kwargs`, not at this tuple or the vector.
    Py_XDECREF(kwnames);
    return ok;
}

void note_parameter(const char* param) {
    // The exception is taken off the thread first because Python code, here add_note, must not be
    // called while one is pending. It is put back at the end whether or not the note could be
    // added.
    PyObject* exc = take_raised_exception();
    if (!exc) return;
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
    if (note) {
        PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
        Py_DECREF(note);
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_Clear();  // keep the original exception
        }
    } else {
        PyErr_Clear();
    }
    restore_raised_exception(exc);
}

void raise_wrong_type(PyObject* obj, const char* expected) {
    if (obj == Py_None)
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    else
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", _PyType_Name(Py_TYPE(obj)),
                     expected);
}

bool to_text(PyObject* obj, const char* param, std::string& out) {
    if (text_value(obj, out)) return true;
    note_parameter(param);
    return false;
}

bool to_text_view(PyObject* obj, const char* param, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        raise_wrong_type(obj, "str");
        note_parameter(param);
        return false;
    }
    Py_ssize_t size = 0;
    // The str object caches and owns this buffer, so there is nothing to free here.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);  // UnicodeEncodeError for lone surrogates
    if (!data) {
        note_parameter(param);
        return false;
    }
    out = std::string_view(data, static_cast<size_t>(size));
    return true;
}

namespace {

// False with ValueError set when the text holds a NUL: the path would be cut there and name another file.
bool nul_free_path(const std::string& text, const char* param) {
    if (text.find('\0') == std::string::npos) return true;
    PyErr_Format(PyExc_ValueError, "embedded null character in %s", param);
    note_parameter(param);
    return false;
}

}  // namespace

bool to_path_text(PyObject* obj, const char* param, std::string& out) {
    // A path is bytes, as the operating system takes it: a str in the file-system encoding with its escapes
    // (os.fsencode: a name that is not UTF-8 comes back to its own bytes), bytes, or an os.PathLike of either.
    PyObject* path = PyOS_FSPath(obj);
    if (!path) {
        PyErr_Clear();
        raise_wrong_type(obj, "str");
        note_parameter(param);
        return false;
    }
    PyObject* bytes = nullptr;
    if (PyUnicode_Check(path)) {
        bytes = PyUnicode_EncodeFSDefault(path);  // UnicodeEncodeError for a surrogate no escape stands for
    } else {
        // PyOS_FSPath returns either str or bytes, so this branch holds bytes. The extra reference
        // lets both branches release `path` and `bytes` once each.
        bytes = Py_NewRef(path);
    }
    Py_DECREF(path);
    if (!bytes) {
        note_parameter(param);
        return false;
    }
    out.assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return nul_free_path(out, param);
}

bool to_path_list(PyObject* obj, const char* param, std::vector<std::string>& out) {
    if (!to_text_list(obj, param, out)) return false;
    // Runs after the whole list has converted, so an item of the wrong type is reported ahead of a
    // NUL in an earlier item. `out` is already filled when this check fails.
    for (const std::string& path : out)
        if (!nul_free_path(path, param)) return false;
    return true;
}

namespace {

// An optional integer argument as a signed 64-bit number: None leaves `present` false; a value beyond 64 bits
// is the interpreter's OverflowError.
bool read_opt_long_long(PyObject* obj, const char* param, bool& present, long long& out) {
    present = obj != Py_None;
    if (!present) return true;
    // Accepts int, bool and other types with __index__; a float such as 3.0 is refused rather than
    // truncated.
    if (!PyIndex_Check(obj)) {
        raise_wrong_type(obj, "int");
        note_parameter(param);
        return false;
    }
    PyObject* index = PyNumber_Index(obj);
    if (!index) {
        note_parameter(param);
        return false;
    }
    out = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is both a legal value and the error marker, so only a pending exception tells them apart.
    if (out == -1 && PyErr_Occurred()) {
        note_parameter(param);
        return false;
    }
    return true;
}

}  // namespace

bool to_opt_u32(PyObject* obj, const char* param, std::optional<uint32_t>& out) {
    bool present = false;
    long long v = 0;
    if (!read_opt_long_long(obj, param, present, v)) return false;
    out.reset();
    if (!present) return true;
    // The accepted range is 0 to 4294967295. Both -1 and 4294967296 fit in 64 bits and therefore
    // fail here, while 2**63 has already failed in read_opt_long_long with the interpreter's own
    // message.
    if (v < 0 || v > static_cast<long long>(std::numeric_limits<uint32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        note_parameter(param);
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

bool to_opt_i64(PyObject* obj, const char* param, std::optional<int64_t>& out) {
    bool present = false;
    long long v = 0;
    if (!read_opt_long_long(obj, param, present, v)) return false;
    out.reset();
    if (present) out = v;
    return true;
}

// Converts through the unsigned call instead of read_opt_long_long, since values from 2**63 to
// 2**64-1 would not fit a signed number. None is a type error here.
bool to_u64(PyObject* obj, const char* param, uint64_t& out) {
    if (!PyIndex_Check(obj)) {
        raise_wrong_type(obj, "int");
        note_parameter(param);
        return false;
    }
    PyObject* index = PyNumber_Index(obj);
    if (!index) {
        note_parameter(param);
        return false;
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(index);  // negative or too large: OverflowError
    Py_DECREF(index);
    // The error marker equals 18446744073709551615, itself a valid argument, so the pending
    // exception decides.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        note_parameter(param);
        return false;
    }
    out = v;
    return true;
}

bool to_f64(PyObject* obj, const char* param, double& out) {
    if (PyFloat_CheckExact(obj) || PyFloat_Check(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // Checks the slots first so that a type without __float__ or __index__ gets this module's
    // wording. A str has number slots for its % operator but neither of these two, so "1.5" is
    // refused; an int passes.
    if (obj == Py_None || !nb || (!nb->nb_float && !nb->nb_index)) {
        raise_wrong_type(obj, "float");
        note_parameter(param);
        return false;
    }
    double v = PyFloat_AsDouble(obj);
    // Reached by a real -1.0 as well as by failures, such as an int too large for a double.
    if (v == -1.0 && PyErr_Occurred()) {
        note_parameter(param);
        return false;
    }
    out = v;
    return true;
}

bool to_opt_f64(PyObject* obj, const char* param, std::optional<double>& out) {
    if (obj == Py_None) {
        out.reset();
        return true;
    }
    double v = 0;
    if (!to_f64(obj, param, v)) return false;
    out = v;
    return true;
}

// Strict on purpose of type, not truthiness: 0, 1 and None are refused, and only Python's bool and
// numpy's are taken.
bool to_bool(PyObject* obj, const char* param, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) {
            note_parameter(param);
            return false;
        }
        out = truth != 0;
        return true;
    }
    raise_wrong_type(obj, "bool");
    note_parameter(param);
    return false;
}

bool to_text_list(PyObject* obj, const char* param, std::vector<std::string>& out) {
    if (list_value(obj, out)) return true;
    note_parameter(param);
    return false;
}

// None gives an empty optional, whereas an empty list gives a present but empty vector, so callers
// can tell the two apart.
bool to_opt_text_list(PyObject* obj, const char* param, std::optional<std::vector<std::string>>& out) {
    if (obj == Py_None) {
        out.reset();
        return true;
    }
    std::vector<std::string> items;
    if (!to_text_list(obj, param, items)) return false;
    out = std::move(items);
    return true;
}

bool check_instance(PyObject* obj, PyTypeObject* type, const char* param) {
    if (PyObject_TypeCheck(obj, type)) return true;
    raise_wrong_type(obj, _PyType_Name(type));
    note_parameter(param);
    return false;
}

}  // namespace quarvel::py
