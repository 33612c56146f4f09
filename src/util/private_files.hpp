// Private cache, state and output files of the user: directories made with mode 0700 (cache and state ones
// used only when they are real directories owned by the user that neither its group nor others may write);
// files written with mode 0600 through an exclusively created temporary file that is renamed into place (and
// removed when anything fails).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvel::util {

// An environment variable of the request (current_environment()) naming a directory: its raw value when
// set, non-empty and an absolute path (an empty or relative value counts as unset).
[[nodiscard]] std::optional<std::filesystem::path> absolute_env_dir(std::string_view name);

// Creates the directory and its missing parents (each new one with mode 0700). True when the directory
// exists and is private (is_private_directory).
[[nodiscard]] bool ensure_private_directory(const std::filesystem::path& dir);

// Whether the path is a directory (not a symbolic link) owned by the effective user that neither its group nor
// others may write: what no other user can have put anything into.
[[nodiscard]] bool is_private_directory(const std::filesystem::path& dir);
// The same of a directory's or a file's status: owned by the effective user, not writable by group or others.
[[nodiscard]] bool is_private_status(const struct stat& st);

// Writes `bytes` to `temp` (created with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and renames it over
// `target`. On failure the temporary file is removed and false is returned.
bool write_file_via_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes);

// Appends `bytes` with one write to a file of a private folder, created with mode 0600 when missing: whole
// or not at all (what a short write put there, on a full disk or past a size limit, is cut off again), and
// after a line feed when the file ended without one. Writers of every thread and process take turns (a lock on
// the file, waited for at most 0.2 s, after which the bytes are appended without repairs). Never waits on what
// is there: a symbolic link is not followed, and anything but a regular file (a FIFO, a device) is left alone.
// False when the bytes were not all written.
bool append_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file of a private folder with mode 0600, or empties the regular file already there,
// under the same rules. False when there is no regular file there afterwards.
bool create_empty_private_file(const std::filesystem::path& path);

// Creates the missing directories of the path, each with mode 0700; directories that exist are left as they
// are (for places the user named, such as a dump file's folder). Fails when the path is not a directory then.
[[nodiscard]] Status<> create_missing_directories(const std::filesystem::path& dir);

// A file written whole and then put in place: the bytes go through an 8192-byte buffer to a temporary file
// beside the target (unique name, O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) that commit() renames over the
// target; dropping the writer before that removes it. Readers never see a half file, two writers of one
// target never mix their bytes, and a symbolic link at the target is replaced, not followed.
class AtomicFileWriter {
public:
    // Creates the temporary file in the target's directory (the current directory for a bare name).
    [[nodiscard]] static Result<AtomicFileWriter> create(const std::filesystem::path& target);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    // Buffered; a failed write of the buffer is returned here or by commit.
    [[nodiscard]] Status<> write(std::string_view bytes);
    // How commit() leaves the bytes: written (the system may still hold them in memory), or also flushed to
    // the disk before the rename, so that a crash leaves the old file or the whole new one, never an empty or
    // cut one under the target's name.
    enum class Durability { Written, Flushed };
    // Flushes, closes and renames the temporary file over the target.
    [[nodiscard]] Status<> commit(Durability durability = Durability::Written);

    static constexpr size_t BUFFER_BYTES = 8192;

private:
    AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp, int fd);
    [[nodiscard]] Status<> flush();
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace quarvel::util
