#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <fstream>

#include "support/credential_check.hpp"
#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "hook/answers.hpp"
#include "hook/hook_log.hpp"
#include "hook/state.hpp"
#include "hook/workers.hpp"

namespace quarvel::hook {
namespace state_test {
namespace {

namespace fs = std::filesystem;
using git::testing::TempDir;
using quarvel::testing::ScopedEnv;

// Points every state-directory variable at a fresh temporary folder.
struct StateEnv {
    TempDir dir;
    ScopedEnv cache{"QUARVEL_CACHE_DIR", dir.str()};
    ScopedEnv xdg{"XDG_CACHE_HOME", std::nullopt};
    fs::path state() const { return dir.path() / "quarvel"; }
};

TEST(HookState, DirectoryChoiceAndFallback) {
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.str());
    ScopedEnv user("USER", "u1");
    {
        // An uncreatable primary candidate falls back under TMPDIR; XDG and HOME are not tried.
        ScopedEnv cache("QUARVEL_CACHE_DIR", "/proc/none");
        ScopedEnv xdg("XDG_CACHE_HOME", tmp.str());
        EXPECT_EQ(hook_state_dir(), tmp.path() / "quarvel-u1");
    }
    {
        // An empty or relative value counts as unset: the next variable decides.
        ScopedEnv cache("QUARVEL_CACHE_DIR", "relative/dir");
        ScopedEnv xdg("XDG_CACHE_HOME", (tmp.path() / "xdg").string());
        EXPECT_EQ(hook_state_dir(), tmp.path() / "xdg" / "quarvel");
        struct stat st {};
        ASSERT_EQ(::stat((tmp.path() / "xdg" / "quarvel").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        // A fallback directory planted as a symbolic link by someone else is not used.
        ScopedEnv cache("QUARVEL_CACHE_DIR", std::nullopt);
        ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
        ScopedEnv home("HOME", std::nullopt);
        ScopedEnv user2("USER", "u2");
        fs::create_directory(tmp.path() / "elsewhere");
        fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "quarvel-u2");
        EXPECT_EQ(hook_state_dir(), std::nullopt);
    }
}

TEST(HookState, NamesAndKeys) {
    EXPECT_EQ(sanitize_session_id(std::string("ab/c d.e")), "abcde");
    EXPECT_EQ(session_state_key("rec-x", std::string("ab/c d.e")), "rec-x.abcde");
    EXPECT_EQ(session_state_key("rec-x", std::string("/./")), "rec-x");
    EXPECT_EQ(session_state_key("rec-x", std::nullopt), "rec-x");
    EXPECT_EQ(sanitize_session_id(std::string(100, 'a')), std::string(64, 'a'));
    // FNV-1a 64 over the single zero byte.
    EXPECT_EQ(state_key("", std::nullopt), "before-af63bd4c8601b7df");
    EXPECT_EQ(state_key("git push", std::string("s1")).substr(0, 7), "before-");
    EXPECT_EQ(state_key("git push", std::string("s1")).size(), 7u + 16 + 3);
}

TEST(HookState, FilesRoundTripAndFreshness) {
    StateEnv env;
    EXPECT_FALSE(state_file_is_fresh("try-a", STATE_FRESH_SECS));
    EXPECT_EQ(read_retry_counter("try-a"), 0u);
    const std::vector<std::pair<std::string, uint32_t>> counters = {
        {"2\n", 2}, {" +1 ", 1}, {"-1", 0}, {"two", 0}, {"", 0}, {"99999999999", 0}};
    for (const auto& [text, want] : counters) {
        write_state_file("try-a", text);
        EXPECT_EQ(read_retry_counter("try-a"), want) << text;
    }
    struct stat st {};
    ASSERT_EQ(::stat((env.state() / "seen" / "try-a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write_review_record("id-p", "callers", true);
    EXPECT_EQ(read_review_record("id-p", 100), std::make_pair(std::string("callers"), true));
    write_review_record("id-p", "", true);
    EXPECT_EQ(read_review_record("id-p", 100), std::make_pair(std::string(), true));
    write_review_record("id-p", "x", false);
    EXPECT_EQ(read_review_record("id-p", 100), std::make_pair(std::string("x"), false));

    // An old file stops counting; so does one from the future.
    const fs::path file = env.state() / "seen" / "id-p";
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_FALSE(state_file_is_fresh("id-p", STATE_FRESH_SECS));
    EXPECT_EQ(read_review_record("id-p", STATE_FRESH_SECS), std::nullopt);
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(state_file_is_fresh("id-p", STATE_FRESH_SECS));

    // Text that is not UTF-8 is absent: an empty text would be an empty review, which vouches for a change.
    write_state_file("id-q", std::string("\xff\xfe", 2));
    EXPECT_EQ(read_fresh_state_file("id-q", 100), std::nullopt);
    EXPECT_EQ(read_review_record("id-q", 100), std::nullopt);
    remove_state_file("id-q");
    remove_state_file("id-q");
    EXPECT_EQ(read_fresh_state_file("id-q", 100), std::nullopt);
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(env.state() / "seen")) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);

    // A record that is not a regular file is skipped, never read as an empty (vouching) review.
    write_review_record("id-r", "callers", false);
    ASSERT_EQ(::mkfifo((env.state() / "seen" / "id-fifo").c_str(), 0600), 0);
    fs::create_symlink(env.state() / "seen" / "id-r", env.state() / "seen" / "id-link");
    EXPECT_EQ(read_review_record("id-fifo", 100), std::nullopt);
    EXPECT_EQ(read_review_record("id-link", 100), std::nullopt);
    EXPECT_FALSE(state_file_is_fresh("id-fifo", 100));
}

// A review record is whole or none: one emptied or cut anywhere (what a crash or a full disk leaves), or one
// that does not end as records end (an older build's), is no review, never an empty (vouching) one.
TEST(HookState, ACutReviewRecordIsNone) {
    StateEnv env;
    const fs::path file = env.state() / "seen" / "id-cut";
    for (const auto& [text, partial] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"callers: a.py", false}, {"hint\nend 3\nmore", true}}) {
        write_review_record("id-cut", text, partial);
        ASSERT_EQ(read_review_record("id-cut", 100), std::make_pair(text, partial));
        const std::string whole = git::testing::read_file(file);
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            git::testing::write_file(file, whole.substr(0, cut));
            EXPECT_EQ(read_review_record("id-cut", 100), std::nullopt) << text << " cut at " << cut;
        }
        git::testing::write_file(file, whole + "x");
        EXPECT_EQ(read_review_record("id-cut", 100), std::nullopt) << "bytes after the end";
    }
    git::testing::write_file(file, "callers: a.py");
    EXPECT_EQ(read_review_record("id-cut", 100), std::nullopt) << "a record without its end";
}

// Files past the freshness window are removed by later writes, a bounded number per write; fresh files, and
// what is not a regular file, stay.
TEST(HookState, WritesRemoveWhatIsPastTheWindow) {
    StateEnv env;
    write_state_file("try-fresh", "1");
    const fs::path seen = env.state() / "seen";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
    constexpr int STALE = 300;
    for (int i = 0; i < STALE; ++i) {
        const fs::path f = seen / ("rec-" + std::to_string(i));
        git::testing::write_file(f, "");
        fs::last_write_time(f, old);
    }
    fs::create_directory(seen / "folder");
    fs::last_write_time(seen / "folder", old);
    fs::create_symlink(seen / "try-fresh", seen / "link");
    auto count = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(seen)) n += e.path().filename().string().starts_with("rec-") ? 1 : 0;
        return n;
    };
    size_t left = count(), writes = 0;
    while (left > 0 && writes < 200) {
        write_state_file("try-fresh", "1");
        ++writes;
        const size_t now = count();
        EXPECT_LE(left - now, 64u) << "bounded work per write";
        left = now;
    }
    EXPECT_EQ(left, 0u) << "after " << writes << " writes";
    EXPECT_TRUE(fs::exists(seen / "try-fresh"));
    EXPECT_TRUE(fs::is_directory(seen / "folder"));
    EXPECT_TRUE(fs::is_symlink(seen / "link"));
}

// A state folder another user may write is not used, nor a record or marker another user may have written:
// it is absent (the change is reviewed again), never an empty review, and its age is looked at under the same
// rules as its text.
TEST(HookState, WhatAnotherUserMayWriteIsNotUsed) {
    StateEnv env;
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.str());
    ScopedEnv user("USER", "u3");
    write_state_file("rec-w", "callers");
    EXPECT_EQ(read_fresh_state_file("rec-w", 100), "callers");
    EXPECT_TRUE(state_file_is_fresh("rec-w", 100));
    const fs::path seen = env.state() / "seen";
    const fs::path record = seen / "rec-w";
    auto refused = [&](const char* how) {
        EXPECT_EQ(read_fresh_state_file("rec-w", 100), std::nullopt) << how;
        EXPECT_EQ(read_review_record("rec-w", 100), std::nullopt) << how;
        EXPECT_FALSE(state_file_is_fresh("rec-w", 100)) << how;
    };
    ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
    refused("a record others may write");
    ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(seen.c_str(), 0777), 0);
    refused("a folder others may write");
    EXPECT_EQ(hook_state_dir(), tmp.path() / "quarvel-u3") << "its files could be neither trusted nor replaced";
    ASSERT_EQ(::chmod(seen.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(record.c_str(), 4242, 4242), 0);
        refused("a record of another user");
        ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
    }
    EXPECT_EQ(read_fresh_state_file("rec-w", 100), "callers");
    ASSERT_EQ(::chmod(env.state().c_str(), 0777), 0);
    EXPECT_EQ(hook_state_dir(), tmp.path() / "quarvel-u3");
}

// Every answer the agent is shown, the deny reason included, holds no credential of the text it was given.
TEST(HookAnswers, TheWriterScreensEveryText) {
    const std::string text = quarvel::testing::with_credential("review");
    for (const bool is_post : {false, true})
        for (const bool deny : {false, true})
            EXPECT_GT(quarvel::testing::redacted_strings(write_hook_answer(is_post, text, deny)), 0u);
}

TEST(HookAnswers, ExactTexts) {
    EXPECT_EQ(write_hook_answer(false, "x", false),
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"x"}})");
    EXPECT_EQ(write_hook_answer(false, "a\n\"b", true),
              R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a\n\"b",)"
              R"("permissionDecision":"deny","permissionDecisionReason":"quarvel impact gate: this change was not )"
              R"(reviewed yet. a\n\"b\nRun the same command again to proceed."}})");
    EXPECT_EQ(write_hook_answer(true, "x", true),
              R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"x"}})");
    HookOutcome outcome;
    (void)answer_with_review(true, true, "x", false, outcome);
    EXPECT_EQ(outcome.tag, std::optional<std::string_view>("denied"));
    HookOutcome partial;
    (void)answer_with_review(true, false, "x", true, partial);
    EXPECT_EQ(partial.tag, std::nullopt);

    EXPECT_EQ(STRICT_REFUSAL_REASON.size(), 243u);
    EXPECT_EQ(strict_refusal_answer(),
              std::string(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)") +
                  R"("permissionDecisionReason":")" + std::string(STRICT_REFUSAL_REASON) + "\"}}");

    HookOutcome o2;
    EXPECT_NE(unanalysed_command_answer(false, "unresolved-dir", o2)
                  .find("quarvel did not analyse this command: it changes into a directory the hook cannot resolve. "
                        "Run `quarvel <repo> --diff --mode impact` in that repository before going on."),
              std::string::npos);
    EXPECT_EQ(o2.tag, std::optional<std::string_view>("unresolved-dir"));
    HookOutcome o3;
    o3.base = "abc..def";
    EXPECT_NE(nothing_outside_answer(true, o3).find("quarvel: `abc..def` reaches nothing outside the diff."),
              std::string::npos);
    EXPECT_EQ(reminder_text(true, " \n "),
              "quarvel: this command recorded a change whose impact was reviewed earlier. Those callers still apply; "
              "confirm they were checked before going on.");
    EXPECT_EQ(reminder_text(false, " r \n"),
              "quarvel: this command records a change whose impact was shown earlier in this session: r. Those "
              "callers still apply; confirm they were checked before going on.");
    // Whatever the agent is shown passes the credential sanitizer.
    const std::string secret = "ghp_" + std::string(36, 'a');
    EXPECT_EQ(write_hook_answer(true, "key " + secret, false).find(secret), std::string::npos);
}

TEST(HookLog, LineFieldsAndRotation) {
    HookOutcome outcome;
    outcome.session_id = "ab/c d";
    outcome.root = "/r/with\nbreak and space";
    outcome.base = "a b";
    outcome.trigger = "commit";
    EXPECT_EQ(hook_log_line(12, false, outcome, "shown", 1999),
              "12 abcd PreToolUse commit a?b shown 1999ms /r/with?break and space\n");
    HookOutcome empty;
    empty.session_id = "!!";
    EXPECT_EQ(hook_log_line(0, true, empty, "error:payload", 0), "0 - PostToolUse - - error:payload 0ms -\n");

    StateEnv env;
    append_hook_log("one\n");
    const fs::path log = env.state() / "hook.log";
    {
        std::ofstream f(log, std::ios::app);
        f << std::string(HOOK_LOG_ROTATE_BYTES, 'x');
    }
    append_hook_log("two\n");  // exactly 4 MiB plus "one\n": rotated first
    EXPECT_EQ(git::testing::read_file(log), "two\n");
    EXPECT_EQ(fs::file_size(env.state() / "hook.log.1"), HOOK_LOG_ROTATE_BYTES + 4);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every field is one field of one line for any reader: the Unicode line and paragraph separators, the C1
// controls and bytes that are not UTF-8 are escaped, and no field writes a credential, the root included.
TEST(HookLog, FieldsHoldNoLineBreakOfAnyReaderNorACredential) {
    const std::string secret = "ghp_" + std::string(36, 'a');
    const std::vector<std::pair<std::string, std::string>> roots = {
        {"/r/a\u2028b", "/r/a?b"},
        {"/r/a\u2029b", "/r/a?b"},
        {"/r/a\u0085b", "/r/a?b"},
        {"/r/a\u009bb", "/r/a?b"},
        {"/r/a\xff\x85" "b", "/r/a??b"},
        {"/r/\u00e9t\u00e9 d\u2027", "/r/\u00e9t\u00e9 d\u2027"},
    };
    for (const auto& [root, want] : roots) {
        HookOutcome outcome;
        outcome.root = root;
        outcome.base = "a\u2028b";
        outcome.trigger = "c\u0085";
        EXPECT_EQ(hook_log_line(1, false, outcome, "shown", 2), "1 - PreToolUse c? a?b shown 2ms " + want + "\n");
    }
    HookOutcome outcome;
    outcome.root = "/home/u/" + secret + "/repo";
    outcome.base = "https://u:" + secret + "@host/x";
    outcome.trigger = secret;
    const std::string line = hook_log_line(1, false, outcome, "shown", 2);
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_NE(line.find("REDACTED"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// What one call writes goes to one folder: the folder of the call's start, however the variables that name
// it change during the call.
TEST(HookLog, OneCallWritesIntoOneFolder) {
    StateEnv env;
    TempDir other;
    const auto start = std::chrono::steady_clock::now();
    (void)respond_logged(true, start, [&](HookOutcome&) {
        write_state_file("pin-a", "1");
        ScopedEnv moved("QUARVEL_CACHE_DIR", other.str());
        write_state_file("pin-b", "2");
        EXPECT_EQ(read_fresh_state_file("pin-a", 100), "1");
        return HookResult{HookSilence{"clean"}};
    });
    EXPECT_TRUE(fs::exists(env.state() / "seen" / "pin-a"));
    EXPECT_TRUE(fs::exists(env.state() / "seen" / "pin-b"));
    EXPECT_TRUE(fs::exists(env.state() / "hook.log"));
    EXPECT_FALSE(fs::exists(other.path() / "quarvel")) << "nothing in the other folder";
    ScopedEnv moved("QUARVEL_CACHE_DIR", other.str());
    EXPECT_EQ(hook_state_dir(), other.path() / "quarvel") << "the next call resolves the folder again";
}

// A line is whole or absent: a file that ends inside a line (a crash) gets the new line on a line of its own.
TEST(HookLog, ALineStartsOnALineOfItsOwn) {
    StateEnv env;
    append_hook_log("one\n");
    const fs::path log = env.state() / "hook.log";
    {
        std::ofstream f(log, std::ios::app);
        f << "cut sho";
    }
    append_hook_log("two\n");
    EXPECT_EQ(git::testing::read_file(log), "one\ncut sho\ntwo\n");
}

TEST(HookLog, EveryCallLeavesOneLineWithItsTag) {
    StateEnv env;
    const auto start = std::chrono::steady_clock::now();
    struct Case {
        std::function<HookResult(HookOutcome&)> respond;
        bool answered;
        std::string tag;
    };
    const std::vector<Case> cases = {
        {[](HookOutcome&) { return HookResult{HookAnswerText{"{}"}}; }, true, "shown"},
        {[](HookOutcome& o) {
             o.tag = "denied";
             return HookResult{HookAnswerText{"{}"}};
         },
         true, "denied"},
        {[](HookOutcome&) { return HookResult{HookSilence{"clean"}}; }, false, "clean"},
        // A failure shows nothing, whatever the outcome held when it struck.
        {[](HookOutcome&) -> HookResult { throw std::runtime_error("boom"); }, false, "error:panic"},
        {[](HookOutcome& o) -> HookResult {
             o.trigger = "commit";
             o.tag = "denied";
             throw std::bad_alloc();
         },
         false, "error:panic"},
    };
    const fs::path log = env.state() / "hook.log";
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(log, ec);
        const std::optional<std::string> answer = respond_logged(true, start, c.respond);
        EXPECT_EQ(answer.has_value(), c.answered) << c.tag;
        const std::string line = git::testing::read_file(log);
        std::vector<std::string> fields;
        for (size_t at = 0, end = 0; at < line.size(); at = end + 1) {
            end = line.find_first_of(" \n", at);
            if (end == std::string::npos) end = line.size();
            fields.push_back(line.substr(at, end - at));
        }
        ASSERT_EQ(fields.size(), 8u) << line;
        EXPECT_EQ(fields[5], c.tag) << line;
    }
}

}  // namespace
}  // namespace state_test
}  // namespace quarvel::hook

namespace quarvel::hook {
namespace state_test {
namespace {

TEST(HookWorkers, OpeningSentencesAndLayoutSymbols) {
    EXPECT_EQ(review_opening_sentence(CommitTarget{}, false), "quarvel reviewed the index this commit will record.");
    EXPECT_EQ(review_opening_sentence(LandedTarget{"push", 2}, true),
              "quarvel reviewed the first ref this push moved; 2 other pushed ref(s) are not analysed.");
    EXPECT_EQ(review_opening_sentence(LandedTarget{"merge", 0}, true), "quarvel reviewed what this merge recorded.");
    EXPECT_EQ(review_opening_sentence(InspectTarget{}, false), "quarvel reviewed the commits this pull request proposes.");
    EXPECT_EQ(review_opening_sentence(PrTarget{}, true), "quarvel reviewed the pending change you just inspected.");
    InspectTarget unknown;
    EXPECT_NE(review_opening_sentence(unknown, true).find("without a readable transcript"), std::string::npos);
    InspectTarget narrowed{std::vector<std::string>{"a.py"}, 3, false};
    EXPECT_NE(review_opening_sentence(narrowed, true).find("; 3 other changed file(s) were not edited"),
              std::string::npos);
    InspectTarget own{std::vector<std::string>{"a.py"}, 0, false};
    EXPECT_EQ(review_opening_sentence(own, true), "quarvel reviewed the pending change you just inspected.");

    EXPECT_EQ(layout_only_symbol("src/a.py::load (3-9)"), std::optional<std::string>("load"));
    EXPECT_EQ(layout_only_symbol("src/a.py:3-9"), std::nullopt);
    EXPECT_EQ(layout_only_symbol("a::b::c (1-2)"), std::optional<std::string>("b::c"));
}

}  // namespace
}  // namespace state_test
}  // namespace quarvel::hook
