/*
 * Derives from each changed file the lower-cased stems its tests could have, then makes one pass
 * over the candidates and looks each stem up. Both loops advance one poll counter, and a stop
 * returns what has been gathered so far.
 */
#include "discovery/test_pairing.hpp"
#include "util/language_table.hpp"
#include "util/path_text.hpp"

#include <array>

namespace quarvel {

namespace {

constexpr std::array<std::string_view, 2> TEST_PREFIXES = {"test_", "spec_"};
constexpr std::array<std::string_view, 6> TEST_SUFFIXES = {"_test", "_spec", ".test", ".spec", "-test", "-spec"};
constexpr std::array<std::string_view, 4> JVM_NAME_SUFFIXES = {"test", "tests", "spec", "it"};
// Each affix is_test_stem tries is five bytes long, so a shorter stem cannot match.
constexpr size_t MIN_TEST_STEM_BYTES = 5;
constexpr uint64_t POLL_STRIDE = 1024;

bool is_test_stem(std::string_view stem) {
    if (stem.size() < MIN_TEST_STEM_BYTES) return false;
    for (std::string_view p : TEST_PREFIXES)
        if (stem.starts_with(p)) return true;
    for (std::string_view s : TEST_SUFFIXES)
        if (stem.ends_with(s)) return true;
    return false;
}

}  // namespace

std::vector<std::string> TestPairingDiscovery::discover(const DiscoveryContext& context) const {
    std::vector<std::string> out;
    const PathSet changed(context.changed);
    StringSet wanted;
    StringMap<StringSet> stems_by_dir;
    uint64_t counter = 0;
    for (const std::string& c : context.changed) {
        if (!discovery_poll(context, ++counter, POLL_STRIDE)) return out;
        std::string stem = lowercase_file_stem(c);
        // A changed test seeds nothing, so test_foo never asks for test_test_foo.
        if (is_test_stem(stem)) continue;
        stems_by_dir[parent_path_key(c)].insert(stem);
        for (std::string_view p : TEST_PREFIXES) wanted.insert(std::string(p) + stem);
        for (std::string_view s : TEST_SUFFIXES) wanted.insert(stem + std::string(s));
        // Stems are already lower-cased, so a changed Foo also wants footest and fooit.
        if (util::path_has_mark(c, Mark::jvm_test_names)) {
            for (std::string_view s : JVM_NAME_SUFFIXES) wanted.insert(stem + std::string(s));
        }
    }
    // Both sets are filled together, so an empty one here means stems_by_dir is empty too.
    if (wanted.empty()) return out;
    for (const std::string& k : context.candidates) {
        if (!discovery_poll(context, ++counter, POLL_STRIDE)) return out;
        if (changed.contains(k)) continue;
        const std::string stem = lowercase_file_stem(k);
        bool keep = wanted.contains(stem);
        if (!keep) {
            // Stems match per directory: a changed a/foo.cpp keeps a/foo.hpp but not b/foo.hpp.
            auto it = stems_by_dir.find(parent_path_key(k));
            keep = it != stems_by_dir.end() && it->second.contains(stem);
        }
        if (keep) out.push_back(k);
    }
    return out;
}

}  // namespace quarvel
