/*
 * Compares one token of a referring file with one target path by trying readings of the token from
 * the strictest to the loosest. The first reading that fits decides the kind, so the order of the
 * tests must follow the order of the enum. Nothing here touches the file system; relative tokens
 * are resolved as text against the directory of the referring file.
 */
#include "impact/stale_paths.hpp"

#include <vector>

#include "util/lines.hpp"
#include "util/path_text.hpp"

namespace quarvel::impact {
namespace {

std::string joined(std::string_view a, std::string_view b) {
    std::string out(a);
    out.push_back('/');
    out.append(b);
    return out;
}

// Joins the last k parts; k must not exceed the number of parts, or the unsigned start index wraps
// around.
std::string join_tail(const std::vector<std::string_view>& parts, size_t k, char sep) {
    std::string out;
    for (size_t i = parts.size() - k; i < parts.size(); ++i) {
        if (i > parts.size() - k) out.push_back(sep);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

// Only the last dot of the file name counts: "a/b.tar.gz" gives "a/b.tar", while "a.d/b" and
// "a/.env" come back unchanged.
std::string_view strip_file_extension(std::string_view path) noexcept {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return path;
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash > dot) return path;
    const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    if (dot == name_start) return path;
    return path.substr(0, dot);
}

StaleMatchKind match_stale_path_reference(const TokenReference& ref, std::string_view target) {
    // Trailing dots are dropped so that a path at the end of a sentence still matches.
    std::string_view token = ref.text.substr(ref.begin, ref.end - ref.begin);
    while (token.ends_with('.')) token.remove_suffix(1);
    std::string_view rest = token;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    const std::string_view file_name = util::last_normal_component(target).value_or(std::string_view{});
    const bool ambiguous = ref.shared_names && ref.shared_names->contains(file_name);

    if (rest == target) return StaleMatchKind::ExactPath;
    // The '/' before the target is required: "repo/src/a.py" names "src/a.py", but "mysrc/a.py"
    // does not.
    if (token.size() > target.size() && token.ends_with(target) && token[token.size() - target.size() - 1] == '/')
        return StaleMatchKind::ExactPath;

    const std::string_view dir = util::directory_of(ref.path);
    const std::string_view stripped_target = strip_file_extension(target);
    if (token.find('/') != std::string_view::npos) {
        const std::string n = normalize_relative_path(joined(dir, token));
        if (n == target || n == stripped_target) return StaleMatchKind::RelativePath;
    } else {
        // Dotted relative modules: one leading dot stands for the referring file's directory and
        // each further dot for one directory up. In "src/a/b.py", "..c.d" has two dots, so it
        // starts at "src" and gives "src/c/d", which also matches the package file
        // "src/c/d/__init__.py".
        size_t dots = 0;
        while (dots < token.size() && token[dots] == '.') ++dots;
        if (dots > 0 && dots < token.size()) {
            std::string_view base = dir;
            for (size_t i = 1; i < dots; ++i) base = util::directory_of(base);
            std::string module(token.substr(dots));
            for (char& c : module)
                if (c == '.') c = '/';
            const std::string n = normalize_relative_path(joined(base, module));
            if (n == stripped_target || n + "/__init__" == stripped_target) return StaleMatchKind::RelativePath;
        }
    }

    const std::vector<std::string_view> parts = util::split_at(stripped_target, '/');
    // Starts at two parts because a bare stem is too weak a sign. For "src/impact/a.py" the tails
    // are "impact.a" and "src.impact.a"; "impact.a.run" counts too, since a dot follows the module
    // path.
    for (size_t k = 2; k <= parts.size(); ++k) {
        const std::string dotted = join_tail(parts, k, '.');
        if (token == dotted || (token.starts_with(dotted) && token.size() > dotted.size() && token[dotted.size()] == '.'))
            return StaleMatchKind::ModulePath;
        if (rest == join_tail(parts, k, '/')) return StaleMatchKind::ModulePath;
    }
    // A name without a dot, such as "Makefile", reads like an ordinary word and is not accepted
    // alone.
    if (!ambiguous && file_name.find('.') != std::string_view::npos && rest == file_name) return StaleMatchKind::FileName;
    return StaleMatchKind::None;
}

}  // namespace quarvel::impact
