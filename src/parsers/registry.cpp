// The process-wide registry of parse strategies (see parsers/registry.hpp).
#include "parsers/registry.hpp"

#include <memory>

#include "parsers/config_parser.hpp"
#include "parsers/generic.hpp"
#include "parsers/markdown.hpp"
#include "parsers/tree_sitter_strategy.hpp"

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

std::vector<Fragment> parse_with_registry(const SharedString& path, std::string_view content) {
    for (const ParserStrategy* strategy : parser_registry()) {
        if (!strategy->can_parse(*path, content)) continue;
        auto fragments = strategy->parse(path, content);
        if (!fragments.empty()) return fragments;
    }
    return {};
}

}  // namespace quarvel::parsers
