// The semantic family: one row per language or format builder, in the family's fixed order. A builder that
// is not built yet has a null maker; to add one, include its header and put make_builder<Type> in its row.
#include "edges/mod.hpp"
#include "edges/semantic/ansible.hpp"
#include "edges/semantic/bazel.hpp"
#include "edges/semantic/cargo_edges.hpp"
#include "edges/semantic/css.hpp"
#include "edges/semantic/dbt.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/graphql.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/latex.hpp"
#include "edges/semantic/nix.hpp"
#include "edges/semantic/openapi.hpp"
#include "edges/semantic/prisma.hpp"
#include "edges/semantic/protobuf.hpp"
#include "edges/semantic/python.hpp"
#include "edges/semantic/rust_lang.hpp"
#include "edges/semantic/sql.hpp"
#include "edges/semantic/terraform.hpp"
#include "edges/semantic/tags.hpp"

namespace quarvel::edges {

namespace {

const RegistryRow ROWS[] = {
    {"python",     make_builder<PythonEdgeBuilder>},
    {"javascript", make_builder<JavaScriptEdgeBuilder>},
    {"go",         make_builder<GoEdgeBuilder>},
    {"rust",       make_builder<RustEdgeBuilder>},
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
    {"sql",        make_builder<SqlEdgeBuilder>},
    {"lua",        nullptr},  // LuaEdgeBuilder, semantic/lua
    {"css",        make_builder<CssEdgeBuilder>},
    {"protobuf",   make_builder<ProtobufEdgeBuilder>},
    {"graphql",    make_builder<GraphqlEdgeBuilder>},
    {"latex",      make_builder<LatexEdgeBuilder>},
    {"prisma",     make_builder<PrismaEdgeBuilder>},
    {"openapi",    make_builder<OpenapiEdgeBuilder>},
    {"dbt",        make_builder<DbtEdgeBuilder>},
    {"rlang",      nullptr},  // RLangEdgeBuilder, semantic/r_lang
    {"perl",       nullptr},  // PerlEdgeBuilder, semantic/perl
    {"julia",      nullptr},  // JuliaEdgeBuilder, semantic/julia
    {"zig",        nullptr},  // ZigEdgeBuilder, semantic/zig
    {"nix",        make_builder<NixEdgeBuilder>},
    {"ocaml",      nullptr},  // OCamlEdgeBuilder, semantic/ocaml
    {"nim",        nullptr},  // NimEdgeBuilder, semantic/nim
    {"erlang",     nullptr},  // ErlangEdgeBuilder, semantic/erlang
    {"clojure",    nullptr},  // ClojureEdgeBuilder, semantic/clojure
    {"cargo",      make_builder<CargoEdgeBuilder>},
    {"bazel",      make_builder<BazelEdgeBuilder>},
    {"ansible",    make_builder<AnsibleEdgeBuilder>},
    {"terraform",  make_builder<TerraformEdgeBuilder>},
    {"tags",       make_builder<TagsEdgeBuilder>},
};

}  // namespace

std::span<const RegistryRow> semantic_registry() { return ROWS; }

}  // namespace quarvel::edges
