// Path values from literal texts, for tests that hand the pipeline its records directly.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "git/changes.hpp"
#include "util/repo_path.hpp"

namespace quarvel::test_paths {

inline std::vector<AbsPath> abs_paths(std::initializer_list<std::string> texts) {
    std::vector<AbsPath> out;
    for (const std::string& t : texts) out.emplace_back(t);
    return out;
}

inline std::vector<AbsPath> abs_paths(const std::vector<std::string>& texts) {
    std::vector<AbsPath> out;
    for (const std::string& t : texts) out.emplace_back(t);
    return out;
}

inline std::vector<RepoPath> repo_paths(std::initializer_list<std::string> texts) {
    std::vector<RepoPath> out;
    for (const std::string& t : texts) out.emplace_back(t);
    return out;
}

inline git::RenamePair rename_pair(std::string from, std::string to) {
    return git::RenamePair{RepoPath(std::move(from)), RepoPath(std::move(to))};
}

// The bytes of each path, in order.
template <class Path>
std::vector<std::string> bytes_of(const std::vector<Path>& paths) {
    std::vector<std::string> out;
    for (const Path& p : paths) out.push_back(p.bytes());
    return out;
}

}  // namespace quarvel::test_paths
