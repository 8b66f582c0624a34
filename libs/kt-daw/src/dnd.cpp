/*
 * Decides when an automatic drag ends and builds the URI list that a drag offers. The list is made
 * in two passes: paths are first made absolute and compared by folder, then checked for existence
 * and escaped. Any failing file rejects the whole list, so a partial one is not returned.
 */
#include "kt_daw/dnd.hpp"

#include <cstdio>
#include <system_error>

namespace kt_daw::dnd {

// Escape is tested first and so wins over a drop. The limit is inclusive, and timed_out_ is set
// only when time runs out, which tells that cancel from one by Escape.
AutoDropSource::Verdict AutoDropSource::check(bool escape_pressed,
                                              std::chrono::steady_clock::time_point now) {
    if (escape_pressed) {
        return Verdict::Cancel;
    }
    if (accepted_ > 1) {
        return Verdict::Drop;
    }
    if (now - start_ <= limit_) {
        return Verdict::Continue;
    }
    timed_out_ = true;
    return Verdict::Cancel;
}

namespace {

// RFC 3986 unreserved characters and the path separator stay; every other byte is escaped, so
// blanks, '%', '#', '?' and non-ASCII names survive the target's URI parser.
std::string file_uri(const std::filesystem::path& p) {
    std::string out = "file://";
    // The unsigned type matters: a negative char would be widened and printed as more than two
    // digits. "a b" becomes "a%20b", and a UTF-8 "é" becomes "%C3%A9".
    for (const unsigned char c : p.native()) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          c == '/';
        if (keep) {
            out += static_cast<char>(c);
            continue;
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
    }
    return out;
}

} // namespace

std::expected<std::string, std::string>
drag_uri_list(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) {
        return std::unexpected(std::string("no file"));
    }
    std::vector<std::filesystem::path> absolute;
    for (const auto& f : files) {
        std::error_code ec;
        auto a = std::filesystem::absolute(f, ec);
        if (ec) {
            return std::unexpected(f.string() + ": " + ec.message());
        }
        // Normalised as text so that "/x/y/../a.wav" and "/x/b.wav" compare as sharing "/x";
        // symbolic links are not resolved.
        absolute.push_back(a.lexically_normal());
    }
    // A target drops all files into one place, as the folder they came from; a root has none.
    const auto folder = absolute.front().parent_path();
    for (const auto& a : absolute) {
        if (!a.has_relative_path() || a.filename().empty() || a.parent_path() != folder) {
            return std::unexpected(std::string("files must share a folder"));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < absolute.size(); ++i) {
        std::error_code ec;
        if (!std::filesystem::exists(absolute[i], ec)) {
            // exists() leaves ec clear when the file is merely absent, so that case needs an error
            // of its own.
            const auto why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
            return std::unexpected(files[i].string() + ": " + why.message());
        }
        out += file_uri(absolute[i]) + "\r\n";
    }
    return out;
}

DragResult start_drag(const std::vector<std::filesystem::path>& files, std::int32_t x,
                      std::int32_t y) {
    return start_drag_within(files, x, y, kAutoDropLimit);
}

} // namespace kt_daw::dnd
