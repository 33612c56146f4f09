// The reading side of the Kubernetes builder: whether a YAML text is a manifest, the YAML documents of a
// file rebuilt from its fragments, each document's kind and name, its label blocks, and the smallest
// fragment that holds a byte range of a document. Everything is read with line-anchored, bounded patterns;
// there is no YAML parser, so a malformed file simply yields fewer matches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.hpp"
#include "util/types.hpp"
#include "util/vocabularies.hpp"

namespace quarvel::edges {

[[nodiscard]] const StaticStrSet& KUBERNETES_KINDS();
[[nodiscard]] const StaticStrSet& WORKLOAD_KINDS();

// Block patterns: capture 1 is the block of key: value lines after "labels:", "selector:", and
// "selector:" directly followed by "matchLabels:".
[[nodiscard]] const util::Regex& labels_block_pattern();
[[nodiscard]] const util::Regex& selector_block_pattern();
[[nodiscard]] const util::Regex& match_labels_block_pattern();

// A ".yaml"/".yml" path whose text has an "apiVersion:" line and whose first "kind:" line names a kind of
// KUBERNETES_KINDS.
[[nodiscard]] bool is_kubernetes_manifest(std::string_view path, std::string_view text);

struct ManifestIdentity {
    std::optional<std::string> kind;
    std::optional<std::string> name;
};
// The first kind line's kind; the name under the top-level "metadata:", else the first indented "name:".
[[nodiscard]] ManifestIdentity manifest_identity(std::string_view text);

struct FragmentSpan {
    uint32_t start_line = 0;
    uint32_t end_line = 0;
    FragmentId id;
};

struct ManifestDocument {
    std::string text;                  // the document's lines, each ending in "\n"
    std::vector<size_t> line_starts;   // offset of each line in `text`
    std::vector<FragmentSpan> spans;   // fragments overlapping the document, in the file's fragment order
    FragmentId representative;
    uint32_t first_line = 1;           // 1-based file line of the document's first line
};

// The manifest documents of one YAML file, rebuilt from that file's fragments (all of them have `path`).
[[nodiscard]] std::vector<ManifestDocument> assemble_manifest_documents(std::string_view path,
                                                                        std::span<const Fragment* const> fragments);

struct LabelEntry {
    std::string value;
    size_t block_start = 0;
    size_t block_end = 0;  // inclusive
};
using LabelMap = StringMap<LabelEntry>;

struct LabelPair {
    std::string key;
    std::string value;
    size_t block_start = 0;
    size_t block_end = 0;
};

// The byte length of a block capture up to its first non-blank line indented less than its first one.
[[nodiscard]] size_t label_block_extent(std::string_view block);
// The key: value pairs in the first `extent` bytes of a block.
[[nodiscard]] std::vector<LabelPair> label_pairs(std::string_view block, size_t extent, size_t block_start,
                                                 size_t block_end);
// Every block of `block_pattern` in the text, its pairs merged (a later key replaces an earlier one).
[[nodiscard]] LabelMap collect_labels(std::string_view text, const util::Regex& block_pattern);

// The fragment with the fewest lines that holds the lines of byte offsets a and b of the document; the
// representative when none does.
[[nodiscard]] FragmentId innermost_fragment(const ManifestDocument& document, size_t a, size_t b);

}  // namespace quarvel::edges
