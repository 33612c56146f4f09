#include "edges/semantic/cfamily.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "edges/include_lookup.hpp"
#include "edges/resolve.hpp"
#include "edges/semantic/script_common.hpp"
#include "edges/weights.hpp"
#include "git/source.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/path_compare.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/regex.hpp"
#include "util/stop_token.hpp"
#include "util/text.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

constexpr size_t MAX_FILES_PER_NAME = 8;
constexpr double PAIRING_WEIGHT = 0.7;
constexpr uint64_t REFERENCE_POLL_STRIDE = 256;
constexpr uint64_t PAIRING_POLL_STRIDE = 4096;
// Fragments per pool task when their facts are found, and per window of references held at once.
constexpr size_t FACT_GRAIN = 64;
constexpr size_t REFERENCE_WINDOW = 4096;
constexpr uint64_t REPRESENTATIVE_POLL_STRIDE = 4096;

const util::Regex& include_pattern() {
    static const util::Regex p(R"((?m)^\s*#\s*(?:include|import)\s*[<"]([^>"]+)[>"])");
    return p;
}
// Group 1 holds the words in front of the name, so that a call written as a statement can be told apart.
// Pointer and reference marks may stand right before the name: "robj *make(", "robj* make(" and
// "robj * make(" all define make. The name may stand in parentheses, as C libraries guard it from
// function-like macros: "LUALIB_API int (luaL_loadstring) (lua_State *L)" defines luaL_loadstring. The words
// may run over lines ("static int\nparse(") but are at most 24, so that lines of bare words cost each line
// start a bounded read.
const util::Regex& function_definition_pattern() {
    static const util::Regex p(R"((?m)^\s*((?:[\w*&]+\s+){1,24})[*&]*(?|\(\s*(\w+)\s*\)|(\w+))\s*\()");
    return p;
}
const util::Regex& type_declaration_pattern() {
    static const util::Regex p(R"((?m)^\s*(?:class|struct|enum|union|typedef)\s+([A-Z]\w*))");
    return p;
}
const util::Regex& call_pattern() {
    static const util::Regex p(R"(\b(\w+)\s*\()");
    return p;
}
const util::Regex& capitalized_name_pattern() {
    static const util::Regex p(R"(\b([A-Z]\w*)\b)");
    return p;
}
// The white space around ":" and after the access word is taken whole: a head followed by a long run of
// spaces is read once.
const util::Regex& base_class_pattern() {
    static const util::Regex p(R"((?:class|struct)\s+(\w+)\s*+:\s*+(?:(?:public|protected|private)\s*+)?(\w+))");
    return p;
}

const StaticStrSet& c_keywords() {
    static const StaticStrSet s = str_set_from_slice(
        {"if",       "for",      "while",   "switch",   "case",     "return",   "sizeof",   "typeof",  "alignof",
         "static_assert", "do",  "else",    "goto",     "break",    "continue", "default",  "register", "volatile",
         "extern",   "typedef",  "auto",    "inline",   "restrict", "noexcept", "decltype", "nullptr", "throw",
         "try",      "catch",    "delete",  "new",      "template", "namespace", "using",   "operator",
         // The built-in type words: no function is named by one (a word before "(" that is one is a type).
         "void",     "char",     "short",   "int",      "long",     "float",    "double",   "signed",
         "unsigned", "bool",     "const"});
    return s;
}
const StaticStrSet& macro_type_names() {
    static const StaticStrSet s = str_set_from_slice(
        {"NULL", "TRUE", "FALSE", "BOOL", "DWORD", "HANDLE", "VOID", "HRESULT", "LPCTSTR", "LPCSTR", "LPWSTR", "INT",
         "UINT", "LONG", "ULONG", "WORD", "BYTE", "CHAR", "SHORT", "EOF", "SIZE_MAX", "INT_MAX", "INT_MIN"});
    return s;
}
// Words that begin a statement rather than a declaration: a line "return value(x);" calls value.
const StaticStrSet& statement_words() {
    static const StaticStrSet s = str_set_from_slice({"return", "else", "throw", "new", "delete", "goto", "case", "do",
                                                      "co_return", "co_yield", "co_await", "sizeof", "typeof"});
    return s;
}

// The prefix's words are read as the definition pattern reads them (Unicode word characters), so a word
// such as "éreturn" is not taken for the statement word inside it.
bool prefix_is_statement(std::string_view prefix) {
    for (const std::string_view word : word_runs(prefix))
        if (statement_words().contains(word)) return true;
    return false;
}

// Writes to `out` (its memory reused) the text with its comments ("/* ... */", "// ..." to the line end)
// overwritten by spaces, line breaks kept, so that a function named in a comment ("* Call foo() first") is
// neither defined nor called there. String and character literals are stepped over whole, so a "/*" inside
// one opens nothing.
void without_comments_into(std::string_view text, std::string& out) {
    out.assign(text);
    size_t i = 0;
    const auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            size_t k = i + 1;
            while (k < text.size() && text[k] != c && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
            i = k + 1;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            const size_t end = close == std::string_view::npos ? text.size() : close + 2;
            blank(i, end);
            i = end;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const size_t end = util::line_end(text, i);
            blank(i, end);
            i = end;
        } else {
            ++i;
        }
    }
}

std::string without_comments(std::string_view text) {
    std::string out;
    without_comments_into(text, out);
    return out;
}

// The function names `code` (a text without comments) defines, appended as views of it, repeats kept.
void append_defined_function_names(std::string_view code, std::vector<std::string_view>& out) {
    function_definition_pattern().for_each(code, [&](const util::Match& m) {
        const std::string_view name = m.str(code, 2);
        if (name.size() >= 3 && !c_keywords().contains(name) && !prefix_is_statement(m.str(code, 1))) out.push_back(name);
        return true;
    });
}

// The type names the text declares, appended as views of it, repeats kept.
void append_declared_type_names(std::string_view text, std::vector<std::string_view>& out) {
    type_declaration_pattern().for_each(text, [&](const util::Match& m) {
        out.push_back(m.str(text, 1));
        return true;
    });
}

// The path keys a file is filed under for include resolution: its file name, and its stem with ".h" and
// with ".hpp".
std::vector<std::string> include_keys(std::string_view path) {
    std::vector<std::string> keys;
    if (const auto name = path_file_name_of(path)) keys.emplace_back(*name);
    const std::string stem = file_stem_string(path);
    if (!stem.empty()) {
        keys.push_back(stem + ".h");
        keys.push_back(stem + ".hpp");
    }
    return keys;
}

struct PathList {
    std::vector<std::string_view> paths;
    boost::unordered_flat_set<std::string_view, StringHash, StringEq> seen;
    void push_unique(std::string_view p) {
        if (seen.insert(p).second) paths.push_back(p);
    }
};

bool ends_with_component(std::string_view path, std::string_view tail) {
    if (path == tail) return true;
    return path.size() > tail.size() && path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/';
}

// The names a block of kept fragments defines, back to back in one text. A whole repository's C fragments
// are a million and more: a string, list or set apiece made millions of small blocks, whose frees cost
// seconds and left the allocator a long stretch of merging them at the next large request, out of reach of
// any poll. Per fragment of the block: the functions it defines, then its types, each sorted and distinct.
struct CNameBlock {
    std::string bytes;
    std::vector<uint32_t> ends;    // per name: where it ends in `bytes` (it starts where the one before ends)
    std::vector<uint32_t> bounds;  // fragment k: functions [bounds[2k], bounds[2k + 1]), types to bounds[2k + 2]

    [[nodiscard]] std::string_view name(uint32_t j) const {
        const uint32_t begin = j == 0 ? 0 : ends[j - 1];
        return std::string_view(bytes).substr(begin, ends[j] - begin);
    }
    // Appends the names sorted, each once.
    void add_sorted(std::vector<std::string_view>& names) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string_view n : names) {
            bytes.append(n);
            ends.push_back(static_cast<uint32_t>(bytes.size()));
        }
    }
    // Whether names [begin, end), sorted, hold `name`.
    [[nodiscard]] bool holds(uint32_t begin, uint32_t end, std::string_view name) const {
        while (begin < end) {
            const uint32_t mid = begin + (end - begin) / 2;
            const std::string_view at = this->name(mid);
            if (at == name) return true;
            if (at < name) begin = mid + 1;
            else end = mid;
        }
        return false;
    }
};

// A fragment's own names (both kinds), which its references leave out.
struct COwnNames {
    const CNameBlock* block = nullptr;
    uint32_t k = 0;  // the fragment's place in the block

    [[nodiscard]] bool owns(std::string_view name) const {
        return block->holds(block->bounds[2 * k], block->bounds[2 * k + 1], name) ||
               block->holds(block->bounds[2 * k + 1], block->bounds[2 * k + 2], name);
    }
};

// What one fragment refers to: included files, called functions, used type names (both without the
// fragment's own names) and named base classes in text order.
struct FragmentReferences {
    StringSet includes;
    StringSet called;
    StringSet used;
    std::vector<std::string> bases;
};

// The scans of a long fragment poll the run as they go; a stopped run keeps the references found.
FragmentReferences references_of(std::string_view source, const COwnNames& own, StopToken& run) {
    const std::string code = without_comments(source);
    const std::string_view text = code;
    FragmentReferences out;
    out.includes = c_include_targets(text);
    call_pattern().for_each(text, [&](const util::Match& m) {
        const std::string_view n = m.str(text, 1);
        if (n.size() >= 3 && n.front() != '_' && !c_keywords().contains(n) && !own.owns(n)) out.called.emplace(n);
        return true;
    }, &run);
    capitalized_name_pattern().for_each(text, [&](const util::Match& m) {
        const std::string_view n = m.str(text, 1);
        if (n.size() >= 3 && !macro_type_names().contains(n) && !own.owns(n)) out.used.emplace(n);
        return true;
    }, &run);
    base_class_pattern().for_each(text, [&](const util::Match& m) {
        out.bases.emplace_back(m.str(text, 2));
        return true;
    }, &run);
    return out;
}

}  // namespace

bool is_c_family_path(std::string_view path) { return C_FAMILY_EXTENSIONS().contains(util::lowercase_dot_extension(path)); }

StringSet c_include_targets(std::string_view text) {
    StringSet out;
    include_pattern().for_each(text, [&](const util::Match& m) {
        const std::string_view target = m.str(text, 1);
        out.emplace(target);
        if (const size_t slash = target.rfind('/'); slash != std::string_view::npos)
            out.emplace(target.substr(slash + 1));
        return true;
    });
    return out;
}

StringSet c_defined_function_names(std::string_view source) {
    const std::string code = without_comments(source);
    std::vector<std::string_view> names;
    append_defined_function_names(code, names);
    return StringSet(names.begin(), names.end());
}

namespace {

using script::BuildContext;

// The kinds in the order of BuildContext's weights; every edge carries the reverse factor of the first.
constexpr std::array<EdgeKind, 4> C_KINDS = {"c_include", "c_call", "c_type", "c_inheritance"};
enum CWeight : size_t { W_INCLUDE, W_CALL, W_TYPE, W_INHERITANCE };

// The fragments that define each name, in the order of the kept list: for each name a chain of entries in
// one list (a list per name made hundreds of thousands of small blocks), and whether more than
// MAX_FILES_PER_NAME distinct files define it. The names are views of the blocks' texts.
struct CDefinitions {
    static constexpr uint32_t NONE = UINT32_MAX;
    struct Entry {
        uint32_t position;  // of the defining fragment, in the list the build was given
        uint32_t next;      // the name's next entry, NONE after its last
    };
    boost::unordered_flat_map<std::string_view, uint32_t, StringHash, StringEq> slot_of;
    std::vector<uint32_t> first;  // per slot: its first entry
    std::vector<uint32_t> last;   // per slot: its last entry
    std::vector<uint8_t> crowded;  // per slot: defined in more than MAX_FILES_PER_NAME files
    std::vector<Entry> entries;

    void add(std::string_view name, uint32_t position) {
        const auto [it, fresh] = slot_of.try_emplace(name, static_cast<uint32_t>(first.size()));
        const auto entry = static_cast<uint32_t>(entries.size());
        entries.push_back(Entry{position, NONE});
        if (fresh) {
            first.push_back(entry);
            last.push_back(entry);
        } else {
            entries[last[it->second]].next = entry;
            last[it->second] = entry;
        }
    }
};

// What the definition pass files of the kept fragments. Fragments are named by their position in the list
// the build was given, so a whole repository's definitions cost a few bytes each and no id is copied.
struct CIndex {
    StringMap<uint32_t> representatives;  // by path, over every fragment of the request
    StringMap<PathList> include_index;    // include key -> the paths it may name
    CDefinitions functions;
    CDefinitions types;
    // The names of kept fragment i are those of block i / FACT_GRAIN, at place i % FACT_GRAIN.
    std::vector<CNameBlock> blocks;
    std::vector<uint32_t> names_of;  // per kept fragment: the kept fragment whose names it reads

    [[nodiscard]] COwnNames own_names(uint32_t i) const {
        const uint32_t from = names_of[i];
        return COwnNames{&blocks[from / FACT_GRAIN], static_cast<uint32_t>(from % FACT_GRAIN)};
    }
};

// Where the edges go: rows of the links each fragment's references make, and a list for the pairs of
// headers and sources, by position in the fragment list; they charge the run as they grow.
struct CEdges {
    explicit CEdges(std::span<const Fragment> all) : all(all) {}
    std::span<const Fragment> all;
    PositionedEdges edges;

    [[nodiscard]] uint32_t position(const Fragment& f) const { return static_cast<uint32_t>(&f - all.data()); }
};

// The position of each file's representative (the first fragment of the list with its id).
// Polls the run between fragments: its stop leaves the positions found so far.
StringMap<uint32_t> representative_positions(std::span<const Fragment> fragments, StopToken& run) {
    StringMap<uint32_t> out;
    if (!poll_run(run, 0, 1)) return out;
    const StringMap<FragmentId> by_path = representative_fragments_by_path(fragments, &run);
    out.reserve(by_path.size());
    std::string_view judged;
    const FragmentId* wanted = nullptr;
    for (size_t p = 0; p < fragments.size(); ++p) {
        if (!poll_run(run, p, REPRESENTATIVE_POLL_STRIDE)) return out;
        const Fragment& f = fragments[p];
        if (p == 0 || f.path() != judged) {
            judged = f.path();
            const auto it = by_path.find(judged);
            wanted = it == by_path.end() ? nullptr : &it->second;
        }
        if (wanted != nullptr && f.id == *wanted) out.try_emplace(std::string(judged), static_cast<uint32_t>(p));
    }
    return out;
}

// The poll of a pass before each of its fragments, charging the entries made so far: false (and `stopped`
// set) once the run said stop.
bool live(BuildContext& ctx, const CEdges& out, uint64_t stride = BUILDER_POLL_STRIDE) {
    if (ctx.stopped) return false;
    ctx.stopped = !ctx.poll(ctx.polls++, stride, out.edges);
    return !ctx.stopped;
}

// The names each fragment defines, found on the pool in blocks of FACT_GRAIN fragments and filed in fragment
// order, until the run says stop (a whole repository's C fragments are a million and more).
void index_definitions(std::span<const Fragment* const> kept, CIndex& ix, const CEdges& out, BuildContext& ctx) {
    const size_t block_count = (kept.size() + FACT_GRAIN - 1) / FACT_GRAIN;
    ix.blocks.resize(block_count);
    std::atomic<bool> stop{false};
    pool::parallel_for(block_count, [&](size_t b) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (!poll_run(ctx.run, 0, 1)) {
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        CNameBlock& block = ix.blocks[b];
        const size_t begin = b * FACT_GRAIN;
        const size_t end = std::min(kept.size(), begin + FACT_GRAIN);
        block.bounds.reserve(2 * (end - begin) + 1);
        std::string code;
        std::vector<std::string_view> names;
        for (size_t i = begin; i < end; ++i) {
            const std::string_view text = kept[i]->content_view();
            block.bounds.push_back(static_cast<uint32_t>(block.ends.size()));
            without_comments_into(text, code);
            names.clear();
            append_defined_function_names(code, names);
            block.add_sorted(names);
            block.bounds.push_back(static_cast<uint32_t>(block.ends.size()));
            names.clear();
            append_declared_type_names(text, names);
            block.add_sorted(names);
        }
        block.bounds.push_back(static_cast<uint32_t>(block.ends.size()));
    });
    if (stop.load(std::memory_order_relaxed)) {
        ctx.stopped = true;
        return;
    }
    // A fragment reads the names of the last kept fragment with its id.
    FragmentIdMap<uint32_t> last_with_id;
    ix.names_of.resize(kept.size());
    std::string_view filed_path;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (!live(ctx, out)) {
            pool::release_later_moved(std::move(last_with_id));
            return;
        }
        const Fragment* f = kept[i];
        const std::string_view path = f->path();
        const uint32_t position = out.position(*f);
        // A file's fragments come one after another: its keys are filed once for them.
        if (i == 0 || path != filed_path) {
            filed_path = path;
            for (const auto& key : include_keys(path)) map_slot(ix.include_index, key).push_unique(path);
        }
        const CNameBlock& block = ix.blocks[i / FACT_GRAIN];
        const size_t k = i % FACT_GRAIN;
        for (uint32_t j = block.bounds[2 * k]; j < block.bounds[2 * k + 1]; ++j) ix.functions.add(block.name(j), position);
        for (uint32_t j = block.bounds[2 * k + 1]; j < block.bounds[2 * k + 2]; ++j) ix.types.add(block.name(j), position);
        last_with_id.insert_or_assign(f->id, static_cast<uint32_t>(i));
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        if (!live(ctx, out)) break;
        ix.names_of[i] = last_with_id.find(kept[i]->id)->second;
    }
    pool::release_later_moved(std::move(last_with_id));
    // Which names more than MAX_FILES_PER_NAME distinct files define: the first few files of each are counted.
    for (CDefinitions* defs : {&ix.functions, &ix.types}) {
        defs->crowded.assign(defs->first.size(), 0);
        std::array<std::string_view, MAX_FILES_PER_NAME + 1> files;
        for (size_t slot = 0; slot < defs->first.size(); ++slot) {
            if (!live(ctx, out)) return;
            size_t count = 0;
            for (uint32_t e = defs->first[slot]; e != CDefinitions::NONE && count <= MAX_FILES_PER_NAME;
                 e = defs->entries[e].next) {
                const std::string_view path = out.all[defs->entries[e].position].path();
                if (std::find(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count), path) ==
                    files.begin() + static_cast<std::ptrdiff_t>(count))
                    files[count++] = path;
            }
            defs->crowded[slot] = count > MAX_FILES_PER_NAME ? 1 : 0;
        }
        defs->last = {};
    }
}

// The links one fragment makes, in the order they are made.
struct Links {
    const Fragment& from;
    std::span<const Fragment> all;
    std::vector<PositionedLink> made;

    void add(uint32_t target, double w) { made.push_back(PositionedLink{target, w}); }
};

// Each written include reaches the representatives of the few files it may name.
void link_includes(Links& links, const StringSet& includes, const CIndex& ix, const BuildContext& ctx) {
    for (const auto& target : includes) {
        const size_t slash = target.rfind('/');
        const std::string_view key =
            slash == std::string::npos ? std::string_view(target) : std::string_view(target).substr(slash + 1);
        const auto it = ix.include_index.find(key);
        if (it == ix.include_index.end()) continue;
        std::vector<std::string_view> hits;
        for (const std::string_view p : it->second.paths)
            if (slash == std::string::npos || ends_with_component(p, target)) hits.push_back(p);
        if (hits.empty() || hits.size() > MAX_FILES_PER_NAME) continue;
        for (const std::string_view p : hits) {
            const auto rep = ix.representatives.find(p);
            if (rep != ix.representatives.end() && !(links.all[rep->second].id == links.from.id))
                links.add(rep->second, ctx.weight[W_INCLUDE]);
        }
    }
}

// A name reaches its definitions when few files define it.
void link_defined(Links& links, std::string_view name, const CDefinitions& defs, double w) {
    const auto slot = defs.slot_of.find(name);
    if (slot == defs.slot_of.end() || defs.crowded[slot->second]) return;
    for (uint32_t e = defs.first[slot->second]; e != CDefinitions::NONE; e = defs.entries[e].next) {
        const uint32_t target = defs.entries[e].position;
        if (!(links.all[target].id == links.from.id)) links.add(target, w);
    }
}

// The fragment's links, as one row of edges that each carry the reverse factor of the first kind.
void link_references(const Fragment& f, const FragmentReferences& ref, const CIndex& ix, const BuildContext& ctx,
                     CEdges& out) {
    Links links{f, out.all, {}};
    link_includes(links, ref.includes, ix, ctx);
    for (const auto& n : ref.called) link_defined(links, n, ix.functions, ctx.weight[W_CALL]);
    for (const auto& n : ref.used) link_defined(links, n, ix.types, ctx.weight[W_TYPE]);
    for (const auto& n : ref.bases) link_defined(links, n, ix.types, ctx.weight[W_INHERITANCE]);
    if (!links.made.empty()) out.edges.add_row(out.position(f), std::move(links.made), ctx.r());
}

// The references of a window of fragments are found on the pool, then linked in fragment order, until the
// run says stop.
void link_all_references(std::span<const Fragment* const> kept, const CIndex& ix, BuildContext& ctx, CEdges& out) {
    for (size_t window = 0; window < kept.size() && !ctx.stopped; window += REFERENCE_WINDOW) {
        const size_t window_end = std::min(kept.size(), window + REFERENCE_WINDOW);
        std::vector<FragmentReferences> refs(window_end - window);
        // Each fragment's scan asks the run first: a window's scans take a large fraction of a second.
        std::atomic<bool> stop{false};
        pool::parallel_chunks(refs.size(), FACT_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (stop.load(std::memory_order_relaxed)) return;
                if (!poll_run(ctx.run, 0, 1)) {
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
                refs[i] = references_of(kept[window + i]->content_view(),
                                        ix.own_names(static_cast<uint32_t>(window + i)), ctx.run);
            }
        });
        if (stop.load(std::memory_order_relaxed)) {
            ctx.stopped = true;
            pool::release_later_moved(std::move(refs));
            return;
        }
        for (size_t i = 0; i < refs.size(); ++i) {
            if (!live(ctx, out, REFERENCE_POLL_STRIDE)) break;
            link_references(*kept[window + i], refs[i], ix, ctx, out);
        }
    }
}

// Headers and sources of one stem in one directory are paired. It polls on its own count (the reference
// pass may have stopped: the first poll then ends it).
void pair_headers_and_sources(std::span<const Fragment* const> kept, const CIndex& ix, BuildContext& ctx, CEdges& out) {
    if (ctx.stopped) return;
    std::map<std::pair<std::string, std::string>, PathList> groups;
    // A file's fragments come one after another: each file is grouped once.
    std::optional<std::string_view> last;
    uint64_t polls = 0;
    for (const Fragment* f : kept) {
        const std::string_view path = f->path();
        if (last == path) continue;
        last = path;
        if (!ctx.poll(polls++, PAIRING_POLL_STRIDE, out.edges)) return;
        const std::string dir(util::directory_of(path));
        groups[{dir, unicode_lower(file_stem_string(path))}].push_unique(path);
    }
    uint64_t j = 0;
    for (const auto& [key, group] : groups) {
        if (!ctx.poll(j++, PAIRING_POLL_STRIDE, out.edges)) return;
        if (group.paths.size() < 2) continue;
        std::vector<std::string_view> headers;
        std::vector<std::string_view> sources;
        for (const std::string_view p : group.paths) {
            const std::string ext = util::lowercase_dot_extension(p);
            if (extension_has_mark(ext, Mark::c_header)) headers.push_back(p);
            if (extension_has_mark(ext, Mark::c_source)) sources.push_back(p);
        }
        for (const std::string_view h : headers)
            for (const std::string_view s : sources) {
                if (!ctx.poll(j++, PAIRING_POLL_STRIDE, out.edges)) return;
                const auto rh = ix.representatives.find(h);
                const auto rs = ix.representatives.find(s);
                if (rh != ix.representatives.end() && rs != ix.representatives.end())
                    out.edges.add_pair(rh->second, rs->second, PAIRING_WEIGHT, ctx.r());
            }
    }
}

}  // namespace

// The passes in order: definitions, references, header and source pairs.
BuiltEdges CFamilyEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices& services) const {
    std::vector<const Fragment*> kept = fragments_of_files_where(
        fragments, [](std::string_view p) { return is_c_family_path(p); });
    if (kept.empty()) return {};

    BuildContext ctx{run};
    ctx.load_weights(C_KINDS);
    CIndex ix;
    CEdges out(fragments);
    ix.representatives = representative_positions(fragments, run);
    index_definitions(kept, ix, out, ctx);
    link_all_references(kept, ix, ctx, out);
    pair_headers_and_sources(kept, ix, ctx, out);
    // The index of a whole repository's C definitions takes seconds to free: freed off the road, so that a stop
    // does not wait for it.
    pool::release_later_moved(std::move(ix));
    return std::move(out.edges);
}

std::vector<std::string> c_written_includes(std::string_view text) {
    std::vector<std::string> out;
    StringSet seen;
    include_pattern().for_each(text, [&](const util::Match& m) {
        const std::string_view target = m.str(text, 1);
        if (seen.emplace(target).second) out.emplace_back(target);
        return true;
    });
    return out;
}

namespace {

constexpr uint64_t INCLUDE_SCAN_POLL_STRIDE = 64;
// Candidates (or scanned files) a pooled task of the include discovery looks at.
constexpr size_t INCLUDE_LOOK_GRAIN = 1024;
// A written include that names more best-placed headers than this resolves to none of them.
constexpr size_t MAX_EQUALLY_NEAR_HEADERS = 2;

// The last "/" segment of an include target.
std::string_view include_key(std::string_view target) {
    const size_t slash = target.rfind('/');
    return slash == std::string_view::npos ? target : target.substr(slash + 1);
}

// Directory steps between the directories of two paths (up to their common ancestor, then down).
size_t directory_steps(std::string_view a, std::string_view b) {
    std::vector<std::string_view> da = util::walker_components(a);
    std::vector<std::string_view> db = util::walker_components(b);
    if (!da.empty()) da.pop_back();
    if (!db.empty()) db.pop_back();
    size_t common = 0;
    while (common < da.size() && common < db.size() && da[common] == db[common]) ++common;
    return (da.size() - common) + (db.size() - common);
}

// The include targets of every C-family candidate that is not a changed file, read once (in parallel);
// an unreadable file has none.
struct IncludeScan {
    std::vector<std::string_view> files;             // candidates scanned, in candidate order
    std::vector<std::vector<std::string>> targets;   // per file, the includes as written
    StringMap<std::vector<uint32_t>> files_by_name;  // file name -> files
};

IncludeScan scan_includes(std::span<const std::string> candidates, const PathSet& changed,
                          const std::string& root_text, StopToken& run, RequestServices& services) {
    IncludeScan scan;
    // Which candidates are scanned is looked at side by side; they keep the candidates' order.
    std::vector<char> scanned(candidates.size(), 0);
    pool::parallel_chunks(candidates.size(), INCLUDE_LOOK_GRAIN, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k)
            scanned[k] = is_c_family_path(candidates[k]) && !changed.contains(candidates[k]) ? 1 : 0;
    });
    for (size_t k = 0; k < candidates.size(); ++k)
        if (scanned[k]) scan.files.push_back(candidates[k]);
    scan.targets.resize(scan.files.size());
    // The include targets the request already holds are taken as they are; the other files are read.
    const IncludeLookupPtr known = services.include_lookup();
    const git::GitRun git{run, services};
    std::atomic<bool> stop{false};
    pool::parallel_for(scan.files.size(), [&](size_t i) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (!poll_run(run, i, INCLUDE_SCAN_POLL_STRIDE, 0)) {
            stop.store(true, std::memory_order_relaxed);
            return;
        }
        if (known && known->includes_of(scan.files[i], scan.targets[i])) return;
        if (const auto text = read_source_text(git, scan.files[i], root_text)) {
            scan.targets[i] = c_written_includes(*text);
            if (known) known->record_includes(scan.files[i], *text, scan.targets[i]);
        }
    });
    for (uint32_t i = 0; i < scan.files.size(); ++i)
        if (const auto name = path_file_name_of(scan.files[i])) map_slot(scan.files_by_name, *name).push_back(i);
    return scan;
}

// The headers a target written in `includer` resolves to: the file the target names beside the includer,
// else the files whose path ends with the target that lie nearest to the includer (fewest components
// breaking ties), when there are at most MAX_EQUALLY_NEAR_HEADERS of them.
std::vector<uint32_t> resolve_include(const IncludeScan& scan, std::string_view includer, std::string_view target) {
    const auto named = scan.files_by_name.find(include_key(target));
    if (named == scan.files_by_name.end()) return {};
    const std::string beside = path_key(std::string(parent_path_key(includer)) + "/" + std::string(target));
    std::vector<std::pair<std::pair<size_t, size_t>, uint32_t>> ends;
    for (uint32_t i : named->second) {
        const std::string_view q = scan.files[i];
        if (path_key(q) == beside) return {i};
        if (ends_with_component(q, target))
            ends.push_back({{directory_steps(includer, q), util::walker_components(q).size()}, i});
    }
    if (ends.empty()) return {};
    std::stable_sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> best;
    for (const auto& [rank, i] : ends) {
        if (rank != ends.front().first) break;
        best.push_back(i);
    }
    if (best.size() > MAX_EQUALLY_NEAR_HEADERS) return {};
    return best;
}

}  // namespace

// Two passes from the changed C-family files. Each pass takes the candidates whose file name is the last
// segment of an include the frontier writes (the header that include resolves to is direct evidence at the
// first pass; other headers of that name are weaker), and the candidates that include a file named like a
// frontier file or its header (an includer). The files taken form the next frontier.
std::vector<DiscoveredPath> CFamilyEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                       std::span<const std::string> candidates,
                                                                       RepoRoot root, const FileTextCache*,
                                                                       StopToken& run, RequestServices& services) const {
    std::vector<std::string> start;
    for (const auto& p : changed)
        if (is_c_family_path(p)) start.push_back(p);
    if (start.empty()) return {};
    const std::string root_text(root.value_or(std::string_view{}));
    const PathSet changed_set{std::vector<std::string>(changed.begin(), changed.end())};
    const IncludeScan scan = scan_includes(candidates, changed_set, root_text, run, services);
    if (!poll_run(run, 0, 1, 0)) return {};

    // The frontier: changed files (their own texts) at the first pass, scanned files after it.
    struct Member {
        std::string_view path;
        const std::vector<std::string>* targets;
    };
    std::vector<std::vector<std::string>> changed_targets;
    changed_targets.reserve(start.size());
    std::vector<Member> frontier;
    for (const std::string& p : start) {
        const auto text = read_source_text(git::GitRun{run, services}, p, root_text);
        changed_targets.push_back(text ? c_written_includes(*text) : std::vector<std::string>{});
    }
    for (size_t i = 0; i < start.size(); ++i) frontier.push_back(Member{start[i], &changed_targets[i]});

    std::vector<DiscoveredPath> found;
    std::vector<char> taken(scan.files.size(), 0);
    for (uint8_t hop = 1; hop <= 2 && !frontier.empty(); ++hop) {
        StringSet names;  // last segments of what the frontier includes
        StringSet keys;   // names a file including a frontier file writes
        std::vector<char> resolved(scan.files.size(), 0);
        for (const Member& m : frontier) {
            for (const std::string& t : *m.targets) {
                names.emplace(include_key(t));
                for (uint32_t i : resolve_include(scan, m.path, t)) resolved[i] = 1;
            }
            for (auto& key : include_keys(m.path)) keys.insert(std::move(key));
        }
        // Each scanned file is looked at side by side; what is taken is collected in the files' order.
        constexpr uint8_t NOT_TAKEN = UINT8_MAX;
        std::vector<uint8_t> evidence_of(scan.files.size(), NOT_TAKEN);
        pool::parallel_chunks(scan.files.size(), INCLUDE_LOOK_GRAIN, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                if (taken[i]) continue;
                const std::string_view q = scan.files[i];
                bool included = names.contains(path_file_name_of(q).value_or(std::string_view{}));
                Evidence evidence = Evidence::Indirect;
                if (included) {
                    if (resolved[i]) evidence = hop == 1 ? Evidence::Direct : Evidence::Indirect;
                    else evidence = hop == 1 ? Evidence::Indirect : Evidence::Association;
                } else {
                    const bool includer =
                        std::any_of(scan.targets[i].begin(), scan.targets[i].end(),
                                    [&](const std::string& t) { return keys.contains(include_key(t)); });
                    if (!includer) continue;
                    evidence = hop == 1 ? Evidence::Reference : Evidence::Indirect;
                }
                evidence_of[i] = static_cast<uint8_t>(evidence);
            }
        });
        std::vector<std::pair<uint32_t, Evidence>> collected;
        for (uint32_t i = 0; i < scan.files.size(); ++i)
            if (evidence_of[i] != NOT_TAKEN) collected.emplace_back(i, static_cast<Evidence>(evidence_of[i]));
        frontier.clear();
        for (const auto& [i, evidence] : collected) {
            taken[i] = 1;
            // An includer at the first hop includes a changed file itself.
            found.push_back(DiscoveredPath{std::string(scan.files[i]), evidence, hop,
                                           hop == 1 && evidence == Evidence::Reference});
            frontier.push_back(Member{scan.files[i], &scan.targets[i]});
        }
    }
    return found;
}

}  // namespace quarvel::edges
