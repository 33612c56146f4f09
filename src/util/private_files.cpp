#include "util/private_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace quarvel::util {

namespace fs = std::filesystem;

bool ensure_private_directory(const fs::path& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        // Missing: create the missing ancestors from the top down.
        std::vector<fs::path> missing;
        fs::path p = dir;
        while (!p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT) {
            missing.push_back(p);
            fs::path parent = p.parent_path();
            if (parent == p) break;
            p = std::move(parent);
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        if (::lstat(dir.c_str(), &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool write_file_via_temp(const fs::path& target, const fs::path& temp, std::string_view bytes) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace quarvel::util
