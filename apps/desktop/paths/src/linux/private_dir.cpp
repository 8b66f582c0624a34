/*
 * Creates a folder path step by step, then opens the last folder and checks its owner and mode
 * through that descriptor, tightening the mode where needed. Each failure comes back as a text
 * that names the folder.
 */
#include "kestrune_lib/paths.hpp"
#include "kt_core/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune_lib::paths {

namespace fs = std::filesystem;

std::expected<void, std::string> make_private_dir(const fs::path& folder) {
    if (!folder.is_absolute()) {
        return std::unexpected(fmt::format("{} is not an absolute path", folder.string()));
    }
    // Created one step at a time so that every folder we make starts as 0700; folders that exist
    // already above the last step (a linked ~/.local, say) are the user's own choice.
    fs::path step;
    for (const fs::path& part : folder) {
        step /= part;
        // EEXIST is accepted for whatever is there already, including the root; whether the last
        // step really is a folder is settled by the open below.
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(fmt::format("cannot create {}: {}", step.string(),
                                               kt_core::OsError::last().display()));
        }
    }
    // O_NOFOLLOW concerns the last step only. The checks that follow use this descriptor, so they
    // stay with the same folder even if the path is changed meanwhile.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            return std::unexpected(
                fmt::format("{} is a link or not a folder; refusing to use it", folder.string()));
        }
        return std::unexpected(
            fmt::format("cannot open {}: {}", folder.string(), kt_core::OsError::last().display()));
    }
    struct stat st {};
    std::expected<void, std::string> result;
    // Ownership is tested before the mode is touched. Mode 0755 has 0055 in the group and other
    // bits and is set to 0700; a folder already at 0700 is left alone.
    if (::fstat(fd, &st) != 0) {
        result = std::unexpected(fmt::format("cannot examine {}: {}", folder.string(),
                                             kt_core::OsError::last().display()));
    } else if (st.st_uid != ::geteuid()) {
        result = std::unexpected(fmt::format(
            "{} belongs to another user (uid {}); refusing to use it", folder.string(), st.st_uid));
    } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
        result = std::unexpected(fmt::format("cannot make {} private: {}", folder.string(),
                                             kt_core::OsError::last().display()));
    }
    ::close(fd);
    // Still holds its default, success, if no branch above set an error.
    return result;
}

} // namespace kestrune_lib::paths
