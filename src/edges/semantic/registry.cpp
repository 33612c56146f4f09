// The semantic family: one row per language or format builder, in the family's fixed order. A builder that
// is not built yet has a null maker; to add one, include its header and put make_builder<Type> in its row.
#include "edges/mod.hpp"
#include "edges/semantic/tags.hpp"

namespace quarvel::edges {

namespace {

const RegistryRow ROWS[] = {
    {"python",     nullptr},  // PythonEdgeBuilder, semantic/python
    {"javascript", nullptr},  // JavaScriptEdgeBuilder, semantic/javascript
    {"go",         nullptr},  // GoEdgeBuilder, semantic/go
    {"rust",       nullptr},  // RustEdgeBuilder, semantic/rust_lang
    {"jvm",        nullptr},  // JVMEdgeBuilder, semantic/jvm
    {"cfamily",    nullptr},  // CFamilyEdgeBuilder, semantic/c_family
    {"dart",       nullptr},  // DartEdgeBuilder, semantic/dart
    {"dotnet",     nullptr},  // DotNetEdgeBuilder, semantic/dotnet
    {"haskell",    nullptr},  // HaskellEdgeBuilder, semantic/haskell
    {"shell",      nullptr},  // ShellEdgeBuilder, semantic/shell
    {"ruby",       nullptr},  // RubyEdgeBuilder, semantic/ruby
    {"php",        nullptr},  // PhpEdgeBuilder, semantic/php
    {"swift",      nullptr},  // SwiftEdgeBuilder, semantic/swift
    {"elixir",     nullptr},  // ElixirEdgeBuilder, semantic/elixir
    {"sql",        nullptr},  // SqlEdgeBuilder, semantic/sql
    {"lua",        nullptr},  // LuaEdgeBuilder, semantic/lua
    {"css",        nullptr},  // CssEdgeBuilder, semantic/css
    {"protobuf",   nullptr},  // ProtobufEdgeBuilder, semantic/protobuf
    {"graphql",    nullptr},  // GraphqlEdgeBuilder, semantic/graphql
    {"latex",      nullptr},  // LatexEdgeBuilder, semantic/latex
    {"prisma",     nullptr},  // PrismaEdgeBuilder, semantic/prisma
    {"openapi",    nullptr},  // OpenapiEdgeBuilder, semantic/openapi
    {"dbt",        nullptr},  // DbtEdgeBuilder, semantic/dbt
    {"rlang",      nullptr},  // RLangEdgeBuilder, semantic/r_lang
    {"perl",       nullptr},  // PerlEdgeBuilder, semantic/perl
    {"julia",      nullptr},  // JuliaEdgeBuilder, semantic/julia
    {"zig",        nullptr},  // ZigEdgeBuilder, semantic/zig
    {"nix",        nullptr},  // NixEdgeBuilder, semantic/nix
    {"ocaml",      nullptr},  // OCamlEdgeBuilder, semantic/ocaml
    {"nim",        nullptr},  // NimEdgeBuilder, semantic/nim
    {"erlang",     nullptr},  // ErlangEdgeBuilder, semantic/erlang
    {"clojure",    nullptr},  // ClojureEdgeBuilder, semantic/clojure
    {"cargo",      nullptr},  // CargoEdgeBuilder, semantic/cargo_edges
    {"bazel",      nullptr},  // BazelEdgeBuilder, semantic/bazel
    {"ansible",    nullptr},  // AnsibleEdgeBuilder, semantic/ansible
    {"terraform",  nullptr},  // TerraformEdgeBuilder, semantic/terraform
    {"tags",       make_builder<TagsEdgeBuilder>},
};

}  // namespace

std::span<const RegistryRow> semantic_registry() { return ROWS; }

}  // namespace quarvel::edges
