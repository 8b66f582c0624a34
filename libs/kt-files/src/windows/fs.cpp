// The file-system calls on Windows. Handles are the C runtime's descriptors over Win32 handles
// (_open_osfhandle), so that the callers' descriptors and their UniqueFd stay as on Linux; the
// work is done on the handle itself, and its errors become the errno values the callers test
// (EEXIST, EXDEV ...).

#include "fs.hpp"

#include "kt_core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <vector>
#include <windows.h>

namespace kt_files::fs {

namespace {

int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

std::unexpected<int> fail() {
    return std::unexpected(errno_of(GetLastError()));
}

// Win32 refuses paths longer than 260 characters unless they are given in the "\\?\" form,
// and an inbox deep in a user's folders, a guest folder and sixteen levels of a sent folder pass
// that easily. The form is taken literally (no '/', no "..", no relative paths), so the path is
// made absolute and normal first.
std::wstring long_form(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    if (given.starts_with(LR"(\\?\)")) {
        return given;
    }
    std::error_code ec;
    const std::filesystem::path full =
        path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) {
        return given;
    }
    std::wstring text = full.lexically_normal().native();
    std::ranges::replace(text, L'/', L'\\');
    if (text.starts_with(LR"(\\)")) {
        return LR"(\\?\UNC\)" + text.substr(2);
    }
    return LR"(\\?\)" + text;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// FILETIME counts 100 ns from 1601; the stamps count nanoseconds from 1970.
constexpr std::int64_t kUnixEpochIn100ns = 116'444'736'000'000'000;

Stamp to_stamp(const BY_HANDLE_FILE_INFORMATION& info) {
    Stamp s;
    s.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    const std::int64_t written =
        static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                  info.ftLastWriteTime.dwLowDateTime);
    s.mtime_ns = (written - kUnixEpochIn100ns) * 100;
    s.dev = info.dwVolumeSerialNumber;
    s.ino = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    s.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    s.directory = !s.link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    s.regular = !s.link && !s.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    return s;
}

Result<Stamp> stamp_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        return fail();
    }
    return to_stamp(info);
}

// Other openers may read, write, rename and delete meanwhile, as on Linux: a file being sent or
// received is never locked against the user.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `no_follow`: a final link is opened as itself, the way O_NOFOLLOW refuses it.
Result<kt_core::UniqueFd> open_handle(const std::filesystem::path& path, DWORD access,
                                      DWORD disposition, bool no_follow) {
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = CreateFileW(long_form(path).c_str(), access, kShareAll, nullptr, disposition, flags,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail();
    }
    if (no_follow) {
        auto st = stamp_of(h);
        if (!st || st->link) {
            CloseHandle(h);
            return std::unexpected(st ? ELOOP : st.error());
        }
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h),
                                   (access & GENERIC_WRITE) != 0 ? _O_RDWR : _O_RDONLY);
    if (fd < 0) {
        CloseHandle(h);
        return std::unexpected(EMFILE);
    }
    return kt_core::UniqueFd(fd);
}

std::filesystem::path nearest_existing(std::filesystem::path path) {
    while (!path.empty() && !fs::exists(path) && path.has_parent_path() &&
           path.parent_path() != path) {
        path = path.parent_path();
    }
    return path;
}

} // namespace

// A lone surrogate, which NTFS allows in a name, is not Unicode: it is written as the three
// bytes its code would take, which no UTF-8 reader accepts. So the callers' checks for text that
// is not valid UTF-8 refuse such a name as they refuse invalid bytes on Linux, and from_utf8 gives
// the same name back.
std::string utf8(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char16_t>(wide[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        kt_core::append_utf8_bytes(out, c);
    }
    return out;
}

std::filesystem::path from_utf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80   ? 1
                                   : lead < 0xC2 ? 0
                                   : lead < 0xE0 ? 2
                                   : lead < 0xF0 ? 3
                                   : lead < 0xF5 ? 4
                                                 : 0;
        char32_t c = length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool ok = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            ok = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms and values beyond Unicode are not names; the three-byte surrogates that
        // utf8() writes are.
        ok = ok && (length == 1 || (length == 2 && c >= 0x80) || (length == 3 && c >= 0x800) ||
                    (length == 4 && c >= 0x10000 && c <= 0x10FFFF));
        if (!ok) {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        if (length == 1) {
            c = lead;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
        i += length;
    }
    return std::filesystem::path(std::move(out));
}

// The system's invariant case mapping, which a name's case-insensitive comparison on NTFS also
// follows; the C runtime here knows no UTF-8 locale.
std::string lower_case(std::string_view text) {
    const std::wstring wide = from_utf8(text).native();
    if (wide.empty()) {
        return {};
    }
    std::wstring lower(wide.size(), L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                                static_cast<int>(wide.size()), lower.data(),
                                static_cast<int>(lower.size()), nullptr, nullptr, 0);
    if (n <= 0) {
        return std::string(text);
    }
    lower.resize(static_cast<std::size_t>(n));
    return utf8(std::filesystem::path(std::move(lower)));
}

// Win32 takes the last piece of a path for a device when what precedes its first '.', less
// trailing spaces, is a device's name: "CON .wav" is the console, whatever folder it is in. The
// console's two buffers are devices too, and so are the ports numbered with the superscript
// digits that the ANSI code pages fold to 1, 2 and 3.
bool names_a_device(std::string_view base) {
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    std::string upper(base);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (upper == device) {
            return true;
        }
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) {
        return false;
    }
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1) {
        return number[0] >= '1' && number[0] <= '9';
    }
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

Result<Stamp> lstat_stamp(const std::filesystem::path& path) {
    // Reading attributes needs no access right, and a folder opens only with backup semantics.
    HANDLE h = CreateFileW(long_form(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return fail();
    }
    auto st = stamp_of(h);
    CloseHandle(h);
    return st;
}

Result<Stamp> fstat_stamp(int fd) {
    return stamp_of(handle_of(fd));
}

bool exists(const std::filesystem::path& path) {
    return GetFileAttributesW(long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> create_dirs(const std::filesystem::path& path) {
    // The missing folders from the nearest existing one down, each made in the long form (the
    // standard library's own walk would pass 260 characters in the short one).
    std::error_code ec;
    std::filesystem::path at = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) {
        return std::unexpected(EINVAL);
    }
    at = at.lexically_normal();
    if (!at.has_filename() && at.has_relative_path()) {
        at = at.parent_path(); // a trailing separator
    }
    std::vector<std::filesystem::path> missing;
    while (!fs::exists(at) && at.has_relative_path()) {
        missing.push_back(at);
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!CreateDirectoryW(long_form(*it).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            return fail();
        }
    }
    // Something in the way that is not a folder fails here as it would on Linux.
    const DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return fail();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(EEXIST);
    }
    return {};
}

Result<kt_core::UniqueFd> open_new(const std::filesystem::path& path) {
    return open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, true);
}

Result<kt_core::UniqueFd> open_rw(const std::filesystem::path& path) {
    return open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true);
}

Result<kt_core::UniqueFd> open_read(const std::filesystem::path& path) {
    return open_handle(path, GENERIC_READ, OPEN_EXISTING, false);
}

Result<void> set_size(int fd, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) {
        return fail();
    }
    return {};
}

// Positioned reads and writes name their offset in the OVERLAPPED record, so that two threads
// on one file never share a file pointer.
Result<void> write_all_at(int fd, const std::uint8_t* data, std::size_t size,
                          std::uint64_t offset) {
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(handle_of(fd), data, want, &n, &at)) {
            return fail();
        }
        if (n == 0) {
            return std::unexpected(EIO);
        }
        data += n;
        size -= n;
        offset += n;
    }
    return {};
}

Result<std::size_t> read_full_at(int fd, std::uint8_t* data, std::size_t size,
                                 std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at{};
        const std::uint64_t from = offset + done;
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(handle_of(fd), data + done, want, &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return fail();
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

Result<void> sync(int fd) {
    if (!FlushFileBuffers(handle_of(fd))) {
        return fail();
    }
    return {};
}

Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails, and without MOVEFILE_COPY_ALLOWED
    // another volume does (ERROR_NOT_SAME_DEVICE: EXDEV).
    if (!MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return fail();
    }
    return {};
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(long_form(from).c_str(), long_form(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail();
    }
    return {};
}

Result<void> copy_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto in = open_read(from);
    if (!in) {
        return std::unexpected(in.error());
    }
    auto out = open_new(to);
    if (!out) {
        return std::unexpected(out.error());
    }
    auto undo = [&](int err) -> Result<void> {
        out->reset();
        DeleteFileW(long_form(to).c_str());
        return std::unexpected(err);
    };
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
        auto n = read_full_at(in->get(), buf.data(), buf.size(), offset);
        if (!n) {
            return undo(n.error());
        }
        if (*n == 0) {
            break;
        }
        if (auto w = write_all_at(out->get(), buf.data(), *n, offset); !w) {
            return undo(w.error());
        }
        offset += *n;
    }
    if (auto s = sync(out->get()); !s) {
        return undo(s.error());
    }
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (!DeleteFileW(long_form(path).c_str())) {
        return fail();
    }
    return {};
}

Result<void> remove_empty_dir(const std::filesystem::path& path) {
    if (!RemoveDirectoryW(long_form(path).c_str())) {
        return fail();
    }
    return {};
}

Result<void> write_synced(const std::filesystem::path& path, std::string_view text) {
    auto fd = open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    if (auto cut = set_size(fd->get(), 0); !cut) {
        return cut;
    }
    if (auto w = write_all_at(fd->get(), reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size(), 0);
        !w) {
        return w;
    }
    return sync(fd->get());
}

Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(nearest_existing(path).c_str(), &available, nullptr, nullptr)) {
        return fail();
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

Result<std::uint64_t> name_max(const std::filesystem::path& path) {
    wchar_t volume[MAX_PATH + 1];
    if (!GetVolumePathNameW(nearest_existing(path).c_str(), volume, MAX_PATH + 1)) {
        return fail();
    }
    DWORD max_component = 0;
    if (!GetVolumeInformationW(volume, nullptr, 0, nullptr, &max_component, nullptr, nullptr, 0)) {
        return fail();
    }
    // The limit counts UTF-16 units, which the callers compare with UTF-8 lengths: exact for ASCII
    // names, and on the safe side for others (refused here rather than half-written).
    return static_cast<std::uint64_t>(max_component);
}

void sync_dir(const std::filesystem::path&) {
    // NTFS journals a rename with the folder's metadata; Windows has no call to flush a folder.
}

} // namespace kt_files::fs
