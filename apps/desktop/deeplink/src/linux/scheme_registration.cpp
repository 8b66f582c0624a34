#include "kt_desktop/deeplink/scheme_registration.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <glib.h>
#include <iterator>

namespace kt_desktop::deeplink {

std::string_view desktop_entry_template();

namespace {

// A desktop entry's Exec argument, "%" doubled so it is not read as a field code. It is quoted
// only when it holds a reserved character: simple openers (xdg-open without a desktop) split the
// line at blanks and know no quotes.
std::string exec_quoted(std::string_view text) {
    std::string plain;
    for (const char c : text) {
        if (c == '%') {
            plain.push_back('%');
        }
        plain.push_back(c);
    }
    if (text.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string_view::npos) {
        return plain;
    }
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out.push_back('\\');
        }
        if (c == '%') {
            out.push_back('%');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

std::string desktop_entry_for(const std::filesystem::path& program) {
    std::string entry(desktop_entry_template());
    const std::string_view from = "Exec=kestrune %u";
    const auto at = entry.find(from);
    if (at != std::string::npos) {
        entry.replace(at, from.size(), fmt::format("Exec={} %u", exec_quoted(program.native())));
    }
    return entry;
}

std::expected<std::filesystem::path, std::string> applications_dir() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
        return std::filesystem::path(data) / "applications";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
        return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME is set"));
    }
    return std::filesystem::path(home) / ".local/share/applications";
}

std::expected<void, std::string> register_scheme(const std::filesystem::path& program) {
    auto dir = applications_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) {
        return std::unexpected(fmt::format("{}: {}", dir->native(), ec.message()));
    }
    const auto file = *dir / kDesktopFileName;
    const std::string entry = desktop_entry_for(program);
    if (read_file(file) != entry) {
        // Written aside and renamed: the desktop never reads half an entry.
        const auto temporary = *dir / fmt::format("{}.kt-tmp", kDesktopFileName);
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << entry;
            if (!out.flush()) {
                return std::unexpected(fmt::format("{}: cannot write", temporary.native()));
            }
        }
        std::filesystem::rename(temporary, file, ec);
        if (ec) {
            return std::unexpected(fmt::format("{}: {}", file.native(), ec.message()));
        }
    }
    // An argument list, never a shell line.
    const char* argv[] = {"xdg-mime", "default", kDesktopFileName.data(),
                          "x-scheme-handler/kestrune", nullptr};
    GError* error = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, nullptr, nullptr, &status, &error)) {
        std::string reason = fmt::format("xdg-mime: {}", error->message);
        g_error_free(error);
        return std::unexpected(reason);
    }
    if (!g_spawn_check_wait_status(status, &error)) {
        std::string reason = fmt::format("xdg-mime: {}", error->message);
        g_error_free(error);
        return std::unexpected(reason);
    }
    return {};
}

} // namespace kt_desktop::deeplink
