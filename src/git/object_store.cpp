#include "git/object_store.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "git/blob_id.hpp"
#include "util/file_stamp.hpp"
#include "util/text.hpp"

namespace quarvel::git {

namespace fs = std::filesystem;

namespace {

// The object folder, then the value of every ref under refs/replace/ (a ref to a missing object too, which
// git's reads still follow): any line after the first is a replacement.
GitResult<std::string> object_store_question(const GitRun& git, std::string_view root) {
    return run_git_bytes(git, root,
                         std::vector<std::string>{"rev-parse", "--git-path", "objects", "--glob=refs/replace/*"});
}

}  // namespace

void ask_object_store_ahead(const GitRun& git, std::string_view root) { (void)object_store_question(git, root); }

GitResult<ObjectStoreLook> look_at_object_store(const GitRun& git, std::string_view root) {
    auto out = object_store_question(git, root);
    if (!out.ok()) return std::move(out).error();
    const std::string& text = out.value();
    ObjectStoreLook look;
    const size_t end = text.find('\n');
    if (end == std::string::npos || end == 0) return look;
    look.objects = fs::path(text.substr(0, end));
    if (look.objects.is_relative()) look.objects = fs::path(std::string(root)) / look.objects;
    if (end + 1 != text.size()) return look;

    FileStamper stamper;
    // Objects read through another store: its own packs and loose files are not looked at here.
    if (stamper.stamp(look.objects / "info" / "alternates") != "-") return look;
    std::vector<std::pair<std::string, std::string>> entries;
    std::error_code ec;
    const fs::path pack = look.objects / "pack";
    for (fs::directory_iterator it(pack, ec), stop; !ec && it != stop; it.increment(ec))
        entries.emplace_back(it->path().filename().string(), stamper.stamp(it->path()));
    if (ec && ec != std::errc::no_such_file_or_directory) return look;
    std::sort(entries.begin(), entries.end());
    std::string listed;
    for (const auto& [name, stamp] : entries) {
        listed += name;
        listed.push_back('\0');
        listed += stamp;
        listed.push_back('\0');
    }
    const BlobId digest = blob_id_of(listed);
    look.packs.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    look.vouches = stamper.settled;
    return look;
}

std::string loose_object_stamp(const ObjectStoreLook& look, std::string_view id, FileStamper& stamper) {
    if (id.size() != 40 || !std::all_of(id.begin(), id.end(), is_ascii_hex_digit)) return {};
    stamper.settled = true;
    std::string stamp = stamper.stamp(look.objects / std::string(id.substr(0, 2)) / std::string(id.substr(2)));
    return stamper.settled ? stamp : std::string();
}

}  // namespace quarvel::git
