// Private temporary files and directories: created exclusively with owner-only modes in the temporary
// directory, and removed by their owners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace quarvel::git {

// The temporary directory: TMPDIR when it is the absolute path of a folder, else "/tmp".
[[nodiscard]] std::filesystem::path temp_directory();

// A new private file (mode 0600, created exclusively) in the temporary directory holding exactly the
// text; none on failure. The caller removes it (see TempFile).
[[nodiscard]] std::optional<std::filesystem::path> write_temp_file(std::string_view text);

// Owns a temporary file and removes it when it ends.
class TempFile {
public:
    TempFile() = default;
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempFile& operator=(TempFile&& o) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove(); }
    // write_temp_file wrapped in an owner.
    static std::optional<TempFile> write(std::string_view text);
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool valid() const { return !path_.empty(); }
    void remove() noexcept;

private:
    std::filesystem::path path_;
};

// A new private directory (mode 0700, a name no one can predict or plant beforehand) in the temporary
// directory, removed with everything in it when the owner ends. The scratch index of the staged range
// lives in one, so that git's own files beside it (its lock file) are private too.
class PrivateTempDir {
public:
    // "<temporary directory>/<prefix>XXXXXX" made by mkdtemp; none on failure (with errno kept).
    static std::optional<PrivateTempDir> create(std::string_view prefix);
    PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// The sub-second part of the wall clock in nanoseconds (0 before 1970), for names no one can guess.
[[nodiscard]] uint64_t wall_clock_nanos();

}  // namespace quarvel::git
