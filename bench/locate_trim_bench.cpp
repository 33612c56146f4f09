// Locate trimming benchmark (plain main). Usage: locate_trim_bench [MAX_ITEMS]
//
// Builds locate documents of N items (default sizes 500 .. 8000, doubling): a few changed items, the rest
// context items spread over files, each with an edge and a proximity reason, and a budget of a third of
// the document's own count. It times the trimming (removals covered by the items' own counts, the whole
// document counted again only between rounds) and, up to 2000 items, a naive trimming that counts the
// whole document after every removed item, and reports the best of three runs of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/locate_document.hpp"
#include "pipeline/locate_mode.hpp"

namespace {

using namespace quarvel;

LocateDocument make_document(size_t n) {
    LocateDocument d;
    d.name = "bench";
    for (size_t i = 0; i < n; ++i) {
        LocateItem item;
        item.path = "src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i % 389) + ".py";
        item.lines = std::to_string(10 * i + 1) + "-" + std::to_string(10 * i + 9);
        item.kind = "function";
        item.symbol = "handler_" + std::to_string(i);
        if (i < 20) {
            item.role = "changed";
            item.reasons = {LocateReason::changed()};
        } else {
            item.reasons = {LocateReason::edge("semantic", "src/core/entry_" + std::to_string(i % 13) + ".py",
                                               0.001 * static_cast<double>(i % 1000)),
                            LocateReason::proximity(static_cast<uint32_t>(1 + i % 4))};
        }
        item.score = 1.0 / static_cast<double>(i + 1);
        item.tokens = static_cast<uint32_t>(60 + i % 200);
        d.items.push_back(std::move(item));
    }
    d.summary = recount_locate_summary(d.items);
    d.item_count = d.items.size();
    d.budget_tokens = locate_document_tokens(d) / 3;
    return d;
}

// The trimming with a whole-document count after every removal (context items only, from the end).
void naive_trim(LocateDocument& d) {
    while (locate_document_tokens(d) > d.budget_tokens) {
        auto it = std::find_if(d.items.rbegin(), d.items.rend(), [](const LocateItem& i) { return !i.role; });
        if (it == d.items.rend()) return;
        d.items.erase(std::next(it).base());
        ++d.overflow_count;
        d.summary = recount_locate_summary(d.items);
        d.item_count = d.items.size();
    }
}

template <class F>
double best_ms(int runs, F&& f) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t max_items = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8000;
    std::printf("%8s %10s %10s %12s %12s %12s\n", "items", "kept", "doc_tokens", "trim_ms", "naive_ms", "count_ms");
    for (size_t n = 500; n <= max_items; n *= 2) {
        const LocateDocument base = make_document(n);
        size_t kept = 0;
        const double trim = best_ms(3, [&] {
            LocateDocument d = base;
            trim_locate_document(d);
            kept = d.items.size();
        });
        const double count = best_ms(3, [&] { (void)locate_document_tokens(base); });
        double naive = -1.0;
        if (n <= 2000)
            naive = best_ms(1, [&] {
                LocateDocument d = base;
                naive_trim(d);
            });
        std::printf("%8zu %10zu %10u %12.1f %12.1f %12.2f\n", n, kept, locate_document_tokens(base), trim, naive,
                    count);
    }
    return 0;
}
