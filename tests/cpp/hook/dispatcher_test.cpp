// The hook's decisions on small real repositories: landing records, the strict gate, reviews with stand-in
// workers (answers, timeouts, failures, retries), landed commits and pushes, inspections narrowed by the
// session's transcript, and the search hint.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "hook/dispatcher.hpp"
#include "hook/git_programs.hpp"
#include "hook/hook_log.hpp"
#include "hook/landing.hpp"
#include "hook/shell_parse.hpp"
#include "hook/search_hint.hpp"
#include "hook/snapshot.hpp"
#include "hook/state.hpp"
#include "hook/transcript.hpp"
#include "util/json.hpp"

#include <boost/json/parse.hpp>

namespace quarvel::hook {
namespace dispatcher_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using git::testing::sh;
using git::testing::TempDir;
using git::testing::write_file;
using quarvel::testing::ScopedEnv;

// The result carries its own quotes, so callers splice it into JSON text without adding any. Paths
// and commands holding quotes or backslashes therefore stay valid JSON.
std::string json_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// The session is fixed to s1, which is why the tests look up landing records with
// state_key(command, "s1"). The extra text goes in after the tool_input object, so it must begin
// with a comma and hold whole members.
std::string payload(const std::string& cwd, const std::string& command, const std::string& extra = "") {
    return "{\"session_id\":\"s1\",\"cwd\":" + json_text(cwd) + ",\"tool_input\":{\"command\":" + json_text(command) + "}" +
           extra + "}";
}

// Member order matters: the state folder exists before the variable that points the hook's cache
// at it, and outlives that variable on the way out. The repository sits in a subfolder, so a test
// can put files beside it, such as a transcript, without making them pending changes.
struct Fixture {
    TempDir state_dir;
    ScopedEnv cache{"QUARVEL_CACHE_DIR", state_dir.str()};
    TempDir repo_dir;
    fs::path repo = repo_dir.path() / "r";

    // One commit with two tracked files. The file a.py holds two functions, so a test can edit
    // load and leave save as committed, and b.txt gives a change that touches no function.
    Fixture() {
        fs::create_directories(repo);
        sh(repo, "git init -q -b main . && printf 'def load():\\n    return 1\\n\\n\\ndef save():\\n    return 2\\n' > a.py "
                 "&& echo b > b.txt && git add . && git commit -qm init");
    }
    fs::path seen_dir() const { return state_dir.path() / "quarvel" / "seen"; }
    // A folder that does not exist sets the error code when the iterator is built, the loop never
    // starts and the count is 0. A test can thus ask for "no state written" whether or not the
    // hook made the folder.
    size_t state_files() const {
        size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(seen_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }
};

// The result and the outcome are kept together because the logged tag is worked out from both of
// them.
struct Call {
    HookResult result;
    HookOutcome outcome;
    std::string_view tag() const { return logged_tag(result, outcome); }
    // A result that holds no answer text gives an empty string, so a search for an expected phrase
    // fails as an ordinary expectation instead of throwing from std::get.
    std::string text() const {
        const auto* a = std::get_if<HookAnswerText>(&result);
        return a ? a->json : std::string();
    }
};

// The default start is evaluated anew at each call, so an ordinary call has its whole time budget.
// A test that wants a nearly spent budget passes a start in the past. No request is handed in
// here; tests that need to cancel or bound one call respond_to_hook_event themselves.
Call call(bool is_post, const std::string& stdin_text, bool gate, const HookWorkers& workers = {},
          Clock::time_point start = Clock::now()) {
    Call c{HookSilence{""}, {}};
    c.result = respond_to_hook_event(is_post, stdin_text, gate, start, nullptr, c.outcome, workers);
    return c;
}

// What the last review was asked for, and how many were asked. It is held by shared pointer,
// because the worker's closure is copied while the test goes on reading the same record.
struct RecordedReview {
    std::string range;
    ReviewTarget target;
    int calls = 0;
};

// Builds a worker that answers with a copy of the same reply each time, so it can serve several
// events in a row. The record is filled before the reply is sent, so a test that has its answer
// also sees the matching range and target.
HookWorkers replying(ReviewReply reply, std::shared_ptr<RecordedReview> seen = nullptr) {
    HookWorkers w;
    w.review = [reply, seen](OneShot<ReviewReply>::Sender s, const RequestServices&, std::string, std::string range, ReviewTarget target, bool) {
        if (seen) {
            seen->range = range;
            seen->target = target;
            ++seen->calls;
        }
        s.send(reply);
    };
    return w;
}

TEST(HookDispatcher, PayloadsAndLandingRecords) {
    Fixture f;
    // A payload that is not JSON ends before any state is written, even with the gate on.
    Call bad = call(false, "not json", true);
    EXPECT_EQ(bad.tag(), "error:payload");
    EXPECT_EQ(f.state_files(), 0u);

    // An array carries no keys: no command, nothing to review.
    EXPECT_EQ(call(false, "[1,2]", false).tag(), "no-trigger");

    // Before a push, with the gate off, the hook notes where HEAD stands. The event after the push
    // needs that note to tell what was landed.
    Call push = call(false, payload(f.repo.string(), "git push"), false);
    EXPECT_EQ(push.tag(), "recorded");
    EXPECT_EQ(push.outcome.root, std::optional<std::string>(f.repo.string()));
    // The key is made of the exact command text and the session, so the event after the command
    // finds the record only if both are the same.
    const auto stored = read_fresh_state_file(state_key("git push", std::string("s1")), STATE_FRESH_SECS);
    ASSERT_TRUE(stored.has_value());
    const auto befores = parse_before_list(*stored);
    ASSERT_TRUE(befores && befores->size() == 1);
    EXPECT_EQ((*befores)[0].root, f.repo.string());
    EXPECT_EQ((*befores)[0].head.size(), 40u);

    // With -a the commit stages files as it runs, so the index at this moment is not what will be
    // committed. The gate refuses such a line without needing a review, and still keeps the
    // landing record.
    Call strict = call(false, payload(f.repo.string(), "git commit -am x"), true);
    EXPECT_EQ(strict.tag(), "denied");
    EXPECT_NE(strict.text().find("strict gate"), std::string::npos);
    EXPECT_TRUE(read_fresh_state_file(state_key("git commit -am x", std::string("s1")), 100).has_value());

    // The value of $X is known only to the shell that runs the line, so no repository can be
    // named. The answer says so, and no record is left under a folder that was guessed.
    Call unresolved = call(false, payload(f.repo.string(), "cd $X && git commit -m x"), true);
    EXPECT_EQ(unresolved.tag(), "unresolved-dir");
    EXPECT_NE(unresolved.text().find("cannot resolve"), std::string::npos);
    EXPECT_FALSE(read_fresh_state_file(state_key("cd $X && git commit -m x", std::string("s1")), 100).has_value());

    Call eval = call(false, payload(f.repo.string(), "eval git push"), false);
    EXPECT_EQ(eval.tag(), "unsupported-syntax");

    // A fresh temporary folder belongs to no repository, so the push has no root whose HEAD could
    // be recorded.
    TempDir outside;
    EXPECT_EQ(call(false, payload(outside.str(), "git push"), false).tag(), "no-trigger");
}

TEST(HookDispatcher, AliasesMeetTheGateAsTheCommandsTheyStandFor) {
    Fixture f;
    // The aliases cover a plain rename (ci), a shell line that stages before committing (sc), a
    // name git already owns (status), two aliases that lead to each other (loop, loop2) and a
    // commit inside a command substitution (sneak).
    sh(f.repo, "git config alias.ci commit && git config alias.sc '!git add -A && git commit' && "
               "git config alias.status 'commit -a' && git config alias.loop loop2 && git config alias.loop2 loop && "
               "git config alias.sneak '!echo $(git commit -qm x)'");
    // Each form stages for itself, by -a or by git add -A, so each meets the strict refusal. The
    // record is filed under the line as typed, not as expanded, because the later event carries
    // the typed line too.
    for (const std::string command : {"git commit -am x", "git -c alias.ci=commit ci -am x", "git ci -am x", "git sc -m x"}) {
        EXPECT_EQ(call(false, payload(f.repo.string(), command), true).tag(), "denied") << command;
        EXPECT_TRUE(read_fresh_state_file(state_key(command, std::string("s1")), 100).has_value()) << command;
    }
    // git's own command runs whatever an alias of its name says; an alias loop runs nothing.
    EXPECT_EQ(call(false, payload(f.repo.string(), "git status"), true).tag(), "no-trigger");
    EXPECT_EQ(call(false, payload(f.repo.string(), "git loop"), true).tag(), "no-trigger");
    // A shell alias is read as a command line: the commit in its substitution is judged (nothing is staged).
    EXPECT_EQ(call(false, payload(f.repo.string(), "git sneak"), true).tag(), "clean");

    // Without the gate an aliased commit is recorded, and what it landed is reviewed afterwards.
    const std::string before = sh(f.repo, "git rev-parse HEAD");
    // The same payload serves both events. The first stores HEAD, the alias then really runs and
    // moves it, and the second pairs the stored hash with the new one.
    const std::string event = payload(f.repo.string(), "git ci -qam change");
    EXPECT_EQ(call(false, event, false).tag(), "recorded");
    sh(f.repo, "echo c >> b.txt && git ci -qam change");
    auto seen = std::make_shared<RecordedReview>();
    EXPECT_EQ(call(true, event, false, replying(ReviewText{"t", "h", false}, seen)).tag(), "shown");
    ASSERT_TRUE(std::holds_alternative<LandedTarget>(seen->target));
    // Taking 40 characters keeps the hash and drops the line end that git prints after it.
    EXPECT_EQ(seen->range, before.substr(0, 40) + ".." + sh(f.repo, "git rev-parse HEAD").substr(0, 40));
}

// Whether a name is git's own command is asked of the git that runs, once per git program and kept: an alias
// named like a command this git lacks runs as the alias, and meets the gate as what it stands for.
TEST(HookDispatcher, GitsOwnCommandsAreAskedOfTheGitThatRuns) {
    Fixture f;
    // The change is staged, so an aliased commit without -a is reviewed instead of refused
    // outright. Its first review is denied and later ones on the same change are seen, while a
    // command not read as a commit gives no-trigger. The tag thus shows which way the name was
    // taken.
    sh(f.repo, "printf 'def load():\\n    return 3\\n' > a.py && git add a.py");
    const auto workers = replying(ReviewText{"who calls load", "h", false});
    // The scripted git adds one line to a file beside itself whenever it is run with --list-cmds,
    // so the number of lines is the number of times it was asked for its commands.
    const std::string counting = "case \"$*\" in *--list-cmds=*) echo x >> \"$(dirname \"$0\")/asked\";; esac";
    auto asked = [](const git::testing::GitStandIn& git) {
        std::ifstream in(git.dir() / "asked");
        size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    {
        const git::testing::GitStandIn git(counting);
        EXPECT_EQ(call(false, payload(f.repo.string(), "git -c alias.replay='commit -qm x' replay"), true, workers).tag(), "denied");
        // git's own command runs before an alias of its name.
        EXPECT_EQ(call(false, payload(f.repo.string(), "git -c alias.status='commit -qm x' status"), true, workers).tag(),
                  "no-trigger");
        // The tag is seen because the replay alias above already had this very staged change
        // reviewed. It still proves that svn was read as a commit, since otherwise the tag would
        // be no-trigger.
        EXPECT_EQ(call(false, payload(f.repo.string(), "git -c alias.svn='commit -qm x' svn"), true, workers).tag(), "seen");
        // Three commands went through this git, yet its list was asked for once.
        EXPECT_EQ(asked(git), 1u);
    }
    // Another git program is asked again.
    const git::testing::GitStandIn other(counting);
    // The state folder is still the fixture's, so the change stays seen under the second git. What
    // was learned about the first program must not serve this one, hence a count of 1 here as
    // well.
    EXPECT_EQ(call(false, payload(f.repo.string(), "git -c alias.refs='commit -qm x' refs"), true, workers).tag(), "seen");
    EXPECT_EQ(asked(other), 1u);
}

TEST(HookDispatcher, LandingRootsAskEachDirectoryOnce) {
    std::string command;
    // This makes 4000 landing commands but names three folders: /w, /w/sub and /w/other. The
    // parentheses keep the cd inside its subshell, so the next line starts from /w again, and /w//
    // has to be reduced to /w to count as the same folder.
    for (int i = 0; i < 1000; ++i) command += "git push\ngit -C sub push origin\n(cd other && git commit -m x)\ngit -C /w// push\n";
    std::vector<std::string> asked;
    // Plays the part of git: /w/other has no repository, /w/sub is a repository of its own, and
    // any other folder belongs to /w. Each question is noted in order, so repeats would show.
    const RootOf root_of = [&](const std::string& dir) -> std::optional<std::string> {
        asked.push_back(dir);
        if (dir == "/w/other") return std::nullopt;
        return dir == "/w/sub" ? dir : std::string("/w");
    };
    const RequestPtr never = new_request(ResourceLimits::unlimited(), 60);
    const auto roots = landing_roots(never->stop, "/w", parse_shell_command(command), root_of);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(roots));
    // The folder without a repository drops out, and the roots keep the order in which the line
    // first reaches them.
    EXPECT_EQ(std::get<std::vector<std::string>>(roots), (std::vector<std::string>{"/w", "/w/sub"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"/w", "/w/sub", "/w/other"}));

    // One folder that cannot be resolved decides for the whole line, although the first push has a
    // known one. A partial list of roots would pass for a complete one.
    EXPECT_EQ(std::get<std::string_view>(landing_roots(never->stop, "/w", parse_shell_command("git push; cd $X && git push"), root_of)),
              "unresolved-dir");
    // A push after a cd that may fail lands where the cd led or where the line was.
    asked.clear();
    // The semicolon goes on even if the first cd fails, so the second cd starts from /w/sub/x or
    // from /w and leads to /w/sub/x/sub or /w/sub. Those two and /w itself are asked. The first of
    // them belongs to /w, which leaves the roots /w and /w/sub.
    const auto both = landing_roots(never->stop, "/w", parse_shell_command("cd sub/x; cd sub && git push"), root_of);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(both));
    EXPECT_EQ(std::get<std::vector<std::string>>(both), (std::vector<std::string>{"/w", "/w/sub"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"/w", "/w/sub/x/sub", "/w/sub"}));
    // A cancelled event stops asking.
    const RequestPtr run = new_request(ResourceLimits::unlimited(), 60);
    // The request is cancelled before the call, so at most the first of the two folders may still
    // be asked, and the answer is a timeout instead of a short list.
    run->stop.cancel_state()->cancel();
    asked.clear();
    EXPECT_EQ(std::get<std::string_view>(landing_roots(run->stop, "/w", parse_shell_command("git -C a push; git -C b push"), root_of)),
              "timeout");
    EXPECT_LE(asked.size(), 1u);
}

// The event's own deadline is no answer: a landing line whose analysis it cut short was not read whole, so it
// gets the unanalysed answer (the strict refusal for a commit that stages for itself), never silence.
TEST(HookDispatcher, ALandingLineCutShortByTheDeadlineIsNeverSilence) {
    Fixture f;
    sh(f.repo, "printf 'def load():\\n    return 3\\n' > a.py && git add a.py");
    std::string pushes;
    // Twenty pushes in twenty folders give the analysis many places to be stopped before it
    // reaches the commit at the end of the line. The folders are empty, so git sees no change in
    // them.
    for (int i = 0; i < 20; ++i) {
        fs::create_directory(f.repo / ("s" + std::to_string(i)));
        pushes += "git -C s" + std::to_string(i) + " push 2>/dev/null; ";
    }
    const auto workers = replying(ReviewText{"who calls load", "h", false});
    // The request carries the limits under test while the event itself starts now, so what cuts
    // the work short is the request's bounds and not a spent hook budget.
    auto respond = [&](const std::string& command, const StopBounds& bounds) {
        Call c{HookSilence{""}, {}};
        const auto run = std::make_shared<Request>(ResourceLimits::unlimited(), bounds, nullptr);
        c.result = respond_to_hook_event(false, payload(f.repo.string(), command), true, Clock::now(), run, c.outcome, workers);
        return c;
    };
    const std::string unanalysed = "quarvel did not analyse this command: the hook's time ran out before it was read whole.";
    // The clock limit lies far ahead, so in the loop below only the number of checks can stop the
    // request. That makes each stopping point repeatable on a fast or a slow machine.
    const auto later = Clock::now() + std::chrono::seconds(120);
    // The deadline trips after so many stop checks: before the first folder is asked, or among them.
    for (const uint64_t checks : {0, 1, 6, 15}) {
        const StopBounds bounds{later, later, checks, 120};
        const Call commit = respond(pushes + "git commit -m x", bounds);
        EXPECT_EQ(commit.tag(), "timeout") << checks;
        EXPECT_NE(commit.text().find(unanalysed), std::string::npos) << checks;
        // That this commit stages for itself can be told from the line alone, so the refusal
        // stands even when the folders were never asked.
        const Call stages = respond(pushes + "git commit -am x", bounds);
        EXPECT_EQ(stages.tag(), "denied") << checks;
        EXPECT_NE(stages.text().find("strict gate"), std::string::npos) << checks;
    }
    // A deadline already passed fails every git child: no folder has a repository, yet that is no answer.
    const auto now = Clock::now();
    const StopBounds passed{now, now, std::nullopt, 120};
    EXPECT_EQ(respond("git commit -m x", passed).tag(), "timeout");
    // What git would run for a read-only command cannot be read either: the note, never silence.
    EXPECT_EQ(respond("git status", passed).tag(), "unsupported-syntax");
    EXPECT_EQ(respond("ls", passed).tag(), "no-trigger");
    // Cut short by time itself: git slowed down, the deadline reached among the folders; the answer comes at once.
    {
        // Each git run now takes at least 0.2 s. Asked one after another, the twenty push folders
        // would need 20 x 0.2 = 4 s, which is past the 2 s deadline. The 12 s bound leaves room
        // for a busy machine, but not for a hook that goes on regardless.
        const git::testing::GitStandIn slow_git("sleep 0.2");
        const auto start = Clock::now();
        const Call slow = respond(pushes + "git commit -m x", StopBounds{start + std::chrono::seconds(2),
                                                                          start + std::chrono::seconds(2), std::nullopt, 120});
        EXPECT_EQ(slow.tag(), "timeout");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
    }
    // Given its time, the same line is reviewed and denied.
    const Call whole = respond(pushes + "git commit -m x", StopBounds{later, later, std::nullopt, 120});
    EXPECT_EQ(whole.tag(), "denied");
    EXPECT_NE(whole.text().find("who calls load"), std::string::npos);
}

TEST(HookDispatcher, AGateThatFailsForWantOfMemoryAnswersWithTheNote) {
    Fixture f;
    sh(f.repo, "printf 'def load():\\n    return 3\\n' > a.py && git add a.py");
    const auto workers = replying(ReviewText{"who calls load", "h", false});
    // The whole call as the host makes it, the log line included: the answer, and the tag logged.
    auto respond = [&](bool is_post, const std::string& command) {
        fail_program_readings_for_tests(1);
        std::string_view tag;
        // The logging wrapper hands back only the answer, so the tag is taken inside the callback,
        // where the result and the outcome are both at hand.
        const auto answer = respond_logged(is_post, Clock::now(), [&](HookOutcome& outcome) {
            HookResult result = respond_to_hook_event(is_post, payload(f.repo.string(), command), true, Clock::now(),
                                                      nullptr, outcome, workers);
            tag = logged_tag(result, outcome);
            return result;
        });
        // Turned off again after each case, so that a failure still pending cannot reach the next
        // one or the ordinary call at the end of the test.
        fail_program_readings_for_tests(0);
        return std::pair{answer, tag};
    };
    const std::string note = "quarvel did not analyse this command: the hook failed before it was read whole.";
    // The read-only git status belongs here too: an alias could make a git line run something
    // else, and with the reading failed the hook cannot tell what would run.
    for (const std::string command : {"git commit -m x", "git status", "git add -A && git commit -qm wip"}) {
        const auto [answer, tag] = respond(false, command);
        ASSERT_TRUE(answer.has_value()) << command;
        EXPECT_NE(answer->find(note), std::string::npos) << command << *answer;
        EXPECT_EQ(tag, "error:panic") << command;
    }
    // A line that names no git stays silent.
    EXPECT_FALSE(respond(false, "ls").first.has_value());
    // Not failed, the same commit is reviewed and denied.
    const Call whole = call(false, payload(f.repo.string(), "git commit -m x"), true, workers);
    EXPECT_EQ(whole.tag(), "denied");
}

TEST(HookDispatcher, GatedCommitReviewThenSeen) {
    Fixture f;
    sh(f.repo, "printf 'def load():\\n    return 3\\n' > a.py && git add a.py");
    auto seen = std::make_shared<RecordedReview>();
    const auto workers = replying(ReviewText{"who calls load", "## header", false}, seen);
    const std::string event = payload(f.repo.string(), "git commit -m x");
    Call first = call(false, event, true, workers);
    EXPECT_EQ(first.tag(), "denied");
    EXPECT_NE(first.text().find("\"permissionDecision\":\"deny\""), std::string::npos);
    EXPECT_NE(first.text().find("who calls load"), std::string::npos);
    EXPECT_EQ(seen->calls, 1);
    // A gated commit has not happened yet, so the review is given a commit target, not a landed
    // one, and a range with two ends instead of plain HEAD.
    ASSERT_TRUE(std::holds_alternative<CommitTarget>(seen->target));
    EXPECT_NE(seen->range.find(".."), std::string::npos);
    EXPECT_EQ(first.outcome.trigger, std::optional<std::string_view>("commit"));

    // The first denial left a marker for this change, so the same commit now passes. The worker is
    // not asked again, which is why the count stays at 1.
    Call again = call(false, event, true, workers);
    EXPECT_EQ(again.tag(), "seen");
    EXPECT_EQ(seen->calls, 1);
}

TEST(HookDispatcher, WorkerFailuresCountRetries) {
    Fixture f;
    sh(f.repo, "echo change >> b.txt");
    const std::string event = payload(f.repo.string(), "git diff");
    HookWorkers slow;
    slow.review = [](OneShot<ReviewReply>::Sender s, const RequestServices&, std::string, std::string, ReviewTarget, bool) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        s.send(std::string_view("empty"));
    };
    // The event started long ago: only a moment of the budget is left.
    Call late = call(true, event, false, slow, Clock::now() - HOOK_WAIT + std::chrono::milliseconds(300));
    EXPECT_EQ(late.tag(), "timeout");
    HookWorkers failing;
    // This worker throws and never sends, so the event must end on the failure itself instead of
    // waiting for a reply.
    failing.review = [](OneShot<ReviewReply>::Sender, const RequestServices&, std::string, std::string, ReviewTarget, bool) {
        throw std::runtime_error("boom");
    };
    // The attempts add up over events for the same change: the timeout was the first and this
    // failure is the second, so the next event is turned away as exhausted.
    EXPECT_EQ(call(true, event, false, failing).tag(), "error:panic");
    EXPECT_EQ(call(true, event, false, failing).tag(), "retry-exhausted");
}

// Under the gate a commit whose review gives no answer (its time ran out, it failed, its attempts are used up,
// or its change could not be made) gets the unanalysed note, never silence.
TEST(HookDispatcher, AGatedCommitWhoseReviewGivesNoAnswerIsNeverSilence) {
    HookWorkers slow;
    slow.review = [](OneShot<ReviewReply>::Sender s, const RequestServices&, std::string, std::string, ReviewTarget, bool) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        s.send(std::string_view("empty"));
    };
    HookWorkers failing;
    failing.review = [](OneShot<ReviewReply>::Sender, const RequestServices&, std::string, std::string, ReviewTarget, bool) {
        throw std::runtime_error("boom");
    };
    // Checks the tag, the presence of the note, and that the answer holds no deny decision: a
    // review that gave no result informs about the commit but does not block it.
    auto expect_note = [](const Call& c, std::string_view tag) {
        EXPECT_EQ(c.tag(), tag);
        EXPECT_NE(c.text().find("did not analyse this command"), std::string::npos) << tag;
        EXPECT_EQ(c.text().find("\"permissionDecision\":\"deny\""), std::string::npos) << tag;
    };
    {
        Fixture f;
        sh(f.repo, "printf 'def load():\\n    return 3\\n' > a.py && git add a.py");
        const std::string event = payload(f.repo.string(), "git commit -m x");
        expect_note(call(false, event, true, slow, Clock::now() - HOOK_WAIT + std::chrono::milliseconds(300)), "timeout");
        expect_note(call(false, event, true, failing), "error:panic");
        expect_note(call(false, event, true, failing), "retry-exhausted");
    }
    {
        Fixture f;
        sh(f.repo, "printf 'def load():\\n    return 4\\n' > a.py && git add a.py");
        const std::string event = payload(f.repo.string(), "git commit -m x");
        expect_note(call(false, event, true, replying(std::string_view("error:pipeline"))), "error:pipeline");
        // A failure the host's cancel brought about is the host's doing: silence, as for any cancelled event.
        const RequestPtr run = new_request(ResourceLimits::unlimited(), 60);
        HookWorkers cancelled;
        // The worker cancels the event first and only then reports the same error:pipeline as
        // above. The tag must therefore come from the cancelled state, not from the reply.
        cancelled.review = [cancel = run->stop.cancel_state()](OneShot<ReviewReply>::Sender s, const RequestServices&,
                                                               std::string, std::string, ReviewTarget, bool) {
            cancel->cancel();
            s.send(std::string_view("error:pipeline"));
        };
        HookOutcome outcome;
        const HookResult result = respond_to_hook_event(false, event, true, Clock::now(), run, outcome, cancelled);
        EXPECT_EQ(logged_tag(result, outcome), "cancelled");
    }
    {
        Fixture f;
        sh(f.repo, "printf 'def load():\\n    return 5\\n' > a.py && git add a.py");
        // No scratch folder for the staged tree (nothing can be made in the temporary folder, not even by root):
        // the change to review cannot be made.
        ScopedEnv tmp("TMPDIR", "/proc");
        expect_note(call(false, payload(f.repo.string(), "git commit -m x"), true, replying(std::string_view("empty"))),
                    "no-range");
    }
}

TEST(HookDispatcher, EmptyReviewAndReminder) {
    Fixture f;
    sh(f.repo, "echo more >> b.txt && git add b.txt");
    const std::string event = payload(f.repo.string(), "git commit -m x");
    // A review that finds nothing is still answered with a sentence under the gate, so it can be
    // told apart from a review that never ran.
    Call empty = call(false, event, true, replying(std::string_view("empty")));
    EXPECT_EQ(empty.tag(), "empty");
    EXPECT_NE(empty.text().find("reaches nothing outside the diff."), std::string::npos);
    // The seen marker now lets the same commit through.
    EXPECT_EQ(call(false, event, true, replying(std::string_view("empty"))).tag(), "seen");
}

TEST(HookDispatcher, LandedCommitAndPush) {
    Fixture f;
    TempDir remote_dir;
    // A bare repository serves as the remote. Pushing with -u records the upstream, so the plain
    // git push later on knows where to go and what the remote already has.
    sh(remote_dir.path(), "git init -q --bare origin.git");
    sh(f.repo, "git remote add origin " + git::testing::shell_quote((remote_dir.path() / "origin.git").string()) +
                   " && git push -q -u origin main");
    const std::string before = sh(f.repo, "git rev-parse HEAD");

    const std::string commit_event = payload(f.repo.string(), "git commit -qam change");
    // This event has to come before the commit is made, since it stores the HEAD that becomes the
    // left end of the range checked below.
    EXPECT_EQ(call(false, commit_event, false).tag(), "recorded");
    sh(f.repo, "printf 'def load():\\n    return 4\\n' > a.py && git commit -qam change");
    auto seen = std::make_shared<RecordedReview>();
    Call landed = call(true, commit_event, false, replying(ReviewText{"t", "h", false}, seen));
    EXPECT_EQ(landed.tag(), "shown");
    ASSERT_TRUE(std::holds_alternative<LandedTarget>(seen->target));
    EXPECT_EQ(std::get<LandedTarget>(seen->target).label, "commit");
    const std::string after = sh(f.repo, "git rev-parse HEAD");
    EXPECT_EQ(seen->range, before.substr(0, 40) + ".." + after.substr(0, 40));
    // The record was consumed: a second PostToolUse falls back to the command's own classification.
    EXPECT_EQ(call(true, commit_event, false).tag(), "no-trigger");

    // The push sends that commit and one more: a change of its own, not the commit reviewed above.
    sh(f.repo, "echo c >> b.txt && git commit -qam more");
    const std::string pushed_head = sh(f.repo, "git rev-parse HEAD");
    const std::string push_event = payload(f.repo.string(), "git push");
    EXPECT_EQ(call(false, push_event, false).tag(), "recorded");
    sh(f.repo, "git push -q");
    // The same record is passed in again, so its range and target are overwritten and from here on
    // describe the push.
    Call pushed = call(true, push_event, false, replying(std::string_view("empty"), seen));
    EXPECT_EQ(pushed.tag(), "empty");
    ASSERT_TRUE(std::holds_alternative<LandedTarget>(seen->target));
    EXPECT_EQ(std::get<LandedTarget>(seen->target).label, "push");
    EXPECT_EQ(std::get<LandedTarget>(seen->target).other_refs, 0u);
    // The remote still stood at the first commit, so the push range starts at that hash, not at
    // the commit reviewed earlier, and takes in both later commits.
    EXPECT_EQ(seen->range, before.substr(0, 40) + ".." + pushed_head.substr(0, 40));
    EXPECT_NE(pushed.text().find("`" + seen->range + "` reaches nothing outside the diff."), std::string::npos);
}

TEST(HookDispatcher, InspectionNarrowedToTheSession) {
    Fixture f;
    sh(f.repo, "echo edit >> a.py && echo other >> b.txt");
    // Kept beside the repository and not in it, so the transcript does not turn up as an untracked
    // file among the pending changes.
    const fs::path transcript = f.repo_dir.path() / "t.jsonl";
    // The first entry merely mentions the word Edit in its text and must not count. The second is
    // a real tool use, and its absolute path has to come out relative to the repository, as a.py.
    write_file(transcript,
               "{\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Edit later\"}]}}\n"
               "{\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Edit\",\"input\":{\"file_path\":" +
                   json_text((f.repo / "a.py").string()) + "}}]}}\n");
    auto seen = std::make_shared<RecordedReview>();
    const std::string extra = ",\"transcript_path\":" + json_text(transcript.string());
    Call narrowed = call(true, payload(f.repo.string(), "git diff", extra), false, replying(ReviewText{"t", "h", false}, seen));
    EXPECT_EQ(narrowed.tag(), "shown");
    ASSERT_TRUE(std::holds_alternative<InspectTarget>(seen->target));
    const auto& inspect = std::get<InspectTarget>(seen->target);
    ASSERT_TRUE(inspect.edited.has_value());
    EXPECT_EQ(*inspect.edited, std::vector<std::string>{"a.py"});
    // The file b.txt is changed as well but does not appear in the transcript, so it is counted as
    // foreign and left out of the review.
    EXPECT_EQ(inspect.foreign_count, 1u);
    // Plain HEAD would bring b.txt back in, so the narrowed review has to run on some other range.
    EXPECT_NE(seen->range, "HEAD");

    // Without a transcript everything pending is reviewed.
    Call whole = call(true, payload(f.repo.string(), "git status"), false, replying(ReviewText{"t", "h", false}, seen));
    EXPECT_EQ(whole.tag(), "shown");
    EXPECT_EQ(seen->range, "HEAD");

    // A transcript of another session's work: nothing of this session is pending.
    write_file(transcript, "{\"message\":{\"content\":[]}}\n");
    // A readable transcript without edits gives a known, empty list. That is not the same as
    // unknown edits, where there would be no ground for calling the change another session's.
    EXPECT_EQ(call(true, payload(f.repo.string(), "git diff", extra), false).tag(), "not-this-session");
    // A transcript that cannot be read leaves the edits unknown.
    const std::string fifo = (f.repo_dir.path() / "fifo.jsonl").string();
    // Opening a pipe that has no writer blocks an ordinary read. The reader must return without a
    // list instead, so a regression may show up here as a hang.
    sh(f.repo_dir.path(), "mkfifo fifo.jsonl");
    EXPECT_EQ(read_session_edits(boost::json::parse("{\"transcript_path\":" + json_text(fifo) + "}")), std::nullopt);
}

TEST(HookSnapshot, IdentityFollowsTheChange) {
    Fixture f;
    const std::string root = f.repo.string();
    // Each identity is taken by a request of its own: a request keeps the answers git gave it.
    auto snapshot_pending_change = [&](std::string_view dir, std::string_view range) {
        const RequestPtr run = git_request(DEFAULT_GIT_TIMEOUT_SECS);
        return hook::snapshot_pending_change(git::git_of(*run), dir, range);
    };
    // With nothing pending there is no identity at all, not the identity of an empty change.
    EXPECT_EQ(snapshot_pending_change(root, "HEAD"), std::nullopt);
    write_file(f.repo / "new.txt", "n\n");
    const auto untracked = snapshot_pending_change(root, "HEAD");
    ASSERT_TRUE(untracked.has_value());
    EXPECT_EQ(untracked->size(), 16u);
    sh(f.repo, "git add new.txt");
    EXPECT_EQ(snapshot_pending_change(root, "HEAD"), untracked);  // staging changes nothing
    write_file(f.repo / "new.txt", "n2\n");
    EXPECT_NE(snapshot_pending_change(root, "HEAD"), untracked);
    sh(f.repo, "git commit -qam two");
    // History is linear here, so HEAD~1 is its own merge base with HEAD, and the two-dot and
    // three-dot ranges describe the same change.
    EXPECT_EQ(snapshot_pending_change(root, "HEAD~1..HEAD"), snapshot_pending_change(root, "HEAD~1...HEAD"));
    EXPECT_TRUE(snapshot_pending_change(root, "HEAD~1..HEAD").has_value());
    EXPECT_EQ(snapshot_pending_change(root, "HEAD..HEAD"), std::nullopt);
    // Git would take a range that begins with a dash as an option, and this one names a file to
    // write to. It yields no identity.
    EXPECT_EQ(snapshot_pending_change(root, "--output=/tmp/x"), std::nullopt);
    // A deleted file has no content left to read in the working tree, yet the deletion is a change
    // and must have an identity.
    sh(f.repo, "git rm -q b.txt");
    EXPECT_TRUE(snapshot_pending_change(root, "HEAD").has_value());
}

TEST(HookSnapshot, ALinkIsFingerprintedByItselfNeverByWhatItPointsAt) {
    Fixture f;
    const std::string root = f.repo.string();
    auto identity = [&] {
        const RequestPtr run = git_request(DEFAULT_GIT_TIMEOUT_SECS);
        return hook::snapshot_pending_change(git::git_of(*run), root, "HEAD");
    };
    // The link's target is ignored by git, so it is not a pending change itself. What is left to
    // tell the states apart is the link.
    write_file(f.repo / ".gitignore", ".env\n");
    write_file(f.repo / ".env", "SECRET=1\n");
    // With -h the time is set on the link, not on its target. Pinning it keeps the clock from
    // causing a difference between the two links made in this test.
    sh(f.repo, "ln -s .env settings.py && touch -h -d @1000000000 settings.py");
    const auto before = identity();
    ASSERT_TRUE(before.has_value());
    // The target changes (size and time alike), the link does not: the pending change is the same.
    write_file(f.repo / ".env", "SECRET=a much longer secret\n");
    EXPECT_EQ(identity(), before);
    // The new link leads to the same file and has the same time, but its text is ./.env instead of
    // .env. The identity must notice that.
    sh(f.repo, "rm settings.py && ln -s ./.env settings.py && touch -h -d @1000000000 settings.py");
    EXPECT_NE(identity(), before);
}

TEST(HookSearch, SymbolsOfPatterns) {
    // The cases show keywords dropped, a qualified name cut to its last part, \| read as a
    // separator like |, and repeats merged. The list stops at eight: a1 to a9 give a1 to a8. A
    // pattern that yields no usable name gives an empty list.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"fn parse_config", {"parse_config"}},
        {"class Foo|def bar", {"Foo", "bar"}},
        {"Foo.bar", {"bar"}},
        {"Foo::bar", {"bar"}},
        {"a b c", {}},
        {"test_parse|tests", {}},
        {"load\\|save", {"load", "save"}},
        {"\\bload\\b", {"load"}},
        {"9lives|x", {}},
        {"a1|a2|a3|a4|a5|a6|a7|a8|a9", {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}},
        {"load|load", {"load"}},
    };
    for (const auto& [pattern, want] : cases) EXPECT_EQ(search_symbols(pattern), want) << pattern;

    using Search = std::optional<std::pair<std::string, std::optional<std::string>>>;
    auto of = [](const std::string& json) { return search_of_event(boost::json::parse(json)); };
    auto cmd = [&](const std::string& command) { return of("{\"tool_input\":{\"command\":" + json_text(command) + "}}"); };
    EXPECT_EQ(of(R"({"tool_name":"Grep","tool_input":{"pattern":"parse_config"}})"),
              Search(std::make_pair("parse_config", std::nullopt)));
    // For the Grep tool the pattern field is what counts; a command in its input is not parsed in
    // its place.
    EXPECT_EQ(of(R"({"tool_name":"Grep","tool_input":{"command":"grep x ."}})"), std::nullopt);
    // Of several -e patterns the last one is kept, and src is then the path, since -e has already
    // supplied the pattern.
    EXPECT_EQ(cmd("grep -rn -e foo -e bar src"), Search(std::make_pair("bar", std::optional<std::string>("src"))));
    EXPECT_EQ(cmd("git grep foo HEAD -- lib"), Search(std::make_pair("foo", std::optional<std::string>("lib"))));
    // HEAD is a revision, not a path, so the folder comes from the cd before it.
    EXPECT_EQ(cmd("cd d && git grep foo HEAD"), Search(std::make_pair("foo", std::optional<std::string>("d"))));
    // The option -m takes the 5 as its value. Were it missed, 5 would be read as the pattern and
    // foo as the path.
    EXPECT_EQ(cmd("grep -m 5 foo"), Search(std::make_pair("foo", std::nullopt)));
    EXPECT_EQ(cmd("grep foo -e"), std::nullopt);
    // This grep filters the output of another command and does not search the files, so it gives
    // no search.
    EXPECT_EQ(cmd("cat f | grep foo"), std::nullopt);
    // A path that cannot be resolved is dropped, while the pattern is still of use.
    EXPECT_EQ(cmd("grep foo $DIR"), Search(std::make_pair("foo", std::nullopt)));
}

TEST(HookSearch, HintForAnEditedDefinition) {
    Fixture f;
    // Only the body of load differs from the commit; save is written back unchanged, so load is
    // the one definition the pending change edits.
    sh(f.repo, "printf 'def load():\\n    return 9\\n\\n\\ndef save():\\n    return 2\\n' > a.py");
    const RequestPtr run = git_request(DEFAULT_GIT_TIMEOUT_SECS);
    EXPECT_EQ(pending_change_definitions(git::git_of(*run), f.repo.string()), std::vector<std::string>{"load"});
    HookWorkers workers;
    // The counter is atomic and shared because the worker may run on a thread other than the
    // test's.
    auto calls = std::make_shared<std::atomic<int>>(0);
    workers.search = [calls](OneShot<SearchReply>::Sender s, const RequestServices&, std::string) {
        ++*calls;
        SearchTexts t;
        t.texts["load"] = "load is called by main";
        s.send(t);
    };
    // The pattern names both functions, but the hint must speak of load alone, as save was not
    // edited.
    const std::string grep = "{\"session_id\":\"s1\",\"cwd\":" + json_text(f.repo.string()) +
                             ",\"tool_name\":\"Grep\",\"tool_input\":{\"pattern\":\"load|save\"}}";
    Call hint = call(true, grep, false, workers);
    EXPECT_EQ(hint.tag(), "shown");
    EXPECT_NE(hint.text().find("You searched for `load`, which the pending change edits"), std::string::npos);
    EXPECT_NE(hint.text().find("load is called by main"), std::string::npos);
    EXPECT_EQ(hint.outcome.trigger, std::optional<std::string_view>("grep"));
    // The hint is given once: repeating the search finds it seen, and the worker is not called a
    // second time.
    EXPECT_EQ(call(true, grep, false, workers).tag(), "seen");
    EXPECT_EQ(*calls, 1);
    const std::string other = "{\"cwd\":" + json_text(f.repo.string()) +
                              ",\"tool_name\":\"Grep\",\"tool_input\":{\"pattern\":\"save\"}}";
    EXPECT_EQ(call(true, other, false, workers).tag(), "no-symbol");
}

}  // namespace
}  // namespace dispatcher_test
}  // namespace quarvel::hook

namespace quarvel::hook {
namespace dispatcher_test {
namespace {

TEST(HookWorkers, ReviewOfARealChange) {
    Fixture f;
    // The caller is committed first and stays unchanged, so it lies outside the diff. Changing the
    // signature of load afterwards gives the review something to reach there.
    write_file(f.repo / "main.py", "from a import load\n\n\ndef run():\n    return load()\n");
    sh(f.repo, "git add main.py && git commit -qm caller");
    sh(f.repo, "printf 'def load(x=0):\\n    return x\\n\\n\\ndef save():\\n    return 2\\n' > a.py");
    const RequestPtr event = git_request(DEFAULT_GIT_TIMEOUT_SECS);
    auto [sender, receiver] = OneShot<ReviewReply>::make();
    // The real worker runs here, without the dispatcher, so the reply is checked exactly as the
    // worker sends it.
    hook_review_worker(std::move(sender), event->services, f.repo.string(), "HEAD", InspectTarget{}, true);
    auto got = receiver.receive(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<ReviewReply>(got));
    const ReviewReply& reply = std::get<ReviewReply>(got);
    // A tag in place of a text means that the worker gave up; printing it shows the reason, and
    // FAIL leaves the test before the text is read.
    if (const auto* tag = std::get_if<std::string_view>(&reply)) FAIL() << "worker answered " << *tag;
    const ReviewText& review = std::get<ReviewText>(reply);
    EXPECT_TRUE(review.text.starts_with("quarvel reviewed every pending change in this checkout"));
    EXPECT_NE(review.text.find(" What it reaches outside the diff:\n"), std::string::npos);
    EXPECT_TRUE(review.text.ends_with(" before going on, or tell the user why they are unaffected."));
    EXPECT_FALSE(review.record.empty());
    // The record has to stay on one line, so a line break in it counts as an error.
    EXPECT_EQ(review.record.find('\n'), std::string::npos);

    auto [search_sender, search_receiver] = OneShot<SearchReply>::make();
    hook_search_worker(std::move(search_sender), event->services, f.repo.string());
    auto searched = search_receiver.receive(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<SearchReply>(searched));
    EXPECT_TRUE(std::holds_alternative<SearchTexts>(std::get<SearchReply>(searched)));
}

}  // namespace
}  // namespace dispatcher_test
}  // namespace quarvel::hook
