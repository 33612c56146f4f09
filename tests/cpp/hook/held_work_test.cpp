// Whether a repository holds work a command could land without a review, read from git's status report and
// from the commits no remote-tracking ref holds.
#include <gtest/gtest.h>

#include <string>

#include "support/git_test_support.hpp"
#include "support/test_request.hpp"
#include "hook/held_work.hpp"

namespace quarvel::hook {
namespace held_work_test {
namespace {

using git::testing::sh;
using git::testing::TempDir;

std::string reading(std::string_view out) {
    const auto r = read_status_report(out);
    if (!r) return "unread";
    std::string text;
    if (r->changed) text += "changed ";
    if (r->stashed) text += "stashed ";
    if (r->unborn) text += "unborn ";
    text += r->ahead ? "ahead " + std::to_string(*r->ahead) : "no upstream";
    return text;
}

TEST(HeldWork, ReadsTheStatusReport) {
    using namespace std::string_literals;
    const std::string head = "# branch.oid 1111111111111111111111111111111111111111\0# branch.head main\0"s;
    const std::string upstream = "# branch.upstream origin/main\0"s;
    EXPECT_EQ(reading(head + upstream + "# branch.ab +0 -3\0"s), "ahead 0");
    EXPECT_EQ(reading(head + upstream + "# branch.ab +2 -0\0"s), "ahead 2");
    EXPECT_EQ(reading(head), "no upstream");
    EXPECT_EQ(reading(head + upstream), "no upstream");  // the upstream is gone
    EXPECT_EQ(reading("# branch.oid (initial)\0# branch.head main\0"s), "unborn no upstream");
    EXPECT_EQ(reading(head + "# stash 2\0"s), "stashed no upstream");
    EXPECT_EQ(reading(head + "# stash 0\0"s), "no upstream");
    EXPECT_EQ(reading(head + "? new.py\0"s), "changed no upstream");
    EXPECT_EQ(reading(head + "1 .M N... 100644 100644 100644 a a a.py\0"s), "changed no upstream");
    // The second path of a rename is a piece of its own: whatever it reads, the entry before it is a change.
    EXPECT_EQ(reading(head + "2 R. N... 100644 100644 100644 a a R100 b.py\0# stash 0\0"s), "changed no upstream");
    EXPECT_EQ(reading(head + upstream + "# branch.ab +x -0\0"s), "unread");
    EXPECT_EQ(reading(""), "unread");
}

TEST(HeldWork, AsksTheRepositoryOfTheFolder) {
    TempDir dir;
    sh(dir.path(), "git init -q --bare -b main origin.git && git init -q -b main r && cd r && mkdir src && "
                   "echo a > src/a.py && git add . && git commit -qm init && git remote add origin ../origin.git && "
                   "git push -q -u origin main");
    const std::string repo = (dir.path() / "r").string();
    const std::string src = (dir.path() / "r" / "src").string();
    auto held = [&](const std::string& folder) { return holds_work_to_land(test_requests::own_git(), folder); };
    EXPECT_FALSE(held(repo));
    EXPECT_FALSE(held(src));
    sh(dir.path() / "r", "git checkout -qb fresh");  // no upstream, every commit on a remote-tracking ref
    EXPECT_FALSE(held(repo));
    sh(dir.path() / "r", "git commit -q --allow-empty -m solo");
    EXPECT_TRUE(held(repo));
    sh(dir.path() / "r", "git checkout -q main");  // clean, at its upstream, but "fresh" holds a commit of its own
    EXPECT_TRUE(held(repo));
    sh(dir.path() / "r", "git tag kept fresh && git branch -q -D fresh");  // a tag holds it
    EXPECT_TRUE(held(repo));
    sh(dir.path() / "r", "git tag -d kept >/dev/null && git commit -q --allow-empty -m ahead");
    EXPECT_TRUE(held(src));
    sh(dir.path() / "r", "git push -q && echo b > b.py");
    EXPECT_TRUE(held(repo));
    sh(dir.path() / "r", "rm b.py && echo '*.log' > .git/info/exclude && echo x > x.log");  // ignored: no work
    EXPECT_FALSE(held(repo));
    // No repository, and a git that cannot be asked in time: held, whatever the folder holds.
    EXPECT_TRUE(held((dir.path() / "origin.git").string()));
    EXPECT_TRUE(held((dir.path() / "nowhere").string()));
    const RequestPtr zero = git_request(0);
    EXPECT_TRUE(holds_work_to_land(test_requests::git_of(*zero), repo));
}

}  // namespace
}  // namespace held_work_test
}  // namespace quarvel::hook
