// hook_respond: one tool event of a coding agent answered by the hook, with one log line per call.
#include "pybridge/args.hpp"
#include "pybridge/frame.hpp"
#include "pybridge/hook_entry.hpp"

#include <chrono>
#include <string>

#include "hook/dispatcher.hpp"
#include "hook/hook_log.hpp"
#include "pipeline/symbol_road.hpp"
#include "util/request_services.hpp"

namespace quarvel::py {
namespace {

// Converts the arguments and checks the event name while the interpreter is held, then computes
// the answer with it released, under a fresh request built with HOOK_TIMEOUT_SECS. The computation
// gets plain C++ strings and flags, no Python objects. Its optional text comes back as a str, or
// as None when there is no answer.
constexpr uint64_t HOOK_TIMEOUT_SECS = 30;

const char* const kParams[] = {"event", "stdin_json", "gate"};

// The hook's work on the calling thread with the interpreter released; nothing escapes it, and every call
// leaves its log line.
std::optional<std::string> respond_and_log(bool is_post, std::string_view payload, bool gate) {
    const auto start = std::chrono::steady_clock::now();
    // The one start instant goes to both the logging wrapper and the event's answer, so the two
    // measure from the same moment; argument conversion lies before it.
    return hook::respond_logged(is_post, start, [&](hook::HookOutcome& outcome) {
        const RequestPtr run = new_request(read_resource_limits(HOOK_TIMEOUT_SECS), HOOK_TIMEOUT_SECS);
        return hook::respond_to_hook_event(is_post, payload, gate, start, run, outcome);
    });
}

PyObject* hook_respond_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"hook_respond()", kParams, 3, 2};
    PyObject* b[3];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string event, payload;
    bool gate = false;
    if (!to_text(b[0], "event", event)) return nullptr;
    if (!to_text(b[1], "stdin_json", payload)) return nullptr;
    if (b[2] && !to_bool(b[2], "gate", gate)) return nullptr;
    bool is_post = false;
    // The match is exact and case-sensitive: "PostToolUse" raises ValueError. A gate that fails
    // conversion is reported before an unknown event.
    if (event == "posttooluse") {
        is_post = true;
    } else if (event != "pretooluse") {
        const std::string message = "unknown hook event " + quoted_literal(event) + ": pretooluse or posttooluse";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return nullptr;
    }
    // Capturing locals by reference holds because detached_request joins its thread before it
    // returns or throws.
    std::optional<std::string> answer = detached_request([&] { return respond_and_log(is_post, payload, gate); });
    // Only a missing answer gives None; an empty string would come back as an empty str.
    if (!answer) Py_RETURN_NONE;
    return str_from_utf8(*answer);
}

}  // namespace

PyMethodDef hook_respond_def = {
    "hook_respond", fast_method<hook_respond_body>(), METH_FASTCALL | METH_KEYWORDS,
    "hook_respond(event, stdin_json, gate=False)\n--\n\n"
    "Answers one tool event of a coding agent (\"pretooluse\" or \"posttooluse\") given its JSON payload:\n"
    "the JSON answer to emit, or None for silence. Never raises after the event name is checked (but for what\n"
    "a signal handler of the host raises, as Ctrl-C does, which ends the review at once); one line\n"
    "per call goes to the hook log."};

}  // namespace quarvel::py
