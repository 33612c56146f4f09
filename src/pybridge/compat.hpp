// CPython compatibility: the module is written against the newest API it uses (free-threaded 3.13+/3.14
// names) and builds on older interpreters (3.11) through the equivalents below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"

// Multi-phase init slot declaring that the module does not need the global interpreter lock (3.13+).
#if defined(Py_mod_gil)
#define QUARVEL_HAVE_MOD_GIL 1
#else
#define QUARVEL_HAVE_MOD_GIL 0
#endif

namespace quarvel::py {

// PyIter_NextItem (3.14): 1 with a new reference in *item, 0 at the end (no exception), -1 with an
// exception set.
inline int iter_next_item(PyObject* iter, PyObject** item) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyIter_NextItem(iter, item);
#else
    if (!PyIter_Check(iter)) {
        *item = nullptr;
        PyErr_Format(PyExc_TypeError, "expected an iterator, got '%.200s'", Py_TYPE(iter)->tp_name);
        return -1;
    }
    *item = PyIter_Next(iter);
    if (*item) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// The exception being raised, taken from the thread (PyErr_GetRaisedException, 3.12); nullptr when none.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Sets `exc` (a reference that is stolen) as the exception being raised (PyErr_SetRaisedException, 3.12).
inline void restore_raised_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (!exc) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// Builds a str from UTF-8 bytes; invalid sequences become U+FFFD (the engine hands out text that may come
// from files). PyUnicodeWriter (3.14) is not needed for a one-piece string.
inline PyObject* str_from_utf8(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// A str of UTF-8 text given in pieces, each ending where a character ends. Each piece is freed once read, so
// that a text of gigabytes is held about once while its str is made, not twice: ASCII text is copied straight
// into the str; other text is decoded piece by piece and joined.
inline PyObject* str_from_utf8_pieces(std::vector<std::string>&& pieces) {
    size_t total = 0;
    bool ascii = true;
    for (const std::string& piece : pieces) {
        total += piece.size();
        ascii = ascii && is_ascii_text(piece);
    }
    if (ascii) {
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(total), 127);
        if (!str) return nullptr;
        char* at = static_cast<char*>(PyUnicode_DATA(str));
        for (std::string& piece : pieces) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
            std::string().swap(piece);
        }
        return str;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(pieces.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        PyObject* part = str_from_utf8(pieces[i]);
        if (!part) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), part);
        std::string().swap(pieces[i]);
    }
    PyObject* empty = PyUnicode_New(0, 0);
    PyObject* joined = empty ? PyUnicode_Join(empty, list) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(list);
    return joined;
}

}  // namespace quarvel::py
