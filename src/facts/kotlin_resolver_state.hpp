// The caches a KotlinResolver owns, shared by the Kotlin resolution sources only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "facts/kotlin.hpp"
#include "git/batch_reader.hpp"
#include "util/types.hpp"

namespace quarvel {

class KotlinResolver;

struct KotlinResolverState {
    StringMap<SharedKotlinFacts> facts_by_path;
    std::map<std::pair<std::string, std::string>, SharedKotlinFacts> facts_by_revision;
    std::optional<git::BlobBatchReader> blob_reader;
    StringMap<std::vector<std::string>> declaration_index;  // empty: not built yet
    StringMap<std::optional<std::string>> module_dirs;      // by normalised directory
    StringMap<std::vector<std::string>> project_dependencies;
    uint32_t value_type_depth = 0;

    size_t files_read = 0;
    size_t index_builds = 0;
    size_t build_files_read = 0;
};

// The bytes of a repository-relative file through the resolver's source; none when absent.
[[nodiscard]] std::optional<std::string> kotlin_read_file(const KotlinResolver& resolver, std::string_view relative);

// A relative directory written component by component: empty and "." components dropped, joined with
// "/" ("" for the root), so that equal directories have equal texts.
[[nodiscard]] std::string kotlin_normal_dir(std::string_view directory);

}  // namespace quarvel
