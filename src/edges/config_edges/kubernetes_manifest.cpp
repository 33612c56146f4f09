/*
 * Rebuilds the YAML documents of a file from its fragments and reads kinds, names and label blocks
 * out of them with regular expressions. The fragments' lines are laid into one table by line
 * number, the table is cut at separator lines, and the runs that pass the manifest check become
 * documents. Label blocks are reported as byte offsets into a text, and a document keeps its line
 * starts and fragment spans so that such offsets can be traced back to a fragment.
 */
#include "edges/config_edges/kubernetes_manifest.hpp"

#include <algorithm>
#include <optional>

#include "edges/file_index.hpp"
#include "util/language_table.hpp"
#include "util/lines.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {
namespace {

const util::Regex& api_version_pattern() {
    static const util::Regex p(R"re((?m)^apiVersion:\s?([^\s#]{1,100}))re");
    return p;
}
const util::Regex& kind_pattern() {
    static const util::Regex p(R"re((?m)^kind:\s?(\w{1,100}))re");
    return p;
}
// Matches only when name is the first key under metadata, indented by two to four white-space
// characters. The capture stops at a quote or "#", so "name: web # main" gives "web" once
// first_capture has trimmed it.
const util::Regex& metadata_name_pattern() {
    static const util::Regex p(R"re((?m)^metadata:\s*\n\s{2,4}name:\s?['"]?([^'"#\n]{1,200}))re");
    return p;
}
const util::Regex& indented_name_pattern() {
    static const util::Regex p(R"re((?m)^\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
    return p;
}
// The value must be a single plain token that ends the line: "app: web" is a pair, while "image:
// nginx:1.2" and a line with a trailing comment are not.
const util::Regex& label_pair_pattern() {
    static const util::Regex p(R"re((?m)^\s{0,20}([a-zA-Z0-9_./-]{1,100}):\s?['"]?([a-zA-Z0-9_./-]{1,100})['"]?\s{0,10}$)re");
    return p;
}

std::optional<std::string> first_capture(const util::Regex& pattern, std::string_view text) {
    const auto m = pattern.find(text);
    if (!m) return std::nullopt;
    return std::string(trim_unicode_white_space(m->str(text, 1)));
}

// Counted in bytes, so a tab weighs the same as one space.
size_t leading_white_space(std::string_view line) {
    return line.size() - trim_start_unicode_white_space(line).size();
}

}  // namespace

const StaticStrSet& KUBERNETES_KINDS() {
    static const StaticStrSet set = str_set_from_slice({
        "Deployment", "Service", "ConfigMap", "Secret", "Ingress", "Pod", "ReplicaSet", "StatefulSet", "DaemonSet",
        "Job", "CronJob", "PersistentVolume", "PersistentVolumeClaim", "ServiceAccount", "Role", "RoleBinding",
        "ClusterRole", "ClusterRoleBinding", "NetworkPolicy", "HorizontalPodAutoscaler", "Namespace",
    });
    return set;
}

const StaticStrSet& WORKLOAD_KINDS() {
    static const StaticStrSet set =
        str_set_from_slice({"Pod", "Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job", "CronJob"});
    return set;
}

// A value may not hold a colon and each line needs its newline, so the block ends before a line
// such as "image: nginx:1.2". Any indentation from 1 to 20 is accepted per line, which lets the
// capture run on into shallower keys; label_block_extent cuts those off.
const util::Regex& labels_block_pattern() {
    static const util::Regex p(R"re((?m)labels:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))re");
    return p;
}
// A selector that opens with "matchLabels:" does not match here, because that line has no value of
// its own; match_labels_block_pattern covers that form.
const util::Regex& selector_block_pattern() {
    static const util::Regex p(R"re((?m)selector:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))re");
    return p;
}
const util::Regex& match_labels_block_pattern() {
    static const util::Regex p(
        R"re((?m)selector:\s?\n\s{1,20}matchLabels:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))re");
    return p;
}

bool is_kubernetes_manifest(std::string_view path, std::string_view text) {
    if (!util::path_of(path, {LanguageId::yaml})) return false;
    if (!api_version_pattern().is_match(text)) return false;
    const auto kind = first_capture(kind_pattern(), text);
    return kind && KUBERNETES_KINDS().contains(*kind);
}

ManifestIdentity manifest_identity(std::string_view text) {
    ManifestIdentity id;
    id.kind = first_capture(kind_pattern(), text);
    id.name = first_capture(metadata_name_pattern(), text);
    // Covers a metadata block where another key, such as labels, stands before the name.
    if (!id.name) id.name = first_capture(indented_name_pattern(), text);
    return id;
}

std::vector<ManifestDocument> assemble_manifest_documents(std::string_view path,
                                                          std::span<const Fragment* const> fragments) {
    // Working in id order makes the result independent of the order in which the caller lists
    // fragments with distinct ids.
    std::vector<const Fragment*> ordered(fragments.begin(), fragments.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });

    // The file's lines as the fragments give them; the first non-empty text for a line wins.
    std::vector<std::string_view> table;
    for (const Fragment* f : ordered) {
        const std::vector<std::string_view> lines = util::split_lines(f->content_view(), util::LineCr::BeforeNewline);
        const size_t base = std::max<uint32_t>(f->start_line(), 1) - 1;
        // Lines that no fragment covers stay empty, so later lines keep their true line numbers.
        if (!lines.empty() && table.size() < base + lines.size()) table.resize(base + lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            if (table[base + i].empty()) table[base + i] = lines[i];
        }
    }

    // Documents: the runs of lines between separator lines.
    std::vector<std::pair<size_t, size_t>> runs;  // [first, last) table indices
    size_t start = 0;
    // With separators at indices 0 and 4 of an 8-line table, the runs are [1, 4) and [5, 8).
    // Adjacent separators give no run, and a separator with other text after it does not split.
    for (size_t i = 0; i < table.size(); ++i) {
        if (trim_end_unicode_white_space(table[i]) == "---") {
            if (i > start) runs.emplace_back(start, i);
            start = i + 1;
        }
    }
    if (table.size() > start) runs.emplace_back(start, table.size());

    std::vector<ManifestDocument> out;
    for (const auto& [first, last] : runs) {
        ManifestDocument doc;
        doc.first_line = static_cast<uint32_t>(first + 1);
        for (size_t i = first; i < last; ++i) {
            // Recorded before the append, so the offsets rise and innermost_fragment can search
            // them by bisection.
            doc.line_starts.push_back(doc.text.size());
            doc.text.append(table[i]);
            // The block patterns need a newline after every pair, the document's last line
            // included.
            doc.text.push_back('\n');
        }
        if (!is_kubernetes_manifest(path, doc.text)) continue;
        const auto last_line = static_cast<uint32_t>(last);  // first_line + count - 1
        const Fragment* representative = nullptr;
        for (const Fragment* f : ordered) {
            if (f->start_line() > last_line || f->end_line() < doc.first_line) continue;
            doc.spans.push_back(FragmentSpan{f->start_line(), f->end_line(), f->id});
            // The fragment with the most tokens stands for the document; a tie goes to the smaller
            // id.
            if (representative == nullptr || f->token_count > representative->token_count ||
                (f->token_count == representative->token_count && !(representative->id < f->id))) {
                representative = f;
            }
        }
        if (representative == nullptr) continue;
        doc.representative = representative->id;
        out.push_back(std::move(doc));
    }
    return out;
}

size_t label_block_extent(std::string_view block) {
    // Blank lines are passed over; the first other line sets the indentation the block keeps.
    util::LineReader reader(block, util::LineCr::Keep);
    std::optional<size_t> reference;
    for (std::string_view line;;) {
        // Taken before the read, so the returned length leaves out the shallower line. For lines "
        // app: web", "    tier: db" and "  name: x" the first two take 13 bytes each, and the
        // result is 26.
        const size_t start = reader.offset();
        if (!reader.next(line)) break;
        if (trim_unicode_white_space(line).empty()) continue;
        const size_t indent = leading_white_space(line);
        if (!reference) reference = indent;
        else if (indent < *reference) return start;
    }
    return block.size();
}

std::vector<LabelPair> label_pairs(std::string_view block, size_t extent, size_t block_start, size_t block_end) {
    std::vector<LabelPair> out;
    // The extent is clamped, so one larger than the block simply keeps all of it.
    const std::string_view kept = block.substr(0, std::min(extent, block.size()));
    label_pair_pattern().for_each(kept, [&](const util::Match& m) {
        out.push_back(LabelPair{std::string(trim_unicode_white_space(m.str(kept, 1))),
                                std::string(trim_unicode_white_space(m.str(kept, 2))), block_start, block_end});
        return true;
    });
    return out;
}

LabelMap collect_labels(std::string_view text, const util::Regex& block_pattern) {
    LabelMap out;
    block_pattern.for_each(text, [&](const util::Match& m) {
        const std::string_view block = m.str(text, 1);
        // Offset of the capture within the text, not within the match, so that it can be compared
        // with line_starts.
        const size_t s = m.groups[1]->begin;
        const size_t extent = label_block_extent(block);
        // The end is inclusive: a block at 40 with an extent of 26 ends at 65. An extent of 0
        // gives s itself rather than the byte before it.
        const size_t end = extent > 0 ? s + extent - 1 : s;
        for (LabelPair& pair : label_pairs(block, extent, s, end)) {
            // A repeated key takes over the later block's offsets along with its value.
            out.insert_or_assign(std::move(pair.key), LabelEntry{std::move(pair.value), s, end});
        }
        return true;
    });
    return out;
}

// Expects a not to lie after b, since a span's start is tested against a's line and its end
// against b's.
FragmentId innermost_fragment(const ManifestDocument& document, size_t a, size_t b) {
    const auto line_of = [&](size_t x) {
        const auto count = static_cast<uint32_t>(
            std::upper_bound(document.line_starts.begin(), document.line_starts.end(), x) - document.line_starts.begin());
        return count == 0 ? document.first_line : document.first_line + count - 1;
    };
    const uint32_t la = line_of(a);
    const uint32_t lb = line_of(b);
    const FragmentSpan* best = nullptr;
    for (const FragmentSpan& s : document.spans) {
        if (s.start_line > la || s.end_line < lb) continue;
        if (best == nullptr) {
            best = &s;
            continue;
        }
        // Fewest lines first, then the earlier start, then the smaller id, so the choice does not
        // depend on the order of the spans.
        const uint32_t len = s.end_line - s.start_line;
        const uint32_t best_len = best->end_line - best->start_line;
        if (len != best_len) {
            if (len < best_len) best = &s;
        } else if (s.start_line != best->start_line) {
            if (s.start_line < best->start_line) best = &s;
        } else if (s.id < best->id) {
            best = &s;
        }
    }
    return best != nullptr ? best->id : document.representative;
}

}  // namespace quarvel::edges
