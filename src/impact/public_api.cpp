/*
 * Judges whether a definition, or the module of a Rust file, is visible from outside. The first
 * question is answered from the name or header alone. The second reads files through the request's
 * git source: it finds the crate's source directory, turns the path into a chain of module names,
 * and follows that chain down from lib.rs, asking in each file whether the next module is declared
 * public.
 */
#include "impact/public_api.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel::impact {
namespace {

namespace fs = std::filesystem;

// The file's text through the run's source; none when missing or not valid UTF-8.
std::optional<std::string> read_text(const git::GitRun& git, const fs::path& path) {
    std::optional<std::string> bytes = read_source_bytes(git, path.string());
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

// Removes leading "#[...]" attributes (brackets counted) and the white space around them.
std::string_view strip_attributes(std::string_view t) {
    t = trim_start_unicode_white_space(t);
    while (t.starts_with("#[")) {
        int depth = 0;
        size_t end = std::string_view::npos;
        // Starts at the "[" after "#", so depth is 1 before a "]" is met. In "#[a[b]] pub mod x"
        // it runs 1, 2, 1, 0 and the attribute ends at index 6.
        for (size_t i = 1; i < t.size(); ++i) {
            if (t[i] == '[') {
                ++depth;
            } else if (t[i] == ']' && --depth == 0) {
                end = i;
                break;
            }
        }
        // An attribute that does not close on this line is left in place, so the result still
        // begins with "#[" and matches neither declaration form.
        if (end == std::string_view::npos) break;
        t = trim_start_unicode_white_space(t.substr(end + 1));
    }
    return t;
}

bool declares_module(std::string_view text, std::string_view name) {
    util::LineReader reader(text, util::LineCr::BeforeNewline);
    for (std::string_view line; reader.next(line);) {
        const std::string_view t = strip_attributes(line);
        if (t.starts_with("pub mod ")) {
            std::string_view rest = trim_start_unicode_white_space(t.substr(8));
            while (rest.starts_with("r#")) rest.remove_prefix(2);
            if (rest.starts_with(name)) {
                const std::string_view after = trim_start_unicode_white_space(rest.substr(name.size()));
                // What follows the name must end the declaration or open a body. This keeps "pub
                // mod parser;" from declaring parse, as "r;" would be left over.
                if (after.starts_with(';') || after.starts_with('{')) return true;
            }
        }
        if (t.starts_with("pub use ") && t.find(std::string(name) + "::") != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool is_public_api(std::string_view path, std::string_view name, std::string_view header) {
    // In Go the name alone decides; the header is not looked at.
    if (path.ends_with(main_extension(LanguageId::go))) return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
    const std::string_view t = trim_start_unicode_white_space(header);
    static constexpr std::array<std::string_view, 5> prefixes = {"pub ", "export ", "public ", "module.exports",
                                                                 "exports."};
    for (std::string_view p : prefixes)
        if (t.starts_with(p)) return true;
    return false;
}

bool rust_module_is_public(Request& context, std::string_view path_text) {
    if (!path_text.ends_with(main_extension(LanguageId::rust))) return true;
    const git::GitRun source = git::git_of(context);
    const fs::path path(path_text);
    std::optional<fs::path> src_dir;
    for (fs::path dir = path; !dir.empty(); dir = dir.parent_path()) {
        // Going upwards, the nearest "src" with a readable Cargo.toml beside it wins; a "src"
        // without one is passed over.
        if (dir.filename() == "src" && read_text(source, dir.parent_path() / "Cargo.toml")) {
            src_dir = dir;
            break;
        }
        // A file system root is its own parent, so without this stop the loop would not end for an
        // absolute path.
        if (dir == dir.parent_path()) break;
    }
    if (!src_dir) return true;
    const fs::path relative = path.lexically_relative(*src_dir);
    if (relative.empty() || *relative.begin() == "..") return true;
    std::vector<std::string> chain;
    for (const fs::path& part : relative.parent_path()) chain.push_back(part.string());
    chain.push_back(relative.stem().string());
    if (chain.back() == "mod") chain.pop_back();

    if (chain.empty()) return true;
    if (chain.front() == "bin") return false;
    // lib.rs is the crate root itself, so no declaration is needed for it.
    if (chain.size() == 1 && chain.front() == "lib") return true;
    if (chain.front() == "main") return false;

    fs::path current = *src_dir / "lib.rs";
    size_t read = 0;
    for (const std::string& component : chain) {
        const std::optional<std::string> text = read_text(source, current);
        // An unreadable lib.rs means no library root to be reached from, hence false. If a deeper
        // file can't be read, the declarations seen so far were all public and the module counts
        // as public.
        if (!text) return read > 0;
        ++read;
        if (!declares_module(*text, component)) return false;
        fs::path base = current.parent_path().empty() ? *src_dir : current.parent_path();
        const std::string file_name = current.filename().string();
        // Rust looks for the children of lib.rs and mod.rs beside them, but for those of net.rs in
        // net/. From src/net.rs the component tcp therefore leads to src/net/tcp.rs, or else to
        // src/net/tcp/mod.rs.
        if (file_name != "lib.rs" && file_name != "mod.rs") base /= current.stem();
        const fs::path as_file = base / (component + ".rs");
        current = read_text(source, as_file) ? as_file : base / component / "mod.rs";
    }
    return true;
}

}  // namespace quarvel::impact
