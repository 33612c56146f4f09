// get_raw_diff_text and resolve_diff_range: the disclosable patch of a range (withheld files left out,
// credentials redacted) and the revision a duration window resolved to.
#include "pybridge/args.hpp"
#include "pybridge/frame.hpp"
#include "pybridge/services.hpp"

#include "git/changes.hpp"
#include "git/listing.hpp"
#include "git/range.hpp"
#include "git/runner.hpp"
#include "git/text.hpp"
#include "pipeline.hpp"
#include "sanitize.hpp"
#include "secret_paths.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarvel::py {
namespace {

struct PatchSection {
    std::optional<std::string> path;  // root-joined
    size_t first = 0;
    size_t end = 0;
};

// Lines at line feeds (no empty last line after a final one), each without trailing CRs.
std::vector<std::string_view> patch_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

bool is_section_start(std::string_view line) { return line.size() > 10 && line.starts_with("diff --git "); }

std::optional<std::string> section_path(std::span<const std::string_view> lines, const std::string& top) {
    std::optional<std::string> old_path, new_path;
    bool have_old = false, have_new = false;
    for (std::string_view line : lines) {
        if (line.starts_with("@@")) break;
        auto header = git::parse_file_header_line(line, top);
        if (!header) continue;
        if (header->side == git::FileHeader::Side::New) {
            have_new = true;
            new_path = header->path;
        } else {
            have_old = true;
            old_path = header->path;
        }
    }
    if (have_new && new_path) return new_path;
    if (have_old && old_path) return old_path;
    for (std::string_view line : lines) {
        if (line.size() > 9 && line.starts_with("rename to ")) {
            std::string rel = git::unquote_git_path(git::trim_ws(line.substr(10)));
            return git::canonical_repo_path(top, rel);
        }
    }
    std::string_view r = lines.front().substr(11);
    size_t p = r.find(" b/");
    if (p == std::string_view::npos || p < 2) return std::nullopt;
    std::string_view x = r.substr(2, p - 2);
    std::string expected = "a/";
    expected.append(x).append(" b/").append(x);
    if (r != expected) return std::nullopt;
    return git::canonical_repo_path(top, x);
}

struct RawDiffText {
    std::string text;
    Redactions redactions;
};

git::GitResult<RawDiffText> raw_diff_text(const std::string& root_dir, const std::string& diff_range,
                                          uint64_t timeout, const std::vector<std::string>& paths) {
    // Every git child of the request may run `timeout` seconds; the thread's context is restored after.
    const RunContextGuard request(git_run_context(timeout));
    auto opened = open_repository(root_dir, paths);
    if (!opened.ok()) return std::move(opened).error();
    const std::string& top = opened->root;
    std::optional<std::string_view> range;
    if (!diff_range.empty()) range = diff_range;
    auto resolved = git::resolve_range(top, range);
    if (!resolved.ok()) return std::move(resolved).error();
    std::optional<std::string_view> spec;
    if (resolved->spec) spec = *resolved->spec;
    auto patch = git::diff_patch_text(top, spec, opened->paths);
    if (!patch.ok()) return std::move(patch).error();

    const std::vector<std::string_view> lines = patch_lines(patch.value());
    std::vector<PatchSection> sections;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!is_section_start(lines[i])) continue;
        if (!sections.empty()) sections.back().end = i;
        sections.push_back(PatchSection{std::nullopt, i, lines.size()});
    }
    std::vector<std::string> rels;
    for (auto& s : sections) {
        s.path = section_path(std::span(lines).subspan(s.first, s.end - s.first), top);
        if (!s.path) continue;
        if (auto rel = root_relative_text(top, *s.path)) rels.push_back(std::move(*rel));
    }
    // Every path an ignore rule matches, also a file inside an ignored directory; every path when git
    // cannot answer.
    StringSet ignored;
    if (!rels.empty()) ignored = git::ignored_path_set(top, rels);
    RawDiffText out;
    for (const auto& s : sections) {
        if (!s.path || is_lockfile(*s.path) || path_is_secret(*s.path) || relpath_in_set(top, *s.path, ignored))
            continue;
        for (size_t i = s.first; i < s.end; ++i) {
            out.text.append(lines[i]);
            out.text.push_back('\n');
        }
    }
    // Joined with line feeds plus one final line feed, unless the last retained line is empty.
    if (!out.text.empty() && out.text.size() >= 2 && out.text[out.text.size() - 2] == '\n') out.text.pop_back();
    out.redactions = redact_in_place(out.text);
    return out;
}

const char* const kRawDiffParams[] = {"root_dir", "diff_range", "timeout", "paths"};
const char* const kResolveParams[] = {"root_dir", "diff_range"};

PyObject* get_raw_diff_text_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"get_raw_diff_text()", kRawDiffParams, 4, 2};
    PyObject* b[4];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir, diff_range;
    uint64_t timeout = DEFAULT_TIMEOUT_SECS;
    std::vector<std::string> paths;
    if (!to_text(b[0], "root_dir", root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    if (b[2] && !to_u64(b[2], "timeout", timeout)) return nullptr;
    if (b[3] && !to_text_list(b[3], "paths", paths)) return nullptr;
    auto result = detached([&] { return raw_diff_text(root_dir, diff_range, timeout, paths); });
    if (!result.ok()) {
        map_error_to_python(engine_error(result.error())).raise();
        return nullptr;
    }
    return redactions_triple(result->text, result->redactions.count, result->redactions.categories);
}

PyObject* resolve_diff_range_body(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static const Signature sig{"resolve_diff_range()", kResolveParams, 2, 2};
    PyObject* b[2];
    if (!bind_arguments(sig, args, nargsf, kwnames, b)) return nullptr;
    std::string root_dir, diff_range;
    if (!to_text(b[0], "root_dir", root_dir)) return nullptr;
    if (!to_text(b[1], "diff_range", diff_range)) return nullptr;
    auto resolved = detached([&] {
        std::optional<std::string_view> range;
        if (!diff_range.empty()) range = diff_range;
        return git::resolve_range(root_dir, range);
    });
    if (!resolved.ok()) {
        map_error_to_python(engine_error(resolved.error())).raise();  // always GitError
        return nullptr;
    }
    if (resolved->window) return str_from_utf8(resolved->spec ? *resolved->spec : std::string());
    return str_from_utf8(diff_range);
}

}  // namespace

#define QUARVEL_FAST(body) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<body>))

PyMethodDef get_raw_diff_text_def = {
    "get_raw_diff_text", QUARVEL_FAST(get_raw_diff_text_body), METH_FASTCALL | METH_KEYWORDS,
    "get_raw_diff_text(root_dir, diff_range, timeout=..., paths=...)\n--\n\n"
    "The disclosable patch and what the sanitizer replaced in it; a secret on a removed line exists\n"
    "nowhere else in the output, so the caller merges this count into the document's own redactions."};

PyMethodDef resolve_diff_range_def = {
    "resolve_diff_range", QUARVEL_FAST(resolve_diff_range_body), METH_FASTCALL | METH_KEYWORDS,
    "resolve_diff_range(root_dir, diff_range)\n--\n\n"
    "The commit that a duration window (24h, 8d, 1h30m) resolves to, or the range verbatim when it is an\n"
    "ordinary revision; exported so that the host phrases its messages in terms of the window the\n"
    "pipeline actually diffed."};

}  // namespace quarvel::py
