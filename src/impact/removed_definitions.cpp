#include "impact/removed_definitions.hpp"

#include <algorithm>

#include "edges/semantic/cfamily.hpp"
#include "file_facts/store.hpp"
#include "git/listing.hpp"
#include "git/source.hpp"
#include "impact/predicates.hpp"
#include "impact/public_api.hpp"
#include "impact/removed_binding.hpp"
#include "parsers/comment_blanking.hpp"
#include "parsers/language_specs.hpp"
#include "util/bounded_cache.hpp"
#include "util/pool.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

// Most texts whose definitions are kept: the two sides of the changed code files of the last requests.
constexpr size_t MAX_KEPT_SYMBOL_LISTS = 256;

util::BoundedCache<KeptSymbols, std::string>& kept_symbol_lists() {
    static util::BoundedCache<KeptSymbols, std::string> cache(MAX_KEPT_SYMBOL_LISTS);
    return cache;
}

// The file's current text: empty for a file the change deleted. None when it cannot be had as UTF-8 text;
// then the file has been recorded with the reason, unless the read was cut short by the run's deadline or
// cancellation (recorded as such by the reader, and no fault of the file).
std::optional<std::string> current_text(const ScoredState& state, Request& ctx, std::string_view path) {
    if (std::any_of(state.change.deleted_files.begin(), state.change.deleted_files.end(),
                    [&](const RepoPath& deleted) { return deleted.text() == path; }))
        return std::string();
    std::optional<LimitReason> why;
    std::optional<std::string> bytes =
        read_source_bytes(git::git_of(ctx), join_repo_path(state.root, path).string(), state.root, why);
    if (bytes && is_valid_utf8(*bytes)) return bytes;
    const LimitReason reason = why.value_or(LimitReason::ReadFailed);
    if (reason == LimitReason::FileTooLarge || reason == LimitReason::ReadFailed) record_file_limit(ctx.stop, reason, path);
    return std::nullopt;
}

void publicity(const std::string_view old_path, const std::vector<DefinitionSymbol>& defs, const DefinitionSymbol& d,
               RemovedDefinition& out) {
    const std::string_view header = trim_start_unicode_white_space(d.first_line);
    const DefinitionSymbol* parent = d.parent && *d.parent < defs.size() ? &defs[*d.parent] : nullptr;
    if (is_public_api(old_path, d.name, header)) {
        out.is_public = true;
        if (parent) out.owner = parent->name;
        return;
    }
    if (!parent) return;
    out.owner = parent->name;
    if (header.starts_with("private") || header.starts_with("protected") || header.starts_with("#")) return;
    out.is_public = is_public_api(old_path, parent->name, trim_start_unicode_white_space(parent->first_line));
}

}  // namespace

KeptSymbols kept_definition_symbols(std::string_view path, std::string_view text, StopToken& stop) {
    const LanguageSpec* spec = language_spec_for_path(path);
    if (spec == nullptr) return nullptr;
    std::string key(spec->name);
    key.push_back('\0');
    key += file_facts::content_key(text);
    if (auto kept = kept_symbol_lists().find(key)) return *kept;
    std::optional<std::vector<DefinitionSymbol>> symbols = definition_symbols(path, text, stop);
    if (!symbols) return nullptr;
    auto shared = std::make_shared<const std::vector<DefinitionSymbol>>(std::move(*symbols));
    kept_symbol_lists().store(key, shared);
    return shared;
}

KeptSymbols kept_definition_symbols(std::string_view path, std::string_view text) {
    return kept_definition_symbols(path, text, unlimited_request()->stop);
}

std::vector<RemovedDefinition> removed_definitions(const ScoredState& state, std::string_view base) {
    std::vector<RemovedDefinition> removed;
    if (!state.request) return removed;
    Request& ctx = *state.request;
    StringMap<std::string> old_path_of;
    for (const git::RenamePair& r : state.change.renamed_files) old_path_of.emplace(r.to.bytes(), r.from.bytes());
    StringSet considered;
    StringSet recorded_names;
    for (const ChangeRun& run : state.change.change_summaries) {
        if (!stop_check(ctx.stop)) break;
        if (run.removed_count == 0 && run.removed_lines.empty()) continue;
        const std::string& path = run.path;
        if (!has_code_extension(path) || is_kotlin_path(path)) continue;
        if (!considered.insert(path).second) continue;
        auto renamed = old_path_of.find(path);
        const std::string old_path = renamed == old_path_of.end() ? path : renamed->second;

        // The two sides are read side by side, then parsed side by side.
        std::string old_text;
        std::optional<std::string> new_text;
        pool::invoke(
            [&] {
                if (git::GitResult<std::string> shown = git::show_file_text(git::git_of(ctx), state.root, base, old_path); shown.ok()) {
                    old_text = std::move(shown.value());
                } else {
                    record_limit_reason(ctx.stop, limit_reason_for_git_error(shown.error().kind()));
                }
            },
            [&] { new_text = current_text(state, ctx, path); });
        if (!new_text) continue;
        KeptSymbols old_defs, new_defs;
        pool::invoke([&] { old_defs = kept_definition_symbols(old_path, old_text, ctx.stop); },
                     [&] { new_defs = kept_definition_symbols(path, *new_text, ctx.stop); });
        // No list: the language has no grammar here, or a side's parse ran past the parser's time limit and
        // gave no tree. Both texts were read, so this is no read failure; a timed-out changed file is named
        // by its parse status ("parse_timeout") among the files the analysis could not parse.
        if (!old_defs || !new_defs) continue;
        const bool c_family = edges::is_c_family_path(old_path);
        SharedString old_code;
        StringSet current_names;
        for (const DefinitionSymbol& d : *new_defs) current_names.insert(d.name);
        for (const DefinitionSymbol& d : *old_defs) {
            if (d.name.size() < 3 || current_names.contains(d.name) || recorded_names.contains(d.name)) continue;
            recorded_names.insert(d.name);
            RemovedDefinition r;
            r.name = d.name;
            r.path = path;
            r.lines = std::to_string(d.start_line) + "-" + std::to_string(d.end_line);
            publicity(old_path, *old_defs, d, r);
            if (c_family) {
                if (!old_code) old_code = code_text(old_path, old_text);
                if (!r.owner) r.owner = c_head_qualifier(d.first_line, d.name);
                r.namespaces = c_namespaces_at(*old_code, d.start_line);
            }
            removed.push_back(std::move(r));
        }
    }
    return removed;
}

}  // namespace quarvel::impact
