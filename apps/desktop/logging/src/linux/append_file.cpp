#include "append_file.hpp"

#include "rolling_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace kestrune_lib::logging {

std::expected<AppendFile, std::string> AppendFile::open(const std::filesystem::path& path) {
    // Log lines can hold what only this user should read; a link at the file's name is refused
    // rather than followed, and a file left readable by an older version is made private.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    }
    AppendFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    }
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(os_error_text(std::error_code(EPERM, std::generic_category())));
    }
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
        return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
    }
    return file;
}

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void AppendFile::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace kestrune_lib::logging
