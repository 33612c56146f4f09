// The disclosure filter: which sections of a patch may leave the engine, judged by the exact names of git's
// raw listing, and their redaction one section at a time.
#include "git/disclosure.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "git/runner.hpp"
#include "support/git_test_support.hpp"
#include "support/test_request.hpp"

namespace quarvel {
namespace disclosure_test {
namespace {

namespace fs = std::filesystem;
using git::testing::TempDir;

git::RawRecord record(std::string name, std::optional<std::string> moved_to = std::nullopt, bool combined = false) {
    git::RawRecord r;
    r.status = moved_to ? "R090" : "M";
    r.name = std::move(name);
    r.moved_to = std::move(moved_to);
    r.combined = combined;
    return r;
}

std::vector<std::string> heads(const std::vector<std::vector<std::string_view>>& sections) {
    std::vector<std::string> out;
    for (const auto& s : sections) out.emplace_back(s.front());
    return out;
}

TEST(Disclosure, SectionsAreJudgedByEveryNameOfTheirRecord) {
    const std::string text =
        "diff --git a/keep.txt b/keep.txt\r\n"
        "+kept\r\n"
        "diff --git a/ignored.txt b/public.txt\n"
        "rename from ignored.txt\n"
        " IGNORED CONTEXT\n"
        "diff --git a/unlisted b/unlisted\n"
        "+appeared after the listing\n"
        "diff --git a/link b/link\n"
        "deleted file mode 100644\n"
        "diff --git a/link b/link\n"
        "new file mode 120000\n"
        "diff --cc \"caf\\351\"\n"
        "@@@ -1 -1 +1 @@@\n";
    const git::Patch patch = git::parse_patch(text);
    const std::vector<git::RawRecord> records = {record("keep.txt"), record("ignored.txt", "public.txt"),
                                                 record("link"), record("caf\xE9", std::nullopt, true)};
    StringSet withheld;
    auto kept = disclosable_sections(patch, records, withheld);
    // Everything git listed is kept (both halves of a type change, the unmerged path); the section git did
    // not list is not.
    EXPECT_EQ(heads(kept), (std::vector<std::string>{"diff --git a/keep.txt b/keep.txt",
                                                      "diff --git a/ignored.txt b/public.txt",
                                                      "diff --git a/link b/link", "diff --git a/link b/link",
                                                      "diff --cc \"caf\\351\""}));
    EXPECT_EQ(kept[0][1], "+kept");  // carriage returns go

    withheld.insert("ignored.txt");  // the source of the rename only
    withheld.insert("caf\xE9");
    kept = disclosable_sections(patch, records, withheld);
    EXPECT_EQ(heads(kept), (std::vector<std::string>{"diff --git a/keep.txt b/keep.txt", "diff --git a/link b/link",
                                                      "diff --git a/link b/link"}));
}

TEST(Disclosure, EachSectionIsRedactedOnItsOwn) {
    const std::vector<std::vector<std::string_view>> sections = {
        {"diff --git a/a.md b/a.md", "+-----BEGIN PRIVATE KEY-----", "+MIIE"},
        {"diff --git a/z.py b/z.py", "+grant_admin()", "+AKIAIOSFODNN7EXAMPLE", ""},
    };
    auto out = redact_sections(sections, [] { return true; });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text,
              "diff --git a/a.md b/a.md\n+[REDACTED:private_key]\n"
              "diff --git a/z.py b/z.py\n+grant_admin()\n+[REDACTED:aws_access_key]\n");
    EXPECT_EQ(out->redactions.count, 2u);
    EXPECT_EQ(out->redactions.categories, (std::vector<std::string>{"private_key", "aws_access_key"}));

    const std::vector<std::vector<std::string_view>> one = {{"diff --git a/x b/x", "+x"}};
    EXPECT_EQ(redact_sections(one, [] { return true; })->text, "diff --git a/x b/x\n+x\n");
    EXPECT_EQ(redact_sections({}, [] { return true; })->text, "");
    int calls = 0;
    EXPECT_FALSE(redact_sections(sections, [&] { return ++calls < 3; }));
}

TEST(Disclosure, WithheldNames) {
    TempDir dir;
    git::testing::init_repo(dir.path());
    git::testing::write_file(dir.path() / ".gitignore", "*.log\nbuild/\n");
    fs::create_directories(dir.path() / "real");
    fs::create_symlink("real", dir.path() / "linked");
    const std::vector<std::string> names = {"src/app.py",   "package-lock.json", "deploy/id_rsa", "a.log",
                                            "build/out.o",  "linked/f.txt",      "caf\xE9.log",   "notes.md",
                                            "trail.log "};
    StringSet withheld = withheld_change_names(test_requests::own_git(), dir.str(), names);
    for (const char* n : {"package-lock.json", "deploy/id_rsa", "a.log", "build/out.o", "linked/f.txt", "caf\xE9.log"})
        EXPECT_TRUE(withheld.contains(n)) << n;
    for (const char* n : {"src/app.py", "notes.md", "trail.log "}) EXPECT_FALSE(withheld.contains(n)) << n;
    EXPECT_TRUE(withheld_change_names(test_requests::own_git(), dir.str(), {}).empty());
}

}  // namespace
}  // namespace disclosure_test
}  // namespace quarvel
