/*
 * Links YAML fragments that belong to related Kubernetes resources. The build groups fragments by
 * path and assembles them into manifest documents, then passes over the documents twice: once to
 * index resource names, workload labels and images, and once to resolve what each document refers
 * to. Matches are found as offsets in a document's text and mapped back to the innermost fragment
 * there, so edges join fragments rather than whole files. Discovery works apart from those
 * indexes, gathering the directories of changed manifests and testing the candidates below them.
 */
#include "edges/config_edges/kubernetes.hpp"

#include <algorithm>
#include <map>

#include "edges/config_edges/kubernetes_manifest.hpp"
#include "edges/charging_poll.hpp"
#include "edges/file_index.hpp"
#include "util/language_table.hpp"
#include "util/stop_token.hpp"
#include "util/regex.hpp"

namespace quarvel::edges {
namespace {

// Among the forward weights, a reference by resource name ranks above a selector's label match,
// and a shared image, which names no resource at all, ranks lowest.
constexpr double REVERSE = 0.45;
constexpr double W_CONFIG_MAP = 0.7;
constexpr double W_SECRET = 0.7;
constexpr double W_SERVICE = 0.6;
constexpr double W_CLAIM = 0.65;
constexpr double W_SELECTOR = 0.55;
constexpr double W_IMAGE = 0.4;
// An image used by more documents than this links none of them.
constexpr size_t MAX_IMAGE_DOCUMENTS = 8;

// The captured value ends at a quote, a "#" or a line break, so quotes and trailing comments stay
// out of it. White space before a comment is still captured, which is why the callers trim. The
// first macro argument is not used in the pattern.
#define QV_REF(name, key) R"((?m))" key R"(:\s?['"]?([^'"#\n]{1,200}))"
// The key has to be the first one under its block: "configMapRef:" with "name: app" on the next
// line captures "app", but another key in between prevents the match.
#define QV_NESTED_REF(block, key) R"((?m))" block R"(:\s?\n\s{1,20})" key R"(:\s?['"]?([^'"#\n]{1,200}))"

struct ReferencePatterns {
    util::Regex config_map_key_ref{QV_NESTED_REF("configMapKeyRef", "name")};
    util::Regex config_map_ref{QV_NESTED_REF("configMapRef", "name")};
    util::Regex config_map_name{QV_REF(_, "configMapName")};
    util::Regex config_map_volume{QV_NESTED_REF("configMap", "name")};
    util::Regex secret_key_ref{QV_NESTED_REF("secretKeyRef", "name")};
    util::Regex secret_ref{QV_NESTED_REF("secretRef", "name")};
    util::Regex secret_name{QV_REF(_, "secretName")};
    util::Regex secret_volume{QV_NESTED_REF("secret", "secretName")};
    util::Regex service_name{QV_REF(_, "serviceName")};
    util::Regex service_ref{QV_NESTED_REF("service", "name")};
    util::Regex claim{QV_NESTED_REF("persistentVolumeClaim", "claimName")};
    util::Regex image{R"re((?m)^\s{1,20}image:\s?['"]?([^'"#\n]{1,300}))re"};
};

#undef QV_REF
#undef QV_NESTED_REF

const ReferencePatterns& patterns() {
    static const ReferencePatterns p;
    return p;
}

using NameMap = StringMap<std::vector<FragmentId>>;

// Holds an index into the build's docs vector, as the image record below does, so docs must be
// complete and keep its order before any of these are made.
struct Workload {
    size_t document = 0;
    LabelMap labels;
};

// The offsets cover the image text as captured, before trimming, within the text of that document.
struct ImageOccurrence {
    size_t document = 0;
    size_t start = 0;
    size_t end = 0;
};

// False once the run says stop.
bool link_named_references(const ManifestDocument& doc, std::initializer_list<const util::Regex*> refs,
                           const NameMap& names, EdgeDict& edges, double weight, ChargingPoll& poll) {
    // With no resource of this kind indexed there is nothing to link, and true tells the caller to
    // carry on.
    if (names.empty()) return true;
    bool live = true;
    for (const util::Regex* pattern : refs) {
        pattern->for_each(doc.text, [&](const util::Match& m) {
            const std::string_view name = trim_unicode_white_space(m.str(doc.text, 1));
            const auto it = names.find(name);
            if (it == names.end()) return true;
            // The edge starts at the fragment around the name itself, so in a document split over
            // several fragments the one that makes the reference gets the link.
            const FragmentId source = innermost_fragment(doc, m.groups[1]->begin, m.groups[1]->end);
            // Resources that share a name are all linked. The check against the source drops a
            // link from a fragment to itself, as when one fragment holds both the resource and its
            // user.
            for (const FragmentId& target : it->second) {
                if (!(target == source)) add_edge_pair(edges, source, target, weight, REVERSE);
                if (!(live = poll.after_adds(edges))) return false;
            }
            return true;
        });
        // The callback's false ends only this pattern's matches; the flag is what keeps the
        // remaining patterns from running after a stop.
        if (!live) return false;
    }
    return true;
}

void link_selector(const std::vector<ManifestDocument>& docs, size_t k, const std::vector<Workload>& workloads,
                   EdgeDict& edges) {
    const ManifestDocument& doc = docs[k];
    std::vector<std::pair<std::string, std::string>> selector;
    size_t range_start = 0;
    size_t range_end = 0;
    // A matchLabels block takes precedence, and the plain selector block is read only when this
    // yields no labels.
    const LabelMap match_labels = collect_labels(doc.text, match_labels_block_pattern());
    if (!match_labels.empty()) {
        bool first = true;
        for (const auto& [key, entry] : match_labels) {
            selector.emplace_back(key, entry.value);
            // The range grows to cover every block that supplied a label: blocks at 40 to 60 and
            // 90 to 120 give 40 to 120. The first entry sets both ends, because the initial zeros
            // would otherwise hold the start at 0.
            range_start = first ? entry.block_start : std::min(range_start, entry.block_start);
            range_end = first ? entry.block_end : std::max(range_end, entry.block_end);
            first = false;
        }
    } else {
        const auto m = selector_block_pattern().find(doc.text);
        if (!m) return;
        const std::string_view block = m->str(doc.text, 1);
        const size_t s = m->groups[1]->begin;
        const size_t extent = label_block_extent(block);
        // The end is the last position inside the block: a start of 100 and an extent of 30 give
        // 129. An extent of zero collapses to the start, as subtracting one would put the end
        // before it.
        const size_t end = extent > 0 ? s + extent - 1 : s;
        // If a key is repeated, its last value wins.
        std::map<std::string, std::string> pairs;
        for (LabelPair& p : label_pairs(block, extent, s, end)) pairs.insert_or_assign(std::move(p.key), std::move(p.value));
        selector.assign(pairs.begin(), pairs.end());
        range_start = s;
        range_end = end;
    }
    // An empty selector must leave here, since the loop below would find no pair to reject and so
    // match every workload.
    if (selector.empty()) return;
    const FragmentId source = innermost_fragment(doc, range_start, range_end);
    for (const Workload& w : workloads) {
        size_t lo = SIZE_MAX;
        size_t hi = 0;
        bool matches = true;
        // All selector pairs must be present with equal values, while further labels on the
        // workload do no harm. With app=web and tier=front, a workload labelled only app=web is
        // passed over.
        for (const auto& [key, value] : selector) {
            const auto it = w.labels.find(key);
            if (it == w.labels.end() || it->second.value != value) {
                matches = false;
                break;
            }
            lo = std::min(lo, it->second.block_start);
            hi = std::max(hi, it->second.block_end);
        }
        if (!matches) continue;
        const FragmentId target = innermost_fragment(docs[w.document], lo, hi);
        if (!(target == source)) add_edge_pair(edges, source, target, W_SELECTOR, REVERSE);
    }
}

void link_images(const std::vector<ManifestDocument>& docs, size_t k,
                 const StringMap<std::vector<ImageOccurrence>>& images, EdgeDict& edges) {
    if (images.empty()) return;
    const ManifestDocument& doc = docs[k];
    patterns().image.for_each(doc.text, [&](const util::Match& m) {
        const std::string_view image = trim_unicode_white_space(m.str(doc.text, 1));
        // A leading "$" marks a variable still to be filled in, not an image. Trimming and this
        // test must stay the same as in the build's indexing pass, or lookups would miss entries.
        if (image.empty() || image.starts_with('$')) return true;
        const auto it = images.find(image);
        if (it == images.end()) return true;
        std::vector<size_t> documents;
        for (const ImageOccurrence& o : it->second) documents.push_back(o.document);
        // Sorting first is required because unique removes only neighbouring repeats. The limit
        // counts distinct documents, this one included: an image used three times in one document
        // counts once, eight documents are still linked and nine are not.
        std::sort(documents.begin(), documents.end());
        if (std::unique(documents.begin(), documents.end()) - documents.begin() > static_cast<ptrdiff_t>(MAX_IMAGE_DOCUMENTS))
            return true;
        const FragmentId source = innermost_fragment(doc, m.groups[1]->begin, m.groups[1]->end);
        for (const ImageOccurrence& o : it->second) {
            if (o.document == k) continue;
            const FragmentId target = innermost_fragment(docs[o.document], o.start, o.end);
            if (!(target == source)) add_edge_pair(edges, source, target, W_IMAGE, REVERSE);
        }
        return true;
    });
}

bool is_yaml_path(std::string_view path) {
    return util::path_of(path, {LanguageId::yaml});
}

// When a changed manifest sits directly in one of these, discovery also searches the parent. A
// change to app/base/web.yaml adds app/base and app, which brings app/overlays/prod/web.yaml into
// reach.
constexpr std::string_view LAYOUT_DIRS[] = {"base", "overlays", "templates", "manifests"};

}  // namespace

BuiltEdges KubernetesEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot, StopToken& run, RequestServices&) const {
    EdgeDict edges;
    ChargingPoll poll{run};
    if (!poll(0, 1, edges)) return edges;
    std::map<std::string_view, std::vector<const Fragment*>> by_path;  // byte order of paths
    for (const Fragment* f : fragments_of_files_where(fragments, [](std::string_view p) { return is_yaml_path(p); }))
        by_path[f->path()].push_back(f);
    std::vector<ManifestDocument> docs;
    uint64_t counter = 0;
    for (const auto& [path, frags] : by_path) {
        if (!poll(counter++, BUILDER_POLL_STRIDE, edges)) return edges;
        for (ManifestDocument& d : assemble_manifest_documents(path, frags)) docs.push_back(std::move(d));
    }
    if (docs.empty()) return edges;

    NameMap config_maps, secrets, services, claims;
    std::vector<Workload> workloads;
    StringMap<std::vector<ImageOccurrence>> images;
    std::vector<std::optional<std::string>> kinds(docs.size());
    // This pass must finish before any linking, because a document may refer to a resource that
    // comes later in docs.
    for (size_t k = 0; k < docs.size(); ++k) {
        const ManifestDocument& doc = docs[k];
        ManifestIdentity id = manifest_identity(doc.text);
        kinds[k] = id.kind;
        // Both are needed, since the kind selects the map and the name is the key in it.
        if (id.name && id.kind) {
            NameMap* map = nullptr;
            if (*id.kind == "ConfigMap") map = &config_maps;
            else if (*id.kind == "Secret") map = &secrets;
            else if (*id.kind == "Service") map = &services;
            else if (*id.kind == "PersistentVolumeClaim") map = &claims;
            if (map != nullptr) map_slot(*map, *id.name).push_back(doc.representative);
        }
        if (id.kind && WORKLOAD_KINDS().contains(*id.kind)) {
            LabelMap labels = collect_labels(doc.text, labels_block_pattern());
            // A workload without labels is left out; a selector that reaches the matching step has
            // at least one pair, so it could not match.
            if (!labels.empty()) workloads.push_back(Workload{k, std::move(labels)});
        }
        patterns().image.for_each(doc.text, [&](const util::Match& m) {
            const std::string_view image = trim_unicode_white_space(m.str(doc.text, 1));
            if (!image.empty() && !image.starts_with('$'))
                map_slot(images, image).push_back(ImageOccurrence{k, m.groups[1]->begin, m.groups[1]->end});
            return true;
        });
    }

    const ReferencePatterns& p = patterns();
    for (size_t k = 0; k < docs.size(); ++k) {
        // Every document: one document's links are few, but its names may be shared by many.
        if (!poll(counter++, 1, edges)) return edges;
        const ManifestDocument& doc = docs[k];
        // The calls are chained so that the first one to report a stop skips the rest, and the
        // edges added up to then are returned.
        if (!link_named_references(doc, {&p.config_map_key_ref, &p.config_map_ref, &p.config_map_name,
                                         &p.config_map_volume},
                                   config_maps, edges, W_CONFIG_MAP, poll) ||
            !link_named_references(doc, {&p.secret_key_ref, &p.secret_ref, &p.secret_name, &p.secret_volume}, secrets,
                                   edges, W_SECRET, poll) ||
            !link_named_references(doc, {&p.service_name, &p.service_ref}, services, edges, W_SERVICE, poll) ||
            !link_named_references(doc, {&p.claim}, claims, edges, W_CLAIM, poll))
            return edges;
        // Selectors are followed for Services alone; a selector in a document of another kind
        // creates no edge.
        if (kinds[k] && *kinds[k] == "Service") link_selector(docs, k, workloads, edges);
        link_images(docs, k, images, edges);
    }
    return edges;
}

std::vector<DiscoveredPath> KubernetesEdgeBuilder::discover_related_files(std::span<const std::string> changed,
                                                                          std::span<const std::string> candidates,
                                                                          RepoRoot root,
                                                                          const FileTextCache* file_cache,
                                                                          StopToken& run, RequestServices& services) const {
    std::vector<std::string> dirs;
    const auto add_dir = [&](std::string_view d) {
        for (const std::string& x : dirs)
            if (same_path(x, d)) return;
        dirs.emplace_back(d);
    };
    bool any = false;
    for (const std::string& path : changed) {
        if (!is_yaml_path(path)) continue;
        const auto text = related_file_text({run, services}, file_cache, path, root);
        // The content decides, not just the extension, so a changed YAML file that is no manifest
        // adds no directory.
        if (!text || !is_kubernetes_manifest(path, *text)) continue;
        any = true;
        const auto dir = util::parent_directory(path);
        if (!dir) continue;
        add_dir(*dir);
        const auto name = path_file_name_of(*dir);
        if (!name || !is_valid_utf8(*name)) continue;
        if (std::find(std::begin(LAYOUT_DIRS), std::end(LAYOUT_DIRS), *name) == std::end(LAYOUT_DIRS)) continue;
        if (const auto up = util::parent_directory(*dir)) add_dir(*up);
    }
    if (!any) return {};
    std::vector<std::string> changed_keys;
    for (const std::string& p : changed) changed_keys.push_back(path_key(p));
    std::vector<std::string> out;
    uint64_t counter = 0;
    for (const std::string& candidate : candidates) {
        // A stop here ends the search but keeps the candidates already accepted.
        if (!poll_run(run, counter++, BUILDER_POLL_STRIDE, 0)) break;
        if (!is_yaml_path(candidate)) continue;
        if (std::find(changed_keys.begin(), changed_keys.end(), path_key(candidate)) != changed_keys.end()) continue;
        // Any depth below a gathered directory counts. This and the other path tests come before
        // the text is fetched, so unrelated candidates cost no read.
        const bool below = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return path_starts_with(candidate, d); });
        if (!below) continue;
        const auto text = related_file_text({run, services}, file_cache, candidate, root);
        if (text && is_kubernetes_manifest(candidate, *text)) out.push_back(candidate);
    }
    return in_path_order(std::move(out), Evidence::Indirect);
}

}  // namespace quarvel::edges
