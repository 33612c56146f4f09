/*
 * Runs the discovery strategies over one context and ranks their paths, using the names a change
 * defines as one ranking input. The ensemble first tells the corpus cell which terms to keep and
 * which names to count as written, then runs the strategies in parallel, and only then ranks.
 * During ranking a callback reports which changed names a path uses, from the corpus counts if
 * they can tell and from the file's text otherwise. Loops poll the request's run, so a stopped
 * request ends with fewer results.
 */
#include "discovery/mod.hpp"

#include <algorithm>

#include "parsers/core.hpp"
#include "util/languages.hpp"
#include "util/path_text.hpp"
#include "util/pool.hpp"
#include "util/text.hpp"
#include "util/request_services.hpp"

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

StringSet changed_definition_names(std::span<const Fragment> changed_fragments, std::span<const git::Hunk> hunks) {
    StringSet names;
    const FragmentIdSet core = map_hunks_to_core_fragments(hunks, changed_fragments);
    for (const Fragment& f : changed_fragments) {
        // Fragments without a symbol define no name, and those outside the core set hold no
        // changed lines.
        if (!f.symbol || !core.contains(f.id)) continue;
        std::string_view symbol = *f.symbol;
        // With no '[' find returns npos and the whole symbol stays. "Foo::bar[2]" becomes
        // "Foo::bar", and the backward scan below then stops at ':' and leaves "bar".
        symbol = symbol.substr(0, symbol.find('['));
        size_t start = symbol.size();
        const auto word_byte = [&](size_t i) {
            // Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as part of the
            // word, so a non-ASCII name is not cut. The cast is needed because char may be signed.
            return is_ascii_word_byte(symbol[i]) || static_cast<unsigned char>(symbol[i]) >= 0x80;
        };
        while (start > 0 && word_byte(start - 1)) --start;
        // A symbol that ends in a non-word byte, such as "operator==", adds no name.
        if (start < symbol.size()) names.emplace(symbol.substr(start));
    }
    return names;
}

std::string lowercase_file_stem(std::string_view path) { return unicode_lower(util::file_stem(path)); }

// ---- context ------------------------------------------------------------------------------------

std::optional<std::string_view> read_context_text(const DiscoveryContext& context, std::string_view path,
                                                  std::string& storage) {
    if (auto it = context.candidate_texts.find(path); it != context.candidate_texts.end())
        return std::string_view(it->second);
    std::optional<LimitReason> why;
    const RequestPtr run = request_or_unlimited(context.run);
    auto bytes = read_source_bytes_through(git::git_of(*run), context.source, path, context.root, why);
    // A file that cannot be read and one that is not valid UTF-8 look the same to the caller; the
    // reason in `why` is not passed on.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    storage = std::move(*bytes);
    return std::string_view(storage);
}

bool discovery_poll(StopToken* run, uint64_t counter, uint64_t stride) {
    if (poll_run(run, counter, stride)) return true;
    // The dereference relies on poll_run returning true for a null run, which stands for no
    // limits.
    record_limit_reason(*run, LimitReason::DiscoveryTruncated);
    return false;
}

// ---- strategies ---------------------------------------------------------------------------------

TaggedDiscovery DiscoveryStrategy::discover_tagged(const DiscoveryContext& context) const {
    TaggedDiscovery out;
    out.paths = discover(context);
    out.tagged.reserve(out.paths.size());
    // The tag is a view, so name() must return text that outlives the result, such as a literal.
    for (const std::string& p : out.paths) out.tagged.emplace_back(p, name());
    return out;
}

bool DiscoveryStrategy::add_corpus_terms(const DiscoveryContext&, StringSet&) const { return true; }

std::vector<DiscoveredPath> DiscoveryStrategy::discover_ranked(const DiscoveryContext& context) const {
    std::vector<DiscoveredPath> out;
    std::vector<std::string> paths = discover(context);
    out.reserve(paths.size());
    for (std::string& p : paths) out.push_back(DiscoveredPath{std::move(p), default_evidence(), 1});
    return out;
}

TaggedDiscovery EnsembleDiscovery::discover_tagged(const DiscoveryContext& context) const {
    // The corpus keeps only what the strategies look up in it, unless one of them may look up anything.
    if (!context.corpus.built()) {
        StringSet terms;
        bool declared = true;
        for (const DiscoveryStrategyPtr& strategy : strategies_)
            declared = strategy->add_corpus_terms(context, terms) && declared;
        if (declared) context.corpus.keep_only(std::move(terms));
        // The ranking below asks which files use a changed name: the corpus counts the names as written, so
        // that what it counts now, or finds kept from an earlier request, answers without the files.
        context.corpus.count_as_written(context.changed_names);
    }
    // One element per strategy, written only by its own task, so no lock is needed and list order
    // survives any finishing order.
    std::vector<RankedSlot> slots(strategies_.size());
    // Each strategy runs on a pool worker and reads through the context's request (and so its source).
    pool::parallel_for(strategies_.size(), [&](size_t i) {
        const DiscoveryStrategy& strategy = *strategies_[i];
        slots[i] = RankedSlot{strategy.name(), strategy.discover_ranked(context)};
    });
    // Stays empty when the change defines no names, and the ranking then gets no such callback.
    ChangedNameUse uses_changed_name;
    StringMap<uint32_t> name_position;
    std::vector<std::string> names;  // by position
    for (const std::string& name : context.changed_names) {
        // The names come from a set and are distinct, so each insert succeeds and the stored
        // position equals the index in `names`.
        name_position.emplace(name, static_cast<uint32_t>(name_position.size()));
        names.push_back(name);
    }
    if (!name_position.empty()) {
        // Returns the distinct positions of the names used, in ascending order. It captures locals
        // by reference, so it must not be called after this method returns.
        uses_changed_name = [&context, &name_position, &names](std::string_view path) {
            std::vector<uint32_t> used;
            // A stopped run ranks what is left by the other keys.
            if (!poll_run(stop_of(context.run), 0, 1)) return used;
            // An empty list is a real answer, that the file uses none of the names; only a missing
            // one falls through to reading the text.
            if (std::optional<std::vector<uint32_t>> counted = context.corpus.names_used(path, names))
                return std::move(*counted);
            std::string storage;
            const std::optional<std::string_view> text = read_context_text(context, path, storage);
            // A file without readable text counts as using no changed name.
            if (!text) return used;
            for_each_identifier(*text, 1, [&](std::string_view word) {
                if (const auto it = name_position.find(word); it != name_position.end()) used.push_back(it->second);
            });
            // unique drops only equal neighbours, so the sort must come first: hits 2, 0, 2 become
            // 0, 2.
            std::ranges::sort(used);
            used.erase(std::unique(used.begin(), used.end()), used.end());
            return used;
        };
    }
    RankedDiscovery ranked = rank_discoveries(slots, context.changed, context.allowance, uses_changed_name);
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

}  // namespace quarvel
