/*
 * Finds files related to a change by letting several strategies propose paths and ranking what
 * they return. The main route is EnsembleDiscovery::discover_tagged: it collects the terms the
 * strategies need from the corpus, runs the strategies on the pool, then passes one slot per
 * strategy to rank_discoveries. The strategies share one context, whose corpus is built by the
 * first asker, so the term filter has to be set before they start. The path helpers work on
 * components rather than raw text.
 */
#include "discovery.hpp"

#include <algorithm>

#include "discovery/lexical_bm25.hpp"
#include "discovery/reverse_reference.hpp"
#include "discovery/structural.hpp"
#include "discovery/test_pairing.hpp"
#include "languages.hpp"
#include "pool.hpp"
#include "resource.hpp"
#include "util/path_text.hpp"

namespace quarvel {

// ---- constant records ---------------------------------------------------------------------------

const IdentifierLengths& identifier_lengths() {
    static const IdentifierLengths lengths;
    return lengths;
}

const EngineConstants& engine_constants() {
    static const EngineConstants constants;
    return constants;
}

const StringSet& data_stop_words() {
    static const StringSet words;
    return words;
}

// ---- paths --------------------------------------------------------------------------------------

namespace {

std::string join_components(const std::vector<std::string_view>& comps, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // No separator follows a leading root component, which already is a slash: "/", "a", "b"
        // gives "/a/b", while "a", "b" gives "a/b".
        if (i > 0 && !(i == 1 && comps[0] == "/")) out.push_back('/');
        out.append(comps[i]);
    }
    return out;
}

}  // namespace

std::string path_key(std::string_view path) {
    const auto comps = util::walker_components(path);
    return join_components(comps, comps.size());
}

// Comparing components differs from comparing bytes: "a/b" sorts before "a.txt" here because "a"
// is a prefix of "a.txt", though '.' is a smaller byte than '/'.
bool path_order_less(std::string_view a, std::string_view b) {
    const auto ca = util::walker_components(a);
    const auto cb = util::walker_components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::string parent_path_key(std::string_view path) {
    const auto comps = util::walker_components(path);
    // Without this check size() - 1 would wrap round to a huge count. A path of one component also
    // gives an empty key.
    if (comps.empty()) return {};
    return join_components(comps, comps.size() - 1);
}

std::string file_stem_text(std::string_view path) {
    auto name = path_file_name(path);
    if (!name) return {};
    size_t dot = name->rfind('.');
    // A leading dot does not start an extension, so ".profile" stays whole; otherwise only the
    // last extension goes, and "a.tar.gz" gives "a.tar".
    if (dot == std::string_view::npos || dot == 0) return std::string(*name);
    return std::string(name->substr(0, dot));
}

std::string lowercase_file_stem(std::string_view path) { return unicode_lower(utf8_lossy(file_stem_text(path))); }

// ---- context ------------------------------------------------------------------------------------

const std::vector<TokenCorpusDoc>& CorpusCell::get(const DiscoveryContext& context) const {
    tbb::collaborative_call_once(flag_, [&] {
        // A null filter is passed when no terms were set.
        docs_ = load_token_corpus(context, terms_ ? &*terms_ : nullptr);
        // Stored after docs_ is filled and with release order, so a thread that reads true with
        // acquire order also sees the finished list.
        built_.store(true, std::memory_order_release);
    });
    return docs_;
}

std::optional<std::string_view> read_context_text(const DiscoveryContext& context, std::string_view path,
                                                  std::string& storage) {
    if (auto it = context.candidate_texts.find(path); it != context.candidate_texts.end())
        return std::string_view(it->second);
    auto bytes = read_source_bytes(context.source, path, context.root);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    // The returned view points into storage, so the caller must keep storage alive and unchanged
    // while using it. A hit in candidate_texts leaves storage untouched.
    storage = std::move(*bytes);
    return std::string_view(storage);
}

// True means carry on. On false the reason is recorded here if a run is current, so the calling
// loop only has to leave.
bool discovery_poll(uint64_t counter, uint64_t stride) {
    if (poll_run_context(counter, stride, 0)) return true;
    if (RunContextPtr run = current_run_context()) record_limit_reason(*run, LimitReason::DiscoveryTruncated);
    return false;
}

// ---- strategies ---------------------------------------------------------------------------------

TaggedDiscovery DiscoveryStrategy::discover_tagged(const DiscoveryContext& context) const {
    TaggedDiscovery out;
    out.paths = discover(context);
    out.tagged.reserve(out.paths.size());
    for (const std::string& p : out.paths) out.tagged.emplace_back(p, name());
    return out;
}

// A strategy that does look up terms must override this, or the filter may drop them from the
// corpus before it runs.
bool DiscoveryStrategy::add_corpus_terms(const DiscoveryContext&, StringSet&) const { return true; }

std::vector<DiscoveredPath> DiscoveryStrategy::discover_ranked(const DiscoveryContext& context) const {
    std::vector<DiscoveredPath> out;
    std::vector<std::string> paths = discover(context);
    out.reserve(paths.size());
    for (std::string& p : paths) out.push_back(DiscoveredPath{std::move(p), default_evidence(), 1});
    return out;
}

// One seen set spans all slots, so slot order decides the tag: A with x, y and B with y, z give x,
// y, z, with y tagged A.
TaggedDiscovery merge_discoveries(const std::vector<std::pair<std::string_view, std::vector<std::string>>>& slots) {
    TaggedDiscovery out;
    PathSet seen;
    for (const auto& [name, paths] : slots) {
        for (const std::string& p : paths) {
            if (!seen.insert(p)) continue;
            out.paths.push_back(p);
            out.tagged.emplace_back(p, name);
        }
    }
    return out;
}

TaggedDiscovery EnsembleDiscovery::discover_tagged(const DiscoveryContext& context) const {
    // The corpus keeps only what the strategies look up in it, unless one of them may look up anything.
    if (!context.corpus.built()) {
        StringSet terms;
        bool declared = true;
        for (const DiscoveryStrategyPtr& strategy : strategies_)
            declared = strategy->add_corpus_terms(context, terms) && declared;
        // A single false answer leaves the corpus unfiltered, since dropping terms could then hide
        // matches from that strategy.
        if (declared) context.corpus.keep_only(std::move(terms));
    }
    // Sized up front so that each task writes only its own element: no lock is needed, and slots
    // keep list order whichever strategy finishes first.
    std::vector<RankedSlot> slots(strategies_.size());
    // Each strategy runs on a pool worker that carries the request's run context (deadline, cancellation)
    // and reads files through the request's source.
    pool::parallel_for(strategies_.size(), [&](size_t i) {
        const DiscoveryStrategy& strategy = *strategies_[i];
        SourceOverrideGuard source(context.source);
        slots[i] = RankedSlot{strategy.name(), strategy.discover_ranked(context)};
    });
    RankedDiscovery ranked = rank_discoveries(slots, context.changed, context.allowance);
    TaggedDiscovery out;
    out.paths = std::move(ranked.paths);
    out.tagged = std::move(ranked.tagged);
    out.proposed = ranked.proposed;
    out.left_out = ranked.left_out;
    return out;
}

std::vector<std::string> EnsembleDiscovery::discover(const DiscoveryContext& context) const {
    return discover_tagged(context).paths;
}

// List order matters to the merge, so the optional strategy goes last. The static instances are
// shared by all calls and must hold no request state. With top_k 0 the lexical strategy is still
// listed but returns no paths.
EnsembleDiscovery discovery_strategies_for(uint64_t top_k, bool impact) {
    // The stateless strategies are made once; only the lexical one carries a per-request setting.
    static const DiscoveryStrategyPtr structural = std::make_shared<const StructuralDiscovery>();
    static const DiscoveryStrategyPtr test_pairing = std::make_shared<const TestPairingDiscovery>();
    static const DiscoveryStrategyPtr reverse_reference = std::make_shared<const ReverseReferenceDiscovery>();
    std::vector<DiscoveryStrategyPtr> list{structural, test_pairing,
                                           std::make_shared<const LexicalBm25Discovery>(top_k)};
    if (impact) list.push_back(reverse_reference);
    return EnsembleDiscovery(std::move(list));
}

}  // namespace quarvel
