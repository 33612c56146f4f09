#include "select/needs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "support/select_support.hpp"
#include "util/float_order.hpp"
#include "util/needs_vocabularies.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace needs_test {
namespace {

using testing::frag;

using NeedKey = std::pair<std::string, std::string>;

std::map<NeedKey, double> by_key(const std::vector<Need>& needs) {
    std::map<NeedKey, double> out;
    for (const auto& n : needs) EXPECT_TRUE(out.emplace(NeedKey{n.kind, n.name}, n.weight).second) << "repeated key";
    return out;
}

// A one-file diff whose hunk adds the given lines.
std::string added(std::initializer_list<std::string_view> lines) {
    std::string d = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,0 +1," + std::to_string(lines.size()) + " @@\n";
    for (auto l : lines) d.append("+").append(l).append("\n");
    return d;
}

std::map<NeedKey, double> needs_of_lines(std::initializer_list<std::string_view> lines) {
    return by_key(extract_needs({}, {}, added(lines), nullptr));
}

// A request with the given need limit whose deadline passes at its `polls`-th look at it (none: never).
RequestPtr request_with(uint64_t max_needs, std::optional<uint64_t> polls = std::nullopt) {
    ResourceLimits limits;
    limits.max_needs = max_needs;
    return std::make_shared<Request>(limits, std::nullopt, std::nullopt, polls, std::make_shared<CancelState>());
}

// `count` distinct names of the form name_<n>_<m>, `per_line` to a line of the form "a = b = c".
std::string distinct_name_lines(size_t count, size_t per_line) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.append("name_").append(std::to_string(i * 7919 % 1000003)).append("_").append(std::to_string(i));
        text.append((i + 1) % per_line == 0 || i + 1 == count ? "\n" : " = ");
    }
    return text;
}

// A one-file diff adding `body` (lines ending in a line feed).
std::string added_text(std::string_view body) {
    std::string d = "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -0,0 +1 @@\n";
    for (std::string_view rest = body; !rest.empty();) {
        const size_t end = rest.find('\n');
        d.append("+").append(rest.substr(0, end + 1));
        rest.remove_prefix(end + 1);
    }
    return d;
}

TEST(NeedsVocabularies, GenericNamesTextAndSets) {
    EXPECT_EQ(GENERIC_NAMES_TEXT.size(), 5923u);
    EXPECT_EQ(GENERIC_NAMES().size(), 821u);
    // The words stand in byte-wise ascending order.
    std::string_view prev;
    size_t pos = 0;
    while (pos < GENERIC_NAMES_TEXT.size()) {
        size_t end = GENERIC_NAMES_TEXT.find_first_of(" \n", pos);
        std::string_view w = GENERIC_NAMES_TEXT.substr(pos, end - pos);
        EXPECT_LT(prev, w);
        prev = w;
        pos = end + 1;
    }
    size_t shared = 0;
    for (auto w : BUILTIN_NAMES()) shared += GENERIC_NAMES().contains(w) ? 1 : 0;
    EXPECT_EQ(shared, 51u);
    for (auto w : {"while", "print", "user", "__init__", "usestate"}) EXPECT_TRUE(GENERIC_NAMES().contains(w)) << w;
    for (auto w : {"isinstance", "usestate", "assert", "range"}) EXPECT_TRUE(BUILTIN_NAMES().contains(w)) << w;
    EXPECT_FALSE(GENERIC_NAMES().contains("Print"));
    EXPECT_FALSE(BUILTIN_NAMES().contains("IsInstance"));
}

TEST(NeedsChangedLines, HeadersOnlyBeforeTheFirstHunkOfAFile) {
    const std::string diff =
        "diff --git a/x.py b/x.py\r\n"
        "--- a/x.py\r\n"
        "+++ b/x.py\r\n"
        "@@ -1,2 +1,2 @@\r\n"
        " context\r\n"
        "-old()\r\n"
        "+++counter\r\n"   // an added line whose text begins with "++"
        "---margin\n"      // a removed line whose text begins with "--"
        "+\n"
        "diff --git a/y.py b/y.py\n"
        "--- a/y.py\n"
        "+++ b/y.py\n"
        "@@ -0,0 +1 @@\n"
        "+new()";
    std::vector<std::string_view> expected{"old()", "++counter", "--margin", "", "new()"};
    EXPECT_EQ(diff_changed_lines(diff), expected);
    // Without any hunk header, "+++"/"---" lines count as headers and the rest as changed lines.
    EXPECT_EQ(diff_changed_lines("--- a/f\n+++ b/f\n+x = 1\n-y = 2\n"),
              (std::vector<std::string_view>{"x = 1", "y = 2"}));
    EXPECT_TRUE(diff_changed_lines("--- a/f\n+++ b/f\n").empty());
}

TEST(NeedsSplitImportList, CleanNames) {
    struct Case {
        std::string_view text;
        std::set<std::string> names;
    } cases[] = {
        {"Invoice, Customer as C", {"invoice", "customer"}},
        {"(Invoice, Customer)", {"invoice", "customer"}},
        {"(\n  Invoice,\n  Customer,\n)", {"invoice", "customer"}},
        {" type Invoice, Customer ", {"invoice", "customer"}},
        {"type Invoice as I", {"invoice"}},
        {"Invoice  # noqa: F401, E402", {"invoice"}},
        {"Invoice, Customer  // re-exported", {"invoice", "customer"}},
        {"type", {"type"}},
        {"( )", {}},
        {"ÄRGER", {"ärger"}},
    };
    for (const auto& c : cases) {
        StringSet got = split_import_list(c.text);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.names) << c.text;
    }
}

TEST(NeedsExtraction, ChangedLinesTable) {
    struct Case {
        std::vector<std::string_view> lines;
        std::map<NeedKey, double> present;
        std::vector<NeedKey> absent;
    } cases[] = {
        // Comment lines give no call need (the name falls back to a definition of weight 0.5).
        {{"// render_invoice(x)"}, {{{"definition", "render_invoice"}, 0.5}}, {}},
        // Contract checks have no comment filter.
        {{"# assert(total_amount > 0)"}, {{{"invariant", "total_amount"}, 0.85}}, {{"definition", "assert"}}},
        // A local import followed by a call: the call (first) keeps its weight.
        {{"import { debounce } from './util'", "debounce(fn)"}, {{{"definition", "debounce"}, 1.0}}, {}},
        // An alias module is external to the call filter and local to the import step.
        {{"import { debounce } from '@/util'", "debounce(fn)"}, {{{"definition", "debounce"}, 0.9}}, {}},
        {{"from .models import Invoice, Customer as C"},
         {{{"definition", "invoice"}, 0.9}, {{"definition", "customer"}, 0.9}, {{"signature", "customer"}, 0.7}},
         {{"definition", "c"}}},
        // Parentheses, "type " modifiers and trailing comments are not part of an imported name.
        {{"from .models import (Invoice, Customer)"},
         {{{"definition", "invoice"}, 0.9}, {{"definition", "customer"}, 0.9}},
         {{"definition", "(invoice"}, {"definition", "customer)"}}},
        {{"from .models import Invoice  # noqa"}, {{{"definition", "invoice"}, 0.9}}, {{"definition", "invoice  # noqa"}}},
        {{"import { type Invoice, Customer } from './models'"},
         {{{"definition", "invoice"}, 0.9}, {{"definition", "customer"}, 0.9}},
         {{"definition", "type invoice"}}},
        {{"x: List[Item] = load_items()"},
         {{{"signature", "list"}, 0.7}, {{"signature", "item"}, 0.7}, {{"definition", "load_items"}, 1.0}},
         {}},
        // A package import hides the call, and the imported names of a package give no signature need.
        {{"from typing import Invoice", "x = Invoice(1)", "y: Invoice = build_it(x)"},
         {{{"definition", "build_it"}, 1.0}, {{"background", "invoice"}, 0.3}},
         {{"definition", "invoice"}, {"signature", "invoice"}}},
    };
    for (const auto& c : cases) {
        std::string diff = "@@ -1 +1 @@\n";
        for (auto l : c.lines) diff.append("+").append(l).append("\n");
        auto got = by_key(extract_needs({}, {}, diff, nullptr));
        for (const auto& [key, weight] : c.present) {
            auto it = got.find(key);
            ASSERT_NE(it, got.end()) << c.lines[0] << " lacks " << key.first << " " << key.second;
            EXPECT_DOUBLE_EQ(it->second, weight) << c.lines[0] << " " << key.second;
        }
        for (const auto& key : c.absent) EXPECT_FALSE(got.contains(key)) << c.lines[0] << " has " << key.second;
    }
}

TEST(NeedsExtraction, FilteredNamesGiveNothing) {
    for (auto lines : {std::initializer_list<std::string_view>{"if (x)", "fn("},
                       std::initializer_list<std::string_view>{"while (", "print("},
                       std::initializer_list<std::string_view>{"isinstance("},
                       std::initializer_list<std::string_view>{"from .models import User"}}) {
        EXPECT_TRUE(needs_of_lines(lines).empty()) << *lines.begin();
    }
    // A package import: no call need for the imported name.
    auto got = needs_of_lines({"import { debounce } from 'lodash'", "debounce(fn)"});
    EXPECT_NE(got[NeedKey("definition", "debounce")], 1.0);
}

// A stopped run collects no more identifiers of the changed lines: the names of the changed fragments
// stay, the background names of the lines do not.
TEST(NeedsExtraction, AStoppedRunKeepsTheChangedDefinitionsOnly) {
    const std::vector<Fragment> fragments{frag("src/app.py", 1, 5, 10, "render_page")};
    FragmentIdSet core{fragments[0].id};
    const std::string diff = "diff --git a/src/app.py b/src/app.py\n@@ -1 +1 @@\n-old_value = 1\n+new_value = compute_total()\n";
    EXPECT_GT(extract_needs(fragments, core, diff, nullptr).size(), 1u);
    auto stopped = std::make_shared<Request>(ResourceLimits{}, std::nullopt, std::nullopt, uint64_t{0},
                                                std::make_shared<CancelState>());
    bool changed_definition = false;
    for (const Need& n : extract_needs(fragments, core, diff, stop_of(stopped))) {
        changed_definition = changed_definition || n.name == "render_page";
        EXPECT_TRUE(n.name != "new_value" && n.name != "old_value") << n.name;
    }
    EXPECT_TRUE(changed_definition);
}

// A stopped run reads a pass over the fragments whole up to a bound (a stopped request's finish keeps the
// names of its changed fragments) and stops within the bound past it.
TEST(NeedsExtraction, AStoppedRunStopsReadingManyFragments) {
    auto stopped = std::make_shared<Request>(ResourceLimits{}, std::nullopt, std::nullopt, uint64_t{0},
                                                std::make_shared<CancelState>());
    for (const size_t count : {size_t{2000}, NEEDS_FRAGMENTS_READ_WHOLE - 1, size_t{20000}}) {
        SCOPED_TRACE(count);
        std::vector<Fragment> fragments;
        FragmentIdSet core;
        for (size_t i = 0; i < count; ++i) {
            fragments.push_back(frag("src/big.py", static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i + 1), 5, "changed_" + std::to_string(i)));
            core.insert(fragments.back().id);
        }
        const size_t found = extract_needs(fragments, core, "", stop_of(stopped)).size();
        if (count < NEEDS_FRAGMENTS_READ_WHOLE)
            EXPECT_EQ(found, count);
        else
            EXPECT_LT(found, NEEDS_FRAGMENTS_READ_WHOLE);
    }
}

TEST(NeedsExtraction, ImpactNamesAndFileStems) {
    std::vector<Fragment> fragments{
        frag("src/Invoice.kt", 1, 10, 10),          frag("src/Invoice.kt", 11, 20, 10),
        frag("src/A.kt", 1, 5, 10),                 frag("src/util.py", 1, 5, 10),
        frag("src/app.py", 10, 20, 10, "Render_Page"), frag("src/other.py", 1, 5, 10, "not_core"),
    };
    FragmentIdSet core;
    for (size_t i = 0; i < 5; ++i) core.insert(fragments[i].id);
    auto needs = extract_needs(fragments, core, "", nullptr);
    auto got = by_key(needs);
    EXPECT_EQ(got, (std::map<NeedKey, double>{{{"impact", "invoice"}, 0.8}, {{"impact", "render_page"}, 0.8}}));
    for (const auto& n : needs) {
        ASSERT_TRUE(n.path);
        EXPECT_TRUE(n.path == fragments[0].id.path || n.path == fragments[4].id.path);  // shared, not copied
    }
}

TEST(NeedsExtraction, TestNeedsFollowChangedNamesAndDefinitions) {
    std::vector<Fragment> fragments{
        frag("src/config.py", 1, 10, 10, "parse_config"),
        frag("src/other.py", 1, 10, 10, "test_parse_config"),
        frag("tests/helpers.py", 1, 10, 10, "load_items"),
        frag("tests/helpers.py", 11, 20, 10, "unrelated"),
    };
    FragmentIdSet core{fragments[0].id};
    auto got = by_key(extract_needs(fragments, core, added({"items = load_items()"}), nullptr));
    EXPECT_DOUBLE_EQ(got.at({"test", "parse_config"}), 0.6);
    EXPECT_DOUBLE_EQ(got.at({"test", "load_items"}), 0.6);
    EXPECT_FALSE(got.contains({"test", "unrelated"}));
    // Without the changed fragment the test of parse_config has no subject.
    auto without = by_key(extract_needs(fragments, {}, "", nullptr));
    EXPECT_FALSE(without.contains({"test", "parse_config"}));
}

TEST(NeedsExtraction, TestNeedsFollowEachFragmentsOwnFile) {
    // Test files and other files alternate, some of them twice in a row: each fragment's own file says
    // whether its symbol names a test subject.
    std::vector<Fragment> fragments{
        frag("tests/a.py", 1, 10, 10, "load_items"),  frag("src/b.py", 1, 10, 10, "save_items"),
        frag("src/b.py", 11, 20, 10, "keep_items"),   frag("tests/c.py", 1, 10, 10, "drop_items"),
        frag("tests/c.py", 11, 20, 10, "sort_items"), frag("src/d.py", 1, 10, 10, "find_items"),
    };
    const std::string diff = added({"x = load_items() + save_items() + keep_items()",
                                    "y = drop_items() + sort_items() + find_items()"});
    const auto got = by_key(extract_needs(fragments, {}, diff, nullptr));
    for (const char* name : {"load_items", "drop_items", "sort_items"}) EXPECT_TRUE(got.contains({"test", name})) << name;
    for (const char* name : {"save_items", "keep_items", "find_items"}) EXPECT_FALSE(got.contains({"test", name})) << name;
}

TEST(NeedsExtraction, TerraformReferencesNeedAChangedTerraformFile) {
    std::initializer_list<std::string_view> lines = {"bucket = var.bucket_name", "arn = aws_s3_bucket.logs.arn", "tags = local.tags.env",
                  "ami = data.aws_ami.ubuntu.id"};
    std::vector<Fragment> tf{frag("infra/main.tf", 1, 20, 10)};
    FragmentIdSet core{tf[0].id};
    auto got = by_key(extract_needs(tf, core, added(lines), nullptr));
    EXPECT_DOUBLE_EQ(got.at({"definition", "bucket_name"}), 1.0);
    EXPECT_DOUBLE_EQ(got.at({"definition", "aws_s3_bucket.logs"}), 0.9);
    EXPECT_FALSE(got.contains({"definition", "local.tags"}));
    EXPECT_FALSE(got.contains({"definition", "data.aws_ami"}));

    std::vector<Fragment> py{frag("infra/main.py", 1, 20, 10)};
    auto none = by_key(extract_needs(py, FragmentIdSet{py[0].id}, added(lines), nullptr));
    EXPECT_DOUBLE_EQ(none.at({"definition", "bucket_name"}), 0.5);  // only the line-identifier fallback
    EXPECT_FALSE(none.contains({"definition", "aws_s3_bucket.logs"}));
}

TEST(NeedsExtraction, ConfigurationBackground) {
    std::vector<Fragment> yaml{frag("deploy/app.yaml", 1, 20, 10, std::nullopt, {"replicas", "image_tag", "max_surge", "abc"}),
                               frag("deploy/db.yml", 1, 20, 10, std::nullopt, {"storage_class"})};
    FragmentIdSet core{yaml[0].id, yaml[1].id};
    auto got = by_key(extract_needs(yaml, core, added({"image_tag: v2"}), nullptr));
    EXPECT_DOUBLE_EQ(got.at({"background", "replicas"}), 0.2);
    EXPECT_DOUBLE_EQ(got.at({"background", "image_tag"}), 0.2);
    EXPECT_DOUBLE_EQ(got.at({"background", "storage_class"}), 0.2);
    EXPECT_FALSE(got.contains({"background", "abc"}));  // shorter than 5 bytes

    yaml.push_back(frag("app/main.py", 1, 5, 10));
    core.insert(yaml.back().id);
    auto mixed = by_key(extract_needs(yaml, core, added({"image_tag: v2"}), nullptr));
    EXPECT_FALSE(mixed.contains({"background", "replicas"}));
    // Only the changed line's own identifier, as a line-background or fallback need.
    EXPECT_EQ(mixed, (std::map<NeedKey, double>{{{"definition", "image_tag"}, 0.5}}));
}

TEST(NeedsExtraction, FallbackAndLineBackground) {
    auto fallback = needs_of_lines({"total = subtotal + shipping_cost"});
    EXPECT_EQ(fallback, (std::map<NeedKey, double>{{{"definition", "total"}, 0.5},
                                                   {{"definition", "subtotal"}, 0.5},
                                                   {{"definition", "shipping_cost"}, 0.5}}));
    auto background = needs_of_lines({"total = compute_total(subtotal)"});
    EXPECT_EQ(background, (std::map<NeedKey, double>{{{"definition", "compute_total"}, 1.0},
                                                     {{"background", "total"}, 0.3},
                                                     {{"background", "subtotal"}, 0.3}}));
}

TEST(NeedsExtraction, DeterministicOrder) {
    auto diff = added({"a = first_call(x)", "b: Widget = second_call(y)", "from .m import (Alpha, Beta)"});
    auto one = extract_needs({}, {}, diff, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(extract_needs({}, {}, diff, nullptr), one);
}

// Of a change of many distinct names, the needs the request's need limit would cut are not kept: the names of
// the changed lines past the first limit + 1 (their background needs, or the fallback definitions) are
// dropped as they are read, and the capped needs are the same as those of every name read and capped.
TEST(NeedsExtraction, NamesPastTheNeedLimitAreNotKept) {
    const std::string body = distinct_name_lines(30000, 3);
    for (const bool with_call : {false, true}) {
        SCOPED_TRACE(with_call);
        const std::string diff = added_text(with_call ? body + "compute_total(name_0_0)\n" : body);
        std::vector<Need> whole = extract_needs({}, {}, diff, nullptr);
        ASSERT_GE(whole.size(), 30000u);
        const RequestPtr run = request_with(50);
        std::vector<Need> kept = extract_needs({}, {}, diff, stop_of(run));
        EXPECT_LE(kept.size(), 51u + (with_call ? 1 : 0));
        EXPECT_TRUE(cap_needs(kept, 50, *run));
        EXPECT_TRUE(cap_needs(whole, 50, *run));
        EXPECT_EQ(kept, whole);
    }
}

// Of changed configuration files of many names, only the background needs the need limit can keep are made,
// whatever the files share; the names left out stay the configuration's (the changed lines that hold them
// make no needs of them), and the capped needs are those of every name made a need and capped.
TEST(NeedsExtraction, ConfigurationNamesPastTheNeedLimitAreNotKept) {
    const auto name = [](size_t i) { return "setting_" + std::to_string(i * 7919 % 1000003) + "_" + std::to_string(i); };
    std::vector<std::string> first_names, second_names;
    for (size_t i = 0; i < 15000; ++i) first_names.push_back(name(i));
    for (size_t i = 10000; i < 20000; ++i) second_names.push_back(name(i));
    // The changed lines hold configuration names and names of their own.
    std::string body;
    for (size_t i = 0; i < 20000; i += 7) body.append(name(i)).append(": other_value_").append(std::to_string(i)).append("\n");
    const std::string diff = added_text(body);
    for (const size_t files : {1, 2}) {
        SCOPED_TRACE(files);
        std::vector<Fragment> fragments{frag("config/settings.json", 1, 1, 10, std::nullopt, first_names)};
        if (files == 2) fragments.push_back(frag("deploy/app.yaml", 1, 9000, 10, std::nullopt, second_names));
        FragmentIdSet core;
        for (const Fragment& f : fragments) core.insert(f.id);
        std::vector<Need> whole = extract_needs(fragments, core, diff, nullptr);
        ASSERT_GE(whole.size(), 15000u);
        for (const uint64_t limit : {uint64_t{50}, uint64_t{4000}}) {
            SCOPED_TRACE(limit);
            const RequestPtr run = request_with(limit);
            std::vector<Need> kept = extract_needs(fragments, core, diff, stop_of(run));
            EXPECT_LE(kept.size(), 3 * (limit + 1));
            std::vector<Need> capped = whole;
            EXPECT_TRUE(cap_needs(kept, limit, *run));
            EXPECT_TRUE(cap_needs(capped, limit, *run));
            EXPECT_EQ(kept, capped);
        }
    }
}

// A long line (a minified file's) is read for its names in pieces, the request asked between: a deadline
// that passes meanwhile stops the reading within a piece of it instead of at its end.
TEST(NeedsExtraction, ADeadlineStopsTheReadingOfOneLongLine) {
    const std::string diff = added_text(distinct_name_lines(100000, 100000));
    ASSERT_GT(diff.size(), size_t{1} << 20);
    const RequestPtr unlimited = request_with(NO_LIMIT);
    EXPECT_EQ(extract_needs({}, {}, diff, stop_of(unlimited)).size(), 100000u);
    const RequestPtr stopping = request_with(NO_LIMIT, 12);
    EXPECT_LT(extract_needs({}, {}, diff, stop_of(stopping)).size(), 30000u);
    EXPECT_TRUE(stopping->stop.has_reason(LimitReason::Deadline));
}

// The patterns of a long line (a minified file's) are scanned with the request asked as they go: a deadline
// that passes meanwhile stops the scans within the line instead of at its end.
TEST(NeedsExtraction, ADeadlineStopsTheScansOfOneLongLine) {
    std::string body;
    for (size_t i = 0; i < 100000; ++i) body.append("call_").append(std::to_string(i)).append("(x) ");
    body.push_back('\n');
    const std::string diff = added_text(body);
    ASSERT_GT(diff.size(), size_t{1} << 20);
    const auto calls = [&](const RequestPtr& run) {
        const std::vector<Need> needs = extract_needs({}, {}, diff, stop_of(run));
        return std::count_if(needs.begin(), needs.end(), [](const Need& n) { return n.kind == NEED_DEFINITION; });
    };
    EXPECT_EQ(calls(request_with(NO_LIMIT)), 100000);
    const RequestPtr stopping = request_with(NO_LIMIT, 8);
    EXPECT_LT(calls(stopping), 50000);
    EXPECT_TRUE(stopping->stop.has_reason(LimitReason::Deadline));
}

// The kept needs are those a stable sort of the whole list by weight, kind and name would put first, in that
// order, whatever the list's size and ties.
TEST(NeedsCap, KeepsWhatAStableSortPutsFirst) {
    const auto context = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    std::mt19937 rng(11);
    for (const size_t n : {size_t{10}, size_t{500}, size_t{20000}}) {
        SCOPED_TRACE(n);
        std::vector<Need> needs;
        for (size_t i = 0; i < n; ++i) {
            static constexpr const char* kinds[] = {"background", "definition", "signature"};
            static constexpr double weights[] = {0.3, 0.5, 1.0, -0.0, 0.0};
            needs.push_back(Need{kinds[rng() % 3], "n" + std::to_string(rng() % (n / 3 + 1)),
                                 rng() % 4 == 0 ? make_shared_string("p" + std::to_string(i)) : nullptr,
                                 weights[rng() % 5]});
        }
        std::vector<Need> expected = needs;
        std::stable_sort(expected.begin(), expected.end(), [](const Need& a, const Need& b) {
            if (auto c = util::total_order_compare(a.weight, b.weight); c != 0) return c > 0;
            if (a.kind != b.kind) return a.kind < b.kind;
            return a.name < b.name;
        });
        for (const size_t limit : {size_t{1}, n / 2, n - 1}) {
            SCOPED_TRACE(limit);
            std::vector<Need> kept = needs;
            EXPECT_TRUE(cap_needs(kept, limit, *context));
            ASSERT_EQ(kept.size(), limit);
            for (size_t i = 0; i < limit; ++i) {
                EXPECT_EQ(kept[i], expected[i]) << i;
                EXPECT_EQ(kept[i].path, expected[i].path) << i;  // the same need, not an equal one
            }
        }
    }
}

TEST(NeedsCap, SortsAndCutsOnlyAboveTheLimit) {
    std::vector<Need> needs;
    for (int i = 0; i < 4001; ++i) {
        needs.push_back(Need{"background", "n" + std::to_string(i), nullptr, i == 4000 ? 1.0 : 0.3});
    }
    auto whole = std::vector<Need>(needs.begin(), needs.begin() + 4000);
    auto kept = whole;
    auto context = new_request(ResourceLimits::unlimited(), NO_LIMIT);
    EXPECT_FALSE(cap_needs(kept, 4000, *context));
    EXPECT_EQ(kept, whole);
    EXPECT_FALSE(context->stop.has_reason(LimitReason::NeedLimit));
    EXPECT_TRUE(cap_needs(needs, 4000, *context));
    EXPECT_TRUE(context->stop.has_reason(LimitReason::NeedLimit));
    ASSERT_EQ(needs.size(), 4000u);
    EXPECT_EQ(needs.front().name, "n4000");  // the heaviest first
    EXPECT_EQ(needs[1].name, "n0");          // then by name, byte-wise
    EXPECT_EQ(needs[2].name, "n1");
    EXPECT_EQ(needs[3].name, "n10");
}

}  // namespace
}  // namespace needs_test
}  // namespace quarvel
