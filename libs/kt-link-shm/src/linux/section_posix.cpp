#include "kt_link_shm/section.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt_link_shm {

namespace {

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns the message, not necessarily in our buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string failure(const char* what, int code) {
    return std::string(what) + os_error_text(code);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::string section_object_name(std::string_view section_name) {
    std::string name = "/";
    name.append(section_name);
    name += '.';
    name += std::to_string(geteuid());
    return name;
}

namespace detail {

View::View(View&& other) noexcept : address_(other.address_), size_(other.size_) {
    other.address_ = nullptr;
    other.size_ = 0;
}

View& View::operator=(View&& other) noexcept {
    if (this != &other) {
        View dropped(std::move(*this));
        address_ = other.address_;
        size_ = other.size_;
        other.address_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

View::~View() {
    if (address_ != nullptr) {
        munmap(address_, size_);
    }
}

std::expected<View, std::string> open_view(std::string_view section_name, size_t size,
                                           const OpenErrors& errors) {
    const std::string name = section_object_name(section_name);
    // Either process may come first. O_EXCL tells us whether we made the object, so that only an
    // object we did not make is checked for a foreign owner; glibc opens with O_NOFOLLOW, so a
    // planted symbolic link fails instead of redirecting us.
    int raw = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno == EEXIST) {
        raw = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (raw < 0) {
        return std::unexpected(failure(errors.shm_open, errno));
    }
    Fd fd(raw);

    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        return std::unexpected(failure(errors.fstat, errno));
    }
    if (info.st_uid != geteuid()) {
        return std::unexpected("refusing section " + name + ": owned by uid " +
                               std::to_string(info.st_uid) + ", not by this user (uid " +
                               std::to_string(geteuid()) + ")");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
        return std::unexpected("refusing section " + name + ": open to other users (mode " + mode +
                               ")");
    }
    // A fresh object has size 0, and a creator may not have sized it yet when we come second:
    // growing to the fixed size zero-fills and is harmless to repeat.
    if (info.st_size < static_cast<off_t>(size) &&
        ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(failure(errors.ftruncate, errno));
    }
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) {
        return std::unexpected(failure(errors.mmap, errno));
    }
    return View(address, size);
}

} // namespace detail

} // namespace kt_link_shm
