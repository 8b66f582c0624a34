/*
 * Loads a file's bytes untranslated into a string; one that cannot be opened gives nullopt, while
 * an empty one gives an empty string.
 */
#include "kt_core/file.hpp"

#include <fstream>
#include <iterator>

namespace kt_core {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace kt_core
