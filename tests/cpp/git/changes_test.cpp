/*
 * Exercises the git side of reading a change: building diff arguments, refusing bad ranges and
 * paths before git runs, and turning git's output into hunks, renames, path lists and messages.
 * Tests that need real output build a throwaway repository, commit a before and an after state,
 * and compare the answers with hand-worked positions. Others feed hand-written text straight to
 * the parsers, which needs no repository. Several pass a request whose stop state is cancelled or
 * past its deadline, to pin how much of a large answer is still returned. Each test makes its own
 * temporary directories, so none depends on another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "support/path_test_support.hpp"

#include "git/batch_reader.hpp"
#include "git/changes.hpp"
#include "git/listing.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "support/env_guard.hpp"
#include "support/git_test_support.hpp"
#include "util/repo_path.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace changes_test {
namespace {

using namespace quarvel::test_paths;

using testing::TempDir;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

// The options that open each expected argument list, in this order. They keep configured programs
// and colour out of the output, and fix the a/ and b/ prefixes that the header parser looks for,
// whatever the repository's own configuration says. The zero inter-hunk context keeps neighbouring
// hunks from being joined.
const V kFixed{"diff", "--no-textconv", "--no-ext-diff", "--no-color", "--src-prefix=a/", "--dst-prefix=b/",
               "--inter-hunk-context=0"};

// Takes the first list by value, so appending leaves kFixed as it was.
V concat(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GitChangesTest, DiffArgumentsAndRangeChecks) {
    const V extra{"--unified=0", "-M"};
    auto a = build_diff_args(extra, "HEAD~3..HEAD", {});
    ASSERT_TRUE(a.ok());
    // The range stands behind --end-of-options, so git cannot read it as an option, and the
    // closing -- keeps it from being taken for a path. That -- is there even when no paths follow.
    EXPECT_EQ(a.value(), concat(kFixed, {"--unified=0", "-M", "--end-of-options", "HEAD~3..HEAD", "--"}));
    const V paths{"a", "b/c"};
    auto b = build_diff_args(extra, "HEAD~3..HEAD", paths);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.value(), concat(kFixed, {"--unified=0", "-M", "--end-of-options", "HEAD~3..HEAD", "--", "a", "b/c"}));
    // No range at all is valid and leaves out --end-of-options too. An empty or blank range is a
    // different thing and is refused below.
    auto none = build_diff_args({}, std::nullopt, {});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), concat(kFixed, {"--"}));
    // The trimmed text is both the text checked and the text passed.
    auto spaced = build_diff_args({}, " HEAD ", {});
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(spaced.value(), concat(kFixed, {"--end-of-options", "HEAD", "--"}));

    // Only the form of a range is checked, not whether it names anything: "a..b..c" passes here
    // although git could not resolve it.
    for (std::string_view ok : {"HEAD", "A...B", "a..b..c", "main..feature/x", "v1.0^{}..HEAD~2"})
        EXPECT_TRUE(build_diff_args({}, ok, {}).ok()) << ok;
    // "a..-p" shows that the end of a range is checked as well as its start.
    for (std::string_view bad : {"..HEAD", "/tmp", "", "   ", "-p", "--output=stolen.txt", "-O/bin/sh",
                                 "--exec=touch x", "a..-p", "a b", "HEAD;rm"}) {
        auto r = build_diff_args({}, bad, {});
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().kind(), GitErrorKind::InvalidRange) << bad;
        // The error carries the caller's text untrimmed, so three blanks come back as three
        // blanks.
        EXPECT_EQ(r.error().text(), std::string(bad));
    }
}

TEST(GitChangesTest, PathChecks) {
    for (std::string bad : {"", "-p", ":(glob)*", "../x", "a/../../x", "/etc", "a\tb", "--output=x"}) {
        // The bad path comes second, so a check that looked only at the first one would fail.
        V paths{"ok", bad};
        auto r = validate_repo_paths(paths);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().message(),
                  "invalid path '" + bad + "': paths must stay inside the repository and carry no pathspec magic");
    }
    // What counts is whether the path ever climbs above its start. "a/../b" goes down one and back
    // up, which is allowed; "a/../../x" ends one level above and is refused.
    V good{"a/../b", "./a", "x/y.txt"};
    EXPECT_TRUE(validate_repo_paths(good).ok());
    // The empty path is contained, yet validate_repo_paths refuses it as an argument, so the two
    // checks are not interchangeable.
    EXPECT_TRUE(is_contained_relative(""));
    EXPECT_TRUE(is_contained_relative("a//b/"));
    EXPECT_FALSE(is_contained_relative("a/../../b"));
}

TEST(GitChangesTest, OptionInjectionNeverReachesGit) {
    TempDir dir;
    testing::init_repo(dir.path());
    testing::write_file(dir.path() / "a.txt", "a\n");
    testing::commit_all(dir.path(), "a");
    // The edit is left uncommitted, so a diff without a range has something to show.
    testing::write_file(dir.path() / "a.txt", "b\n");
    // The last range starts with a blank: trimming has to come before the check for a leading
    // dash, or the option would slip past it.
    for (std::string range : {"--output=stolen.txt", "-O/bin/sh", "--exec=touch pwned", " --output=stolen.txt"}) {
        auto p = diff_patch_text(test_requests::own_git(), dir.str(), range, {});
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind(), GitErrorKind::InvalidRange);
        auto h = diff_hunks(test_requests::own_git(), dir.str(), range, {});
        ASSERT_FALSE(h.ok());
        EXPECT_EQ(h.error().kind(), GitErrorKind::InvalidRange);
        // This call has no error to return; a refused range gives an empty message.
        EXPECT_EQ(log_commit_message(test_requests::own_git(), dir.str(), range), "");
    }
    V bad_paths{"--output=stolen.txt"};
    // With no range given, the path list is the only thing that can be refused, hence the other
    // error kind.
    auto c = diff_changed_paths(test_requests::own_git(), dir.str(), std::nullopt, bad_paths);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), GitErrorKind::InvalidPath);
    // Git would create this file itself if the option reached it, so its absence is checked on
    // disk as well as through the returned errors.
    EXPECT_FALSE(fs::exists(dir.path() / "stolen.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

// Sets up a repository whose configuration names a program in four places, proves that plain git
// runs it, and then expects none of the calls made through run_git and the diff helpers to do so.
TEST(GitChangesTest, RepositoryConfigCannotRunPrograms) {
    TempDir dir;
    testing::init_repo(dir.path());
    // The tool appends its name and arguments here each time it runs, so the existence of the file
    // means that some program was started.
    auto marker = dir.path() / "ran";
    testing::write_file(dir.path() / "tool.sh", "#!/bin/sh\necho \"$0 $*\" >> " + marker.string() + "\nexit 0\n");
    fs::permissions(dir.path() / "tool.sh", fs::perms::owner_all);
    // Ties the .txt files to the conv driver; without this line the textconv setting below would
    // apply to no file.
    testing::write_file(dir.path() / ".gitattributes", "*.txt diff=conv\n");
    testing::write_file(dir.path() / "a.txt", "one\n");
    std::string first = testing::commit_all(dir.path(), "one");
    testing::write_file(dir.path() / "a.txt", "two\n");
    testing::commit_all(dir.path(), "two");
    testing::write_file(dir.path() / "a.txt", "three\n");
    std::string tool = (dir.path() / "tool.sh").string();
    // Three separate ways in: fsmonitor when git refreshes its index, the external diff command,
    // and the text conversion for the conv driver.
    testing::sh(dir.path(), "git config core.fsmonitor " + tool + " && git config diff.external " + tool +
                                " && git config diff.conv.textconv " + tool);
    // A commit carrying a signature, shown with log.showSignature, runs the configured gpg program.
    testing::sh(dir.path(),
                "printf 'tree %s\\nauthor a <a@b> 1700000000 +0000\\ncommitter a <a@b> 1700000000 +0000\\n"
                "gpgsig -----BEGIN PGP SIGNATURE-----\\n \\n abc\\n -----END PGP SIGNATURE-----\\n\\nsigned\\n' "
                "$(git rev-parse HEAD^{tree}) > ../signed-commit.txt && "
                "git update-ref refs/heads/signed $(git hash-object -t commit -w ../signed-commit.txt) && "
                "rm ../signed-commit.txt && git config log.showSignature true && git config gpg.program " + tool);
    // The configuration is live: plain git runs the tool.
    testing::sh(dir.path(), "git diff >/dev/null");
    // Without this check the test could pass merely because the setup had no effect.
    ASSERT_TRUE(fs::exists(marker));
    // The marker must go after each proof, or the next check would see the old one.
    fs::remove(marker);
    testing::sh(dir.path(), "git log -1 signed >/dev/null");
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);

    EXPECT_TRUE(diff_patch_text(test_requests::own_git(), dir.str(), std::nullopt, {}).ok());
    EXPECT_TRUE(diff_patch_text(test_requests::own_git(), dir.str(), first + "..HEAD", {}).ok());
    auto hunks = diff_hunks(test_requests::own_git(), dir.str(), std::nullopt, {});
    ASSERT_TRUE(hunks.ok());
    // The working tree differs from the index only in a.txt, where "two" became "three".
    EXPECT_EQ(hunks->size(), 1u);
    EXPECT_TRUE(diff_changed_paths(test_requests::own_git(), dir.str(), std::nullopt, {}).ok());
    EXPECT_EQ(log_commit_message(test_requests::own_git(), dir.str(), "HEAD"), "two");
    // Even a caller that forgets the options gets them.
    EXPECT_TRUE(run_git(test_requests::own_git(), dir.str(), {"log", "-p", "-1"}).ok());
    // These subcommands are given without any of the protective options, so whatever keeps the
    // tool from running must come from run_git itself.
    EXPECT_TRUE(run_git(test_requests::own_git(), dir.str(), {"show", "HEAD"}).ok());
    EXPECT_TRUE(run_git(test_requests::own_git(), dir.str(), {"diff", "HEAD~1"}).ok());
    EXPECT_TRUE(run_git(test_requests::own_git(), dir.str(), {"status", "--porcelain"}).ok());
    EXPECT_EQ(log_commit_message(test_requests::own_git(), dir.str(), "signed"), "signed");
    EXPECT_TRUE(run_git(test_requests::own_git(), dir.str(), {"log", "signed"}).ok());
    EXPECT_TRUE(run_git(test_requests::own_git(), dir.str(), {"show", "signed"}).ok());
    // On failure the marker's content is printed, and its arguments tell which setting started the
    // tool.
    EXPECT_FALSE(fs::exists(marker)) << testing::read_file(marker);
}

// One commit pair covers an added, a deleted, a modified, and a renamed and edited file, together
// with names that hold a space or non-ASCII bytes.
TEST(GitChangesTest, HunksAndRenamesFromRealGitOutput) {
    TempDir dir;
    const fs::path& r = dir.path();
    testing::init_repo(r);
    std::string big;
    // Twenty lines leave the file similar enough after a one-line edit for git to pair the old and
    // new names as a rename.
    for (int i = 1; i <= 20; ++i) big += "line " + std::to_string(i) + "\n";
    testing::write_file(r / "mod.txt", "a\nb\nc\nd\n");
    testing::write_file(r / "gone.txt", "x\ny\n");
    testing::write_file(r / "old_name.txt", big);
    testing::write_file(r / "sp ace.txt", "s\n");
    testing::write_file(r / "dir" / "na\xC3\xAFve.txt", "n\n");
    std::string base = testing::commit_all(r, "base");

    // The two appended lines imitate file headers: in the patch the first one prints as "+++
    // b/evil.txt". A parser that took it for a header would give later hunks the wrong file.
    testing::write_file(r / "mod.txt", "a\nB\nc\nd\n++ b/evil.txt\n-- a/other.txt\n");
    fs::remove(r / "gone.txt");
    testing::sh(r, "git mv old_name.txt new_name.txt");
    std::string edited = big;
    edited.replace(edited.find("line 10\n"), 8, "line ten\n");
    testing::write_file(r / "new_name.txt", edited);
    testing::write_file(r / "added.txt", "1\n2\n");
    testing::write_file(r / "sp ace.txt", "S\n");
    testing::write_file(r / "dir" / "na\xC3\xAFve.txt", "N\n");
    std::string head = testing::commit_all(r, "change");

    auto hunks = diff_hunks(test_requests::own_git(), dir.str(), base + ".." + head, {});
    ASSERT_TRUE(hunks.ok()) << hunks.error().message();
    struct Want {
        std::string rel;
        uint32_t ns, nc, os, oc;
    };
    std::vector<Want> want = {
        {"added.txt", 1, 2, 0, 0},     {"dir/na\xC3\xAFve.txt", 1, 1, 1, 1}, {"gone.txt", 0, 0, 1, 2},
        {"mod.txt", 2, 1, 2, 1},       {"mod.txt", 5, 2, 4, 0},              {"new_name.txt", 10, 1, 10, 1},
        {"sp ace.txt", 1, 1, 1, 1},
    };
    // The loop indexes both lists by the same position, so a size mismatch has to stop the test.
    ASSERT_EQ(hunks->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Hunk& h = (*hunks)[i];
        SCOPED_TRACE(want[i].rel);
        EXPECT_EQ(*h.path, (r / want[i].rel).string());
        EXPECT_EQ(h.new_start, want[i].ns);
        EXPECT_EQ(h.new_count, want[i].nc);
        EXPECT_EQ(h.old_start, want[i].os);
        EXPECT_EQ(h.old_count, want[i].oc);
    }
    // Hunks of one file share one path string.
    EXPECT_EQ((*hunks)[3].path.get(), (*hunks)[4].path.get());

    auto renames = diff_renamed_pairs(test_requests::own_git(), dir.str(), base + ".." + head, {});
    ASSERT_TRUE(renames.ok());
    // Pairs hold names relative to the repository, old name first, while the sources below are
    // absolute paths.
    EXPECT_EQ(renames.value(), (std::vector<RenamePair>{rename_pair("old_name.txt", "new_name.txt")}));
    auto sources = diff_rename_sources(test_requests::own_git(), dir.str(), base + ".." + head, {});
    ASSERT_TRUE(sources.ok());
    EXPECT_TRUE(sources->contains((r / "old_name.txt").string()));

    auto changed = diff_changed_paths(test_requests::own_git(), dir.str(), base + ".." + head, {});
    ASSERT_TRUE(changed.ok());
    // A deleted file is listed, but a renamed one only under its new name, so old_name.txt does
    // not appear.
    EXPECT_EQ(bytes_of(changed.value()), (V{(r / "added.txt").string(), (r / "dir" / "na\xC3\xAFve.txt").string(),
                                  (r / "gone.txt").string(), (r / "mod.txt").string(), (r / "new_name.txt").string(),
                                  (r / "sp ace.txt").string()}));
    // A run past its deadline takes the listing no further than the names it goes on with: the first ones.
    auto first = diff_changed_paths(test_requests::own_git(), dir.str(), base + ".." + head, {}, 3);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(bytes_of(first.value()), (V{(r / "added.txt").string(), (r / "dir" / "na\xC3\xAFve.txt").string(),
                                (r / "gone.txt").string()}));
    auto deleted = diff_deleted_paths(test_requests::own_git(), dir.str(), base + ".." + head, {});
    ASSERT_TRUE(deleted.ok());
    // The old name of a rename does not count as deleted; only gone.txt does.
    EXPECT_EQ(deleted->size(), 1u);
    EXPECT_EQ(deleted->front(), RepoPath("gone.txt"));

    V only{"mod.txt"};
    auto filtered = diff_hunks(test_requests::own_git(), dir.str(), base + ".." + head, only);
    ASSERT_TRUE(filtered.ok());
    EXPECT_EQ(filtered->size(), 2u);

    auto patch = diff_patch_text(test_requests::own_git(), dir.str(), base + ".." + head, only);
    ASSERT_TRUE(patch.ok());
    EXPECT_NE(patch->find("@@ -1,4 +1,6 @@"), std::string::npos);
    EXPECT_EQ(log_commit_message(test_requests::own_git(), dir.str(), head), "change");
}

// The hunks are git's zero-context answer, never a reading of the three-line patch: before a zero-context
// diff alone git trims a long common tail, so a line inserted into a long run of equal lines lands in
// another place in each answer (here line 491 against the patch's 1002).
TEST(GitChangesTest, HunksAreTheZeroContextDiffsOwnPlaces) {
    TempDir dir;
    const fs::path& r = dir.path();
    testing::init_repo(r);
    std::string run;
    // With the leading "b" the old file has 1001 lines and the new one 1002.
    for (int i = 0; i < 1000; ++i) run += "x\n";
    testing::write_file(r / "f.txt", "b\n" + run);
    const std::string base = testing::commit_all(r, "base");
    testing::write_file(r / "f.txt", "b\n" + run + "x\n");
    const std::string head = testing::commit_all(r, "insert");

    auto hunks = diff_hunks(test_requests::own_git(), dir.str(), base + ".." + head, {});
    ASSERT_TRUE(hunks.ok()) << hunks.error().message();
    ASSERT_EQ(hunks->size(), 1u);
    EXPECT_EQ(hunks->front().new_start, 491u);
    EXPECT_EQ(hunks->front().new_count, 1u);
    EXPECT_EQ(hunks->front().old_start, 490u);
    EXPECT_EQ(hunks->front().old_count, 0u);
    auto patch = diff_patch_text(test_requests::own_git(), dir.str(), base + ".." + head, {});
    ASSERT_TRUE(patch.ok());
    // Three context lines, 999 to 1001, and then the added line at 1002.
    EXPECT_NE(patch->find("@@ -999,3 +999,4 @@"), std::string::npos) << patch.value();
}

// A modified file whose extension names a compiled or media file is left out of git's zero-context diff
// only when the three-line patch shows it as binary; the hunks are always those of the whole diff. A text
// file of such an extension, and binary files that are added, deleted or renamed, stay in it.
TEST(GitChangesTest, BinaryModifiedFilesLeaveTheZeroContextDiffWithTheSameHunks) {
    // The length is passed because the text holds zero bytes, at which a plain C string would end;
    // such a byte also makes git treat the file as binary. The literal is split after \x7f because
    // the E that follows would be read as another hex digit.
    const std::string binary("\x7f" "ELF\0\1\2\0", 8);
    struct Case {
        std::string name;
        std::map<std::string, std::string> before, after;  // an empty text removes the file
        std::vector<std::string> left_out;                  // the files the answered diff leaves out
    };
    // In the first case old.so becomes new.so with the same bytes, a rename, and x.PNG shows that
    // the extension's case does not matter. In the second, linker.so has a library's extension but
    // holds text, and the expected answer leaves out nothing, not even the truly binary lib.so.
    const std::vector<Case> cases = {
        {"binary libraries",
         {{"m.py", "a = 1\n"}, {"lib/na\xC3\xAFve.so", binary + "1"}, {"x.PNG", binary + "p"},
          {"old.so", binary + "old"}, {"gone.png", binary + "g"}},
         {{"m.py", "a = 2\n"}, {"lib/na\xC3\xAFve.so", binary + "2"}, {"x.PNG", binary + "q"},
          {"old.so", ""}, {"new.so", binary + "old"}, {"gone.png", ""}, {"new.png", binary + "n"}},
         {"lib/na\xC3\xAFve.so", "x.PNG"}},
        {"a text file of a binary extension",
         {{"m.py", "a = 1\n"}, {"linker.so", "INPUT(a)\n"}, {"lib.so", binary + "1"}},
         {{"m.py", "a = 2\n"}, {"linker.so", "INPUT(b)\nGROUP(c)\n"}, {"lib.so", binary + "2"}},
         {}},
        {"no binary name", {{"m.py", "a = 1\n"}}, {{"m.py", "a = 2\n"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path& r = dir.path();
        testing::init_repo(r);
        for (const auto& [name, text] : c.before) testing::write_file(r / name, text);
        const std::string base = testing::commit_all(r, "base");
        for (const auto& [name, text] : c.after) {
            if (text.empty()) fs::remove(r / name);
            else testing::write_file(r / name, text);
        }
        const std::string head = testing::commit_all(r, "change");
        const std::string range = base + ".." + head;

        // What git's whole zero-context diff gives.
        const V whole_args = concat(kFixed, {"--unified=0", "-M", "--end-of-options", range, "--"});
        auto whole = run_git(test_requests::own_git(), dir.str(), whole_args);
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        // Flattens hunks to plain values. The path is held by pointer, so comparing hunks from two
        // parses has to go through the text it points to.
        auto seen = [](const std::vector<Hunk>& hunks) {
            std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t, uint32_t>> out;
            for (const Hunk& h : hunks) out.emplace_back(*h.path, h.new_start, h.new_count, h.old_start, h.old_count);
            return out;
        };
        const auto want = seen(parse_hunks(test_requests::own_git().stop(), whole.value(), dir.str()));
        // Two empty lists would compare equal and prove nothing.
        ASSERT_FALSE(want.empty());

        TempDir bin;
        // Looked up before PATH is changed; afterwards the lookup would find the wrapper, which
        // would then run itself without end.
        const std::string real_git = testing::sh(bin.path(), "command -v git");
        const fs::path calls = bin.path() / "calls";
        // The wrapper writes its arguments as one line and hands over to the real git, so answers
        // stay genuine while each call is recorded. The output of the lookup is cut at its newline
        // so that the quoted path holds only the name.
        testing::write_file(bin.path() / "git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\nexec '" +
                                                    real_git.substr(0, real_git.find('\n')) + "' \"$@\"\n");
        fs::permissions(bin.path() / "git", fs::perms::owner_all);
        const char* old_path = std::getenv("PATH");
        // The wrapper's folder goes first in PATH so that it is found before the real git. It is
        // set only now, so the reference diff above is not in the log.
        const quarvel::testing::ScopedEnv path("PATH", bin.str() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

        auto hunks = diff_hunks(test_requests::own_git(), dir.str(), range, {});
        ASSERT_TRUE(hunks.ok()) << hunks.error().message();
        EXPECT_EQ(seen(hunks.value()), want);
        // The last zero-context diff asked is the one whose answer was taken.
        std::ifstream in(calls);
        std::string answered;
        // Later matches overwrite earlier ones, which leaves the last such call.
        for (std::string line; std::getline(in, line);)
            if (line.find(" --unified=0 ") != std::string::npos) answered = line;
        std::vector<std::string> left_out;
        // Each file left out appears as this marker followed directly by its name, and the name
        // runs to the next " :(" or to the end of the line. A line with the marker before lib.so
        // and again before x.PNG gives those two names, in that order.
        for (size_t at = answered.find(":(exclude,literal,top)"); at != std::string::npos;
             at = answered.find(":(exclude,literal,top)", at + 1)) {
            const size_t start = at + std::string_view(":(exclude,literal,top)").size();
            const size_t end = answered.find(" :(", start);
            left_out.push_back(answered.substr(start, end == std::string::npos ? std::string::npos : end - start));
        }
        EXPECT_EQ(left_out, c.left_out) << answered;
    }
}

// A patch of `count` one-line changes, of the files f0.txt, f1.txt ... in `folder` ("" or ending in '/').
std::string patch_of_files(int count, const std::string& folder) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::string name = folder + "f" + std::to_string(i) + ".txt";
        text += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n";
    }
    return text;
}

// A cancel that lands while a large diff is parsed ends the parse within a stride (each file section
// resolves its names on disk).
TEST(GitChangesTest, HunkParserStopsOnCancel) {
    TempDir dir;
    const std::string text = patch_of_files(600, "");
    // The same text is first read in full twice, so the empty result after the cancel can only
    // come from the cancel.
    EXPECT_EQ(parse_hunks(test_requests::own_git().stop(), text, dir.str()).size(), 600u);
    const RequestPtr run = unlimited_request();
    EXPECT_EQ(parse_hunks(run->stop, text, dir.str()).size(), 600u);
    run->stop.cancel_state()->cancel();
    // A cancelled parse returns nothing rather than the part read so far, unlike one that ran out
    // of time.
    EXPECT_TRUE(parse_hunks(run->stop, text, dir.str()).empty());
    EXPECT_TRUE(run->stop.has_reason(LimitReason::Cancelled));
}

// A deadline that has passed ends the parse of a change of many files (each resolved on disk, a system call
// a folder it lies in) once it has read a bounded part of it, more than a stopped request keeps; a change of
// fewer sections is read whole.
TEST(GitChangesTest, HunkParserStopsPastItsDeadline) {
    TempDir dir;
    struct Case {
        int sections;
        size_t fewest, most;  // hunks read
        bool deadline;        // found past, and said so
    };
    // 100 sections are read whole without the deadline being noticed, and 1500 are also read whole
    // but the deadline is recorded. From 20000 on the result stops between 2048 and 2304 hunks,
    // and tripling the input to 60000 does not move that bound.
    for (const Case c : {Case{100, 100, 100, false}, Case{1500, 1500, 1500, true}, Case{20000, 2048, 2048 + 256, true},
                         Case{60000, 2048, 2048 + 256, true}}) {
        // The deadline lies one second back, so it has already passed when the parse starts.
        const auto past = std::make_shared<Request>(ResourceLimits::unlimited(),
                                                    std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                                    std::nullopt, std::nullopt, nullptr);
        const std::vector<Hunk> read = parse_hunks(past->stop, patch_of_files(c.sections, "d/e/"), dir.str());
        EXPECT_GE(read.size(), c.fewest) << c.sections;
        EXPECT_LE(read.size(), c.most) << c.sections;
        // The first sections, in order.
        if (!read.empty()) {
            // Sections are numbered from 0, so a result of n hunks must end with file n - 1. A gap
            // or a later section in the result would break that.
            EXPECT_EQ(*read.back().path, dir.str() + "/d/e/f" + std::to_string(read.size() - 1) + ".txt");
        }
        EXPECT_EQ(past->stop.has_reason(LimitReason::Deadline), c.deadline) << c.sections;
    }
}

// A deadline that passes while a change of many files is parsed keeps the hunks of the same first sections
// as one found passed at the start: what was read past them goes.
TEST(GitChangesTest, HunkParserFindingItsDeadlineLateKeepsTheFirstSections) {
    TempDir dir;
    const std::string text = patch_of_files(60000, "d/e/");
    // The parse has to outlast these 20 milliseconds for the test to mean anything: one that
    // finished sooner would return all 60000 hunks.
    const auto soon = std::make_shared<Request>(ResourceLimits::unlimited(),
                                                std::chrono::steady_clock::now() + std::chrono::milliseconds(20),
                                                std::nullopt, std::nullopt, nullptr);
    const std::vector<Hunk> read = parse_hunks(soon->stop, text, dir.str());
    // The count is exact here, where the test above allows 256 more: whatever was read beyond the
    // first 2048 sections by the time the deadline was noticed is cut away.
    ASSERT_EQ(read.size(), 2048u);
    EXPECT_EQ(*read.back().path, dir.str() + "/d/e/f2047.txt");
    EXPECT_TRUE(soon->stop.has_reason(LimitReason::Deadline));
}

// A reader of a kept patch past its deadline takes the sections of the files a stopped run goes on with, the
// hunk parse's, not a copy of the whole patch; a live run, or a cancelled one (which answers nothing), the whole.
TEST(GitChangesTest, APatchReadPastTheDeadlineIsTakenAsFarAsTheFilesAStoppedRunKeeps) {
    TempDir dir;
    const std::string text = patch_of_files(5000, "d/");
    // The offset where the section of f2048 begins, so the text before it holds f0 to f2047, the
    // same 2048 sections the hunk parser keeps.
    const size_t kept_end = text.find("diff --git a/d/f2048.txt");
    ASSERT_NE(kept_end, std::string::npos);
    // One state of the request, with the number of patch bytes a reader should get in it.
    struct Case {
        const char* what;
        std::chrono::steady_clock::duration from_now;
        bool cancelled;
        size_t size;
    };
    for (const Case c : {Case{"live", std::chrono::hours(1), false, text.size()},
                         Case{"past its deadline", -std::chrono::seconds(1), false, kept_end},
                         Case{"cancelled", std::chrono::hours(1), true, text.size()}}) {
        const auto run = std::make_shared<Request>(ResourceLimits::unlimited(), std::chrono::steady_clock::now() + c.from_now,
                                                   std::nullopt, std::nullopt, nullptr);
        // The cancelled case has an hour left, so only the cancel can decide its result.
        if (c.cancelled) run->stop.cancel_state()->cancel();
        const GitRun git = test_requests::git_of(*run);
        // The answer git gave, kept for the request: no child runs.
        const std::vector<std::string> three_lines{"--unified=3"};
        auto args = build_diff_args(three_lines, "HEAD~1..HEAD", {});
        ASSERT_TRUE(args.ok());
        // The arguments must equal those diff_patch_text builds for the same range, or the kept
        // answer would not be found. No repository was set up in this directory, so a real git
        // call would fail.
        keep_git_answer(git, dir.str(), args.value(), text);
        // Worked out from the stop state at this moment, so it has to come after the cancel above.
        const OutputHead head = patch_head_after_stop(run->stop);
        auto read = diff_patch_text(git, dir.str(), "HEAD~1..HEAD", {}, &head);
        ASSERT_TRUE(read.ok()) << c.what;
        EXPECT_EQ(read->size(), c.size) << c.what;
        // The size alone could match by chance; this shows that the result is the beginning of the
        // patch.
        EXPECT_TRUE(text.starts_with(read.value())) << c.what;
        // Asked without a head, the kept answer is whole whatever the run.
        auto whole = diff_patch_text(git, dir.str(), "HEAD~1..HEAD", {});
        ASSERT_TRUE(whole.ok()) << c.what;
        EXPECT_EQ(whole.value(), text) << c.what;
    }
}

TEST(GitChangesTest, HunkParserRules) {
    TempDir dir;
    const std::string root = dir.str();
    const std::string text =
        "@@ -1 +1 @@\n"  // before any file: dropped
        "diff --git a/x.txt b/x.txt\n"
        "index 1..2 100644\n"
        "--- a/x.txt\n"
        "+++ b/x.txt\n"
        "@@ -3 +3 @@ def f():\n"
        "-old\n"
        "+++ b/other.txt\n"  // an added line "++ b/other.txt"
        "--- a/other.txt\n"  // a removed line "-- a/other.txt"
        "@@ -0,0 +1,5 @@\n"
        "+x\n"
        "@@ -4294967296,1 +1 @@\n"  // does not fit 32 bits: dropped
        "\\ No newline at end of file\n"
        "diff --git a/y.txt b/y.txt\r\n"
        "--- a/y.txt\r\n"
        "+++ /dev/null\r\n"
        "@@ -1,2 +0,0 @@\r\n"
        "diff --git a/../up b/../up\n"
        "--- a/../up\n"
        "+++ b/../up\n"
        "@@ -1 +1 @@\n";  // refused path: no file known, dropped
    auto hunks = parse_hunks(test_requests::own_git().stop(), text, root);
    // Kept are the two valid hunks of x.txt and the one of y.txt. The hunk before any file, the
    // one whose number is too large and the one under the refused path are dropped without ending
    // the parse.
    ASSERT_EQ(hunks.size(), 3u);
    EXPECT_EQ(*hunks[0].path, root + "/x.txt");
    // A header that leaves out a count, such as "-3", means a count of 1.
    EXPECT_EQ(std::tie(hunks[0].new_start, hunks[0].new_count, hunks[0].old_start, hunks[0].old_count),
              std::make_tuple(3u, 1u, 3u, 1u));
    // Still x.txt: once a section's first hunk has begun, lines that look like file headers are
    // content, and only the next "diff --git" line changes the file.
    EXPECT_EQ(*hunks[1].path, root + "/x.txt");
    EXPECT_EQ(std::tie(hunks[1].new_start, hunks[1].new_count, hunks[1].old_start, hunks[1].old_count),
              std::make_tuple(1u, 5u, 0u, 0u));
    // The carriage return is not part of the name, and with /dev/null on the new side the old side
    // names the file.
    EXPECT_EQ(*hunks[2].path, root + "/y.txt");
    EXPECT_EQ(std::tie(hunks[2].new_start, hunks[2].new_count, hunks[2].old_start, hunks[2].old_count),
              std::make_tuple(0u, 0u, 1u, 2u));
}

// A change of more sections than the parser takes apart at once reads as its sections do one by one, whatever
// kind of section or line falls at the seams.
TEST(GitChangesTest, AChangeOfManySectionsReadsAsItsSectionsOneByOne) {
    TempDir dir;
    const std::string root = dir.str();
    // Cycles through four kinds of section, which give two, one, zero and zero hunks. Four
    // sections in a row therefore add three hunks, and 1000 sections give 750.
    const auto section = [](int i) {
        const std::string n = "s" + std::to_string(i) + ".txt";
        switch (i % 4) {
        case 0:  // body lines that look like headers, two hunks
            return "diff --git a/" + n + " b/" + n + "\n--- a/" + n + "\n+++ b/" + n +
                   "\n@@ -3 +3 @@ def f():\n-old\n+++ b/other.txt\n--- a/other.txt\n@@ -0,0 +1,5 @@\n+x\n";
        case 1:  // carriage returns, deleted
            return "diff --git a/" + n + " b/" + n + "\r\n--- a/" + n + "\r\n+++ /dev/null\r\n@@ -1,2 +0,0 @@\r\n";
        case 2:  // a name out of the root: no hunk
            return "diff --git a/../" + n + " b/../" + n + "\n--- a/../" + n + "\n+++ b/../" + n + "\n@@ -1 +1 @@\n";
        default:  // binary: no hunk
            return "diff --git a/" + n + " b/" + n + "\nindex 1..2 100644\nBinary files a/" + n + " and b/" + n +
                   " differ\n";
        }
    };
    // One below, at and one above 256 sections, then a count several times larger, so that seams
    // fall at different places in the cycle of four.
    for (const int count : {255, 256, 257, 1000}) {
        std::string text = "@@ -1 +1 @@\n";  // before any file: dropped
        std::vector<Hunk> want;
        for (int i = 0; i < count; ++i) {
            const std::string one = section(i);
            text += one;
            // The expected list comes from the same parser, given one section at a time. It shows
            // that splitting changes nothing; the rules themselves are pinned by the test above.
            for (Hunk& h : parse_hunks(test_requests::own_git().stop(), one, root)) want.push_back(std::move(h));
        }
        const std::vector<Hunk> got = parse_hunks(test_requests::own_git().stop(), text, root);
        ASSERT_EQ(got.size(), want.size()) << count;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(*got[i].path, *want[i].path) << count << " " << i;
            EXPECT_EQ(std::tie(got[i].new_start, got[i].new_count, got[i].old_start, got[i].old_count),
                      std::tie(want[i].new_start, want[i].new_count, want[i].old_start, want[i].old_count))
                << count << " " << i;
        }
    }
}

TEST(GitChangesTest, HeaderLinesAndQuotedPaths) {
    TempDir dir;
    const std::string root = dir.str();
    // A quoted name is unescaped: the backslash and t in the header become one tab character in
    // the path.
    auto h = parse_file_header_line("--- \"a/sp ace\\tx\"", root);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->side_text(), "old");
    EXPECT_EQ(h->path, root + "/sp ace\tx");
    // Git puts a tab after a name that contains a space; it ends the name and is not part of it.
    auto n = parse_file_header_line("+++ b/name with space.txt\t", root);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->side_text(), "new");
    EXPECT_EQ(n->path, root + "/name with space.txt");
    // A header for /dev/null is recognised but has no path, whereas a line that is no valid header
    // gives no result at all. Callers have to tell these two apart.
    auto dev = parse_file_header_line("+++ /dev/null", root);
    ASSERT_TRUE(dev.has_value());
    EXPECT_FALSE(dev->path.has_value());
    EXPECT_FALSE(parse_file_header_line("--- x", root).has_value());
    // A ".." component is refused even where the path would end up inside the root.
    EXPECT_FALSE(parse_file_header_line("+++ b/a/../b", root).has_value());

    fs::create_directories(dir.path() / "in");
    testing::write_file(dir.path() / "in" / "f.txt", "x");
    TempDir outside;
    fs::create_directory_symlink(outside.path(), dir.path() / "out");
    testing::write_file(outside.path() / "secret.txt", "s");
    EXPECT_EQ(canonical_repo_path(root, "in/f.txt"), root + "/in/f.txt");
    // A file that does not exist still gets a path, which deleted files need.
    EXPECT_EQ(canonical_repo_path(root, "missing.txt"), root + "/missing.txt");
    EXPECT_EQ(canonical_repo_path(root, "a/../in/f.txt"), std::nullopt);
    EXPECT_EQ(canonical_repo_path(root, "/etc/passwd"), std::nullopt);
    // The name looks harmless as text; only following the link on disk shows that it leaves the
    // root.
    EXPECT_EQ(canonical_repo_path(root, "out/secret.txt"), std::nullopt);
}

// Every form of diff path, against a root named directly, through a link, with a trailing separator and
// when it does not exist: the resolver made once per root answers as the one-shot function does.
TEST(GitChangesTest, DiffPathFormsResolveOnceThePerPathWay) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir.path() / "repo" / "in");
    testing::write_file(dir.path() / "repo" / "in" / "f.txt", "x");
    testing::write_file(outside.path() / "secret.txt", "s");
    fs::create_directory_symlink(outside.path(), dir.path() / "repo" / "out");
    fs::create_directory_symlink(dir.path() / "repo" / "in", dir.path() / "repo" / "inner");
    fs::create_directory_symlink(dir.path() / "repo", dir.path() / "linked");
    const std::string real = dir.str() + "/repo";
    const std::string missing_root = dir.str() + "/gone";
    struct Case {
        std::string root;
        std::string relative;
        std::optional<std::string> want;
    };
    // The wanted path is the root joined with the name as written: "./in/f.txt" keeps its dot, and
    // a root given through a link keeps the link's name. Resolving on disk decides only whether
    // the path is accepted. A root with a trailing separator does not give a doubled one.
    const std::vector<Case> cases = {
        {real, "in/f.txt", real + "/in/f.txt"},
        {real, "missing.txt", real + "/missing.txt"},
        {real, "in/missing/deeper.txt", real + "/in/missing/deeper.txt"},
        {real, "./in/f.txt", real + "/./in/f.txt"},
        {real, "inner/f.txt", real + "/inner/f.txt"},          // a link that stays inside
        {real, "out/secret.txt", std::nullopt},                 // a link that leads out
        {real, "out/absent.txt", real + "/out/absent.txt"},     // nothing there to resolve
        {real, "a/../in/f.txt", std::nullopt},
        {real, "..", std::nullopt},
        {real, "in/..", std::nullopt},
        {real, "a..b/f.txt", real + "/a..b/f.txt"},             // ".." only as a whole component
        {real, "/etc/passwd", std::nullopt},
        {real + "/", "in/f.txt", real + "/in/f.txt"},
        {dir.str() + "/linked", "in/f.txt", dir.str() + "/linked/in/f.txt"},
        {dir.str() + "/linked", "out/secret.txt", std::nullopt},
        {missing_root, "in/f.txt", missing_root + "/in/f.txt"},
    };
    std::map<std::string, RepoPathResolver> resolvers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root + " | " + c.relative);
        EXPECT_EQ(canonical_repo_path(c.root, c.relative), c.want);
        // The first case of a root builds its resolver and later cases reuse it, so an answer that
        // depended on an earlier call would show up here.
        const RepoPathResolver& resolver = resolvers.try_emplace(c.root, c.root).first->second;
        EXPECT_EQ(resolver.resolve(c.relative), c.want);
    }
}

TEST(GitChangesTest, RenameRecordsMessagesAndRawEntries) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes that separate the fields; without it the text would end at
    // the first one.
    EXPECT_EQ(parse_renamed_pairs("R100\0old\0new\0R087\0x\0y\0"s),
              (std::vector<RenamePair>{rename_pair("old", "new"), rename_pair("x", "y")}));
    // The M record has a single path and is skipped with it, so the reader stays in step. The
    // rename with an empty old name is dropped, and the last record counts although no zero byte
    // closes it.
    EXPECT_EQ(parse_renamed_pairs("M\0m\0R100\0\0b\0R050\0c\0d"s), (std::vector<RenamePair>{rename_pair("c", "d")}));

    std::string long_msg(2001, 'x');
    // Four pieces between separators: one padded with blanks, one that is only white space and is
    // skipped, one a single character over the limit, and one ending in a newline that is trimmed.
    std::string listing = "  first  \x1E \n \x1E" + long_msg + "\x1E\xC3\xA9t\xC3\xA9\n";
    CommitMessageIterator it(listing, '\x1E', 2000);
    EXPECT_EQ(it.next(), "first");
    // The cut text keeps all 2000 characters and the ellipsis comes on top of them.
    EXPECT_EQ(it.next(), std::string(2000, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(it.next(), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(it.next(), std::nullopt);
    CommitMessageIterator short_it("\xC3\xA9\xC3\xA9\xC3\xA9", '\x1E', 2);
    // The limit counts characters and not bytes: three two-byte letters with a limit of 2 keep two
    // whole letters before the ellipsis.
    EXPECT_EQ(short_it.next(), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");

    TempDir dir;
    testing::write_file(dir.path() / "live.txt", "x");
    fs::create_directories(dir.path() / "sub");
    // Git prints an all-zero id for a side it has not hashed, such as a file changed only in the
    // working tree.
    const std::string zero(40, '0');
    // Headers and paths alternate, as in git's raw output split at its zero bytes. The second
    // header has no status field and is dropped together with its path, and the last piece has no
    // path after it, which leaves four entries.
    V pieces{":100644 100644 aaa " + zero + " M", "live.txt",
             ":100644 100644 aaa bbb", "four-fields.txt",
             ":100644 000000 aaa " + zero + " D", "gone.txt",
             ":160000 160000 aaa " + zero + " M", "sub",
             ":100644 100644 aaa " + zero + " M", "missing.txt",
             "trailing"};
    RawDiffEntryIterator raw(pieces);
    std::vector<RawDiffEntry> entries;
    while (auto e = raw.next()) entries.push_back(*e);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (RawDiffEntry{"live.txt", "100644", zero}));
    // A deletion has no new content, so the word "deleted" stands in the place of the id.
    EXPECT_EQ(entries[1], (RawDiffEntry{"gone.txt", "000000", "deleted"}));
    EXPECT_EQ(entries[2].new_mode, "160000");
    // Only live.txt remains: gone.txt was deleted, sub is a directory and missing.txt is not on
    // disk.
    LiveRawEntryIterator live(entries, dir.str());
    EXPECT_EQ(live.next(), "live.txt");
    EXPECT_EQ(live.next(), std::nullopt);

    // An empty line in the middle is kept, but the final newline does not start another line.
    OutputLineIterator lines("a\r\n\nb\n");
    EXPECT_EQ(lines.next(), "a");
    EXPECT_EQ(lines.next(), "");
    EXPECT_EQ(lines.next(), "b");
    EXPECT_EQ(lines.next(), std::nullopt);
}

// A file whose name is not UTF-8, changed by the last commit: git's listings, hunks and reads name it by its
// bytes, so that the changed file, its hunks and its fragments meet.
TEST(GitChangesTest, AFileWhoseNameIsNotUtf8IsNamedByItsBytes) {
    TempDir dir;
    testing::init_repo(dir.path());
    // The byte E9 followed by a dot is not valid UTF-8, so any step that decoded or repaired the
    // name would no longer match the file.
    const std::string name = "caf\xe9.py";
    testing::write_file(dir.path() / name, "def f():\n    return 1\n");
    testing::commit_all(dir.path(), "one");
    testing::write_file(dir.path() / name, "def f():\n    return 2\n");
    testing::commit_all(dir.path(), "two");
    const std::string root = dir.str();
    const AbsPath file = AbsPath::join(root, RepoPath(name));

    auto changed = diff_changed_paths(test_requests::own_git(), root, "HEAD~1..HEAD", {});
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_EQ(*changed, std::vector<AbsPath>{file});

    auto hunks = diff_hunks(test_requests::own_git(), root, "HEAD~1..HEAD", {});
    ASSERT_TRUE(hunks.ok()) << hunks.error().message();
    ASSERT_EQ(hunks->size(), 1u);
    // Compared as bytes with the path from the listing, since this equality is what joins a hunk
    // to its file.
    EXPECT_EQ(*hunks->front().path, file.bytes());

    // Declared before the reader, and so destroyed after it, because the reader is built on its
    // stop state and reads through it.
    const test_requests::OwnGit own;
    BlobBatchReader reader(own.stop(), root);
    auto head = reader.read_blob_at_revision(own, "HEAD", name);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_EQ(*head, "def f():\n    return 2\n");
    reader.close();
    // The older version is read through a separate git call, so both ways of reading a file are
    // tried with this name.
    auto before = show_file(test_requests::own_git(), root, "HEAD~1", name);
    ASSERT_TRUE(before.ok()) << before.error().message();
    EXPECT_EQ(*before, "def f():\n    return 1\n");
}

}  // namespace
}  // namespace changes_test
}  // namespace quarvel::git
