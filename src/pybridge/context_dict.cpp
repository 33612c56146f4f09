/*
 * Converts a JSON tree into Python objects by recursion: json_to_python picks the conversion from
 * the value's kind, and the list and dict builders call it again for their children. Every step
 * returns a new reference, or nullptr with an exception set. A builder that receives nullptr
 * releases its partial container and passes the failure up, so the caller gets a whole tree or
 * nothing. The context result takes the same path after being turned into a JSON document.
 */
#include "pybridge/context_dict.hpp"

#include <cstdint>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "pipeline/context_document.hpp"

namespace quarvel::py {
namespace {

PyObject* str_of(const boost::json::string& s) { return str_from_utf8(std::string_view(s.data(), s.size())); }

PyObject* list_of(const boost::json::array& array) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(array.size()));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const boost::json::value& item : array) {
        PyObject* o = json_to_python(item);
        if (!o) {
            Py_DECREF(list);
            return nullptr;
        }
        // Slots not yet filled are null, which list deallocation tolerates, so the early return
        // above can drop a partly built list.
        PyList_SET_ITEM(list, i++, o);  // steals
    }
    return list;
}

PyObject* dict_of(const boost::json::object& object) {
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (const auto& member : object) {
        PyObject* key = str_from_utf8(std::string_view(member.key().data(), member.key().size()));
        if (!key) {
            Py_DECREF(dict);
            return nullptr;
        }
        PyObject* value = json_to_python(member.value());
        if (!value) {
            Py_DECREF(key);
            Py_DECREF(dict);
            return nullptr;
        }
        // Unlike PyList_SET_ITEM, this takes its own references to key and value, so both local
        // ones are released whether or not it succeeds.
        const int rc = PyDict_SetItem(dict, key, value);
        Py_DECREF(key);
        Py_DECREF(value);
        if (rc < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

}  // namespace

PyObject* json_to_python(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            Py_RETURN_NONE;
        case boost::json::kind::bool_:
            return PyBool_FromLong(value.get_bool() ? 1 : 0);
        case boost::json::kind::int64:
            return PyLong_FromLongLong(value.get_int64());
        case boost::json::kind::uint64: {
            const uint64_t v = value.get_uint64();
            // Both branches yield an ordinary Python int. 9223372036854775807 still takes the
            // signed call; 9223372036854775808 needs the unsigned one, as the cast would make it
            // negative.
            if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return PyLong_FromLongLong(static_cast<long long>(v));
            return PyLong_FromUnsignedLongLong(v);
        }
        case boost::json::kind::double_:
            return PyFloat_FromDouble(value.get_double());
        case boost::json::kind::string:
            return str_of(value.get_string());
        case boost::json::kind::array:
            return list_of(value.get_array());
        case boost::json::kind::object:
            return dict_of(value.get_object());
    }
    // Placed after the switch, not in a default case; it turns a kind matching no case into an
    // exception, so nullptr is not returned without one.
    PyErr_SetString(PyExc_RuntimeError, "unknown JSON value kind");
    return nullptr;
}

PyObject* context_result_to_dict(DiffContextResult result, bool has_elapsed, double elapsed_ms) {
    // The document stays alive until dict_of returns, and its strings are copied into Python
    // objects, so the dict keeps no pointer into it.
    const boost::json::object document = context_document_value(result, has_elapsed, elapsed_ms);
    return dict_of(document);
}

}  // namespace quarvel::py
