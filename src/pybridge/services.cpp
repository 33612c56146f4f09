// Single-service functions: language detection, token counting, the secret-path policy, the credential
// sanitizer and the withheld paths.
#include "pybridge/services.hpp"

#include "pybridge/args.hpp"
#include "pybridge/frame.hpp"

#include "pipeline/mod.hpp"
#include "util/languages.hpp"
#include "util/sanitize.hpp"
#include "util/secret_paths.hpp"
#include "util/tokenizer.hpp"

#include <string>
#include <vector>

namespace quarvel::py {

// Builds the three parts first and the tuple last. Until the tuple exists this function owns each
// part, so every failure branch must release exactly the parts made so far before returning null;
// a part added here needs a release in each later branch.
PyObject* redactions_triple(std::string_view text, uint64_t count, const std::vector<std::string>& rules) {
    PyObject* s = str_from_utf8(text);
    if (!s) return nullptr;
    PyObject* n = PyLong_FromUnsignedLongLong(count);
    if (!n) {
        Py_DECREF(s);
        return nullptr;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rules.size()));
    if (!list) {
        Py_DECREF(s);
        Py_DECREF(n);
        return nullptr;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        PyObject* r = str_from_utf8(rules[i]);
        if (!r) {
            Py_DECREF(s);
            Py_DECREF(n);
            Py_DECREF(list);
            return nullptr;
        }
        // The list takes over the reference to r, so releasing the list also frees the strings
        // already stored. Slots not yet filled are null, which list deallocation skips, so
        // dropping a half-filled list works.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), r);
    }
    PyObject* tuple = PyTuple_New(3);
    if (!tuple) {
        Py_DECREF(s);
        Py_DECREF(n);
        Py_DECREF(list);
        return nullptr;
    }
    // The tuple takes over all three references; releasing s, n or list after this point would
    // free them twice.
    PyTuple_SET_ITEM(tuple, 0, s);
    PyTuple_SET_ITEM(tuple, 1, n);
    PyTuple_SET_ITEM(tuple, 2, list);
    return tuple;
}

namespace {

const char* const kPathParam[] = {"path"};
const char* const kTextParam[] = {"text"};

PyObject* get_language_for_file_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"get_language_for_file()", kPathParam, 1, 1};
    PyObject* bound[1];
    if (!bind_arguments(sig, args, nargsf, kwnames, bound)) return nullptr;
    std::string path;
    if (!to_path_text(bound[0], "path", path)) return nullptr;
    auto lang = language_for_file(path);
    // Having no known language is an ordinary answer, given as None. A null return is kept for
    // failures, where Python expects an exception to be set.
    if (!lang) Py_RETURN_NONE;
    return str_from_utf8(*lang);
}

PyObject* is_secret_path_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"is_secret_path()", kPathParam, 1, 1};
    PyObject* bound[1];
    if (!bind_arguments(sig, args, nargsf, kwnames, bound)) return nullptr;
    std::string path;
    if (!to_path_text(bound[0], "path", path)) return nullptr;
    return PyBool_FromLong(path_is_secret(path) ? 1 : 0);
}

PyObject* sanitize_text_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"sanitize_text()", kTextParam, 1, 1};
    PyObject* bound[1];
    if (!bind_arguments(sig, args, nargsf, kwnames, bound)) return nullptr;
    // The text goes into a string of this call's own, so the scan below works on plain C++ data
    // while other threads run.
    std::string text;
    if (!to_text(bound[0], "text", text)) return nullptr;
    // Long texts take a while even in linear time: other Python threads run meanwhile.
    SanitizedText s = detached([&] { return sanitize_secrets(text); });
    // Python objects are created only here, once the detached work has returned. The count covers
    // replacements and the list names each rule once: two AWS keys and one GitHub token give 3
    // with aws_access_key and github_token.
    return redactions_triple(s.text, s.count, s.categories);
}

PyObject* count_tokens_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"count_tokens()", kTextParam, 1, 1};
    PyObject* bound[1];
    if (!bind_arguments(sig, args, nargsf, kwnames, bound)) return nullptr;
    // Counted in place: the str's own UTF-8 form (kept alive by the call's argument), not a copy.
    std::string_view text;
    if (!to_text_view(bound[0], "text", text)) return nullptr;
    // The lambda returns a Result instead of raising, because Python's error state may not be
    // touched while the interpreter lock is released. Reading the view there works because a str
    // never changes.
    Result<uint32_t> counted = detached([&]() -> Result<uint32_t> {
        auto c = count_tokens_o200k(text);
        // A failed count is passed on as it is; the factor applies only to a real count, so
        // callers get the adjusted number, not the raw one.
        if (!c.ok()) return c;
        return apply_token_safety_factor(c.value());
    });
    if (!counted.ok()) {
        raise_engine_error(counted.error());
        return nullptr;
    }
    return PyLong_FromUnsignedLong(counted.value());
}

// The order here fixes the slots: b[0] is read as root_dir and b[1] as rel_paths.
const char* const kWithheldParams[] = {"root_dir", "rel_paths"};

PyObject* withheld_paths_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"withheld_paths()", kWithheldParams, 2, 2};
    PyObject* b[2];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir;
    std::vector<std::string> rel_paths;
    if (!to_path_text(b[0], "root_dir", root_dir)) return nullptr;
    // Both arguments are converted to C++ values before the detached call, so the work below
    // touches no Python object.
    if (!to_path_list(b[1], "rel_paths", rel_paths)) return nullptr;
    std::vector<std::string> withheld = detached_request([&] { return withheld_paths_of(root_dir, rel_paths, DEFAULT_GIT_TIMEOUT_SECS); });
    // When nothing is withheld the result is an empty list, not None.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(withheld.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < withheld.size(); ++i) {
        PyObject* s = str_from_utf8(withheld[i]);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
}

}  // namespace

// CPython reads the docstring text up to the "--" line as the signature shown by inspect. It is
// separate from the Signature used for binding, so the name and parameters must be kept the same
// in both places.
PyMethodDef get_language_for_file_def = {"get_language_for_file", fast_method<get_language_for_file_body>(),
                                         METH_FASTCALL | METH_KEYWORDS, "get_language_for_file(path)\n--\n\n"};

PyMethodDef count_tokens_def = {"count_tokens", fast_method<count_tokens_body>(), METH_FASTCALL | METH_KEYWORDS,
                                "count_tokens(text)\n--\n\n"};

PyMethodDef withheld_paths_def = {
    "withheld_paths", fast_method<withheld_paths_body>(), METH_FASTCALL | METH_KEYWORDS,
    "withheld_paths(root_dir, rel_paths)\n--\n\n"
    "Which of `rel_paths` the engine withholds (secret by name, inside .git, or ignored as git resolves\n"
    "it, also where a symbolic link leads, and every path that leaves the tree), so that the agent-tool\n"
    "server's fetch refuses exactly what selection refuses; it runs off the interpreter lock because it\n"
    "spawns git check-ignore."};

PyMethodDef is_secret_path_def = {
    "is_secret_path", fast_method<is_secret_path_body>(), METH_FASTCALL | METH_KEYWORDS,
    "is_secret_path(path)\n--\n\n"
    "The engine's secret-path policy, for the host's tree mode and its agent-tool server."};

// The three results the docstring lists are the slots of redactions_triple, in the same order.
PyMethodDef sanitize_text_def = {
    "sanitize_text", fast_method<sanitize_text_body>(), METH_FASTCALL | METH_KEYWORDS,
    "sanitize_text(text)\n--\n\n"
    "The credential sanitizer for texts the host reads itself (tree mode, the agent-tool server's\n"
    "fetch and glob tools): the clean text, how many credential shapes were replaced, and which."};

}  // namespace quarvel::py
