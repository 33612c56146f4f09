#include "analytics/quotient.hpp"

#include <algorithm>
#include <vector>

#include "util/request_services.hpp"
#include "util/path_text.hpp"
#include "util/repo_path.hpp"
#include "util/sanitize.hpp"
#include "util/stable_hash.hpp"

namespace quarvel {

namespace {

// The parent directory of a relative path by components, "." when it has none or it is empty.
std::string directory_key(std::string_view rel) {
    auto parts = util::walker_components(rel);
    if (parts.size() <= 1) return ".";
    std::string out;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!out.empty() && out != "/") out.push_back('/');
        out.append(parts[i]);
    }
    return out.empty() ? std::string(".") : out;
}

std::string file_name_or_whole(std::string_view path) {
    if (auto name = util::last_normal_component(path)) return utf8_lossy(*name);
    return utf8_lossy(path);
}

void append_byte_escape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

std::string group_label(QuotientLevel level, std::string_view key, const Fragment& first) {
    switch (level) {
        case QuotientLevel::Directory: {
            std::string_view trimmed = key;
            while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
            if (trimmed.empty()) return ".";
            if (auto name = util::last_normal_component(trimmed)) return std::string(*name);
            return std::string(trimmed);
        }
        case QuotientLevel::File:
            // The key's own last name, so that the label shows what the id shows.
            if (auto name = util::last_normal_component(key)) return std::string(*name);
            return std::string(key);
        case QuotientLevel::Fragment: {
            const std::string name = file_name_or_whole(first.path());
            if (first.symbol)
                return *first.symbol + " (" + name + ":" + std::to_string(first.start_line()) + ")";
            return name + ":" + std::to_string(first.start_line()) + "-" + std::to_string(first.end_line());
        }
    }
    return {};
}

}  // namespace

Result<QuotientLevel> parse_quotient_level(std::string_view level) {
    if (level == "fragment") return QuotientLevel::Fragment;
    if (level == "file") return QuotientLevel::File;
    if (level == "directory") return QuotientLevel::Directory;
    return Error("unknown quotient level: " + std::string(level));
}

Result<CategoryFilter> edge_type_filter(std::optional<std::span<const std::string>> names) {
    if (!names) return CategoryFilter{};
    std::array<bool, EDGE_CATEGORY_COUNT> set{};
    for (const std::string& name : *names) {
        const EdgeCategory c = parse_edge_category(name);
        if (c == EdgeCategory::Generic && name != "generic") return Error("unknown edge category: " + name);
        set[static_cast<size_t>(c)] = true;
    }
    return CategoryFilter{set};
}

std::optional<std::string_view> project_root_text(const ProjectGraph& project) noexcept {
    // The root's bytes, whether or not they are UTF-8: paths are made relative to it by their bytes too.
    return std::string_view(project.root_dir.native());
}

uint64_t count_distinct_paths(std::span<const FragmentId> ids) {
    boost::unordered_flat_set<std::string_view, StringHash, StringEq> paths;
    for (const FragmentId& id : ids) paths.insert(id.path_view());
    return paths.size();
}

std::string shown_path_key(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    bool altered = false;
    for (size_t i = 0; i < bytes.size();) {
        const size_t start = i;
        const char32_t c = next_char(bytes, i);
        const std::string_view read = bytes.substr(start, i - start);
        if (c < 0x20 || (c == REPLACEMENT_CHARACTER && read != "\xEF\xBF\xBD")) {
            for (const char b : read) append_byte_escape(out, static_cast<unsigned char>(b));
            altered = true;
        } else {
            out.append(read);
        }
    }
    if (std::optional<SanitizedText> screened = sanitize_if_secret(out)) {
        out = std::move(screened->text);
        altered = true;
    }
    if (altered) {
        static constexpr char kHex[] = "0123456789abcdef";
        const uint64_t h = stable_hash64(bytes);
        out += '~';
        for (int shift = 60; shift >= 32; shift -= 4) out += kHex[(h >> shift) & 0xF];
    }
    return out;
}

std::string relative_path_bytes(std::string_view path, std::optional<std::string_view> root) {
    if (!root || root->empty()) return std::string(path);
    if (auto rel = relative_to_root(*root, path)) return rel->bytes();
    return std::string(path);
}

std::string relative_path_or_self(std::string_view path, std::optional<std::string_view> root) {
    return shown_path_key(relative_path_bytes(path, root));
}

QuotientGraph build_quotient_graph(const FragmentGraph& graph, std::span<const Fragment> fragments,
                                   QuotientLevel level, std::optional<std::string_view> root,
                                   const CategoryFilter& filter, StopToken* run) {
    QuotientGraph q;
    // Groups get dense numbers in order of first appearance; the folding below works on those numbers and
    // the maps of the result are filled once per group and once per group pair at the end.
    constexpr uint32_t kNone = UINT32_MAX;
    StringMap<uint32_t> group_number;  // key text -> group
    StringMap<std::string> rel_of;     // the relative bytes of each distinct path
    std::vector<QuotientNode> groups;
    // The group of each row node of the forward rows (none when it is not among the fragments): a number a
    // row, where a map from every fragment's id took more than the export it serves at a few million fragments.
    const CsrAdjacency* rows = graph.forward && graph.forward->node_count > 0 ? &*graph.forward : nullptr;
    std::vector<uint32_t> group(rows ? rows->node_count : 0, kNone);

    uint64_t polls = 0;
    for (const Fragment& f : fragments) {
        if (!poll_run(run, ++polls, 1024)) break;
        auto rit = rel_of.find(f.path());
        if (rit == rel_of.end()) rit = rel_of.emplace(std::string(f.path()), relative_path_bytes(f.path(), root)).first;
        const std::string& rel = rit->second;
        // The key is made from the path's bytes, so that names shown alike still make groups of their own.
        std::string key;
        switch (level) {
            case QuotientLevel::Fragment:
                key = shown_path_key(rel) + ":" + std::to_string(f.start_line()) + "-" + std::to_string(f.end_line());
                break;
            case QuotientLevel::File:
                key = shown_path_key(rel);
                break;
            case QuotientLevel::Directory: {
                const std::string directory = directory_key(rel);
                key = directory == "." ? directory : shown_path_key(directory);
                break;
            }
        }
        auto [kit, fresh] = group_number.try_emplace(key, static_cast<uint32_t>(groups.size()));
        if (fresh) {
            QuotientNode node;
            node.id = make_shared_string(key);
            node.label = group_label(level, key, f);
            groups.push_back(std::move(node));
        }
        const uint32_t g = kit->second;
        if (rows) {
            if (auto it = rows->node_index.find(f.id); it != rows->node_index.end() && it->second < group.size())
                group[it->second] = g;
        }
        groups[g].fragment_count += 1;
        groups[g].token_count += f.token_count;
    }

    struct PairSum {
        uint32_t source, target;
        double weight = 0.0;
        std::array<uint32_t, EDGE_CATEGORY_COUNT> category_counts{};
    };
    std::vector<PairSum> pairs;
    if (rows) {
        // Per row node, once: its index in the graph's sorted edge list and the range of that list's entries
        // leaving it. The category of an entry is then that of the last triple of its pair, as the pair look-up
        // of the graph gives it.
        std::vector<uint32_t> graph_index(rows->node_count, kNone);
        for (uint32_t u = 0; u < rows->node_count; ++u) {
            if (!poll_run(run, ++polls, 1024)) break;
            if (auto it = graph.node_index.find(rows->nodes[u]); it != graph.node_index.end()) graph_index[u] = it->second;
        }
        auto category_of = [&](uint32_t u, uint32_t v, std::span<const EdgeTriple> out_triples) {
            if (graph_index[u] == kNone || graph_index[v] == kNone) return EdgeCategory::Generic;
            const uint32_t target = graph_index[v];
            auto it = std::upper_bound(out_triples.begin(), out_triples.end(), target,
                                       [](uint32_t t, const EdgeTriple& e) { return t < e.target; });
            if (it == out_triples.begin() || (it - 1)->target != target) return EdgeCategory::Generic;
            return (it - 1)->category;
        };

        boost::unordered_flat_map<uint64_t, uint32_t> pair_number;  // (source << 32 | target) -> pair
        for (uint32_t u = 0; u < rows->node_count; ++u) {
            if (!poll_run(run, ++polls, 1024)) break;
            const uint32_t gu = group[u];
            if (gu == kNone) continue;
            std::span<const EdgeTriple> out_triples;
            if (graph_index[u] != kNone) {
                const uint32_t source = graph_index[u];
                auto [lo, hi] = std::equal_range(graph.edges.begin(), graph.edges.end(), EdgeTriple{source, 0, {}},
                                                 [](const EdgeTriple& a, const EdgeTriple& b) { return a.source < b.source; });
                out_triples = {lo, hi};
            }
            const auto targets = rows->row_targets(u);
            const auto weights = rows->row_weights(u);
            for (size_t k = 0; k < targets.size(); ++k) {
                const uint32_t v = targets[k];
                const uint32_t gv = group[v];
                if (gv == kNone) continue;
                const EdgeCategory category = category_of(u, v, out_triples);
                if (filter && !(*filter)[static_cast<size_t>(category)]) continue;
                const double w = weights[k];
                if (gu == gv) {
                    groups[gu].internal_weight += w;
                    continue;
                }
                const uint64_t pair_key = (uint64_t{gu} << 32) | gv;
                auto [pit, fresh] = pair_number.try_emplace(pair_key, static_cast<uint32_t>(pairs.size()));
                if (fresh) pairs.push_back(PairSum{gu, gv});
                PairSum& sum = pairs[pit->second];
                sum.weight += w;
                sum.category_counts[static_cast<size_t>(category)] += 1;
            }
        }
    }

    q.edges.reserve(pairs.size());
    for (const PairSum& sum : pairs) {
        const SharedString& source = groups[sum.source].id;
        const SharedString& target = groups[sum.target].id;
        q.edges.emplace(std::make_pair(source, target), QuotientEdge{source, target, sum.category_counts, sum.weight});
    }
    q.nodes.reserve(groups.size());
    for (QuotientNode& node : groups) {
        SharedString id = node.id;
        q.nodes.emplace(std::move(id), std::move(node));
    }
    return q;
}

}  // namespace quarvel
