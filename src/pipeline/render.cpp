#include "render.hpp"

#include <array>
#include <memory>
#include <span>
#include <vector>


#include "util/pool.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarvel {
namespace {

using util::Regex;

enum class Group : uint8_t { None, Functions, Classes, Structs, Interfaces, Enums, Impls, Types, Modules, Headings };

constexpr size_t kHeadingMaxChars = 50;

// Each group in its order of trial; every pattern captures the name in group 1.
struct RenderPatterns {
    std::array<std::vector<Regex>, 10> groups;

    static RenderPatterns build() {
        RenderPatterns p;
        auto add = [&](Group g, std::initializer_list<std::string_view> patterns) {
            for (auto text : patterns) p.groups[static_cast<size_t>(g)].emplace_back(text);
        };
        add(Group::Functions,
            {R"((?m)^\s*(?:async\s+)?def\s+(\w+)\s*\()",
             R"((?m)^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+)\s*[\(<])",
             R"((?m)^\s*(?:export\s+)?(?:const|let|var)\s+(\w+)\s*=\s*(?:async\s+)?(?:\([^)]*\)|\w)\s*=>)",
             R"((?m)^func\s+(?:\([^)]+\)\s+)?(\w+)\s*[\(\[])",
             R"((?m)^\s*(?:pub\s+)?(?:async\s+)?fn\s+(\w+)\s*[\(<])",
             // Type words, then the name: bare, or in parentheses as C libraries guard it from macros
             // ("LUALIB_API int (luaL_loadstring) (lua_State *L)"), after any pointer or reference marks. A
             // word that begins a statement is no type ("throw new Error(", "return value("), and a
             // control word is no name ("else if ("). The modifiers and type words are bounded in number, so a
             // line of many words is read in linear time.
             R"((?m)^\s*(?:(?:public|private|protected|static)\s+){0,8})"
             R"((?!(?:return|else|throw|new|delete|goto|case|do|await|yield|typeof|sizeof|co_return|co_yield|co_await)\b)\w[\w<>\[\],]*)"
             R"((?:[ \t]+(?!(?:new|await|yield|typeof|sizeof)\b)\w[\w<>\[\],]*){0,16})"
             R"((?:\s+|\s*[*&]+\s*)(?|\(\s*((?!(?:if|while|for|switch|catch)\b)\w+)\s*\)|((?!(?:if|while|for|switch|catch)\b)\w+))\s*\()"});
        add(Group::Classes, {R"((?m)^\s*class\s+(\w+)\s*[:\({\s])",
                             R"((?m)^\s*(?:export\s+)?(?:abstract\s+)?class\s+(\w+))"});
        add(Group::Structs, {R"((?m)^\s*(?:pub\s+)?struct\s+(\w+))", R"((?m)^\s*type\s+(\w+)\s+struct\s*\{)"});
        add(Group::Interfaces, {R"((?m)^\s*(?:export\s+)?interface\s+(\w+))",
                                R"((?m)^\s*type\s+(\w+)\s+interface\s*\{)", R"((?m)^\s*(?:pub\s+)?trait\s+(\w+))"});
        add(Group::Enums, {R"((?m)^\s*(?:pub\s+)?enum\s+(\w+))", R"((?m)^\s*class\s+(\w+)\s*\(.*Enum\))"});
        add(Group::Impls, {R"((?m)^\s*impl(?:<[^>]+>)?\s+(\w+))"});
        add(Group::Types, {R"((?m)^\s*(?:export\s+)?type\s+(\w+))", R"((?m)^\s*type\s+(\w+)\s)"});
        add(Group::Modules, {R"((?m)^\s*(?:pub\s+)?mod\s+(\w+))", R"((?m)^\s*package\s+(\w+))"});
        add(Group::Headings, {R"((?m)^#{1,6}\s+(\S[^\n]*)$)"});
        return p;
    }
};

const RenderPatterns& patterns() {
    // Pool workers may wait here; a waiting worker helps instead of blocking.
    static pool::OnceCell once;
    static std::unique_ptr<RenderPatterns> built;
    once.call([] { built = std::make_unique<RenderPatterns>(RenderPatterns::build()); });
    return *built;
}

Group group_of(FragmentKind kind) {
    switch (kind) {
        case FragmentKind::Function:
        case FragmentKind::FunctionSignature: return Group::Functions;
        case FragmentKind::Class:
        case FragmentKind::ClassSignature: return Group::Classes;
        case FragmentKind::Struct:
        case FragmentKind::StructSignature: return Group::Structs;
        case FragmentKind::Interface:
        case FragmentKind::InterfaceSignature: return Group::Interfaces;
        case FragmentKind::Enum:
        case FragmentKind::EnumSignature: return Group::Enums;
        case FragmentKind::Impl: return Group::Impls;
        case FragmentKind::Type: return Group::Types;
        case FragmentKind::Module: return Group::Modules;
        case FragmentKind::Section: return Group::Headings;
        default: return Group::None;
    }
}

// The first `max_chars` characters (Unicode scalar values; an invalid byte counts as one).
std::string_view first_chars(std::string_view s, size_t max_chars) {
    size_t i = 0;
    for (size_t n = 0; n < max_chars && i < s.size(); ++n) (void)next_char(s, i);
    return s.substr(0, i);
}

}  // namespace

std::optional<std::string> derive_symbol(FragmentKind kind, std::string_view text) {
    const Group g = group_of(kind);
    if (g == Group::None) return std::nullopt;
    for (const Regex& re : patterns().groups[static_cast<size_t>(g)]) {
        auto m = re.find(text);
        if (!m || !m->has(1)) continue;
        std::string_view name = trim_unicode_white_space(m->str(text, 1));
        if (g == Group::Headings) name = first_chars(name, kHeadingMaxChars);
        return std::string(name);
    }
    return std::nullopt;
}

}  // namespace quarvel
