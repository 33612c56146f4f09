// What git's answer for an object id in a repository rests on. The id names bytes, but git may answer it
// with others: a replace ref makes it read the replacement, a loose object whose bytes do not hash to its
// name is read as it is, and an object the repository lacks is no answer at all. Bytes kept for an id
// stand for git's answer in a repository only while nothing that answer rests on has moved since it was
// read: no replace ref, no alternate store, the same pack files, and the same loose object file (git looks
// in its packs first, then at the loose file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/error.hpp"
#include "git/runner.hpp"

namespace quarvel {
class FileStamper;
}

namespace quarvel::git {

struct ObjectStoreLook {
    std::filesystem::path objects;  // the repository's object folder
    std::string packs;              // a digest of the pack folder's entries and their stamps
    // False when git's answers there may name other bytes whatever the stamps say (a replace ref, an
    // alternate store) or a stamp could not vouch for its file: nothing kept may stand for git's answer.
    bool vouches = false;
};

// Looks at the repository's object store at `root`: one git child for its object folder and replace refs,
// then the pack folder. A failure of git is returned as it is.
[[nodiscard]] GitResult<ObjectStoreLook> look_at_object_store(const GitRun& git, std::string_view root);

// Asks the git question of look_at_object_store ahead: the request keeps git's answer, and the look starts
// no child of its own then.
void ask_object_store_ahead(const GitRun& git, std::string_view root);

// The stamp of the loose object file of `id` (forty hexadecimal digits) in the store; empty when it cannot
// vouch for the file (unsettled, a link, not an id).
[[nodiscard]] std::string loose_object_stamp(const ObjectStoreLook& look, std::string_view id, FileStamper& stamper);

}  // namespace quarvel::git
