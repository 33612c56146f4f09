// The parse status of a changed file, and what a request that stopped learns of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "pipeline/parse_status.hpp"
#include "support/git_test_support.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

using namespace quarvel::git::testing;

TEST(FileParseStatus, AStoppedRequestReadsAndParsesNothing) {
    TempDir repo;
    init_repo(repo.path());
    write_file(repo.path() / "broken.py", "def f(:\n    return )\n");
    write_file(repo.path() / "fine.py", "def f():\n    return 1\n");
    write_file(repo.path() / "notes.txt", "text\n");
    commit_all(repo.path(), "files");

    const RequestPtr live = request_for_timeout(60);
    EXPECT_EQ(file_parse_status(repo.str(), "broken.py", *live), FileParseStatus::ErrorLines);
    EXPECT_EQ(file_parse_status(repo.str(), "fine.py", *live), FileParseStatus::Clean);

    const RequestPtr stopped = request_for_timeout(60);
    stopped->stop.cancel_state()->cancel();
    EXPECT_EQ(file_parse_status(repo.str(), "broken.py", *stopped), FileParseStatus::Stopped);
    EXPECT_EQ(file_parse_status(repo.str(), "fine.py", *stopped), FileParseStatus::Stopped);
    // What needs no read is still known.
    EXPECT_EQ(file_parse_status(repo.str(), "notes.txt", *stopped), FileParseStatus::NotCode);
}

TEST(FileParseStatus, ALinkIsItsTargetTextNeverTheFileItPointsAt) {
    TempDir repo;
    init_repo(repo.path());
    write_file(repo.path() / "huge.py", "");
    std::filesystem::resize_file(repo.path() / "huge.py", 64ull << 20);  // far over the changed-file cap
    std::filesystem::create_symlink("huge.py", repo.path() / "link.py");
    const RequestPtr live = request_for_timeout(60);
    EXPECT_EQ(file_parse_status(repo.str(), "huge.py", *live), FileParseStatus::Unreadable);
    // git stores the link as the text "huge.py", which parses.
    EXPECT_EQ(file_parse_status(repo.str(), "link.py", *live), FileParseStatus::Clean);
}

}  // namespace
}  // namespace quarvel
