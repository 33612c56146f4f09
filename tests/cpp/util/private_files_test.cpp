#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/git_test_support.hpp"
#include "util/private_files.hpp"

namespace quarvel::util {
namespace private_files_test {
namespace {

using git::testing::TempDir;

// Appends from threads at once, with lines long enough that many cross a page of the file: every line arrives
// whole and once, and no empty line appears. Before, a writer could find the file's end inside a line another was
// writing (its size read between the two pages of that write), take it for a cut line and put a line feed first.
TEST(PrivateFilesAppend, WritersAtOnceLeaveEveryLineWholeAndOnce) {
    TempDir dir;
    const auto log = dir.path() / "log";
    constexpr int THREADS = 8;
    constexpr int LINES = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < LINES; ++i) {
                std::string line = std::to_string(t) + ":" + std::to_string(i) + ":";
                line.append(1500 + 97 * ((t + i) % 7), static_cast<char>('a' + t));
                line.push_back('\n');
                EXPECT_TRUE(append_private_file(log, line));
            }
        });
    }
    for (auto& w : writers) w.join();
    const std::string text = git::testing::read_file(log);
    std::vector<int> seen(THREADS * LINES, 0);
    size_t start = 0;
    size_t lines = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
        const std::string line = text.substr(start, end - start);
        ASSERT_FALSE(line.empty()) << "an empty line after " << lines << " lines";
        const size_t a = line.find(':');
        const size_t b = line.find(':', a + 1);
        ASSERT_NE(b, std::string::npos) << line.substr(0, 40);
        const int t = std::stoi(line.substr(0, a));
        const int i = std::stoi(line.substr(a + 1, b - a - 1));
        EXPECT_EQ(line.size() - b - 1, 1500u + 97u * static_cast<unsigned>((t + i) % 7)) << "line " << t << ":" << i;
        EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + t), b + 1), std::string::npos);
        ++seen[static_cast<size_t>(t * LINES + i)];
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(THREADS * LINES));
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 1) << "line " << k;
}

}  // namespace
}  // namespace private_files_test
}  // namespace quarvel::util
