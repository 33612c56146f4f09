/*
 * Builds the JSON answers that a hook gives before or after a tool use, and picks the tag under
 * which each outcome is logged. The answer functions choose a wording and pass it to
 * write_hook_answer, which sanitizes it and lets answer_object write the JSON; the strict refusal
 * goes straight to answer_object with a constant text. Several of them also set the tag in the
 * shared HookOutcome, which logged_tag reads, so the answer has to be built before the tag is
 * asked for.
 */
#include "hook/answers.hpp"

#include "util/json.hpp"
#include "util/markdown.hpp"
#include "util/sanitize.hpp"
#include "util/types.hpp"

namespace quarvel::hook {
namespace {

std::string_view event_name(bool is_post) { return is_post ? "PostToolUse" : "PreToolUse"; }

// A null pointer leaves its keys out altogether. The permission decision is written only with a
// reason, so passing null for `deny_reason` never blocks the tool.
std::string answer_object(bool is_post, const std::string* context, const std::string* deny_reason) {
    std::string out;
    {
        // Both writers end with this block, the inner one first, before `out` is returned.
        json::ScreenedObjectWriter top(out);
        json::ScreenedObjectWriter o(top.key("hookSpecificOutput"));
        o.text("hookEventName", event_name(is_post));
        if (context != nullptr) o.text("additionalContext", *context);
        if (deny_reason != nullptr) {
            o.text("permissionDecision", "deny");
            o.text("permissionDecisionReason", *deny_reason);
        }
    }
    return out;
}

}  // namespace

// A silent result brings its own tag. Otherwise the outcome's tag counts, and "shown" stands for
// an answer that set none.
std::string_view logged_tag(const HookResult& result, const HookOutcome& outcome) {
    if (const auto* silence = std::get_if<HookSilence>(&result)) return silence->tag;
    return outcome.tag.value_or("shown");
}

std::string write_hook_answer(bool is_post, std::string_view text, bool deny) {
    // Whatever the agent is shown passes the credential sanitizer first.
    const std::string context = sanitize_secrets(text).text;
    // A tool that has already run cannot be refused, so after the event `deny` is dropped and only
    // the context is sent.
    if (!deny || is_post) return answer_object(is_post, &context, nullptr);
    const std::string reason = "quarvel impact gate: this change was not reviewed yet. " + context +
                               "\nRun the same command again to proceed.";
    return answer_object(is_post, &context, &reason);
}

std::string answer_with_review(bool gate, bool is_post, std::string_view text, bool partial, HookOutcome& outcome) {
    // A partial review is shown but never denies, even with the gate on.
    const bool deny = gate && !partial;
    if (deny) outcome.tag = "denied";
    return write_hook_answer(is_post, text, deny);
}

namespace {

constexpr std::string_view FOLDER_REASON = "it changes into a directory the hook cannot resolve";
constexpr std::string_view CUT_SHORT_REASON = "the hook's time ran out before it was read whole";

std::string unanalysed_answer(bool is_post, std::string_view tag, std::string_view reason, HookOutcome& outcome) {
    outcome.tag = tag;
    std::string text = "quarvel did not analyse this command: ";
    text += reason;
    text += ". Run `quarvel <repo> --diff --mode impact` in that repository before going on.";
    return write_hook_answer(is_post, text, false);
}

// What the line holds that the gate did not read, in the words of the README's list.
std::string_view unread_reason(UnreadKind kind) {
    switch (kind) {
    case UnreadKind::Syntax: return "it holds a construct outside the shell syntax the gate reads";
    case UnreadKind::Program: return "it runs a program or git command the gate does not read";
    case UnreadKind::Setting: return "its git reads a setting or runs a hook the gate does not model";
    case UnreadKind::Folder: return FOLDER_REASON;
    case UnreadKind::CutShort: return CUT_SHORT_REASON;
    case UnreadKind::Shell: break;
    }
    // Reached by Shell, and by any value outside the enumerators, so every path returns a reason.
    return "its git runs inside a subshell, eval or command substitution";
}

}  // namespace

std::string unanalysed_command_answer(bool is_post, std::string_view tag, HookOutcome& outcome, UnreadKind kind) {
    // `kind` matters only for "unsupported-syntax". Other tags start from the subshell wording,
    // which the chain below replaces for the tags it knows; an unlisted tag keeps it.
    std::string_view reason = unread_reason(tag == "unsupported-syntax" ? kind : UnreadKind::Shell);
    if (tag == "unresolved-dir") reason = FOLDER_REASON;
    else if (tag == "error:record") reason = "its repository path is not valid UTF-8, so its state could not be recorded";
    else if (tag == "index-commit") reason = "it commits the staged change through a command the gate does not review";
    else if (tag == "timeout") reason = CUT_SHORT_REASON;
    else if (tag == "no-range") reason = "the hook could not read the change it lands";
    else if (tag == "unresolved-ref") reason = "the hook could not resolve the branches it names";
    else if (tag == "error:panic") reason = "the hook failed before it was read whole";
    else if (tag == "error:git") reason = "git could not answer for its repository";
    return unanalysed_answer(is_post, tag, reason, outcome);
}

std::string unfinished_review_answer(bool is_post, std::string_view tag, HookOutcome& outcome) {
    return unanalysed_answer(is_post, tag, "the review of its change did not finish", outcome);
}

std::string nothing_outside_answer(bool is_post, HookOutcome& outcome) {
    outcome.tag = "empty";
    std::string text = "quarvel: ";
    text += outcome.base ? util::code_span(*outcome.base) : std::string("this change");
    text += " reaches nothing outside the diff.";
    return write_hook_answer(is_post, text, false);
}

// Returns bare text, not a JSON answer. An `earlier` of only white space counts as empty and gets
// the shorter wording.
std::string reminder_text(bool is_post, std::string_view earlier) {
    std::string text = "quarvel: this command ";
    text += is_post ? "recorded" : "records";
    text += " a change whose impact was ";
    const std::string_view trimmed = trim_unicode_white_space(earlier);
    if (trimmed.empty()) {
        text += "reviewed earlier";
    } else {
        text += "shown earlier in this session: ";
        text += trimmed;
    }
    text += ". Those callers still apply; confirm they were checked before going on.";
    return text;
}

// Takes the form used before the tool runs, the only one that can deny, and sends no context.
std::string strict_refusal_answer() {
    const std::string reason(STRICT_REFUSAL_REASON);
    return answer_object(false, nullptr, &reason);
}

}  // namespace quarvel::hook
