// Private cache and state files of the user: directories made with mode 0700 and used only when they are
// real directories owned by the user; files written with mode 0600 through an exclusively created
// temporary file that is renamed into place (and removed when anything fails).
#pragma once

#include <filesystem>
#include <string_view>

namespace quarvel::util {

// Creates the directory and its missing parents (each new one with mode 0700). True when the directory
// exists, is not a symbolic link and is owned by the effective user.
[[nodiscard]] bool ensure_private_directory(const std::filesystem::path& dir);

// Writes `bytes` to `temp` (created with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and renames it over
// `target`. On failure the temporary file is removed and false is returned.
bool write_file_via_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes);

}  // namespace quarvel::util
