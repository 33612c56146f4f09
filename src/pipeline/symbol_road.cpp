/*
 * Turns a symbol query into a change set, as if every definition found for the symbol had just
 * been changed. The query is split into an optional path, an owner and a name; a word search for
 * the name picks the files, which are parsed into fragments, and the definitions among those are
 * matched against the query. Each match becomes a hunk and a block of diff text. When nothing
 * matches, the error also tells which of the searched files could not be fully analysed as code,
 * so that a missing definition can be explained.
 */
#include "pipeline/symbol_road.hpp"

#include <algorithm>
#include <filesystem>

#include "discovery/mod.hpp"
#include "edges/file_index.hpp"
#include "edges/semantic/jvm.hpp"
#include "facts/kotlin.hpp"
#include "facts/kotlin_source.hpp"
#include "fragmentation.hpp"
#include "git/grep.hpp"
#include "git/source.hpp"
#include "parsers/grammar_registry.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/parse_status.hpp"
#include "util/language_table.hpp"
#include "util/languages.hpp"
#include "util/lines.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/text.hpp"
#include "util/types.hpp"
#include "util/request_services.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// File names listed for each reason in the parse note; those beyond it are only counted, so six
// files show four names and "and 2 more".
constexpr size_t kNoteFilesShown = 4;

bool is_container_kind(FragmentKind kind) {
    return kind == FragmentKind::Class || kind == FragmentKind::Struct || kind == FragmentKind::Interface;
}

// A segment starts with a letter, '_' or '$'; digits and '-' are accepted only after that, so
// "my-func" passes and "2x" does not. An empty segment fails, which rejects a query such as
// "a..b".
bool valid_segment(std::string_view segment) {
    if (segment.empty()) return false;
    bool first = true;
    for (size_t i = 0; i < segment.size();) {
        const char32_t c = next_char(segment, i);
        const bool ok = c == '_' || c == '$' || is_unicode_alphabetic(c) ||
                        (!first && (c == '-' || is_unicode_alphanumeric(c)));
        if (!ok) return false;
        first = false;
    }
    return true;
}

// The longest name the road searches for. git refuses a search word of 32 KiB (32,765 bytes and more) with a
// message that, cut at its own 4 KiB, never says why; no identifier comes near half of that.
constexpr size_t MAX_SYMBOL_NAME_BYTES = 16384;

Error malformed_query(std::string_view text) {
    return Error::symbol_malformed("--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " +
                                   quoted_literal(text));
}

// The container of a fragment: the innermost container-kind fragment of its file whose lines hold it;
// failing that, the nearest container above it whose content is indented less.
const Fragment* container_of(const Fragment& f, std::span<const Fragment> all) {
    // Among containers that hold the fragment, the one starting latest is the innermost. The
    // second loop serves a container whose own lines end before the fragment does: there, smaller
    // indentation stands in for enclosure, and again the latest start wins.
    const Fragment* best = nullptr;
    for (const Fragment& c : all) {
        if (!is_container_kind(c.kind) || c.path() != f.path()) continue;
        if (c.start_line() <= f.start_line() && c.end_line() >= f.end_line() &&
            (!best || c.start_line() >= best->start_line()))
            best = &c;
    }
    if (best) return best;
    const size_t indent = edges::first_code_line_indent(f.content_view());
    for (const Fragment& c : all) {
        if (!is_container_kind(c.kind) || c.path() != f.path() || c.start_line() > f.start_line()) continue;
        if (edges::first_code_line_indent(c.content_view()) < indent && (!best || c.start_line() >= best->start_line()))
            best = &c;
    }
    return best;
}

// In a Kotlin file, the declaration of `name` that holds the fragment's first line decides: its owner is the
// declaration enclosing it or, for an extension, its receiver type. None when the file is not Kotlin, cannot
// be read as UTF-8, or holds no such declaration there.
std::optional<bool> kotlin_owner_matches(const Fragment& f, std::string_view name, std::string_view owner,
                                         std::string_view root, Request& run) {
    if (!util::path_of(f.path(), {LanguageId::kotlin})) return std::nullopt;
    const auto bytes = read_source_bytes(git::git_of(run), f.path(), root);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    const SharedKotlinFacts facts = kotlin_facts_for_source(*bytes);
    if (!facts) return std::nullopt;
    const KotlinDeclaration* d = innermost_declaration_at_line(facts->declarations, name, f.start_line());
    if (!d) return std::nullopt;
    // Either relation is enough: an extension of Foo declared inside Baz answers to both Foo and
    // Baz as owner.
    return (!d->enclosing_names.empty() && d->enclosing_names.back() == owner) || d->receiver_type == owner;
}

// Whether the fragment's owner is `owner`: by the Kotlin declaration, else by the file's stem, else by its
// container's symbol.
bool owner_matches(const Fragment& f, std::string_view name, std::string_view owner, std::span<const Fragment> all,
                   std::string_view root, Request& run) {
    // A definite "no" from the Kotlin facts ends the check as well; only an absent answer falls
    // through to the file stem and the container.
    if (auto kotlin = kotlin_owner_matches(f, name, owner, root, run)) return *kotlin;
    // Lets a module-style query work where no class is involved: "utils.load" matches a load
    // defined in utils.py.
    if (util::file_stem(f.path()) == owner) return true;
    const Fragment* c = container_of(f, all);
    return c && c->symbol && *c->symbol == owner;
}

// " in the analysed files; K file(s) naming it were read as text, ...", or empty when every searched
// file was analysed as code.
std::string parse_note(std::string_view root, std::span<const std::string> files, std::span<const Fragment> fragments,
                       Request& run) {
    // Files are grouped by the full reason text, in the order the reasons first appear. A vector
    // keeps that order, so the note reads the same for the same list of files.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    size_t reported = 0;
    for (const std::string& file : files) {
        const std::optional<RepoPath> under = relative_to_root(root, file);
        if (!under) continue;
        std::string rel = under->text();
        std::string_view status;
        switch (file_parse_status(root, rel, run)) {
            case FileParseStatus::NotCode:
            case FileParseStatus::Unreadable:
            case FileParseStatus::Stopped:
            case FileParseStatus::Clean: continue;
            case FileParseStatus::NoGrammar: status = PARSE_STATUS_NO_GRAMMAR; break;
            case FileParseStatus::TimedOut: status = PARSE_STATUS_TIMEOUT; break;
            // A file with syntax errors can still have yielded definitions; it is reported as
            // partial when at least one of its fragments is a definition, and as failed otherwise.
            case FileParseStatus::ErrorLines: {
                const bool defines = std::any_of(fragments.begin(), fragments.end(), [&](const Fragment& f) {
                    return f.path() == file && is_definition_kind(f.kind);
                });
                status = defines ? PARSE_STATUS_PARTIAL : PARSE_STATUS_FAILED;
                break;
            }
        }
        std::string reason;
        if (auto lang = language_for_file(rel)) reason = std::string(*lang) + ": ";
        reason += parse_status_message(status);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == reason; });
        if (g == groups.end()) {
            groups.emplace_back(std::move(reason), std::vector<std::string>{});
            g = std::prev(groups.end());
        }
        g->second.push_back(std::move(rel));
        ++reported;
    }
    if (reported == 0) return {};
    std::string note = " in the analysed files; " + std::to_string(reported) +
                       " file(s) naming it were read as text, so a definition or caller there is not seen: ";
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i) note += "; ";
        const auto& [reason, members] = groups[i];
        note += "(" + reason + ") ";
        for (size_t k = 0; k < members.size() && k < kNoteFilesShown; ++k) {
            if (k) note += ", ";
            note += members[k];
        }
        if (members.size() > kNoteFilesShown) note += " and " + std::to_string(members.size() - kNoteFilesShown) + " more";
    }
    return note;
}

void append_diff_block(std::string& diff, std::string_view rel, const Fragment& f) {
    const std::string s = std::to_string(f.start_line());
    const std::string c = std::to_string(f.end_line() - f.start_line() + 1);
    diff.append("diff --git a/").append(rel).append(" b/").append(rel).append("\n");
    diff.append("--- a/").append(rel).append("\n");
    diff.append("+++ b/").append(rel).append("\n");
    diff.append("@@ -").append(s).append(",").append(c).append(" +").append(s).append(",").append(c).append(" @@\n");
    for (std::string_view line : util::split_lines(f.content_view())) diff.append("+").append(line).append("\n");
}

}  // namespace

std::string quoted_literal(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out = "\"";
    for (char ch : valid) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += "}";
                } else {
                    out += ch;
                }
        }
    }
    out += "\"";
    return out;
}

Result<SymbolQuery> parse_symbol_query(std::string_view text) {
    SymbolQuery q;
    std::string_view name_part = text;
    // Looks from the right for a colon that is not half of a "::". In "src/a.cpp:ns::f" both
    // colons of "::" are skipped and the single one splits off the path "src/a.cpp", leaving
    // "ns::f". A colon at the very start gives no path, and stays in the name, where the segment
    // check rejects it.
    for (size_t i = text.size(); i-- > 0;) {
        if (text[i] != ':') continue;
        if (i > 0 && text[i - 1] == ':') continue;
        if (i + 1 < text.size() && text[i + 1] == ':') continue;
        if (i > 0) {
            q.path = std::string(text.substr(0, i));
            name_part = text.substr(i + 1);
        }
        break;
    }
    // "::" and "." separate alike: "ns::Cls.run" gives the segments ns, Cls and run, the display
    // name "ns.Cls.run", the name "run" and the owner "Cls".
    for (std::string_view piece : util::split_at(name_part, "::"))
        for (std::string_view segment : util::split_at(piece, ".")) {
            if (!valid_segment(segment)) return malformed_query(text);
            q.segments.emplace_back(segment);
        }
    for (size_t i = 0; i < q.segments.size(); ++i) {
        if (i) q.display_name += ".";
        q.display_name += q.segments[i];
    }
    q.name = q.segments.back();
    if (q.name.size() > MAX_SYMBOL_NAME_BYTES) return malformed_query(text);
    if (q.segments.size() >= 2) q.owner = q.segments[q.segments.size() - 2];
    return q;
}

// With both a path and filters, the path is taken as relative to each filter: filter "src/" and
// path "a.py" give "src/a.py". Trailing slashes are removed first so that the join has just one.
std::vector<std::string> symbol_pathspecs(const std::optional<std::string>& path, std::span<const std::string> filters) {
    if (!path) return {filters.begin(), filters.end()};
    if (filters.empty()) return {*path};
    std::vector<std::string> out;
    out.reserve(filters.size());
    for (const std::string& f : filters) {
        std::string_view base = f;
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        out.push_back(std::string(base) + "/" + *path);
    }
    return out;
}

std::string definition_line_pattern(std::string_view name) {
    // Of the characters a valid segment can hold, '$' and '-' are in this list; an unescaped '$'
    // would act as an end-of-line anchor in the pattern.
    static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
    std::string escaped;
    for (char c : name) {
        if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    // First alternative: a declaring keyword, then the name. The optional parenthesised part
    // admits a Go receiver, as in "func (s *Server) Run".
    std::string p =
        "((def|class|fn|fun|func|function|struct|interface|trait|enum|type|typealias|module|const|let|var|val|"
        "object|define)[[:space:]]+(\\([^)]*\\)[[:space:]]*)?";
    p += "[\"']?";
    p += escaped;
    // The name must end here, so "run" does not match "runner". The second alternative finds
    // functions assigned to a name, such as "run = async" or "run: function"; the name may not
    // follow a '.', which leaves out "obj.run = function".
    p += "([^[:alnum:]_$]|$))|((^|[^[:alnum:]_$.])";
    p += escaped;
    p += "[[:space:]]*[:=][[:space:]]*(function|async|\\())";
    return p;
}

Result<ChangeSet> symbol_change_set(std::string_view root, std::span<const std::string> filters, std::string_view query,
                                    const RequestPtr& run, Instant start) {
    auto parsed = parse_symbol_query(query);
    if (!parsed.ok()) return std::move(parsed).error();
    const SymbolQuery& q = parsed.value();
    const std::vector<std::string> pathspecs = symbol_pathspecs(q.path, filters);

    // Searches for the last segment alone, because the line that defines a member seldom spells
    // out its owner; the owner is checked later, on the parsed fragments.
    auto named = git::grep_word_files(git::git_of(*run), root, q.name, pathspecs);
    if (!named.ok()) return std::move(named).error();
    ChangeSet cs;
    cs.policy_excluded_count = named->withheld.size();
    std::vector<std::string> files = std::move(named->files);
    std::erase_if(files, [](const std::string& f) { return is_lockfile(f); });
    // Counted before the list is cut, since both the cap test and the error message need the full
    // number.
    const size_t naming = files.size();

    if (naming > SYMBOL_FILE_CAP) {
        const std::vector<std::string> options{"-E", "-e", definition_line_pattern(q.name)};
        StringSet defining;
        if (auto found = git::grep_files_untracked(git::git_of(*run), root, options, pathspecs); found.ok())
            for (std::string& f : found->files) defining.insert(std::move(f));
        // Files with a line that looks like a definition move to the front, so the cut drops mere
        // mentions first. The partition is stable, and if the pattern search fails the set is
        // empty and the original order decides which files stay.
        std::stable_partition(files.begin(), files.end(), [&](const std::string& f) { return defining.contains(f); });
        files.resize(SYMBOL_FILE_CAP);
        record_limit_reason(run->stop, LimitReason::CandidateLimit);
    }

    FragmentIdSet seen;
    const std::vector<Fragment> fragments =
        parse_files_within_budget(files, root, {}, seen, nullptr, true, *run, std::span<const HunkLines>{});

    // These point into `fragments`, which must outlive them. A symbol equal to the whole dotted
    // name takes precedence; every fragment that matches is kept, so several definitions of one
    // name are all reported.
    std::vector<const Fragment*> definitions;
    for (const Fragment& f : fragments)
        if (is_definition_kind(f.kind) && f.symbol && *f.symbol == q.display_name) definitions.push_back(&f);
    // Falls back to the bare name and checks just the nearest owner: for "ns.Cls.run" a fragment
    // named "run" needs the owner Cls, and ns is not compared.
    if (definitions.empty())
        for (const Fragment& f : fragments)
            if (is_definition_kind(f.kind) && f.symbol && *f.symbol == q.name &&
                (!q.owner || owner_matches(f, q.name, *q.owner, fragments, root, *run)))
                definitions.push_back(&f);

    if (definitions.empty()) {
        std::string message = "no definition of " + quoted_literal(q.display_name) + " found";
        if (q.path) message += " in " + *q.path;
        if (naming > SYMBOL_FILE_CAP)
            message += " (searched " + std::to_string(SYMBOL_FILE_CAP) + " of the " + std::to_string(naming) +
                       " files naming it)";
        // Added last, so that the user can tell a name that is not defined from one whose file was
        // not fully parsed.
        message += parse_note(root, files, fragments, *run);
        return Error::symbol_not_found(std::move(message));
    }

    std::vector<fs::path> changed;
    for (const Fragment* f : definitions) {
        // Old and new side get the same range, as the text on disk is the definition itself and no
        // earlier version is compared.
        const uint32_t count = f->end_line() - f->start_line() + 1;
        cs.hunks.push_back(git::Hunk{f->id.path, f->start_line(), count, f->start_line(), count});
        append_diff_block(cs.diff_text, relative_path_lossy(root, f->path()), *f);
        fs::path p{std::string(f->path())};
        // Two definitions in one file make two hunks but a single changed file; files keep the
        // order in which their first definition was found.
        if (std::find(changed.begin(), changed.end(), p) == changed.end()) {
            changed.push_back(p);
            cs.changed_files.emplace_back(std::string(f->path()));
        }
    }
    // Measured from the caller's start instant, so it covers the searches and the parsing as well
    // as anything the caller did since then.
    cs.pre_phase_ms = millis_since(start);
    return cs;
}

}  // namespace quarvel
