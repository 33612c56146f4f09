/*
 * Drives the parsing of files into fragments, mostly through an in-memory loader, and checks what
 * comes back, what was read and which limits were recorded. A test builds a request, fills a
 * FakeFiles or a temporary directory, and calls the driver with a set of fragment ids already
 * seen. The driver adds to that set and to the request's counters and limit records, so a test
 * that parses the same files again starts with a fresh set unless the repeat is its subject. Other
 * tests call the steps for a single file, for the choice over the cap and for shortening generated
 * files directly. The last ones read a real working tree and a git revision.
 */
#include "pipeline/fragmentation.hpp"

#include <gtest/gtest.h>
#include <tbb/task.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "git/changes.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace fragmentation_test {
namespace {

namespace fs = std::filesystem;

// Limit records name files relative to this root, so /repo/docs/big.md is expected back as
// docs/big.md.
const std::string kRoot = "/repo";

// Limits not passed here stay unlimited, so a test meets just the one it sets. A wall_secs of 0
// makes a deadline that has already passed at the first stop check, with no need to sleep.
RequestPtr context_with(uint64_t max_source_bytes = NO_LIMIT, uint64_t wall_secs = NO_LIMIT) {
    ResourceLimits limits = ResourceLimits::unlimited();
    limits.max_source_bytes = max_source_bytes;
    limits.max_wall_secs = wall_secs;
    return new_request(limits, NO_LIMIT);
}

// An in-memory file system for the driver, counting reads.
struct FakeFiles {
    // What each path loads as. A path that is not here loads as a default LoadedText, which the
    // driver takes as a missing file: no fragments and no limit record.
    std::map<std::string, LoadedText> files;
    // Paths in the order they were loaded. It is appended to without a lock, so calls of the
    // loader must not overlap.
    std::vector<std::string> reads;

    // Storing a path again replaces its text, which lets one test change a file between two
    // parses.
    void text(const std::string& path, std::string content, bool non_utf8 = false) {
        LoadedText t;
        t.kind = LoadedText::Kind::Text;
        t.text = std::move(content);
        t.non_utf8 = non_utf8;
        files[path] = std::move(t);
    }
    // The returned function holds a pointer to this object and looks paths up when it is called.
    // The object must therefore outlive the loader, and changes made to the map after this call
    // are still seen.
    SourceLoader loader() {
        return [this](std::string_view path) {
            reads.emplace_back(path);
            auto it = files.find(std::string(path));
            return it == files.end() ? LoadedText{} : it->second;
        };
    }
};

// Markdown with `n` one-line sections; the last section also holds the empty last line.
std::string markdown_sections(size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "# s" + std::to_string(i) + "\n";
    return text;
}

// The lists compared with this are in path order, not in the order of reading: sub/a.md is read
// before big.md in a test below and is listed after it.
std::vector<std::pair<std::string, LimitReason>> limited(Request& c) { return limited_files_snapshot(c.stop); }

TEST(FragmentationTest, EmptyListTouchesNothing) {
    auto ctx = context_with(NO_LIMIT, 0);
    // stop_check returns false when the work must stop. Calling it here puts the request in its
    // stopped state before the driver sees it.
    ASSERT_FALSE(stop_check(ctx->stop));  // already stopped
    FakeFiles fs;
    FragmentIdSet seen;
    auto out = parse_files_with_loader({}, kRoot, seen, false, *ctx, {}, fs.loader());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ctx->counters.snapshot(ctx->stop).parsed_files, 0u);
}

TEST(FragmentationTest, DeadlinePassedReadsNothing) {
    auto ctx = context_with(NO_LIMIT, 0);
    // Nothing polls the stop before the driver is called, so it is the driver's own check that has
    // to find the deadline, and it must do so before the first load: the list of reads stays
    // empty.
    FakeFiles fs;
    fs.text("/repo/a.md", "# a\n");
    std::vector<std::string> files = {"/repo/a.md"};
    FragmentIdSet seen;
    auto out = parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader());
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(fs.reads.empty());
    EXPECT_TRUE(ctx->stop.stopped());
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::Deadline));
}

TEST(FragmentationTest, CancelledStopsBeforeTheNextBatch) {
    auto ctx = context_with();
    // Cancelling sets just the shared state. The reason expected below is recorded once the driver
    // checks for a stop.
    ctx->stop.cancel_state()->cancel();
    FakeFiles fs;
    fs.text("/repo/a.md", "# a\n");
    std::vector<std::string> files = {"/repo/a.md"};
    FragmentIdSet seen;
    EXPECT_TRUE(parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader()).empty());
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::Cancelled));
}

TEST(FragmentationTest, TotalByteBudgetRefusesTheNextBatch) {
    const pool::CallersArenaForTests callers_arena;
    // The batch of two files expected below goes with the two threads of this arena; another size
    // would change the counts.
    tbb::task_arena arena(2);
    arena.execute([] {
        auto ctx = context_with(10);
        FakeFiles fs;
        std::vector<std::string> files;
        for (int i = 0; i < 4; ++i) {
            files.push_back("/repo/f" + std::to_string(i) + ".md");
            // Each file is 10 + 501 = 511 bytes, so the first one alone passes the budget of 10.
            // The budget is weighed between batches, which is why the second file of the batch is
            // still read.
            fs.text(files.back(), "# heading\n" + std::string(500, 'x') + "\n");
        }
        FragmentIdSet seen;
        auto out = parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader());
        EXPECT_EQ(fs.reads.size(), 2u);  // the first batch of two files, read whole
        EXPECT_EQ(out.size(), 2u);
        EXPECT_TRUE(ctx->stop.has_reason(LimitReason::TotalByteLimit));
        // Running out of the byte budget ends this parse and is recorded, but does not stop the
        // request: later steps may go on.
        EXPECT_FALSE(ctx->stop.stopped());
        auto counters = ctx->counters.snapshot(ctx->stop);
        EXPECT_EQ(counters.parsed_files, 2u);
        // The counter holds what was really read, 1022 bytes, not the budget of 10.
        EXPECT_EQ(counters.source_bytes, 2u * (10 + 501));
    });
}

TEST(FragmentationTest, ChangedFilesIgnoreTheByteBudgetButStopAtTheDeadline) {
    const pool::CallersArenaForTests callers_arena;
    tbb::task_arena arena(2);
    arena.execute([] {
        std::vector<std::string> files;
        FakeFiles fs;
        for (int i = 0; i < 5; ++i) {
            files.push_back("/repo/c" + std::to_string(i) + ".md");
            fs.text(files.back(), "# c\n" + std::string(100, 'y') + "\n");
        }
        // Byte budget: changed files are all read.
        auto small = context_with(10);
        // The five files hold 105 bytes each, 525 in total against a budget of 10, and no limit is
        // recorded for them.
        FragmentIdSet seen;
        auto all = parse_files_with_loader(files, kRoot, seen, true, *small, {}, fs.loader());
        EXPECT_EQ(all.size(), 5u);
        EXPECT_FALSE(small->stop.has_reason(LimitReason::TotalByteLimit));

        // Deadline passed: the first batch still runs, the later ones stop.
        auto late = context_with(NO_LIMIT, 0);
        // A fresh set is needed: the ids of the first parse would hide the fragments of this one,
        // and the count below would be 0.
        FragmentIdSet seen2;
        // The list still holds the five reads of the parse above.
        fs.reads.clear();
        auto some = parse_files_with_loader(files, kRoot, seen2, true, *late, {}, fs.loader());
        // Discovered files read nothing once the deadline has passed. Changed files still get
        // their first batch, so a late request has something of the change to show.
        EXPECT_EQ(fs.reads.size(), 2u);
        EXPECT_EQ(some.size(), 2u);
        EXPECT_TRUE(late->stop.has_reason(LimitReason::Deadline));
        EXPECT_TRUE(late->stop.stopped());
    });
}

TEST(FragmentationTest, ChangedFileFragmentCap) {
    auto ctx = context_with();
    const std::string path = "/repo/docs/big.md";
    FakeFiles fs;
    fs.text(path, markdown_sections(2001) + "body\n");  // 2001 sections; the last one spans two lines
    std::vector<std::string> files = {path};

    FragmentIdSet seen;
    auto out = parse_files_with_loader(files, kRoot, seen, true, *ctx, {}, fs.loader());
    ASSERT_EQ(out.size(), 2000u);
    // The longest is kept; among the equally long ones the later in strategy order is cut.
    EXPECT_EQ(out.back().start_line(), 2001u);
    EXPECT_EQ(out.back().end_line(), 2002u);
    EXPECT_EQ(out[1998].start_line(), 1999u);
    // The choice is made by length, but the result is put back in the order of ids, which later
    // steps can rely on.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; }));
    EXPECT_EQ(limited(*ctx), (std::vector<std::pair<std::string, LimitReason>>{{"docs/big.md", LimitReason::FragmentLimit}}));

    // Five fragments touching hunks are kept beyond the cap.
    auto ctx2 = context_with();
    std::vector<HunkLines> hunks = {{path, 2000, 1, 0, 0}, {path, 10, 4, 0, 0}};
    FragmentIdSet seen2;
    auto kept = parse_files_with_loader(files, kRoot, seen2, true, *ctx2, hunks, fs.loader());
    EXPECT_EQ(kept.size(), 2001u);
    EXPECT_TRUE(ctx2->stop.has_reason(LimitReason::FragmentLimit));

    // Exactly at the cap: nothing cut, nothing recorded.
    auto ctx3 = context_with();
    // One section fewer than the first text: a count equal to the cap is within it.
    fs.text(path, markdown_sections(2000));
    FragmentIdSet seen3;
    EXPECT_EQ(parse_files_with_loader(files, kRoot, seen3, true, *ctx3, {}, fs.loader()).size(), 2000u);
    EXPECT_TRUE(limited(*ctx3).empty());
}

TEST(FragmentationTest, UnchangedFileCapIs200) {
    auto ctx = context_with();
    FakeFiles fs;
    // One section over the cap of a discovered file, a tenth of the 2000 a changed file may have.
    fs.text("/repo/a.md", markdown_sections(201));
    std::vector<std::string> files = {"/repo/a.md"};
    FragmentIdSet seen;
    EXPECT_EQ(parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader()).size(), 200u);
    EXPECT_TRUE(ctx->stop.has_reason(LimitReason::FragmentLimit));
}

// A changed file whose syntax parse the run's stop cuts short keeps the generic line windows of its change, so
// that a stopped request still shows it without cutting the rest of a large text; a file found by discovery
// gets nothing then.
TEST(FragmentationTest, AChangedFileWhoseParseStopsKeepsTheLineWindowsOfItsChange) {
    std::string text = "package stopped\n\n";
    // Function i is on line i + 3, after the package line and the empty one. The text must be long
    // enough for the parse to poll the stop a second time, or it would finish whole.
    for (int i = 0; i < 20000; ++i) text += "func S" + std::to_string(i) + "(x int) int { return x - 1 }\n";
    const std::string path = "/repo/stopped.go";
    // Lines 5000 and 9000 to 9401: the windows 4801-5000 and 8801-9000 to 9401-9600.
    const std::vector<HunkLines> hunks = {{path, 5000, 1, 5000, 1}, {path, 9000, 402, 9000, 1}};
    for (const bool changed : {true, false}) {
        SCOPED_TRACE(changed ? "changed" : "discovered");
        // The poll at the start of the parse passes; the next, inside it, says stop.
        auto run = std::make_shared<Request>(ResourceLimits::unlimited(), std::nullopt, std::nullopt, 1, nullptr);
        const auto out = parse_one_file(path, text, kRoot, changed, hunks, *run);
        // The rest of the test means nothing without the stop: a finished parse would give
        // function fragments instead of windows.
        ASSERT_TRUE(run->stop.stopped());
        if (!changed) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        std::vector<std::pair<uint32_t, uint32_t>> windows;
        for (const Fragment& f : out) {
            EXPECT_EQ(f.kind, FragmentKind::Chunk);
            windows.emplace_back(f.start_line(), f.end_line());
        }
        const std::vector<std::pair<uint32_t, uint32_t>> expected = {
            {4801, 5000}, {8801, 9000}, {9001, 9200}, {9201, 9400}, {9401, 9600}};
        EXPECT_EQ(windows, expected);
    }
}

Fragment frag(const std::string& path, uint32_t start, uint32_t end, std::string content,
              FragmentKind kind = FragmentKind::Chunk) {
    // The content is not checked against the line range, which a test below uses to make the two
    // disagree. Symbol, identifiers and token count are left unset. Two fragments with the same
    // path and range get the same id.
    Fragment f;
    f.id = fragment_id_for(make_shared_string(path), start, end);
    f.content = make_shared_string(std::move(content));
    f.kind = kind;
    return f;
}

// The locals of C function bodies are no fragments, so a file of many small functions does not go over
// the cap and push out its one-line file-scope declarations (prototypes, globals).
TEST(FragmentationTest, CLocalsDoNotCrowdOutFileScopeDeclarations) {
    std::string c;
    // The 70 functions and 30 prototypes make 100 fragments, under the cap of 200. Were the 210
    // locals counted too, the file would have 310, and the one-line prototypes would be among the
    // shortest, the first to go.
    for (int f = 0; f < 70; ++f) {
        c += "int f" + std::to_string(f) + "(int a) {\n";
        for (int l = 0; l < 3; ++l) c += "    int v" + std::to_string(l) + " = a;\n";
        c += "    return a;\n}\n";
    }
    for (int p = 0; p < 30; ++p) c += "int g" + std::to_string(p) + "(int a);\n";
    auto ctx = context_with();
    auto out = parse_one_file("/repo/many.c", c, kRoot, false, {}, *ctx);
    size_t prototypes = 0;
    for (const auto& f : out)
        if (f.symbol && f.symbol->starts_with("g")) ++prototypes;
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(prototypes, 30u);
    EXPECT_FALSE(ctx->stop.has_reason(LimitReason::FragmentLimit));
}

TEST(FragmentationTest, GeneratedSelectionKeepsHeaderFragments) {
    const std::string path = "/repo/deploy.yaml";
    std::vector<Fragment> in;
    for (uint32_t i = 0; i < 7; ++i) in.push_back(frag(path, 10 + i * 10, 10 + i * 10 + i, "x\n"));
    in.push_back(frag(path, 1, 2, "  kind: Service\nname: x\n"));  // header fragment
    // At three lines this ties with the fragment at 30 for the fifth place, and the one earlier in
    // the input wins. It could come back only as a header, so its absence shows that the header
    // rule leaves it out.
    in.push_back(frag(path, 3, 5, "kind: A\nb\nc\n"));              // three lines: no header
    auto out = fragmentation_detail::select_over_cap(in, 5, true, path, {});
    std::vector<uint32_t> starts;
    for (const auto& f : out) starts.push_back(f.start_line());
    // The five longest (spans 7, 6, 5, 4, 3 at starts 70, 60, 50, 40, 30) plus the header, by position.
    EXPECT_EQ(starts, (std::vector<uint32_t>{1, 30, 40, 50, 60, 70}));
    // Not generated: the header rule does not apply.
    auto plain = fragmentation_detail::select_over_cap(in, 5, false, path, {});
    EXPECT_EQ(plain.size(), 5u);
}

// The over-cap choice keeps the fragments touching a hunk of their own file, as a check of every hunk
// against every fragment would, with the file's hunks indexed once: overlapping, nested, pure-deletion and
// other files' hunks, on random layouts.
TEST(FragmentationTest, OverCapKeepsExactlyTheFragmentsTouchingTheFilesHunks) {
    const std::string path = "/repo/big.toml";
    const std::string other = "/repo/other.toml";
    // The seed is fixed, so a round that fails gives the same layout when the test is run again.
    std::mt19937 random(7);
    const auto draw = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int round = 0; round < 300; ++round) {
        std::vector<Fragment> in;
        const uint32_t count = 1 + draw(40);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t start = 1 + draw(200);
            in.push_back(frag(path, start, start + draw(12), "x = " + std::to_string(i) + "\n"));
        }
        std::vector<HunkLines> hunks;
        const uint32_t hunk_count = draw(12);
        for (uint32_t h = 0; h < hunk_count; ++h) {
            // Counts may be 0, which makes pure deletions, and starts run from 0 to past the last
            // fragment. About a quarter of the hunks belong to the other file and must have no
            // effect.
            HunkLines hunk{draw(4) == 0 ? std::string_view(other) : std::string_view(path), draw(210), draw(5),
                           draw(210), draw(3)};
            hunks.push_back(hunk);
        }
        FragmentIdSet touching;
        // The slow answer to compare with: two closed ranges overlap when each starts no later
        // than the other ends. How a deletion maps to lines is taken from hunk_line_range, so the
        // test is about which fragments are picked, not about that rule.
        for (const Fragment& f : in)
            for (const HunkLines& h : hunks) {
                const LineRange r = hunk_line_range(h.new_start, h.new_count, h.old_count);
                if (h.path == path && r.lo <= f.end_line() && r.hi >= f.start_line()) touching.insert(f.id);
            }
        // With a cap of 0 no fragment is kept for its length, and without the generated flag none
        // as a header, so what is left is kept for its hunks alone.
        const auto out = fragmentation_detail::select_over_cap(in, 0, false, path, hunks);
        // Compared as sets of ids, since random fragments may share a range and so an id.
        FragmentIdSet kept;
        for (const Fragment& f : out) kept.insert(f.id);
        ASSERT_EQ(kept, touching) << "round " << round;
    }
}

TEST(FragmentationTest, GeneratedTruncation) {
    const std::string path = "/repo/gen.py";
    std::string long_text;
    // These 45 lines match the range 10 to 54 given below. The carriage returns check that the
    // shortened text comes out with plain line ends.
    for (int i = 1; i <= 45; ++i) long_text += "line_" + std::to_string(i) + "\r\n";
    std::string thirty;
    for (int i = 1; i <= 30; ++i) thirty += "l" + std::to_string(i) + "\n";
    std::vector<Fragment> fragments = {frag(path, 1, 3, "a\nb\nc\n"), frag(path, 10, 54, long_text, FragmentKind::Function),
                                       frag(path, 60, 99, thirty)};
    fragments[1].symbol = "f";
    fragmentation_detail::truncate_generated(fragments);
    ASSERT_EQ(fragments.size(), 3u);
    EXPECT_EQ(fragments[0].content_view(), "a\nb\nc\n");
    const Fragment& t = fragments[1];
    EXPECT_EQ(t.id, fragment_id_for(t.id.path, 10, 39));
    EXPECT_EQ(t.kind, FragmentKind::Function);
    EXPECT_EQ(t.symbol, std::optional<std::string>("f"));
    std::string content(t.content_view());
    EXPECT_TRUE(content.starts_with("line_1\nline_2\n"));
    // The marker counts the lines dropped, 45 - 30 = 15, and has no line end after it.
    EXPECT_TRUE(content.ends_with("line_30\n# ... [15 more lines]"));
    // The identifiers must come from the shortened text, or the fragment would match names it no
    // longer shows.
    EXPECT_TRUE(t.identifiers.contains("line_30"));
    EXPECT_FALSE(t.identifiers.contains("line_31"));
    EXPECT_GT(t.token_count, 40u);
    // A 40-line span whose content has only 30 lines stays.
    EXPECT_EQ(fragments[2].end_line(), 99u);
    EXPECT_EQ(fragments[2].content_view(), thirty);
}

TEST(FragmentationTest, GeneratedFileThroughTheDriver) {
    auto ctx = context_with();
    const std::string path = "/repo/generated/notes.md";
    std::string text = "# a\n";
    for (int i = 0; i < 44; ++i) text += "body\n";
    text += "# b\nx\n# c\n";
    FakeFiles fs;
    fs.text(path, text);
    std::vector<std::string> files = {path};
    FragmentIdSet seen;
    auto out = parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].end_line(), 30u);
    EXPECT_TRUE(std::string(out[0].content_view()).ends_with("# ... [15 more lines]"));
    // Shortening a generated file is not a limit and names no file.
    EXPECT_TRUE(limited(*ctx).empty());
}

TEST(FragmentationTest, SeenFragmentsAreNotReturnedAgain) {
    auto ctx = context_with();
    FakeFiles fs;
    fs.text("/repo/a.md", "# a\nx\n# b\n");
    // The path is listed twice to check that repeats within one call are dropped as well as those
    // between calls.
    std::vector<std::string> files = {"/repo/a.md", "/repo/a.md"};
    FragmentIdSet seen;
    auto first = parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader());
    EXPECT_EQ(first.size(), 2u);  // the second copy of the file adds nothing
    EXPECT_EQ(seen.size(), 2u);
    // Being a changed file does not bring back fragments already seen.
    auto again = parse_files_with_loader(files, kRoot, seen, true, *ctx, {}, fs.loader());
    EXPECT_TRUE(again.empty());
}

TEST(FragmentationTest, ReadOutcomesAreRecordedByRelativePath) {
    auto ctx = context_with();
    FakeFiles fs;
    // The text already holds the replacement character; the flag is what tells the driver. Such a
    // file is parsed all the same and named, while the two below are named and give nothing.
    fs.text("/repo/bad.md", "# \xEF\xBF\xBD\n", true);
    fs.files["/repo/huge.md"].kind = LoadedText::Kind::TooLarge;
    fs.files["/repo/late.md"].kind = LoadedText::Kind::Limited;
    // A limited read brings its own reason, which is recorded for that file although this request
    // was not cancelled.
    fs.files["/repo/late.md"].reason = LimitReason::Cancelled;
    std::vector<std::string> files = {"/repo/bad.md", "/repo/huge.md", "/repo/late.md", "/repo/missing.md"};
    FragmentIdSet seen;
    auto out = parse_files_with_loader(files, kRoot, seen, true, *ctx, {}, fs.loader());
    EXPECT_EQ(out.size(), 1u);
    // The missing file has no entry: not being there is no limit.
    EXPECT_EQ(limited(*ctx), (std::vector<std::pair<std::string, LimitReason>>{
                                 {"bad.md", LimitReason::NonUtf8Content},
                                 {"huge.md", LimitReason::FileTooLarge},
                                 {"late.md", LimitReason::Cancelled}}));
    EXPECT_EQ(ctx->counters.snapshot(ctx->stop).parsed_files, 1u);
}

TEST(FragmentationTest, OrderIsDeterministicUnderParallelism) {
    FakeFiles fs;
    std::vector<std::string> files;
    for (int i = 0; i < 64; ++i) {
        // The i % 7 puts the list out of alphabetical order, so a result sorted by path would fail
        // the checks at the end. The section counts differ so that jobs of one batch take unequal
        // time.
        files.push_back("/repo/m" + std::to_string(i % 7) + "_" + std::to_string(i) + ".md");
        fs.text(files.back(), markdown_sections(1 + (i * 37) % 50));
    }
    auto run = [&](int threads) {
        const pool::CallersArenaForTests callers_arena;
        tbb::task_arena arena(threads);
        std::vector<std::pair<std::string, uint32_t>> ids;
        arena.execute([&] {
            auto ctx = context_with();
            // Request and set are new in each run; a shared set would leave the second run empty.
            FragmentIdSet seen;
            for (const auto& f : parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader())) {
                ids.emplace_back(std::string(f.path()), f.start_line());
            }
        });
        return ids;
    };
    auto one = run(1);
    auto many = run(8);
    EXPECT_EQ(one, many);
    // Without look-ahead (each batch parsed before the next is read) the result is the same.
    std::vector<std::pair<std::string, uint32_t>> lockstep;
    {
        const pool::CallersArenaForTests callers_arena;
        tbb::task_arena arena(8);
        arena.execute([&] {
            auto ctx = context_with();
            FragmentIdSet seen;
            // The last argument, 1, is how many batches may be in hand at once.
            for (const auto& f : fragmentation_detail::parse_files_windowed(files, kRoot, seen, false, *ctx, {},
                                                                            fs.loader(), 1)) {
                lockstep.emplace_back(std::string(f.path()), f.start_line());
            }
        });
    }
    EXPECT_EQ(one, lockstep);
    // Stops the test here if nothing came back, since front and back of an empty vector are
    // undefined.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one.front().first, files.front());  // file order, then strategy order
    EXPECT_EQ(one.back().first, files.back());
}

// A parse whose group is cancelled while its files are read (a sibling task failed) says so: the jobs of its
// batches that had not begun never run, and the fragments they would have made are not handed out as all.
TEST(FragmentationTest, AParseWhoseGroupIsCancelledIsAbandoned) {
    FakeFiles fs;
    std::vector<std::string> files;
    for (int i = 0; i < 32; ++i) {
        files.push_back("/repo/f" + std::to_string(i) + ".md");
        fs.text(files.back(), markdown_sections(50 + i));
    }
    bool abandoned = false;
    pool::TaskGroup group;
    // The parse has to run inside a task of the group: current_context then gives the group's own
    // context, the one to cancel.
    group.run([&] {
        tbb::task_group_context* const group_context = tbb::task::current_context();
        auto ctx = context_with();
        FragmentIdSet seen;
        size_t reads = 0;
        const SourceLoader loader = [&](std::string_view path) {
            // Cancelling at the last read means the jobs of the last batch cannot have begun. The
            // text is still returned, so the loader itself reports no failure.
            if (++reads == files.size()) group_context->cancel_group_execution();
            return fs.loader()(path);
        };
        try {
            (void)parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, loader);
        } catch (const pool::PassAbandoned&) {
            // Caught inside the task and noted in a flag, so the outcome does not depend on what
            // the cancelled group passes on.
            abandoned = true;
        }
    });
    // The wait must come before the flag is read and before the locals the task refers to go away.
    group.wait();
    EXPECT_TRUE(abandoned);
}

// A parse job that fails (a failed allocation) ends the parse with its failure, and only once every job has
// ended: a job parses the file of any batch (once every file is read, the largest left), so no batch is freed
// while a job of another one may still parse its file.
TEST(FragmentationTest, AJobThatFailsEndsTheParseOnceNoJobReadsAnyBatch) {
    FakeFiles fs;
    std::vector<std::string> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back("/repo/f" + std::to_string(i) + ".md");
        // Files have from 200 to 2200 sections, so when one job fails others are likely to be in
        // the middle of a large file.
        fs.text(files.back(), markdown_sections(200 + 50 * static_cast<size_t>((i * 37) % 41)));
    }
    // Whether a job still holds another batch at the failure depends on timing, hence several
    // rounds.
    for (int round = 0; round < 10; ++round) {
        const pool::CallersArenaForTests callers_arena;
        tbb::task_arena arena(8);
        arena.execute([&] {
            auto ctx = context_with();
            FragmentIdSet seen;
            fragmentation_detail::fail_parses_for_tests(1, 40);
            EXPECT_THROW((void)parse_files_with_loader(files, kRoot, seen, false, *ctx, {}, fs.loader()),
                         std::bad_alloc);
        });
    }
    // The setting belongs to no request, so it is cleared here or it would reach the tests that
    // follow.
    fragmentation_detail::fail_parses_for_tests(0);
}

TEST(FragmentationTest, WorkingTreeFiles) {
    // The process id keeps test processes running side by side out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("quarvel-frag-test-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    {
        std::ofstream(dir / "sub" / "a.md", std::ios::binary) << "# T\r\nbody\xFF\r\n";
        std::ofstream(dir / "big.md", std::ios::binary) << "# b\n" << std::string(100001, 'x');
        std::ofstream(dir / "logo.png", std::ios::binary) << "# not read\n";
        // The length is given because a string made from the literal alone would end at the zero
        // byte.
        std::ofstream(dir / "nul.md", std::ios::binary) << std::string("# a\n\0b\n", 7);
    }
    auto ctx = context_with();
    std::string root = dir.string();
    // The last path starts with the root as text but leads out of it, so comparing prefixes is not
    // enough to refuse it.
    std::vector<std::string> files = {root + "/sub/a.md", root + "/big.md", root + "/logo.png", root + "/nul.md",
                                      root + "/missing.md", root + "/../outside.md"};
    FragmentIdSet seen;
    auto out = parse_files_within_budget(files, root, {}, seen, nullptr, false, *ctx, std::span<const HunkLines>{});
    // The image, the file with a zero byte, the missing one and the one outside give no fragment,
    // and the list below shows they are not named either.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path(), root + "/sub/a.md");
    EXPECT_EQ(out[0].content_view(), "# T\nbody\xEF\xBF\xBD\n");  // CRLF made LF, invalid byte replaced
    EXPECT_EQ(limited(*ctx), (std::vector<std::pair<std::string, LimitReason>>{
                                 {"big.md", LimitReason::FileTooLarge},
                                 {"sub/a.md", LimitReason::NonUtf8Content}}));
    // A changed file has the larger cap.
    auto ctx2 = context_with();
    std::vector<std::string> big = {root + "/big.md"};
    FragmentIdSet seen2;
    EXPECT_EQ(parse_files_within_budget(big, root, {}, seen2, nullptr, true, *ctx2, std::span<const HunkLines>{}).size(), 1u);
    fs::remove_all(dir);
}

TEST(FragmentationTest, RevisionsAreReadBeforeTheWorkingTree) {
    fs::path dir = fs::temp_directory_path() / ("quarvel-frag-git-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "doc.md") << "# committed\n";
    const std::string q = "'" + dir.string() + "'";
    // The identity is passed on the command line so that the commit works on a machine with no git
    // user set up. The quotes keep a directory name with spaces in one piece.
    ASSERT_EQ(std::system(("git -C " + q + " init -q && git -C " + q + " -c user.email=t@t -c user.name=t add doc.md && git -C " +
                           q + " -c user.email=t@t -c user.name=t commit -q -m c")
                              .c_str()),
              0);
    // Written after the commit, so the text tells which source was read.
    std::ofstream(dir / "doc.md") << "# edited\n";
    const std::string root = dir.string();
    std::vector<std::string> files = {root + "/doc.md"};
    std::vector<std::string> head = {"HEAD"};

    auto ctx = context_with();
    FragmentIdSet seen;
    auto at_head = parse_files_within_budget(files, root, head, seen, nullptr, true, *ctx, std::span<const HunkLines>{});
    ASSERT_EQ(at_head.size(), 1u);
    EXPECT_EQ(at_head[0].content_view(), "# committed\n");

    // Both versions have the same path and line range and so the same id; with the first set the
    // edited text would be dropped as seen.
    FragmentIdSet seen2;
    std::vector<git::Hunk> hunks = {{make_shared_string(files[0]), 1, 1, 1, 1}};  // the change set's records
    auto worktree = parse_files_within_budget(files, root, {}, seen2, nullptr, true, *ctx, hunks);
    ASSERT_EQ(worktree.size(), 1u);
    EXPECT_EQ(worktree[0].content_view(), "# edited\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace fragmentation_test
}  // namespace quarvel
