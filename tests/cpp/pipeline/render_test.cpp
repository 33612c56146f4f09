#include "pipeline/render.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarvel {
namespace render_test {
namespace {

using K = FragmentKind;

TEST(DeriveSymbol, DefinitionLinesByKind) {
    struct Case {
        K kind;
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        // Functions: a comment first, the definition line found further down.
        {K::Function, "# handles the index\nasync def index(request):\n    pass\n", "index"},
        {K::Function, "func (s *Server) Start() error {\n}\n", "Start"},
        {K::Function, "func Map[T any](xs []T) []T {\n", "Map"},
        {K::Function, "export const handler = async (event) => {\n", "handler"},
        {K::Function, "export async function load<T>(x) {\n", "load"},
        {K::Function, "#[test]\npub async fn spawn_all() {\n", "spawn_all"},
        {K::FunctionSignature, "public static int count(String s) {\n", "count"},
        {K::Function, "public Map<String, Integer> counts() {\n", "counts"},
        // C: several type words, the name on the next line, or in parentheses behind a macro.
        {K::Function, "static unsigned int hashit(const char *s) {\n  return compute(s);\n}\n", "hashit"},
        {K::Function, "static int\nlookup (const char *s)\n{\n  return find(s);\n}\n", "lookup"},
        {K::Function, "LUALIB_API void (luaL_register) (lua_State *L) {\n", "luaL_register"},
        {K::FunctionSignature, "LUA_API const char *(lua_tolstring) (lua_State *L, int idx) {\n", "lua_tolstring"},
        // A statement is no definition line: its words are neither types nor a name.
        {K::Function, "() => {\n  throw new Error(\"x\");\n}\n", std::nullopt},
        {K::Function, "async () => {\n  await new Promise(done);\n}\n", std::nullopt},
        {K::Function, "() => {\n  return value(x);\n}\n", std::nullopt},
        {K::Function, "{\n  else if (x) {\n", std::nullopt},
        // An earlier pattern matching a later line wins over a later pattern matching an earlier line.
        {K::Function, "int helper(void) {\n}\ndef late():\n", "late"},
        {K::Class, "export abstract class Repo<T> {\n", "Repo"},
        {K::Class, "class Foo(Base):\n", "Foo"},
        {K::ClassSignature, "@dataclass\nclass Point:\n", "Point"},
        {K::Struct, "pub struct Config {\n", "Config"},
        {K::StructSignature, "type Server struct {\n", "Server"},
        {K::Interface, "type Reader interface {\n", "Reader"},
        {K::Interface, "pub trait Visitor {\n", "Visitor"},
        {K::Enum, "class Color(str, Enum):\n", "Color"},
        {K::Enum, "pub enum Mode {\n", "Mode"},
        {K::Impl, "impl<T: Clone> Stack<T> {\n", "Stack"},
        {K::Type, "export type Id = string;\n", "Id"},
        {K::Module, "pub mod parser {\n", "parser"},
        {K::Module, "package main\n", "main"},
        // Headings: trimmed, carriage return removed, at most 50 characters, a bare "#Title" is no heading.
        {K::Section, "##   Getting started   \nbody\n", "Getting started"},
        {K::Section, "# Install\r\nsteps\r\n", "Install"},
        {K::Section, "#\xe3\x80\x80Wide title\xe3\x80\x80\n", "Wide title"},  // U+3000 is white space
        {K::Section, "#Title\nno heading here\n", std::nullopt},
        {K::Section, "# " + std::string(48, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9" + "\n",
         std::string(48, 'x') + "\xc3\xa9\xc3\xa9"},
        // Kinds without a group never get a symbol, whatever their text.
        {K::MethodSignature, "def run(self):\n", std::nullopt},
        {K::Variable, "const x = 1\n", std::nullopt},
        {K::Chunk, "class Foo:\n", std::nullopt},
        {K::Excerpt, "fn main() {\n", std::nullopt},
        // Case-sensitive: "Enum" is not "enum".
        {K::Enum, "Enum Color {\n", std::nullopt},
        {K::Function, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_symbol(c.kind, c.text), c.want) << c.text;
}

TEST(DeriveSymbol, LongHeadingCutAtFiftyCharacters) {
    std::string heading(80, 'h');
    EXPECT_EQ(derive_symbol(K::Section, "### " + heading + "\n"), std::string(50, 'h'));
}

}  // namespace
}  // namespace render_test
}  // namespace quarvel
