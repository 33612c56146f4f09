#include "select/needs.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/unordered/unordered_flat_set.hpp>

#include "discovery/mod.hpp"
#include "facts/python_import_syntax.hpp"
#include "util/change_terms.hpp"
#include "util/float_order.hpp"
#include "util/language_table.hpp"
#include "util/languages.hpp"
#include "util/lines.hpp"
#include "util/needs_vocabularies.hpp"
#include "util/path_text.hpp"
#include "util/regex.hpp"
#include "util/request_services.hpp"
#include "util/text.hpp"

namespace quarvel {

const NeedsParams& needs_params() {
    static const NeedsParams params = [] {
        NeedsParams p;
        p.min_rel_for_bonus = kept_f64(knob::MIN_REL_FOR_BONUS);
        p.relatedness_bonus = kept_f64(knob::RELATEDNESS_BONUS);
        return p;
    }();
    return params;
}

namespace {

// Changed lines, or bytes of changed lines, looked at between two polls: a long line (a minified file's) is
// a step of its own, is read for its identifiers in pieces of about LINE_POLL_BYTES, and its patterns' scans
// poll the run as they go.
constexpr uint64_t LINE_POLL_STRIDE = 1024;
constexpr size_t LINE_POLL_BYTES = size_t{1} << 16;

// A byte no identifier holds: ASCII, and not a letter, a digit or "_".
bool outside_identifiers(char c) { return static_cast<unsigned char>(c) < 0x80 && !is_ascii_word_byte(c); }

struct NeedPatterns {
    util::Regex call{R"((\w+)\s*\()"};
    util::Regex type_annotation{R"((?::|->)\s*([A-Z]\w+))"};
    util::Regex generic_argument{R"([\[<,]\s*([A-Z]\w*))"};
    util::Regex contract_check{R"((?i)\b(?:assert|require|ensure|precondition|postcondition|invariant)\s*\(\s*(\w+))"};
    util::Regex js_named_import{R"(import\s+\{([^}]+)\}\s+from\s+['"]([^'"]+)['"])"};
    util::Regex js_import{R"(import\s+(?:\{([^}]+)\}|([A-Z]\w+))\s+from\s+['"]([^'"]+)['"])"};
    util::Regex tf_var{R"(var\.(\w+))"};
    util::Regex member_chain{R"((?:^|[^.\w])([a-zA-Z]\w*)\.(\w+)(?:\[\*?\w*\])?\.[\w\[\]*]+)"};
};

const NeedPatterns& patterns() {
    static const NeedPatterns p;
    return p;
}

bool is_comment_line(std::string_view line) {
    std::string_view t = trim_start_unicode_white_space(line);
    for (std::string_view p : {"#", "//", "* ", "/*", "--", "\"\"\"", "'''", "<!--"}) {
        if (t.starts_with(p)) return true;
    }
    return false;
}

bool is_generic(std::string_view name) { return GENERIC_NAMES().contains(name); }
bool is_builtin(std::string_view name) { return BUILTIN_NAMES().contains(name); }

std::vector<std::string> sorted(const StringSet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the `keep` first names in byte order (in no order), or all when there are no more.
template <class Name>
void keep_first_names(std::vector<Name>& names, size_t keep) {
    if (names.size() <= keep) return;
    std::nth_element(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(keep), names.end());
    names.resize(keep);
}

// The needs found so far, in insertion order, with a key look-up; a key is inserted once.
class NeedsMap {
public:
    void insert(std::string_view kind, std::string name, SharedString path, double weight) {
        std::string key = make_key(kind, name);
        if (index_.contains(key)) return;
        index_.emplace(std::move(key), needs_.size());
        needs_.push_back(Need{std::string(kind), std::move(name), std::move(path), weight});
    }
    [[nodiscard]] bool contains(std::string_view kind, std::string_view name) const {
        return index_.contains(make_key(kind, name));
    }
    [[nodiscard]] bool empty() const { return needs_.empty(); }
    [[nodiscard]] StringSet names() const {
        StringSet out;
        for (const auto& n : needs_) out.insert(n.name);
        return out;
    }
    std::vector<Need> take() { return std::move(needs_); }

private:
    static std::string make_key(std::string_view kind, std::string_view name) {
        std::string key;
        key.reserve(kind.size() + 1 + name.size());
        key.append(kind).push_back('\0');
        key.append(name);
        return key;
    }
    std::vector<Need> needs_;
    StringMap<size_t> index_;
};

void insert_import_definitions(const StringSet& names, NeedsMap& needs) {
    const auto& np = needs_params();
    for (const auto& name : sorted(names)) {
        if (name.size() < np.min_name_len || is_generic(name)) continue;
        needs.insert(NEED_DEFINITION, name, nullptr, np.import_weight);
    }
}

void insert_signature_need(std::string_view text, const StringSet& external_names, NeedsMap& needs) {
    std::string name = unicode_lower(text);
    if (external_names.contains(name)) return;
    needs.insert(NEED_SIGNATURE, std::move(name), nullptr, needs_params().signature_weight);
}

// Cuts a trailing "#", "//" or "/*" comment off an import list.
std::string_view without_trailing_comment(std::string_view text) {
    size_t cut = text.size();
    for (std::string_view mark : {"#", "//", "/*"}) cut = std::min(cut, text.find(mark));
    return text.substr(0, cut);
}

std::string_view strip_parentheses(std::string_view s) {
    for (;;) {
        s = trim_unicode_white_space(s);
        if (s.starts_with('(')) {
            s.remove_prefix(1);
        } else if (s.ends_with(')')) {
            s.remove_suffix(1);
        } else {
            return s;
        }
    }
}

}  // namespace

StringSet split_import_list(std::string_view text) {
    StringSet out;
    std::string_view rest = without_trailing_comment(text);
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        piece = strip_parentheses(piece);
        if (size_t as = piece.find(" as "); as != std::string_view::npos) piece = piece.substr(0, as);
        piece = strip_parentheses(piece);
        if (piece.starts_with("type ")) piece = strip_parentheses(piece.substr(5));
        if (!piece.empty()) out.insert(unicode_lower(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string_view> diff_changed_lines(std::string_view diff_text) {
    std::vector<std::string_view> out;
    bool in_hunk = false;  // false: before a file's first "@@", where "+++"/"---" lines are headers
    util::LineReader reader(diff_text);
    for (std::string_view line; reader.next(line);) {
        if (line.empty()) continue;
        if (line.starts_with("diff ")) {
            in_hunk = false;
            continue;
        }
        if (line.starts_with("@@")) {
            in_hunk = true;
            continue;
        }
        char first = line.front();
        if (first != '+' && first != '-') continue;
        if (!in_hunk && (line.starts_with("+++") || line.starts_with("---"))) continue;
        out.push_back(line.substr(1));
    }
    return out;
}

StringSet line_identifiers(std::span<const std::string_view> changed_lines) {
    std::string joined;
    for (size_t i = 0; i < changed_lines.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined.append(changed_lines[i]);
    }
    StringSet ids = identifier_set(joined, needs_params().min_name_len);
    erase_if(ids, [](const std::string& s) { return is_generic(s) || is_builtin(s); });
    return ids;
}

std::vector<Need> extract_needs(std::span<const Fragment> fragments, const FragmentIdSet& core_ids,
                                std::string_view diff_text, StopToken* run) {
    const auto& np = needs_params();
    const auto& re = patterns();
    // The changed lines of the change text within the change-size limits; each pass over them polls the run
    // and a stopped run keeps the needs found so far.
    // A run stopped before they are found looks at none.
    std::vector<std::string_view> changed_lines;
    const RequestPtr own = run != nullptr ? nullptr : unlimited_request();
    if (poll_run(run, 0, 1)) {
        for (std::string_view part : bounded_change_text(diff_text, run != nullptr ? *run : own->stop)) {
            if (!poll_run(run, 0, 1)) break;
            std::vector<std::string_view> lines = diff_changed_lines(part);
            changed_lines.insert(changed_lines.end(), lines.begin(), lines.end());
        }
    }
    // Lines and bytes left before the next poll of a pass over the changed lines.
    uint64_t lines_left = 0;
    size_t bytes_left = 0;
    const auto live = [&](std::string_view line) {
        if (lines_left > 0 && bytes_left > line.size()) {
            --lines_left;
            bytes_left -= line.size();
            return true;
        }
        lines_left = LINE_POLL_STRIDE;
        bytes_left = LINE_POLL_BYTES;
        return poll_run(run, 0, 1);
    };
    // The `at`-th fragment of a pass over them (from 0).
    const auto live_at = [&](size_t at) { return poll_run(run, at + 1, NEEDS_FRAGMENTS_READ_WHOLE); };
    StringSet changed_names;
    StringSet stem_paths;
    StringSet external_names;
    NeedsMap needs;
    // The names a need of one kind and weight may be kept under the run's need limit: the first limit + 1 by
    // name (one past the limit, so that the cap still finds more needs than it keeps).
    const uint64_t max_needs = run != nullptr ? run->limits().max_needs : NO_LIMIT;
    const size_t keep = max_needs >= SIZE_MAX - 1 ? SIZE_MAX : static_cast<size_t>(max_needs) + 1;
    // The names of the changed configuration fragments taken by their background needs, those the limit
    // left out included: a lone fragment's own identifiers (of the length read), or the names of several
    // gathered (they point into the fragments' identifier sets).
    const SharedIdentifiers* lone_config = nullptr;
    boost::unordered_flat_set<std::string_view, StringHash, StringEq> config_names;
    const auto taken_by_config = [&](const std::string& name) {
        if (lone_config != nullptr) return name.size() >= np.min_config_ident_len && lone_config->contains(name);
        return !config_names.empty() && config_names.contains(name);
    };

    // Impact: the names of the changed fragments.
    if (!fragments.empty() && !core_ids.empty()) {
        for (size_t at = 0; at < fragments.size() && live_at(at); ++at) {
            const Fragment& f = fragments[at];
            if (!core_ids.contains(f.id)) continue;
            std::string name;
            if (f.symbol) {
                name = unicode_lower(*f.symbol);
            } else if (util::path_has_mark(f.path(), Mark::type_named)) {
                const std::string_view stem = util::file_stem(f.path());
                if (stem.size() < np.min_name_len) continue;
                name = unicode_lower(stem);
            } else {
                continue;
            }
            if (!f.symbol) {
                if (stem_paths.contains(f.path())) continue;
                stem_paths.insert(std::string(f.path()));
            }
            changed_names.insert(name);
            needs.insert(NEED_IMPACT, std::move(name), f.id.path, np.impact_weight);
        }
    }

    if (!changed_lines.empty()) {
        // Names imported from packages (modules not addressed with a leading ".").
        for (std::string_view line : changed_lines) {
            if (!live(line)) break;
            re.js_named_import.for_each(line, [&](const util::Match& m) {
                std::string_view module = m.str(line, 2);
                if (module.empty() || !module.starts_with('.')) {
                    for (auto& n : split_import_list(m.str(line, 1))) external_names.insert(n);
                }
                return true;
            }, run);
            facts::for_each_python_from_import_in_line(line, [&](std::string_view module, std::string_view list) {
                if (!module.starts_with('.'))
                    for (auto& n : split_import_list(list)) external_names.insert(n);
            });
        }
        // Calls and types.
        for (std::string_view line : changed_lines) {
            if (!live(line)) break;
            if (is_comment_line(line)) continue;
            re.call.for_each(line, [&](const util::Match& m) {
                std::string_view called = m.str(line, 1);
                if (called.size() < np.min_name_len) return true;
                std::string name = unicode_lower(called);
                if (is_generic(name) || is_builtin(name) || external_names.contains(name)) return true;
                needs.insert(NEED_DEFINITION, std::move(name), nullptr, np.call_weight);
                return true;
            }, run);
            re.type_annotation.for_each(line, [&](const util::Match& m) {
                insert_signature_need(m.str(line, 1), external_names, needs);
                return true;
            }, run);
            re.generic_argument.for_each(line, [&](const util::Match& m) {
                insert_signature_need(m.str(line, 1), external_names, needs);
                return true;
            }, run);
        }
        // Local imports.
        for (std::string_view line : changed_lines) {
            if (!live(line)) break;
            re.js_import.for_each(line, [&](const util::Match& m) {
                std::string_view module = m.str(line, 3);
                bool local = module.starts_with('.') ||
                             (module.size() >= 2 && (module.starts_with("@/") || module.starts_with("~/")));
                if (!local) return true;
                StringSet names;
                if (m.has(1)) {
                    names = split_import_list(m.str(line, 1));
                } else if (m.has(2)) {
                    names.insert(unicode_lower(m.str(line, 2)));
                }
                insert_import_definitions(names, needs);
                return true;
            }, run);
            facts::for_each_python_from_import_in_line(line, [&](std::string_view module, std::string_view list) {
                if (module.starts_with('.')) insert_import_definitions(split_import_list(list), needs);
            });
        }
        // Contract checks (comment lines included).
        for (std::string_view line : changed_lines) {
            if (!live(line)) break;
            re.contract_check.for_each(line, [&](const util::Match& m) {
                std::string name = unicode_lower(m.str(line, 1));
                if (name.size() < np.min_name_len || is_generic(name)) return true;
                needs.insert(NEED_INVARIANT, std::move(name), nullptr, np.invariant_weight);
                return true;
            }, run);
        }
    }

    if (!fragments.empty()) {
        // Tests whose subject is a changed name or a definition need. The fragments of a file come one
        // after another, so the last file's answer serves until the file changes.
        std::optional<std::string_view> tested_path;
        bool tested_is_test = false;
        for (size_t at = 0; at < fragments.size() && live_at(at); ++at) {
            const Fragment& f = fragments[at];
            if (!f.symbol) continue;
            std::string lower = unicode_lower(*f.symbol);
            bool test_symbol = lower.starts_with("test_");
            if (!test_symbol) {
                if (tested_path != f.path()) {
                    tested_path = f.path();
                    tested_is_test = is_test_path(std::filesystem::path(f.path()));
                }
                if (!tested_is_test) continue;
            }
            std::string name = test_symbol ? lower.substr(5) : std::move(lower);
            if (changed_names.contains(name) || needs.contains(NEED_DEFINITION, name)) {
                needs.insert(NEED_TEST, std::move(name), nullptr, np.test_weight);
            }
        }

        if (!core_ids.empty()) {
            std::vector<const Fragment*> core;
            for (size_t at = 0; at < fragments.size() && live_at(at); ++at)
                if (core_ids.contains(fragments[at].id)) core.push_back(&fragments[at]);
            // Terraform references.
            bool terraform = std::any_of(core.begin(), core.end(), [](const Fragment* f) {
                return util::path_of(f->path(), {LanguageId::terraform, LanguageId::hcl});
            });
            if (terraform && !changed_lines.empty()) {
                static constexpr std::string_view skipped_heads[] = {"var",   "data",  "path",   "each",     "self",
                                                                     "local", "count", "module", "terraform"};
                for (std::string_view line : changed_lines) {
                    if (!live(line)) break;
                    re.tf_var.for_each(line, [&](const util::Match& m) {
                        std::string name = unicode_lower(m.str(line, 1));
                        if (name.size() < np.min_name_len || is_generic(name)) return true;
                        needs.insert(NEED_DEFINITION, std::move(name), nullptr, np.call_weight);
                        return true;
                    }, run);
                    re.member_chain.for_each(line, [&](const util::Match& m) {
                        std::string head = unicode_lower(m.str(line, 1));
                        if (std::find(std::begin(skipped_heads), std::end(skipped_heads), head) !=
                            std::end(skipped_heads))
                            return true;
                        std::string name = std::move(head);
                        name.push_back('.');
                        name += unicode_lower(m.str(line, 2));
                        needs.insert(NEED_DEFINITION, std::move(name), nullptr, np.import_weight);
                        return true;
                    }, run);
                }
            }
            // Configuration background: every changed fragment is a configuration file. Each fragment's new
            // names become needs in byte order, and they all share one kind and weight: a cap to the need
            // limit keeps them by name, so of a fragment only its first `keep` new names are made needs (a
            // name past them has `keep` names of the same need before it). The others are still known as
            // taken, so that the changed lines do not make them needs of their own.
            bool all_config = !core.empty() && std::all_of(core.begin(), core.end(), [](const Fragment* f) {
                return util::path_has_mark(f->path(), Mark::settings);
            });
            if (all_config) {
                const StringSet taken = needs.names();
                const bool lone = core.size() == 1;
                std::vector<std::string_view> fresh;
                for (size_t at = 0; at < core.size() && live_at(at); ++at) {
                    fresh.clear();
                    const SharedIdentifiers& identifiers = core[at]->identifiers;
                    if (lone) {
                        lone_config = &identifiers;
                    } else {
                        config_names.reserve(config_names.size() + identifiers.size());
                    }
                    for (const std::string_view ident : identifiers) {
                        if (ident.size() < np.min_config_ident_len || (!taken.empty() && taken.contains(ident)))
                            continue;
                        if (lone || config_names.insert(ident).second) fresh.push_back(ident);
                    }
                    keep_first_names(fresh, keep);
                    std::sort(fresh.begin(), fresh.end());
                    for (const std::string_view name : fresh)
                        needs.insert(NEED_BACKGROUND, std::string(name), nullptr, np.config_background_weight);
                }
            }
        }
    }

    // The changed lines' identifiers not yet named by a need, a stride of lines between two polls; a stopped
    // run keeps those found. They all become needs of one kind and weight, so a cap to the run's need limit
    // keeps them by name: only the first limit + 1 names are kept (one past the limit, so that the cap still
    // finds more needs than it keeps), trimmed as they come so that no step sorts them all.
    const StringSet taken = needs.empty() ? StringSet{} : needs.names();
    std::vector<std::string> idents;
    StringSet kept;  // the names in `idents`
    // Once the names were trimmed: the last name kept. A name past it has `keep` names before it (and a name
    // trimmed away is past it for good), so it is not kept.
    std::optional<std::string> past;
    std::vector<std::string_view> batch;  // lines, and pieces of a long line cut where no identifier runs on
    size_t batch_bytes = 0;
    const auto read_batch = [&] {
        if (!poll_run(run, 0, 1)) return false;
        for (auto& id : line_identifiers(batch)) {
            if ((past && id >= *past) || taken.contains(id) || taken_by_config(id) || kept.contains(id))
                continue;
            kept.insert(id);
            idents.push_back(std::move(id));
        }
        if (idents.size() / 2 >= keep) {
            keep_first_names(idents, keep);
            past = *std::max_element(idents.begin(), idents.end());
            kept = StringSet(idents.begin(), idents.end());
        }
        batch.clear();
        batch_bytes = 0;
        return true;
    };
    bool reading = true;
    for (std::string_view line : changed_lines) {
        while (reading && line.size() > LINE_POLL_BYTES) {
            size_t end = LINE_POLL_BYTES;
            while (end < line.size() && !outside_identifiers(line[end])) ++end;
            batch.push_back(line.substr(0, end));
            line.remove_prefix(end);
            reading = read_batch();
        }
        if (!reading) break;
        batch.push_back(line);
        batch_bytes += line.size();
        if (batch.size() >= LINE_POLL_STRIDE || batch_bytes >= LINE_POLL_BYTES) reading = read_batch();
        if (!reading) break;
    }
    if (reading && !batch.empty()) (void)read_batch();
    keep_first_names(idents, keep);
    std::sort(idents.begin(), idents.end());
    if (!needs.empty()) {
        for (auto& ident : idents) needs.insert(NEED_BACKGROUND, std::move(ident), nullptr, np.background_weight);
        return needs.take();
    }
    std::vector<Need> out;
    out.reserve(idents.size());
    for (auto& ident : idents) out.push_back(Need{std::string(NEED_DEFINITION), std::move(ident), nullptr,
                                                  np.fallback_definition_weight});
    return out;
}

bool cap_needs(std::vector<Need>& needs, uint64_t max_needs, Request& run) {
    if (needs.size() <= max_needs) return false;
    // The kept needs are chosen, then sorted, by their place in the list where equal needs stay in list
    // order: the same needs in the same order as a stable sort of the whole list, without sorting it all.
    std::vector<size_t> order(needs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto before = [&](size_t x, size_t y) {
        const Need& a = needs[x];
        const Need& b = needs[y];
        if (auto c = util::total_order_compare(a.weight, b.weight); c != 0) return c > 0;
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.name != b.name) return a.name < b.name;
        return x < y;
    };
    const auto kept_end = order.begin() + static_cast<std::ptrdiff_t>(max_needs);
    std::nth_element(order.begin(), kept_end, order.end(), before);
    std::sort(order.begin(), kept_end, before);
    std::vector<Need> kept;
    kept.reserve(static_cast<size_t>(max_needs));
    for (auto it = order.begin(); it != kept_end; ++it) kept.push_back(std::move(needs[*it]));
    needs = std::move(kept);
    record_limit_reason(run.stop, LimitReason::NeedLimit);
    return true;
}

}  // namespace quarvel
