/*
 * Wraps the Linux file calls behind small functions that report failure as std::unexpected holding
 * the errno value. Descriptors are handed out as kt_core::UniqueFd, and reads and writes take an
 * explicit offset, so the descriptor's own position plays no part. The larger operations are built
 * from the smaller ones: copy_new goes through open_read, open_new, read_full_at, write_all_at and
 * sync, and undoes its target on failure. Questions about a folder that does not exist yet are
 * answered for its nearest existing parent.
 */
#include "fs.hpp"

#include "kt_core/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <locale>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace kt_files::fs {

namespace {

// Reads errno, so it has to come straight after the failed call: another library call in between
// could overwrite the value.
std::unexpected<int> fail() {
    return std::unexpected(errno);
}

Stamp to_stamp(const struct stat& st) {
    Stamp s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    // One signed nanosecond count: 2 s and 5 ns become 2'000'000'005. The seconds are widened
    // before the multiplication so that it runs in 64 bits.
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.regular = S_ISREG(st.st_mode);
    s.directory = S_ISDIR(st.st_mode);
    s.link = S_ISLNK(st.st_mode);
    return s;
}

// Shared by the openers below. O_CLOEXEC keeps the descriptor out of programs started later, an
// open interrupted by a signal is tried again, and the mode 0644 matters only when the flags
// contain O_CREAT.
Result<kt_core::UniqueFd> open_fd(const std::filesystem::path& path, int flags) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail();
    }
    return kt_core::UniqueFd(fd);
}

} // namespace

std::string utf8(const std::filesystem::path& path) {
    return path.native();
}

std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

// The C library's Unicode tables; where the system has no UTF-8 locale only ASCII letters are
// lowered.
std::string lower_case(std::string_view text) {
    // Built once, on the first call; C++ makes that initialisation thread-safe. The facet
    // reference taken below stays valid because this locale lives until the program ends.
    static const std::locale unicode = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(unicode);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(text, i, c);
        // A byte that does not decode is copied as it stands, and the index still moves by one, so
        // malformed text neither stops the loop nor loses bytes.
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        // The lowered character may need a different number of bytes, which is why the result is
        // built in a second string while i advances by the length read from the input.
        kt_core::append_utf8(out, static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(c))));
        i += n;
    }
    return out;
}

// A device is a path under /dev here, never a name in another folder.
bool names_a_device(std::string_view) {
    return false;
}

// Describes a symbolic link itself and not its target, which is what lets callers recognise and
// pass over links.
Result<Stamp> lstat_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return fail();
    }
    return to_stamp(st);
}

Result<Stamp> fstat_stamp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail();
    }
    return to_stamp(st);
}

// A link whose target is missing still counts as existing, since its name is taken. A failed
// lstat, whatever the cause, counts as absent.
bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(ec.value());
    }
    return {};
}

Result<kt_core::UniqueFd> open_new(const std::filesystem::path& path) {
    // O_EXCL makes the check and the creation one step: if the name is taken, even by a dangling
    // link, the open fails with EEXIST.
    return open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
}

Result<kt_core::UniqueFd> open_rw(const std::filesystem::path& path) {
    // Keeps the content of an existing file, as there is no O_TRUNC, and fails when the last path
    // component is a symbolic link.
    return open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW);
}

Result<kt_core::UniqueFd> open_read(const std::filesystem::path& path) {
    return open_fd(path, O_RDONLY);
}

Result<void> set_size(int fd, std::uint64_t size) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return fail();
    }
    return {};
}

Result<void> write_all_at(int fd, const std::uint8_t* data, std::size_t size,
                          std::uint64_t offset) {
    // pwrite may accept fewer bytes than asked. With 25 bytes left and 10 taken, the next round
    // writes 15 bytes from an offset 10 higher.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail();
        }
        // No progress and no error would repeat forever, so it is turned into EIO.
        if (n == 0) {
            return std::unexpected(EIO);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// A successful result below size means the end of the file was reached. copy_new and hash_file
// stop on 0, and OutgoingFile::next_chunk takes a short count as a file that shrank.
Result<std::size_t> read_full_at(int fd, std::uint8_t* data, std::size_t size,
                                 std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail();
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<void> sync(int fd) {
    if (::fsync(fd) != 0) {
        return fail();
    }
    return {};
}

Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0) {
        return {};
    }
    // These two codes mean that the flag or the call is not supported. Others, such as EEXIST for
    // a taken name, are the final answer and must not reach the fallback.
    if (errno != EINVAL && errno != ENOSYS) {
        return fail();
    }
    // File systems without RENAME_NOREPLACE: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return fail();
    }
    ::unlink(from.c_str());
    return {};
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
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
    // Used only once open_new has succeeded, so the file it removes is the one created here. The
    // error is passed in by value because closing and unlinking may change errno.
    auto undo = [&](int err) -> Result<void> {
        out->reset();
        ::unlink(to.c_str());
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
    if (::unlink(path.c_str()) != 0) {
        return fail();
    }
    return {};
}

Result<void> remove_empty_dir(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0) {
        return fail();
    }
    return {};
}

Result<void> write_synced(const std::filesystem::path& path, std::string_view text) {
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    if (auto w = write_all_at(fd->get(), reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size(), 0);
        !w) {
        return w;
    }
    return sync(fd->get());
}

namespace {

// Climbs until a path exists: for /a/b/c with only /a present it returns /a. The comparison with
// the parent ends the climb at the root, which is its own parent.
std::filesystem::path nearest_existing(std::filesystem::path path) {
    while (!path.empty() && !fs::exists(path) && path.has_parent_path() &&
           path.parent_path() != path) {
        path = path.parent_path();
    }
    return path;
}

} // namespace

Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    struct statvfs st {};
    if (::statvfs(nearest_existing(path).c_str(), &st) != 0) {
        return std::unexpected(errno);
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 100 blocks of
    // 4096 bytes give 409600.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Result<std::uint64_t> name_max(const std::filesystem::path& path) {
    // pathconf returns -1 both for an error and for "no limit"; only errno tells them apart, so it
    // is cleared first. "No limit" is reported as EINVAL.
    errno = 0;
    const long max = ::pathconf(nearest_existing(path).c_str(), _PC_NAME_MAX);
    if (max <= 0) {
        return std::unexpected(errno != 0 ? errno : EINVAL);
    }
    return static_cast<std::uint64_t>(max);
}

// Flushes the folder's own entries, so that a name just created or renamed in it can outlast a
// crash. Best effort: failures are not reported.
void sync_dir(const std::filesystem::path& path) {
    if (auto fd = open_fd(path, O_RDONLY | O_DIRECTORY)) {
        ::fsync(fd->get());
    }
}

} // namespace kt_files::fs
