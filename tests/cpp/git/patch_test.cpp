// The one reader of git's diff output: sections, header names as git wrote them, hunks, raw records, and
// the section lines git prints (checked against git itself for names that need quoting).
#include <gtest/gtest.h>

#include <map>

#include "git/patch.hpp"
#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "util/lines.hpp"
#include "support/test_request.hpp"

namespace quarvel::git {
namespace patch_test {
namespace {

using testing::TempDir;

// One text carries four sections, each with its own oddity. The expected numbers are zero-based
// line indices into that text: the preamble is 0, the first section starts at 1, its hunks at 7
// and 12, and the next section at 14. Adding or removing a line in the text shifts the indices
// checked below.
TEST(GitPatchTest, SectionsHeadersAndHunks) {
    const std::string text =
        "warning: preamble\n"
        "diff --git \"a/caf\\351 x.txt\" \"b/na\\303\\257ve.txt\"\n"
        "similarity index 90%\n"
        "rename from \"caf\\351 x.txt\"\n"
        "rename to \"na\\303\\257ve.txt\"\n"
        "--- \"a/caf\\351 x.txt\"\t\n"
        "+++ \"b/na\\303\\257ve.txt\"\n"
        "@@ -1,2 +1,3 @@ def f():\n"
        " context\n"
        "-old\n"
        "+++ b/looks-like-a-header\n"
        "\\ No newline at end of file\n"
        "@@ -9 +10 @@\n"
        "+x\n"
        "diff --git a/trail  b/trail \r\n"
        "--- a/trail \t\r\n"
        "+++ /dev/null\r\n"
        "@@ -1 +0,0 @@\r\n"
        "-gone\r\n"
        "diff --cc conflicted\n"
        "--- a/conflicted\n"
        "+++ b/conflicted\n"
        "@@@ -1,1 -1,1 +1,5 @@@\n"
        "++<<<<<<< HEAD\n"
        "diff --git a/big b/big\n"
        "@@ -4294967296 +1 @@\n";
    const Patch p = parse_patch(text);
    // Carriage returns are kept and the preamble counts as a line, although it belongs to no
    // section, so the indices in the sections match the text as git wrote it.
    EXPECT_EQ(p.lines.size(), util::split_lines(text, util::LineCr::Keep).size());
    ASSERT_EQ(p.sections.size(), 4u);

    const PatchSection& moved = p.sections[0];
    // A section covers the lines from first up to, but not including, end: 1 to 13 here, and 14 is
    // already the next `diff --git` line.
    EXPECT_EQ(moved.first, 1u);
    EXPECT_EQ(moved.end, 14u);
    EXPECT_FALSE(moved.combined);
    EXPECT_EQ(moved.old_name, std::optional<std::string>("caf\xE9 x.txt"));  // bytes, not re-encoded
    EXPECT_EQ(moved.new_name, std::optional<std::string>("na\xC3\xAFve.txt"));
    EXPECT_EQ(moved.moved_from, std::optional<std::string>("caf\xE9 x.txt"));
    EXPECT_EQ(moved.moved_to, std::optional<std::string>("na\xC3\xAFve.txt"));
    ASSERT_EQ(moved.hunks.size(), 2u);
    EXPECT_EQ(moved.hunks[0].header, 7u);
    EXPECT_EQ(moved.hunks[0].end, 12u);  // the body's "+++ b/..." line is content, not a header
    EXPECT_EQ((std::array<uint32_t, 4>{moved.hunks[0].old_start, moved.hunks[0].old_count, moved.hunks[0].new_start,
                                       moved.hunks[0].new_count}),
              (std::array<uint32_t, 4>{1, 2, 1, 3}));
    EXPECT_EQ((std::array<uint32_t, 4>{moved.hunks[1].old_start, moved.hunks[1].old_count, moved.hunks[1].new_start,
                                       moved.hunks[1].new_count}),
              (std::array<uint32_t, 4>{9, 1, 10, 1}));  // missing counts are 1

    const PatchSection& trail = p.sections[1];
    // The new side has a header line but no name, so the flags are what tells a deleted file from
    // a section without header lines.
    EXPECT_TRUE(trail.has_old_header && trail.has_new_header);
    EXPECT_EQ(trail.old_name, std::optional<std::string>("trail "));  // git's tab and the CR go, the space stays
    EXPECT_EQ(trail.new_name, std::nullopt);                         // /dev/null
    ASSERT_EQ(trail.hunks.size(), 1u);
    EXPECT_EQ(trail.hunks[0].new_count, 0u);

    EXPECT_TRUE(p.sections[2].combined);
    EXPECT_TRUE(p.sections[2].hunks.empty());  // "@@@" is not a two-way hunk
    ASSERT_EQ(p.sections[3].hunks.size(), 1u);
    // 4294967296 is 2^32, one more than a uint32_t can hold. The hunk is still recorded, so a
    // caller has to look at numbers_ok before it relies on the counts.
    EXPECT_FALSE(p.sections[3].hunks[0].numbers_ok);
    EXPECT_EQ(p.sections[3].end, p.lines.size());
}

// A nullopt result has two meanings: the header names /dev/null, or the line is no header at all.
// Only is_header tells them apart. The old side takes only `a/` and the new side `b/`, so `---
// b/x` is not a header.
TEST(GitPatchTest, HeaderNamesNeedTheirSidePrefix) {
    bool is_header = false;
    EXPECT_EQ(header_line_name("--- a/x", is_header), std::optional<std::string>("x"));
    EXPECT_TRUE(is_header);
    EXPECT_EQ(header_line_name("+++ /dev/null", is_header), std::nullopt);
    EXPECT_TRUE(is_header);
    EXPECT_EQ(header_line_name("--- b/x", is_header), std::nullopt);
    EXPECT_FALSE(is_header);
    EXPECT_EQ(header_line_name("+++ \"b/sp ace\\tx\"", is_header), std::optional<std::string>("sp ace\tx"));
    EXPECT_EQ(header_line_name("@@ -1 +1 @@", is_header), std::nullopt);
    EXPECT_FALSE(is_header);
}

// Quoted names decode to their bytes: octal escapes (UTF-8 or not), the C escapes, other backslashes kept;
// a text without both quotes is returned unchanged.
TEST(GitPatchTest, UnquotesNamesToBytes) {
    // An octal escape needs three digits: `\101` is 64 + 1 = 65, the letter A, while `\12` stays
    // as written. A backslash right before the closing quote has nothing to escape and is kept, as
    // is the one in `\q`.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"dir/na\\303\\257ve.txt\"", "dir/na\xC3\xAFve.txt"},
        {"\"\\101\"", "A"},
        {"\"x\\qy\\101\"", "x\\qyA"},
        {"\"a\\\"b\\\\c\\n\"", "a\"b\\c\n"},
        {"\"tail\\\"", "tail\\"},
        {"\"\\12\"", "\\12"},
        {"\"\\377\"", "\xFF"},
        {"plain", "plain"},
        {"plain\\", "plain\\"},
        {"\"open", "\"open"},
    };
    for (const auto& [quoted, bytes] : cases) EXPECT_EQ(unquote_git_bytes(quoted), bytes) << quoted;
}

// The pieces imitate the `-z` form, where a header is followed by its names as separate pieces:
// two for R and C, one otherwise. A combined header with two parents lists three modes and three
// objects, and the last of each describes the result.
TEST(GitPatchTest, RawRecords) {
    const std::vector<std::string_view> pieces = {
        ":100644 100644 aaa bbb R087", "old name", "new name",
        ":100644 000000 aaa 000 D",    "gone",
        "::100644 100644 100644 a b c MM", "conflicted",
        ":bad header",                 "skipped",
        ":100644 100644 aaa bbb C100", "src",      "copy",
        ":100644 100644 aaa bbb M",
    };
    // The reader moves pos past what it has consumed. The malformed header and its name are passed
    // over without ending the loop, and the last header, which has no name after it, gives no
    // record.
    size_t pos = 0;
    std::vector<RawRecord> r;
    while (auto rec = next_raw_record(pieces, pos)) r.push_back(*rec);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, "R087");
    EXPECT_EQ(r[0].name, "old name");
    EXPECT_EQ(r[0].moved_to, std::optional<std::string>("new name"));
    EXPECT_EQ(r[1].status, "D");
    EXPECT_EQ(r[1].new_mode, "000000");
    EXPECT_FALSE(r[1].moved_to);
    EXPECT_TRUE(r[2].combined);
    EXPECT_EQ(r[2].name, "conflicted");
    EXPECT_EQ(r[2].new_mode, "100644");
    EXPECT_EQ(r[2].new_object, "c");
    EXPECT_EQ(r[3].moved_to, std::optional<std::string>("copy"));
    // The cut-off record at the end is consumed as well, so the loop cannot stall on it.
    EXPECT_EQ(pos, pieces.size());
}

// Every section git prints starts with the line git_section_line builds from the names of the raw listing,
// whatever the names hold.
TEST(GitPatchTest, SectionLinesMatchGitsOwnQuoting) {
    TempDir dir;
    testing::init_repo(dir.path());
    const std::vector<std::string> names = {
        "plain.txt", "sp ace", "trail ", "tab\tname", "new\nline", "quo\"te", "back\\slash", "caf\xE9.log",
        "del\x7F", "na\xC3\xAFve.txt", "-dash", "dir with space/inner file", "bell\x07", "esc\x1B[",
    };
    for (const std::string& n : names) testing::write_file(dir.path() / n, "one\ntwo\nthree\nfour\n");
    // This content differs from that of the other files, so git has one clear pair to report as a
    // rename.
    testing::write_file(dir.path() / "to-rename", "1\n2\n3\n4\n5\n6\n7\n8\n");
    testing::commit_all(dir.path(), "base");
    for (const std::string& n : names) testing::write_file(dir.path() / n, "one\ntwo\nthree\nfour\nfive\n");
    testing::sh(dir.path(), "git mv to-rename 'renamed \303\251 \"q\"'");
    testing::commit_all(dir.path(), "change");

    // With `-z` git writes the names as raw bytes, so the quoting in the expected lines comes from
    // git_section_line alone.
    auto listing = run_git_bytes(test_requests::own_git(), dir.str(), std::vector<std::string>{"diff", "--raw", "-z", "HEAD~1..HEAD"});
    ASSERT_TRUE(listing.ok()) << listing.error().message();
    // The prefixes are given explicitly because git's configuration can change or drop the default
    // `a/` and `b/`.
    auto patch_text = run_git(test_requests::own_git(), dir.str(), std::vector<std::string>{"diff", "--src-prefix=a/", "--dst-prefix=b/", "HEAD~1..HEAD"});
    ASSERT_TRUE(patch_text.ok());
    const Patch patch = parse_patch(patch_text.value());
    std::vector<std::string_view> first_lines;
    for (const PatchSection& s : patch.sections) first_lines.push_back(patch.lines[s.first]);

    const auto pieces = util::split_nul(listing.value());
    size_t pos = 0;
    std::vector<std::string> expected;
    while (auto r = next_raw_record(pieces, pos)) expected.push_back(git_section_line(r->name, r->moved_to ? *r->moved_to : r->name));
    // One record for each edited file and one for the rename: 14 + 1 = 15. Had git listed the
    // rename as a deletion and an addition, there would be 16.
    ASSERT_EQ(expected.size(), names.size() + 1);
    // Whole vectors are compared, so the raw listing and the patch must also agree on the order of
    // the files.
    EXPECT_EQ(std::vector<std::string>(first_lines.begin(), first_lines.end()), expected);
}

}  // namespace
}  // namespace patch_test
}  // namespace quarvel::git
