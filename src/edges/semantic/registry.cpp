// The semantic family: one row per language or format builder, in the family's fixed order. To add a
// builder, include its header and give it a row with make_builder<Type>.
#include "edges/mod.hpp"
#include "edges/semantic/ansible.hpp"
#include "edges/semantic/bazel.hpp"
#include "edges/semantic/cargo.hpp"
#include "edges/semantic/cfamily.hpp"
#include "edges/semantic/clojure.hpp"
#include "edges/semantic/css.hpp"
#include "edges/semantic/dart.hpp"
#include "edges/semantic/dbt.hpp"
#include "edges/semantic/dotnet.hpp"
#include "edges/semantic/elixir.hpp"
#include "edges/semantic/erlang.hpp"
#include "edges/semantic/go.hpp"
#include "edges/semantic/graphql.hpp"
#include "edges/semantic/haskell.hpp"
#include "edges/semantic/javascript.hpp"
#include "edges/semantic/julia.hpp"
#include "edges/semantic/jvm.hpp"
#include "edges/semantic/latex.hpp"
#include "edges/semantic/lua.hpp"
#include "edges/semantic/nim.hpp"
#include "edges/semantic/nix.hpp"
#include "edges/semantic/ocaml.hpp"
#include "edges/semantic/openapi.hpp"
#include "edges/semantic/perl.hpp"
#include "edges/semantic/php.hpp"
#include "edges/semantic/prisma.hpp"
#include "edges/semantic/protobuf.hpp"
#include "edges/semantic/python.hpp"
#include "edges/semantic/rlang.hpp"
#include "edges/semantic/ruby.hpp"
#include "edges/semantic/rust.hpp"
#include "edges/semantic/shell.hpp"
#include "edges/semantic/sql.hpp"
#include "edges/semantic/swift.hpp"
#include "edges/semantic/tags.hpp"
#include "edges/semantic/terraform.hpp"
#include "edges/semantic/zig.hpp"

namespace quarvel::edges {

namespace {

// Supplies the semantic family's builders as a constant table that the accessor at the end of the
// file exposes as a read-only view. Each row pairs a short text key with the make_builder
// instantiation for one builder type, so the concrete types are named here and a caller can work
// through the rows alone. The instantiations are stored, not called, in this table. Position
// matters as well as content: a caller walking the view meets python first and tags last, so
// inserting a row in the middle shifts every row after it. Nothing here compares keys, so a new
// row needs its own distinct key.
const RegistryRow ROWS[] = {
    {"python",     make_builder<PythonEdgeBuilder>},
    {"javascript", make_builder<JavaScriptEdgeBuilder>},
    {"go",         make_builder<GoEdgeBuilder>},
    {"rust",       make_builder<RustEdgeBuilder>},
    {"jvm",        make_builder<JVMEdgeBuilder>},
    {"cfamily",    make_builder<CFamilyEdgeBuilder>},
    {"dart",       make_builder<DartEdgeBuilder>},
    {"dotnet",     make_builder<DotNetEdgeBuilder>},
    {"haskell",    make_builder<HaskellEdgeBuilder>},
    {"shell",      make_builder<ShellEdgeBuilder>},
    {"ruby",       make_builder<RubyEdgeBuilder>},
    {"php",        make_builder<PhpEdgeBuilder>},
    {"swift",      make_builder<SwiftEdgeBuilder>},
    {"elixir",     make_builder<ElixirEdgeBuilder>},
    {"sql",        make_builder<SqlEdgeBuilder>},
    {"lua",        make_builder<LuaEdgeBuilder>},
    {"css",        make_builder<CssEdgeBuilder>},
    {"protobuf",   make_builder<ProtobufEdgeBuilder>},
    {"graphql",    make_builder<GraphqlEdgeBuilder>},
    {"latex",      make_builder<LatexEdgeBuilder>},
    {"prisma",     make_builder<PrismaEdgeBuilder>},
    {"openapi",    make_builder<OpenapiEdgeBuilder>},
    {"dbt",        make_builder<DbtEdgeBuilder>},
    {"rlang",      make_builder<RLangEdgeBuilder>},
    {"perl",       make_builder<PerlEdgeBuilder>},
    {"julia",      make_builder<JuliaEdgeBuilder>},
    {"zig",        make_builder<ZigEdgeBuilder>},
    {"nix",        make_builder<NixEdgeBuilder>},
    {"ocaml",      make_builder<OCamlEdgeBuilder>},
    {"nim",        make_builder<NimEdgeBuilder>},
    {"erlang",     make_builder<ErlangEdgeBuilder>},
    {"clojure",    make_builder<ClojureEdgeBuilder>},
    {"cargo",      make_builder<CargoEdgeBuilder>},
    {"bazel",      make_builder<BazelEdgeBuilder>},
    {"ansible",    make_builder<AnsibleEdgeBuilder>},
    {"terraform",  make_builder<TerraformEdgeBuilder>},
    {"tags",       make_builder<TagsEdgeBuilder>},
};

}  // namespace

// The array converts to a span that takes its length from the initializer list, so the 37 rows
// above give a span of size 37 and an added row is counted with no constant to update. No rows are
// copied: the span points into ROWS, which has static storage, so callers may keep it after the
// call returns and must not free it. ROWS has internal linkage, which makes this function the way
// in from other source files.
std::span<const RegistryRow> semantic_registry() { return ROWS; }

}  // namespace quarvel::edges
