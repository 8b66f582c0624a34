// The file-system calls on Windows. Handles are the C runtime's descriptors over Win32 handles
// (_open_osfhandle), so that the callers' descriptors and their UniqueFd stay as on Linux; the
// work is done on the handle itself, and its errors become the errno values the callers test
// (EEXIST, EXDEV ...).

#include "fs.hpp"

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
    HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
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

std::string utf8(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) {
        return {};
    }
    // A lone surrogate, which NTFS allows in a name, becomes U+FFFD.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::filesystem::path from_utf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return std::filesystem::path(std::move(out));
}

Result<Stamp> lstat_stamp(const std::filesystem::path& path) {
    // Reading attributes needs no access right, and a folder opens only with backup semantics.
    HANDLE h = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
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
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        // The library reports Windows errors in the system category; the callers want errno.
        return std::unexpected(ec.category() == std::system_category()
                                   ? errno_of(static_cast<DWORD>(ec.value()))
                                   : ec.value());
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
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return fail();
    }
    return {};
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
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
        DeleteFileW(to.c_str());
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
    if (!DeleteFileW(path.c_str())) {
        return fail();
    }
    return {};
}

Result<void> remove_empty_dir(const std::filesystem::path& path) {
    if (!RemoveDirectoryW(path.c_str())) {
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
