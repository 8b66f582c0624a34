#pragma once
// A file opened for appending, written with the system's own calls: no stdio stream, whose
// process-wide locks would tie the writer thread to exit().

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune_lib::logging {

class AppendFile {
public:
    // Creates the file when missing. Fails with "<system message> (os error N)".
    static std::expected<AppendFile, std::string> open(const std::filesystem::path& path);
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    ~AppendFile();

    // Best effort: a failing disk loses the text rather than stopping the writer.
    void write(std::string_view text);

private:
    explicit AppendFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace kestrune_lib::logging
