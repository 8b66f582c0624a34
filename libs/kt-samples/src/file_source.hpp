#pragma once
// A file opened for reading by path, for the decoder's byte source. Owned by one thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kt_samples {

// What opening a FIFO, socket or device answers: the system has no error for "not a file".
inline constexpr std::string_view kNotARegularFile = "pas un fichier ordinaire";

class FileSource {
public:
    // The file, or the system's error text for it.
    static std::expected<FileSource, std::string> open(const std::string& path);
    FileSource(FileSource&& other) noexcept;
    FileSource& operator=(FileSource&& other) noexcept;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource();

    // Bytes read (0 at the end), or -errno.
    std::int64_t read(std::uint8_t* buf, std::size_t size);
    // The new position, or -errno; whence as lseek's.
    std::int64_t seek(std::int64_t offset, int whence);
    // The file's size, or -errno.
    std::int64_t size() const;

private:
    explicit FileSource(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace kt_samples
