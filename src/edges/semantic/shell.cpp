/*
 * Links shell fragments by pattern matching on their text, in two passes. The first adds edges for
 * sourced and run files while it records, per file, the names it sources and, per function name,
 * the fragments that define it. The second looks up the command words of each fragment in those
 * records, so it can start only when the first has seen every kept fragment. Discovery of related
 * files goes through the shared script code, driven by the table that shell() returns.
 */
#include "edges/semantic/shell.hpp"

#include "edges/file_index.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "edges/weights.hpp"
#include "util/languages.hpp"
#include "util/lines.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"

namespace quarvel::edges {
namespace {

using script::BuildContext;

// The capture skips an opening quote and ends at a quote, white space or ";", so `. "lib/util.sh";
// run` gives lib/util.sh.
const util::Regex& source_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:source|\.)\s+["']?([^"'\s;]+))");
    return p;
}
const util::Regex& interpreter_pattern() {
    static const util::Regex p(R"((?:bash|sh|python|python3|node|ruby|perl)\s+(\S+))");
    return p;
}
// The "./" stays outside the capture: "./bin/run.sh" gives bin/run.sh.
const util::Regex& dot_slash_pattern() {
    static const util::Regex p(R"(\./(\S+))");
    return p;
}

// Words that stand before a segment's command word without being one.
const StaticStrSet& prefix_words() {
    static const StaticStrSet words = str_set_from_words(
        "! if do env then else elif time exec sudo while until nohup command builtin");
    return words;
}

bool has_shell_extension(std::string_view path) { return SHELL_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

bool is_bash_script(std::string_view path, std::string_view text) {
    const auto lang = sniff_language(path, text);
    return lang && *lang == "bash";
}

// Letters and digits of any script pass, as do "-", ".", ":" and "_". A word with "$", "/" or a
// quote fails, so "$cmd" and "/usr/bin/env" name no function. An empty word would pass;
// called_names never hands one over.
bool is_command_word(std::string_view word) {
    for (size_t i = 0; i < word.size();) {
        // next_char moves i past the character it reads, which is why the loop header has no step.
        const char32_t c = next_char(word, i);
        if (c == '-' || c == '.' || c == ':' || c == '_') continue;
        if (!is_unicode_alphanumeric(c)) return false;
    }
    return true;
}

// The command words a fragment uses: per line (comment lines left out), per segment between ; | & ( ) { }
// and backquotes, the first word that is neither an assignment nor a prefix word.
StringSet called_names(std::string_view text) {
    // Worked example: "if check_env; then sudo deploy prod | tee log" splits into three segments
    // and gives check_env, deploy and tee; "if", "then" and "sudo" are passed over as prefix
    // words.
    StringSet out;
    for (std::string_view line : util::split_lines(text)) {
        if (trim_start_unicode_white_space(line).starts_with('#')) continue;
        size_t start = 0;
        // The bound is inclusive so that a separator at the very end leaves one empty segment,
        // which adds nothing; start then becomes size + 1 and the loop ends.
        while (start <= line.size()) {
            size_t end = line.find_first_of(";|&(){}`", start);
            if (end == std::string_view::npos) end = line.size();
            std::string_view segment = line.substr(start, end - start);
            size_t i = 0;
            while (i < segment.size()) {
                while (i < segment.size() && is_ascii_white_space(segment[i])) ++i;
                const size_t word_start = i;
                while (i < segment.size() && !is_ascii_white_space(segment[i])) ++i;
                // No word was read, so only white space was left in the segment.
                if (i == word_start) break;
                const std::string_view word = segment.substr(word_start, i - word_start);
                if (word.find('=') != std::string_view::npos || prefix_words().contains(word)) continue;
                // The first word that is not skipped settles the segment, even when it fails the
                // test: the words after it are arguments.
                if (is_command_word(word)) out.emplace(word);
                break;
            }
            start = end + 1;
        }
    }
    return out;
}

// The patterns are the ones build links files by. Function names are not collected, so a call
// alone leads discovery to no file.
void discovery_names(std::string_view text, StringSet& out) {
    script::add_group(out, source_pattern(), text);
    script::add_group(out, interpreter_pattern(), text);
    script::add_group(out, dot_slash_pattern(), text);
}

// The order of kinds matters: build reads the loaded weights by position, 0 for sourced files, 1
// for run files and 2 for calls.
const script::Language& shell() {
    static const script::Language lang{
        .is_file = has_shell_extension,
        .kinds = {"shell_source", "shell_script", "shell_call", ""},
        .discovery_names = discovery_names,
        .admits_text = is_bash_script,
        .may_admit_text = language_sniffed_by_shebang,
    };
    return lang;
}

}  // namespace

// Calls only reach functions of the caller's own file and of the files it sources (by file name), so the
// build keeps per-file sourced names beside the shared passes.
BuiltEdges ShellEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root, StopToken& run, RequestServices& services) const {
    StringSet shebang_paths;
    for (const Fragment& f : fragments)
        if (f.start_line() == 1 && is_bash_script(f.path(), f.content_view())) shebang_paths.emplace(f.path());
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [&](std::string_view p) { return has_shell_extension(p) || shebang_paths.contains(p); });
    if (kept.empty()) return {};

    const script::Language& lang = shell();
    BuildContext ctx{run};
    ctx.load_weights(lang.kinds);
    // The index covers all fragments, not just the kept ones, so a script can reach a file of
    // another language, as in "python3 tools/gen.py".
    ctx.files = build_file_index(fragments, root, &run);

    uint64_t polls = 0;
    StringMap<StringSet> sourced;  // file path -> file names its fragments source
    StringMap<std::vector<const Fragment*>> definitions;  // function name -> its definitions
    for (const Fragment* f : kept) {
        // On a stop the edges made so far are returned. The move is spelled out because a member
        // of a local object is not moved from implicitly.
        if (!ctx.poll(polls++, BUILDER_POLL_STRIDE, ctx.edges)) return std::move(ctx.edges);
        const std::string_view text = f->content_view();
        source_pattern().for_each(text, [&](const util::Match& m) {
            const std::string_view capture = m.str(text, 1);
            link_reference(f->id, capture, ctx.files, ctx.edges, ctx.weight[0], ctx.reverse[0]);
            // Only the file name is kept, so a directory held in a variable does no harm:
            // "$DIR/util.sh" is recorded as util.sh.
            map_slot(sourced, f->path()).emplace(script::last_segment(capture, "/"));
            return true;
        });
        for (const auto* pattern : {&interpreter_pattern(), &dot_slash_pattern()}) {
            for (const auto& capture : collect_capture_group1(*pattern, text))
                link_reference(f->id, capture, ctx.files, ctx.edges, ctx.weight[1], ctx.reverse[1]);
        }
        // A name may have several definitions, in one file or in many; all are kept and the second
        // pass chooses among them.
        if (f->kind == FragmentKind::Function && f->symbol) map_slot(definitions, *f->symbol).push_back(f);
    }

    for (const Fragment* f : kept) {
        if (!ctx.poll(polls++, BUILDER_POLL_STRIDE, ctx.edges)) break;
        const StringSet calls = called_names(f->content_view());
        // The record belongs to the whole file, so a source line in one fragment opens the sourced
        // functions to calls in the file's other fragments.
        const auto sourced_here = sourced.find(f->path());
        for (const std::string& call : calls) {
            const std::vector<const Fragment*>* named = find_in(definitions, call);
            if (named == nullptr) continue;
            for (const Fragment* d : *named) {
                // In the caller's own file every definition counts except the calling fragment
                // itself. In another file the definition counts only if that file's name was
                // sourced: after "source a/util.sh", definitions in a/util.sh and b/util.sh both
                // match. Files sourced by the sourced file are not followed.
                if (d->path() == f->path()) {
                    if (d->id == f->id) continue;
                } else if (sourced_here == sourced.end() ||
                           !sourced_here->second.contains(script::last_segment(d->path(), "/"))) {
                    continue;
                }
                add_edge_pair(ctx.edges, f->id, d->id, ctx.weight[2], ctx.reverse[2]);
                // Asked inside the innermost loop as well, since one common name can add many
                // edges between two fragments.
                if (!ctx.poll.after_adds(ctx.edges)) return std::move(ctx.edges);
            }
        }
    }
    return std::move(ctx.edges);
}

std::vector<DiscoveredPath> ShellEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                     std::span<const std::string> candidates,
                                                                     RepoRoot root, const FileTextCache* file_cache,
                                                                     StopToken& run, RequestServices& services) const {
    return script::discover_files(shell(), changed, candidates, root, file_cache, run, services);
}

}  // namespace quarvel::edges
