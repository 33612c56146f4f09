/*
 * Links R fragments by matching patterns in their text and leaves the walk over fragments to the
 * shared script driver. One static table carries the file test, the edge kinds and the hooks, and
 * both public methods pass it on. The define hook files a fragment's names in the context's index;
 * the link hook turns sourced paths and called names into edges, so names must be indexed before
 * linking can find them.
 */
#include "edges/semantic/rlang.hpp"

#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "util/language_table.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;


const util::Regex& source_pattern() {
    // Only a quoted literal gives a path: source("util/io.R") yields util/io.R, while source(path)
    // yields nothing. The static is built once, on first use.
    static const util::Regex p(R"((?m)source\s*\(\s*['"]([^'"]+)['"])");
    return p;
}
const util::Regex& function_pattern() {
    static const util::Regex p(R"((?m)^\s*(\w+)\s*<-\s*function\s*\()");
    return p;
}
const util::Regex& set_class_pattern() {
    static const util::Regex p(R"((?m)setClass\s*\(\s*['"](\w+)['"])");
    return p;
}
const util::Regex& set_method_pattern() {
    static const util::Regex p(R"((?m)setMethod\s*\(\s*['"](\w+)['"])");
    return p;
}
const util::Regex& call_pattern() {
    static const util::Regex p(R"(\b([a-zA-Z_.]\w*)\s*\()");
    return p;
}

const StaticStrSet& keywords() {
    static const StaticStrSet words = str_set_from_words(
        "if else for while repeat function return next break in TRUE FALSE NULL NA Inf NaN library require source "
        "print cat paste c list data.frame matrix length nrow ncol which apply sapply lapply ");
    return words;
}

bool is_r_file(std::string_view path) { return util::path_of(path, {LanguageId::r}); }

StringSet defined_names(std::string_view text) {
    // Functions, S4 classes and S4 methods share one set, so a call Person( can match a fragment
    // holding setClass("Person").
    StringSet out = script::group_set(function_pattern(), text);
    script::add_group(out, set_class_pattern(), text);
    script::add_group(out, set_method_pattern(), text);
    return out;
}

void sourced_paths(std::string_view text, StringSet& out) { script::add_group(out, source_pattern(), text); }

void define(const Fragment& f, BuildContext& ctx) { index_defined_names(ctx.defs, defined_names(f.content_view()), f.id); }

// Kinds: 0 r_source, 1 r_fn, 2 r_s4.
void link(const Fragment& f, BuildContext& ctx) {
    const std::string_view text = f.content_view();
    // Taken with the same function that define indexes with, so the names left out below are
    // exactly those this fragment put in the index.
    const StringSet own = defined_names(text);
    StringSet sourced;
    sourced_paths(text, sourced);
    for (const auto& path : sourced) link_reference(f.id, path, ctx.files, ctx.edges, ctx.weight[0], ctx.r());
    StringSet called;
    call_pattern().for_each(text, [&](const util::Match& m) {
        // A name called many times is kept once. The keyword test also drops the word function,
        // which the call pattern finds in each definition such as f <- function(x).
        if (!keywords().contains(m.str(text, 1))) called.emplace(m.str(text, 1));
        return true;
    });
    // The choice is made once for the whole fragment: a single setClass or setMethod gives
    // weight[2] to all its calls, plain functions included.
    const bool s4 = set_class_pattern().is_match(text) || set_method_pattern().is_match(text);
    const double w = s4 ? ctx.weight[2] : ctx.weight[1];
    for (const auto& name : called) ctx.link_defined_unless_own(f.id, name, own, w);
}

const script::Language& r_lang() {
    // The order of the kinds must agree with the weight indexes used in link.
    static const script::Language lang{
        .is_file = is_r_file,
        .kinds = {"r_source", "r_fn", "r_s4", ""},
        .define = define,
        .link = link,
        .discovery_names = sourced_paths,
    };
    return lang;
}

}  // namespace

BuiltEdges RLangEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    return script::build_edges(r_lang(), fragments, root, run);
}

std::vector<DiscoveredPath> RLangEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root, const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    return script::discover_files(r_lang(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
