#include "pipeline/file_mention.hpp"

#include <sys/stat.h>

#include <array>

#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel {
namespace {

constexpr std::array<std::string_view, 5> kGenericStems = {"mod", "lib", "main", "index", "__init__"};
constexpr std::array<std::string_view, 6> kImportPrefixes = {"import ", "from ", "use ", "mod ", "#include",
                                                             "require"};

// True when some word of the line (pieces between characters that are neither alphanumeric nor '_')
// equals one of the names.
bool line_names_any(std::string_view line, const std::vector<std::string>& names) {
    for (std::string_view w : word_runs(line))
        for (const auto& name : names)
            if (w == name) return true;
    return false;
}

// The size the snapshot's listing gives the blob at `full` (the root joined with the path), when the listing
// is at hand and names it.
std::optional<uint64_t> listed_blob_size(const git::GitRun& git, const MentionContext& context, std::string_view full) {
    if (!context.listed_sizes) {
        auto listed = context.source->tree_entries(git);
        if (!listed.ok()) return std::nullopt;
        auto sizes = std::make_shared<StringMap<uint64_t>>();
        sizes->reserve(listed.value()->size());
        for (const TreeEntry& e : *listed.value()) sizes->emplace(e.path, e.size);
        context.listed_sizes = std::move(sizes);
    }
    const auto it = context.listed_sizes->find(full);
    if (it == context.listed_sizes->end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<std::string> changed_file_module_name(std::string_view path) {
    const std::string_view stem = util::file_stem(path);
    if (!is_valid_utf8(stem) || stem.size() < 3) return std::nullopt;
    for (auto g : kGenericStems)
        if (stem == g) return std::nullopt;
    return std::string(stem);
}

bool imports_any_name(const MentionContext& context, std::string_view path) {
    if (context.known_paths.contains(path)) return true;
    if (context.module_names.empty()) return false;
    const std::string ext = util::lowercase_dot_extension(path);
    if (ext.empty() || !CODE_EXTENSIONS().contains(ext)) return false;
    const std::string full = join_repo_path(context.root, path).string();
    const RequestPtr run = request_or_unlimited(context.run);
    const git::GitRun git = git::git_of(*run);
    // A limited file is read under the same cap as any other file that is not part of the change.
    const uint64_t cap = fixed_limits().max_file_bytes;
    if (!context.source) {
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > cap) return false;
    } else if (const auto size = run->stop.stop_due() && !context.listed_sizes ? std::nullopt
                                                                                 : listed_blob_size(git, context, full);
               size && *size > cap && *size <= SOURCE_READ_MAX_BYTES) {
        // Its bytes would be turned away: a large file is not fetched from git only to be dropped. (One
        // the reader itself refuses is still asked for, as the refusal is recorded.) A stopped request does
        // not list the whole tree for this: the bytes read are measured as well, and the listing of a large
        // tree took a tenth of a second past the stop.
        return false;
    }
    std::optional<LimitReason> why;
    auto bytes = read_source_bytes_through(git, context.source, full, context.root.string(), why);
    if (!bytes || bytes->size() > cap) return false;
    const std::string text = utf8_lossy(*bytes);
    util::LineReader lines(text);
    for (std::string_view line; lines.next(line);) {
        line = trim_start_unicode_white_space(line);
        bool import_like = false;
        for (auto prefix : kImportPrefixes)
            if (line.starts_with(prefix)) import_like = true;
        if (import_like && line_names_any(line, context.module_names)) return true;
    }
    return false;
}

PathFilter mention_filter(MentionContext context) {
    return [ctx = std::make_shared<const MentionContext>(std::move(context))](std::string_view path) {
        return imports_any_name(*ctx, path);
    };
}

}  // namespace quarvel
