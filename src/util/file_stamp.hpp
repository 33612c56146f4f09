// Stamps that name a file's state without reading it (kind, size, inode, device, modification and
// status-change times), for answers kept between requests while the files they were drawn from are
// unchanged. A stamp vouches for its file only when the file is not a symbolic link and did not change in
// the last moments: a change within the same clock tick as an earlier one could keep its stamp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quarvel {

// How recent a change keeps a stamp from vouching for its file (two seconds unless a test sets it); returns
// the previous value.
int64_t set_unsettled_file_nanos(int64_t nanos);

// Stamps files at one moment; `settled` turns false for a file that cannot vouch for itself.
class FileStamper {
public:
    FileStamper();
    // The file's stamp ("-" for no file there; a file that cannot be looked at is unsettled).
    [[nodiscard]] std::string stamp(const std::filesystem::path& path);

    bool settled = true;

private:
    int64_t now_;
    int64_t unsettled_;
};

}  // namespace quarvel
