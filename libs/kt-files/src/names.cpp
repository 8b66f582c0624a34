/*
 * Turns names and folder texts into path pieces fit for the disk, and builds numbered variants
 * when a name is taken. sanitize_file_name keeps the last path piece, replaces forbidden
 * characters, trims, defuses device names and limits the length, in that order.
 * sanitize_folder_path splits a relative path and sends its pieces through the same function.
 * unique_name combines numbered_name with an existence check.
 */
#include "fs.hpp"
#include "kt_core/text.hpp"
#include "kt_files/kinds.hpp"
#include "names_internal.hpp"

#include <array>

namespace kt_files {

namespace {

// Covers the control ranges 0x00-0x1F and 0x7F-0x9F and the punctuation Windows refuses. Slashes
// are not listed because both sanitizers split on them beforehand.
bool is_forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
        return true;
    default:
        return false;
    }
}

// Replaces forbidden characters with '_'. A byte that does not start a well-formed sequence
// (an overlong '/', a lone continuation byte) becomes '_' too: it must not reach the file system
// where another layer might read it as a separator.
std::string replace_forbidden(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(s, i, c);
        if (n == 0) {
            out.push_back('_');
            ++i;
            continue;
        }
        if (is_forbidden(c)) {
            out.push_back('_');
        } else {
            // Copies the original bytes of the character, so accepted text passes through
            // unchanged.
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Expects the part before the first dot, in whatever case. "com1" is reserved; "COM0" is not, and
// neither is "COM10", which has five characters.
bool is_reserved_device(std::string_view base) {
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    const std::string upper = ascii_upper(base);
    for (const auto name : kPlain) {
        if (upper == name) {
            return true;
        }
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// Byte offset after the first `count` scalar values (the text is well-formed here).
std::size_t prefix_bytes(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < count && i < s.size(); ++k) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(s, i, c);
        // A malformed byte counts as one value, here and in scalar_count, so that counting and
        // cutting agree.
        i += n == 0 ? 1 : n;
    }
    return i;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(s, i, c);
        i += n == 0 ? 1 : n;
        ++count;
    }
    return count;
}

// The extension in its own case, by the rule of lower_extension.
std::optional<std::string_view> raw_extension(std::string_view name) {
    // The last dot decides: "a.tar.gz" gives "gz", "a." gives an empty extension, and ".profile"
    // gives none.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

} // namespace

// Returns nullopt when nothing usable is left. "C:\docs\a?.txt " becomes "a?.txt " after the cut
// at the last separator, then "a_.txt " and finally "a_.txt".
std::optional<std::string> sanitize_file_name(std::string_view text) {
    const auto sep = text.find_last_of("/\\");
    if (sep != std::string_view::npos) {
        text = text.substr(sep + 1);
    }
    const std::string replaced = replace_forbidden(text);
    std::string name(kt_core::trim_white_space(replaced));
    // Windows drops trailing dots and spaces. They may alternate, so both are tested on each
    // round: "a. ." shrinks to "a", while "." and ".." shrink to nothing and are refused.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.front() != '.') {
        // The first dot ends the base, since a device name stays reserved with an extension:
        // "nul.tar.gz" becomes "_nul.tar.gz".
        const std::string_view base = std::string_view(name).substr(0, name.find('.'));
        if (is_reserved_device(base) || fs::names_a_device(base)) {
            name.insert(name.begin(), '_');
        }
    }
    if (scalar_count(name) > 120) {
        // ext is a view into name, so name must stay untouched until cut is complete. For 200
        // letters plus ".txt", the first 110 characters and ".txt" remain, 114 in total.
        const auto ext = raw_extension(name);
        std::string cut = name.substr(0, prefix_bytes(name, 110));
        if (ext) {
            cut += '.';
            cut += *ext;
        }
        name = std::move(cut);
    }
    return name;
}

// Blank text yields an empty path, meaning no subfolder, and is not an error. One bad piece
// refuses the whole path.
std::expected<std::filesystem::path, FileError> sanitize_folder_path(std::string_view text) {
    const FileError invalid{file_error::InvalidName{}};
    if (kt_core::trim_white_space(text).empty()) {
        return std::filesystem::path{};
    }
    // The text is not empty at this point, so front() is valid. A colon is refused here because
    // sanitize_file_name would quietly turn a drive prefix such as "C:" into a folder "C_".
    if (text.front() == '/' || text.front() == '\\' || text.find(':') != std::string_view::npos) {
        return std::unexpected(invalid);
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find_first_of("/\\", start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                            : end - start);
        // Doubled and trailing separators leave empty pieces, which are dropped: "a//b/" gives "a"
        // and "b".
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (pieces.size() > 16) {
        return std::unexpected(invalid);
    }
    std::filesystem::path out;
    for (const auto piece : pieces) {
        const auto trimmed = kt_core::trim_white_space(piece);
        if (trimmed == "." || trimmed == "..") {
            return std::unexpected(invalid);
        }
        auto clean = sanitize_file_name(piece);
        if (!clean) {
            return std::unexpected(invalid);
        }
        out /= fs::from_utf8(*clean);
    }
    return out;
}

std::string detail::numbered_name(std::string_view name, std::uint64_t n) {
    if (n < 2) {
        return std::string(name);
    }
    // The stem and extension by the usual rule: a leading '.' alone does not start an extension.
    std::string stem(name);
    std::optional<std::string> ext;
    // Only the last extension is split off, so "archive.tar.gz" with n = 2 becomes "archive.tar
    // (2).gz".
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = std::string(name.substr(0, dot));
        ext = std::string(name.substr(dot + 1));
    }
    if (stem.empty() || lossy_utf8(stem) != stem) {
        stem = "file";
    }
    std::string out = stem + " (" + std::to_string(n) + ")";
    if (ext) {
        out += "." + *ext;
    }
    return out;
}

// Creates nothing: the name was free at the moment of the check, and a caller that must own it
// needs an exclusive create.
std::filesystem::path unique_name(const std::filesystem::path& folder, std::string_view name) {
    for (std::uint64_t n = 1;; ++n) {
        std::filesystem::path path = folder / fs::from_utf8(detail::numbered_name(name, n));
        if (!fs::exists(path)) {
            return path;
        }
    }
}

} // namespace kt_files
