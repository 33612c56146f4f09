/*
 * Checks how selected fragments that share lines are turned into entries that each cover their
 * lines once. The table test copies a selection, records which fragments belong to the change,
 * runs the tidy, and passes the same selection and id sets to the assembly, whose line ranges and
 * roles are compared. The tidy has to run first, because the assembly reads what it leaves behind.
 * A second test covers cutting a fragment from a given line.
 */
#include "pipeline/selection_tidy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/context_result.hpp"

namespace quarvel {
namespace selection_tidy_test {
namespace {

const std::string kRoot = "/repo";

// A fragment of a.yml whose lines are "line N".
Fragment frag(uint32_t start, uint32_t end, FragmentKind kind = FragmentKind::Section) {
    std::string text;
    for (uint32_t n = start; n <= end; ++n) text += "line " + std::to_string(n) + "\n";
    Fragment f;
    // The id is built from path and line range, without the kind, so two calls with the same range
    // give the same id.
    f.id = fragment_id_for(make_shared_string(kRoot + "/a.yml"), start, end);
    f.content = make_shared_string(std::move(text));
    f.kind = kind;
    f.token_count = 10 * (end - start + 1);
    return f;
}

TEST(SelectionTidy, EveryLineOnceAndEveryChangedLineMarked) {
    // Each case: the selected fragments (those marked `changed` are the change's own), the change's
    // fragments holding changed lines, and the entries assembled after the tidy ("lines role").
    struct Case {
        const char* name;
        std::vector<std::pair<Fragment, bool>> selected;
        std::vector<Fragment> changed;
        std::vector<std::string> entries;
    };
    // In the first row 10-50 and 20-70 overlap on 20-50; the second is cut to 51-70 and the
    // assembly joins both into 10-70. In the fourth, 25-40 loses 25-30 to the changed fragment and
    // stays as 31-40 with no role.
    const std::vector<Case> cases = {
        {"two changed fragments sharing lines: the later one from the line after the first",
         {{frag(10, 50), true}, {frag(20, 70), true}}, {}, {"10-70 changed"}},
        {"a changed fragment inside a related one: one entry, marked changed",
         {{frag(1, 100), false}, {frag(40, 45), true}}, {}, {"1-100 changed"}},
        {"a related fragment holding a changed one that is not selected is marked changed",
         {{frag(1, 100), false}}, {frag(40, 45)}, {"1-100 changed"}},
        {"a related fragment sharing lines with a changed one",
         {{frag(10, 30), true}, {frag(25, 40), false}}, {}, {"10-30 changed", "31-40 -"}},
        {"a one-line fragment on the first line of the next", {{frag(10, 10), false}, {frag(10, 30), false}}, {},
         {"10-30 -"}},
        {"apart, and adjacent: untouched", {{frag(1, 5), false}, {frag(6, 9), true}, {frag(20, 25), false}}, {},
         {"6-9 changed", "1-5 -", "20-25 -"}},
    };
    for (const Case& c : cases) {
        std::vector<Fragment> selected;
        FragmentIdSet core;
        for (const auto& [f, is_core] : c.selected) {
            selected.push_back(f);
            if (is_core) core.insert(f.id);
        }
        // These pointers refer to fragments in the table, which outlives the call.
        std::vector<const Fragment*> changed;
        for (const Fragment& f : c.changed) changed.push_back(&f);
        FragmentIdSet extra;
        // The third row arrives with an empty `core`, and the assembly never receives `changed`,
        // so its role depends on this call.
        tidy_selection(selected, changed, core, extra);
        const DiffContextResult r = assemble_context_result(kRoot, selected, false, core, extra, {}, {});
        std::vector<std::string> entries;
        for (const auto& e : r.fragments) entries.push_back(e.lines + " " + std::string(e.role.value_or("-")));
        EXPECT_EQ(entries, c.entries) << c.name;
    }
}

TEST(SelectionTidy, LinesFromALineOn) {
    const Fragment f = frag(10, 14, FragmentKind::Function);
    const std::optional<Fragment> tail = fragment_lines_from(f, 12);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->content_view(), "line 12\nline 13\nline 14\n");
    EXPECT_EQ(tail->start_line(), 12u);
    EXPECT_EQ(tail->end_line(), 14u);
    EXPECT_EQ(tail->kind, FragmentKind::Chunk);
    EXPECT_TRUE(tail->identifiers.contains("line"));
    EXPECT_FALSE(fragment_lines_from(f, 15));
    // Starting at the first line keeps the whole range, and with it the id.
    EXPECT_EQ(fragment_lines_from(f, 10)->id, f.id);
}

}  // namespace
}  // namespace selection_tidy_test
}  // namespace quarvel
