// The process-wide registry of parse strategies (see parsers/registry.hpp).
#include "parsers/registry.hpp"

#include <memory>

#include "parsers/config_parser.hpp"
#include "parsers/generic.hpp"
#include "parsers/grammar_registry.hpp"
#include "parsers/markdown.hpp"
#include "parsers/tree_sitter_strategy.hpp"
#include "util/stop_token.hpp"

namespace quarvel::parsers {
namespace {

struct Registry {
    std::vector<std::unique_ptr<ParserStrategy>> owned;
    std::vector<const ParserStrategy*> order;

    Registry() {
        owned.push_back(std::make_unique<TreeSitterStrategy>());
        owned.push_back(std::make_unique<MarkdownParser>());
        owned.push_back(std::make_unique<ConfigParser>());
        owned.push_back(std::make_unique<GenericParser>());
        for (const auto& s : owned) order.push_back(s.get());
    }
};

}  // namespace

std::span<const ParserStrategy* const> parser_registry() {
    static const Registry registry;
    return registry.order;
}

std::vector<Fragment> parse_with_registry(const SharedString& path, std::string_view content, StopToken& stop,
                                          bool changed, const ShownWindows& shown) {
    for (const ParserStrategy* strategy : parser_registry()) {
        if (!strategy->can_parse(*path, content)) continue;
        const uint64_t abandoned = abandoned_parses_on_this_thread();
        auto fragments = strategy->parse(path, content, stop);
        if (!fragments.empty()) return fragments;
        // A parse that the run's stop cut short: the strategies after it would read the whole text again
        // for a request that is over. A changed file still takes the last one, the generic line windows (one
        // linear pass, the same for every text), so that its change shows in the stopped request's result.
        if (abandoned_parses_on_this_thread() != abandoned && !poll_run(stop, 0, 1))
            return changed ? generic_windows(path, content, shown) : std::vector<Fragment>{};
    }
    return {};
}

}  // namespace quarvel::parsers
