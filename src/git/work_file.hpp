// A file of the work tree read as git reads it: a regular file's bytes, and for a symbolic link the text of
// its target, which is what git stores for a link (mode 120000) and shows in a diff. Nothing is ever read
// through a link: a link at the file's own name answers its target text, and a path that passes through a
// link on the way down from the root names no file of the tree (git calls it "beyond a symbolic link").
// Reads never block: FIFOs, sockets and devices are refused before any read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/repo_path.hpp"
#include "util/unique_fd.hpp"

namespace quarvel::git {

enum class WorkFileKind : uint8_t {
    Ok,          // `bytes` holds the file, or the link's target text
    Missing,     // nothing there, or a path beyond a link or through something that is not a directory
    NotRegular,  // a directory, FIFO, socket or device
    Outside,     // the path does not lie under the root
    TooLarge,    // more than the cap
    Failed,      // the system refused the read
};

struct WorkFile {
    WorkFileKind kind = WorkFileKind::Failed;
    std::string bytes;
    bool link = false;  // `bytes` is a symbolic link's target text
};

// Reads the file at `relative` (a repository path, "." components allowed, ".." refused as Outside) below
// the directory `root`, opening every directory on the way without following a link. At most `cap` bytes.
[[nodiscard]] WorkFile read_work_file(std::string_view root, const RepoPath& relative, uint64_t cap);

// The files of one root looked at path after path as read_work_file reads them: the folder of the last
// path stays open, so that the files of one folder in a row open the folders on the way once.
class WorkTreeFolders {
public:
    explicit WorkTreeFolders(std::string_view root);

    // The status of the file at `relative` (a link's own status, never its target's). Ok with `st` set, or
    // what read_work_file would answer for a path that leads nowhere.
    [[nodiscard]] WorkFileKind status(const RepoPath& relative, struct stat& st);
    // read_work_file of `relative`, and in `st` the status the read began with (a regular file's that of the
    // descriptor read).
    [[nodiscard]] WorkFile read(const RepoPath& relative, uint64_t cap, struct stat* st = nullptr);

private:
    // The open folder of `relative` and, in `name`, the file's name in it; none with `kind` set.
    int folder_of(const RepoPath& relative, std::string& name, WorkFileKind& kind);

    std::string root_;
    UniqueFd root_fd_;
    int root_errno_ = 0;
    std::string folder_;  // the components of the open folder below the root, joined by '/'
    UniqueFd folder_fd_;
};

// The file at `path` with its directory taken as the system resolves it and its own name read as above
// (a link answers its target text): for a path that belongs to no known root.
[[nodiscard]] WorkFile read_work_file_at(std::string_view path, uint64_t cap);

// The repository path of `path` (absolute, or relative to the current directory) below the work tree
// `root`, whose canonical form is `canonical_root`: `path` taken as it is written when it begins with
// either form of the root and does not climb through "..", else with its directory resolved on the file
// system (another spelling of the root). The file's own name is never resolved: a link is named by its
// own name. None when the path lies elsewhere.
[[nodiscard]] std::optional<RepoPath> work_tree_relative(std::string_view root, std::string_view canonical_root,
                                                         std::string_view path);

// Whether the directory `dir` lies under the work tree `root` (canonical form `canonical_root`) with no
// symbolic link between the root and it, so that its files are files of the tree. A `dir` that begins with
// neither form of the root is judged by where it resolves.
[[nodiscard]] bool directory_of_tree(std::string_view root, std::string_view canonical_root, std::string_view dir);

}  // namespace quarvel::git
