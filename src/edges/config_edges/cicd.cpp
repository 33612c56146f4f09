/*
 * Pulls script paths, command arguments and included files out of CI configuration text and links
 * the CI file to them. The format, decided from the path, selects which parts of the text
 * ci_references reads; shell text goes through command_references, and the result sets merge what
 * overlapping patterns find twice. build resolves the names against an index of the fragments and
 * also ties a CI file that mentions a package manager to the nearest package.json in its directory
 * or above. discover_related_files uses the same extraction, but gathers names from the changed
 * files and matches them to the candidates in one step.
 */
#include "edges/config_edges/cicd.hpp"

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "util/language_table.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

constexpr double REVERSE = 0.35;
constexpr double W_COMMAND = 0.6;
// Computed, not written: the product rounds one unit above 0.44.
const double W_MANIFEST = 0.55 * 0.8;

// White space here includes line breaks, so for "run: |" followed by an indented "make docs" the
// capture is that first block line, which run_block_pattern reads as well.
const util::Regex& run_line_pattern() {
    static const util::Regex p(R"re((?m)^\s{0,20}-?\s{0,5}run:\s{0,5}[|>]?\s{0,5}([^\n]{1,500}))re");
    return p;
}
// Takes a whole block after | or >, with or without a dash. A line belongs to it when it starts
// with at least two white space characters, whatever the indent of the run key.
const util::Regex& run_block_pattern() {
    static const util::Regex p(R"re((?m)run:\s*[|>]-?\s*\n((?:\s{2,}[^\n]*\n?)+))re");
    return p;
}
// Only the list form matches: the key ends its line, and each item is indented, starts with a dash
// and ends with a line break.
const util::Regex& script_list_pattern() {
    static const util::Regex p(R"re((?m)^\s{0,20}(?:script|before_script|after_script):\s?\n((?:\s+-[^\n]*\n)+))re");
    return p;
}
// The capture stops at a quote or a #, so "local: a.yml # shared" gives "a.yml " with a trailing
// space that ci_references trims.
const util::Regex& include_pattern() {
    static const util::Regex p(R"re((?m)^\s{0,20}-?\s{0,5}(?:local|project|remote|template):\s{0,5}['"]?([^'"#\n]{1,300}))re");
    return p;
}
const util::Regex& jenkins_sh_double_pattern() {
    static const util::Regex p(R"re((?m)sh\s*\(?"([^"]*)")re");
    return p;
}
const util::Regex& jenkins_sh_single_pattern() {
    static const util::Regex p(R"re((?m)sh\s*\(?'([^']*)')re");
    return p;
}
const util::Regex& jenkins_script_block_pattern() {
    static const util::Regex p(R"re((?ms)script\s*\{([^}]+)\})re");
    return p;
}
// Captures just the first word after the tool, ending at white space or at a shell separator, so
// "make docs&&x" gives docs.
const util::Regex& command_pattern() {
    static const util::Regex p(
        R"re(\b(?:python3|python|dotnet|gradle|pytest|cargo|pnpm|yarn|bash|make|mypy|node|ruff|npm|mvn|go|sh)\s+([^\s;&|]+))re");
    return p;
}
const util::Regex& script_path_pattern() {
    static const util::Regex p(R"re((?:\./|scripts/|bin/|tools/|src/|tests/)([a-zA-Z0-9_.-]+(?:\.(?:sh|py|js|ts|rb))?))re");
    return p;
}

// Words that follow a tool as a subcommand rather than as a file. command_references applies the
// set whatever the tool was, so "make test" gives no name either.
const StaticStrSet& NPM_SCRIPT_VERBS() {
    static const StaticStrSet set = str_set_from_slice({
        "run",  "test",  "start",  "build",   "install", "ci",    "init",     "publish", "pack",   "link",  "unlink",
        "exec", "add",   "remove", "upgrade", "info",    "list",  "outdated", "audit",   "fix",    "cache", "config",
        "help", "version", "create", "set",   "get",     "why",   "dedupe",   "prune",   "dlx",    "store",
    });
    return set;
}

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

void add_command_references(StringSet& out, std::string_view text) {
    for (const std::string& r : command_references(text)) out.insert(r);
}

void add_group1_commands(StringSet& out, const util::Regex& pattern, std::string_view text) {
    pattern.for_each(text, [&](const util::Match& m) {
        add_command_references(out, m.str(text, 1));
        return true;
    });
}

// A plain substring test on lower-cased text, so a mention in a comment counts too. With with_npx
// false, npx alone is not enough.
bool mentions_package_manager(std::string_view content, bool with_npx) {
    const std::string lower = unicode_lower(content);
    return lower.find("npm") != std::string::npos || lower.find("yarn") != std::string::npos ||
           lower.find("pnpm") != std::string::npos || (with_npx && lower.find("npx") != std::string::npos);
}

}  // namespace

bool is_github_workflow(std::string_view path, RepoRoot root) {
    // The path is taken relative to the root so that directory names above the repository cannot
    // make a file look like a workflow.
    const std::string whole = unicode_lower(path_relative_to_root(path, root));
    return whole.find(".github") != std::string::npos && whole.find("workflows") != std::string::npos &&
           ends_with_extension_of(whole, LanguageId::yaml);
}

bool is_gitlab_ci_file(std::string_view path) {
    const auto name = lower_file_name(path);
    return name && (*name == ".gitlab-ci.yml" || *name == ".gitlab-ci.yaml" || name->starts_with("gitlab-ci"));
}

bool is_jenkins_file(std::string_view path) {
    const auto name = lower_file_name(path);
    return name && (*name == "jenkinsfile" || name->ends_with(".jenkinsfile") || name->ends_with(".jenkins"));
}

bool is_noxfile(std::string_view path) {
    const auto name = lower_file_name(path);
    return name && *name == "noxfile.py";
}

bool is_ci_file(std::string_view path, RepoRoot root) {
    if (is_github_workflow(path, root) || is_gitlab_ci_file(path) || is_jenkins_file(path) || is_noxfile(path))
        return true;
    const auto name = lower_file_name(path);
    if (!name) return false;
    // config.yml is too common a name to decide by itself, so the path must also contain
    // .circleci.
    if ((*name == "config.yml" || *name == "config.yaml") &&
        unicode_lower(path_relative_to_root(path, root)).find(".circleci") != std::string::npos)
        return true;
    return *name == ".travis.yml" || *name == ".travis.yaml" || name->starts_with("azure-pipeline") ||
           *name == "tox.ini";
}

StringSet command_references(std::string_view text) {
    StringSet out;
    command_pattern().for_each(text, [&](const util::Match& m) {
        const std::string_view arg = trim_quotes(trim_unicode_white_space(m.str(text, 1)));
        // Options are skipped, but the scan goes on behind them: "python -m pytest tests/unit"
        // drops -m, then pytest gives tests/unit.
        if (arg.empty() || arg.starts_with('-') || NPM_SCRIPT_VERBS().contains(unicode_lower(arg))) return true;
        out.emplace(arg);
        return true;
    });
    // Adds the name without its directory prefix: "bash scripts/deploy.sh" gives scripts/deploy.sh
    // from the first pattern and deploy.sh from this one.
    script_path_pattern().for_each(text, [&](const util::Match& m) {
        out.emplace(m.str(text, 1));
        return true;
    });
    return out;
}

StringSet ci_references(std::string_view path, std::string_view text, RepoRoot root) {
    StringSet out;
    if (is_github_workflow(path, root)) {
        add_group1_commands(out, run_line_pattern(), text);
        add_group1_commands(out, run_block_pattern(), text);
    } else if (is_gitlab_ci_file(path)) {
        add_group1_commands(out, script_list_pattern(), text);
        include_pattern().for_each(text, [&](const util::Match& m) {
            out.emplace(trim_unicode_white_space(m.str(text, 1)));
            return true;
        });
    } else if (is_jenkins_file(path)) {
        add_group1_commands(out, jenkins_sh_double_pattern(), text);
        add_group1_commands(out, jenkins_sh_single_pattern(), text);
        add_group1_commands(out, jenkins_script_block_pattern(), text);
    } else {
        // Formats without a pattern of their own, such as tox.ini, noxfile.py or the CircleCI
        // config, have their whole text scanned for commands.
        add_command_references(out, text);
    }
    return out;
}

BuiltEdges CICDEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    EdgeDict edges;
    if (!poll_run(run, 0, 1, 0)) return edges;
    const std::vector<const Fragment*> ci =
        fragments_of_files_where(fragments, [&](std::string_view path) { return is_ci_file(path, root); });
    if (ci.empty()) return edges;
    const FileIndex index = build_file_index(fragments, root, &run);

    // Relative path of every package.json -> its representative fragment.
    std::optional<StringMap<FragmentId>> manifests;
    // Filled on the first call and reused after that, so runs whose CI files mention no package
    // manager skip the work. The optional tells "not built yet" from "built and empty".
    const auto manifest_map = [&]() -> const StringMap<FragmentId>& {
        if (!manifests) {
            manifests.emplace();
            const StringMap<FragmentId> reps = representative_fragments_by_path(fragments);
            for (const Fragment& f : fragments) {
                const std::string_view p = f.path();
                // The suffix test also admits a name like my-package.json, which does no harm to
                // the lookup below: its keys are package.json itself or end in /package.json.
                if (p.size() < 12 || !p.ends_with("package.json")) continue;
                const auto rep = reps.find(p);
                if (rep != reps.end()) manifests->insert_or_assign(path_relative_to_root(p, root), rep->second);
            }
        }
        return *manifests;
    };

    uint64_t counter = 0;
    for (const Fragment* f : ci) {
        if (!poll_run(run, counter++, BUILDER_POLL_STRIDE, 0)) return edges;
        const std::string_view text = f->content_view();
        for (const std::string& ref : ci_references(f->path(), text, root))
            link_reference(f->id, ref, index, edges, W_COMMAND, REVERSE);
        if (!mentions_package_manager(text, true)) continue;
        const StringMap<FragmentId>& paths = manifest_map();
        if (paths.empty()) continue;
        // Manifest keys are relative to the root, so the walk must start from a relative path too.
        // The string is named because dir is only a view.
        const std::string rel = path_relative_to_root(f->path(), root);
        std::optional<std::string_view> dir = util::parent_directory(rel);
        // Climbs from the CI file's directory and stops at the first manifest, so the nearest
        // wins. For dir a/b the key is a/b/package.json; the empty directory stands for the root,
        // gives plain package.json and is the last one tried.
        while (dir) {
            const std::string candidate = dir->empty() ? std::string("package.json") : std::string(*dir) + "/package.json";
            if (const auto it = paths.find(candidate); it != paths.end()) {
                add_edge_pair(edges, f->id, it->second, W_MANIFEST, REVERSE);
                break;
            }
            if (dir->empty()) break;
            dir = util::parent_directory(*dir);
        }
    }
    return edges;
}

std::vector<DiscoveredPath> CICDEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                    std::span<const std::string> candidates,
                                                                    RepoRoot root,
                                                                    const FileTextCache* file_cache,
                                                                    StopToken& run, RequestServices& services) const {
    StringSet names;
    bool any = false;
    for (const std::string& path : changed) {
        if (!is_ci_file(path, root)) continue;
        any = true;
        const auto text = related_file_text({run, services}, file_cache, path, root);
        // A file without text adds no names, but any is already set, so matching still runs for
        // the other files.
        if (!text) continue;
        for (const std::string& n : ci_references(path, *text, root)) names.insert(n);
        // Added as a bare name, without the directory walk that build does, and npx alone does not
        // trigger it here.
        if (mentions_package_manager(*text, false)) names.insert("package.json");
    }
    if (!any) return {};
    return in_path_order(match_candidates_by_names(names, changed, candidates, root), Evidence::Indirect);
}

}  // namespace quarvel::edges
