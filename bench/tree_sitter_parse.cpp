// Syntax-tree parsing under hostile and large input (plain main). Each case prints the time of the
// strategy's parse (parse + walk) and the number of fragments. Every parse is bounded by its own
// 2-second deadline, so no case may take much longer than that plus the walk over what was parsed.
//
// Cases: a 50 MB single line (JavaScript and JSON), deep nesting, invalid UTF-8 and NUL bytes,
// a wide JSON object (200k pairs), a long flat Python module (20k functions), Kotlin with many
// top-level properties, and comment blanking of the Python module.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "parsers/comment_blanking.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/tree_sitter_strategy.hpp"
#include "util/request_services.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void run(const char* name, const std::string& path, const std::string& text) {
    quarvel::parsers::TreeSitterStrategy strategy;
    const quarvel::RequestPtr request = quarvel::unlimited_request();
    auto t0 = Clock::now();
    auto fragments = strategy.parse(quarvel::make_shared_string(path), text, request->stop);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto outcome = quarvel::parse_outcome_cached(path, text);
    const char* status = !outcome ? "none"
                         : outcome->kind == quarvel::ParseOutcome::Kind::Clean      ? "clean"
                         : outcome->kind == quarvel::ParseOutcome::Kind::ErrorLines ? "errors"
                                                                                      : "timed out";
    std::printf("%-28s %10zu bytes  %8.3f s  %7zu fragments  %s\n", name, text.size(), secs, fragments.size(),
                status);
}

void time_blanking(const char* name, const std::string& path, const std::string& text) {
    auto t0 = Clock::now();
    auto out = quarvel::comment_blanked_text(path, text);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-28s %10zu bytes  %8.3f s  %s\n", name, text.size(), secs, out ? "blanked" : "none");
}

}  // namespace

int main() {
    constexpr size_t MB50 = 50u << 20;
    run("50 MB line, javascript", "big.js", "var a = \"" + std::string(MB50, 'x') + "\";");
    {
        std::string json = "[";
        while (json.size() < MB50) json += "1,";
        json += "1]";
        run("50 MB line, json array", "big.json", json);
    }
    run("deep nesting, json", "deep.json", std::string(1 << 20, '[') + std::string(1 << 20, ']'));
    run("deep nesting, python", "deep.py", "x = " + std::string(100000, '(') + std::string(100000, ')') + "\n");
    {
        std::string bad;
        for (int i = 0; i < 100000; ++i) bad += "int f" + std::to_string(i) + "() {\xff\xfe\0 return 0; }\n";
        run("invalid UTF-8 and NUL, c", "bad.c", bad);
    }
    {
        std::string json = "{\n";
        for (int i = 0; i < 200000; ++i) json += "  \"key" + std::to_string(i) + "\": " + std::to_string(i) + ",\n";
        json += "  \"last\": 0\n}\n";
        run("wide object, json", "wide.json", json);
    }
    std::string py;
    for (int i = 0; i < 20000; ++i) py += "def f" + std::to_string(i) + "(x):\n    # note\n    return x + 1\n\n";
    run("20k functions, python", "flat.py", py);
    {
        std::string kt;
        for (int i = 0; i < 20000; ++i) kt += "val p" + std::to_string(i) + ": Int = " + std::to_string(i) + "\n";
        run("20k properties, kotlin", "flat.kt", kt);
    }
    time_blanking("blanking 20k functions", "flat.py", py);
    return 0;
}
