/*
 * Implements the decoder's byte source over one POSIX file descriptor, which each object owns
 * alone and closes on destruction. Once open has accepted a regular file, read, seek and size
 * return either a non-negative result or a negated errno, so a single integer carries both.
 */
#include "file_source.hpp"

#include "kt_core/os_error.hpp"
#include "kt_samples/path_text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kt_samples {

std::expected<FileSource, std::string> FileSource::open(const std::string& path) {
    // O_NONBLOCK: opening a FIFO or a device must not wait for a writer or a medium; only regular
    // files are read, where the flag changes nothing.
    const int fd = ::open(path_bytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(kt_core::OsError::last().display());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Captured before close, which may overwrite errno.
        const auto error = kt_core::OsError::last();
        ::close(fd);
        return std::unexpected(error.display());
    }
    // Opening a folder read-only succeeds on Linux, so it has to be recognised here to get its own
    // error text.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(kt_core::OsError{EISDIR}.display());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string(kNotARegularFile));
    }
    return FileSource(fd);
}

// The source is left at -1, which its destructor skips, so the descriptor is closed once.
FileSource::FileSource(FileSource&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileSource::~FileSource() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::int64_t FileSource::read(std::uint8_t* buf, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(fd_, buf, size);
        if (n >= 0) {
            return n;
        }
        // A signal that interrupts the read before any data arrives is no failure, so the read is
        // repeated.
        if (errno != EINTR) {
            return -errno;
        }
    }
}

std::int64_t FileSource::seek(std::int64_t offset, int whence) {
    const off_t at = ::lseek(fd_, offset, whence);
    return at < 0 ? -errno : at;
}

std::int64_t FileSource::size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_size : -errno;
}

} // namespace kt_samples
