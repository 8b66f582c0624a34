/*
 * Loads the history from a JSON file and saves it so that a crash cannot leave half a document. On
 * load, size-limited text goes through a strict reader, and the parsed lists are replayed through
 * record_session and record_guest, so a file obeys the same matching and length rules as live
 * events. A failure on that path ends in an empty history and writes nothing. On save, the text
 * goes to a temporary file that is synced and renamed over the real one, then the folder is
 * synced. Nothing here locks, so callers must keep saves to one folder apart.
 */
#include "kt_desktop/history/history.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/record.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt_desktop::history {

namespace fs = std::filesystem;
using kt_json::Error;
using kt_json::Reader;
using kt_json::Token;

namespace {

constexpr const char* kFileName = "history.json";
// Sits in the same folder as the real file, because rename replaces a file atomically only within
// one file system.
constexpr const char* kTempName = "history.json.tmp";
// Forty short entries take a few kilobytes; a far larger file is not ours and is not read.
constexpr off_t kMaxFileBytes = 1 << 20;

// Owns a descriptor for the length of one file operation.
struct FileHandle {
    // Negative means there is nothing to close: open failed, or the owner took the descriptor out
    // to close it itself.
    int fd;
    explicit FileHandle(int f) : fd(f) {}
    // Two owners would close the same number twice, and the second close could hit a descriptor
    // that another thread has just opened.
    FileHandle(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Call this straight after the failing call. In a return statement it runs before a local
// FileHandle closes, so that close cannot change the errno it reads.
IoError errno_error() {
    return IoError{std::error_code(errno, std::system_category())};
}

// Gives the whole content or nullopt; the caller cannot tell a missing file from a refused or
// failing one.
std::optional<std::string> read_file(const fs::path& path) {
    // O_NONBLOCK: a FIFO put in the file's place must not hang the start; it is not a regular
    // file and is refused below.
    const FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the name is replaced meanwhile.
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
        return std::nullopt;
    }
    // One byte more than the limit, so growth after the fstat is noticed: 1,048,576 bytes are
    // accepted, while a buffer filled to 1,048,577 proves the file is too large.
    std::string text(static_cast<std::size_t>(kMaxFileBytes) + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(f.fd, text.data() + used, text.size() - used);
        if (n == 0) {
            break;
        }
        if (n < 0 && errno != EINTR) {
            return std::nullopt;
        }
        // An interrupted read gets here with n at -1 and adds nothing, so the loop simply tries
        // again.
        used += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (used > static_cast<std::size_t>(kMaxFileBytes)) {
        return std::nullopt;
    }
    text.resize(used);
    return text;
}

Error refused(std::string message) {
    return Error{std::move(message), 0};
}

// Maps null to an empty optional. Null is tested first and consumed here, since read_string is
// meant for strings alone.
std::expected<std::optional<std::string>, Error> take_opt_string(Reader& r) {
    if (r.peek() == Token::null) {
        r.advance();
        return std::nullopt;
    }
    auto s = kt_json::take(r, kt_json::read_string);
    if (!s) {
        return std::unexpected(s.error());
    }
    return std::optional<std::string>(std::move(*s));
}

// A record's required keys: every key in the array form, `required` in the object form.
std::expected<void, Error> check_given(bool array_form, const std::vector<bool>& given,
                                       std::span<const std::string_view> keys,
                                       std::span<const bool> required, std::string_view what) {
    // The first gap decides the error. Array elements fill the keys from the front, so its index
    // is also the length found: ["A",null,null] leaves index 3 open and is reported as length 3.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (given[i]) {
            continue;
        }
        if (array_form) {
            return std::unexpected(refused(kt_json::invalid_length(i, what)));
        }
        if (required[i]) {
            return std::unexpected(refused(kt_json::missing_field(keys[i])));
        }
    }
    return {};
}

std::expected<RecentSession, Error> read_session(Reader& r) {
    // The order here is a contract: it gives the positions in the array form, the indexes of
    // kRequired and the case numbers below. A new key also changes the element count in the
    // message further down.
    static constexpr std::array<std::string_view, 4> kKeys = {"code", "hostName", "daw", "at"};
    static constexpr std::array<bool, 4> kRequired = {true, false, false, true};
    // Has to be peeked before read_record consumes the opening token.
    const bool array_form = r.peek() == Token::begin_array;
    RecentSession s;
    std::vector<bool> given;
    auto read = kt_json::read_record(
        r, kKeys, "struct RecentSession",
        [&](std::size_t i, Reader& rr) -> std::expected<void, Error> {
            switch (i) {
            case 0: {
                auto v = kt_json::take(rr, kt_json::read_string);
                if (!v) {
                    return std::unexpected(v.error());
                }
                s.code = std::move(*v);
                return {};
            }
            case 1:
            case 2: {
                auto v = take_opt_string(rr);
                if (!v) {
                    return std::unexpected(v.error());
                }
                (i == 1 ? s.host_name : s.daw) = std::move(*v);
                return {};
            }
            // Index 3, the time.
            default: {
                auto v = kt_json::take(rr, kt_json::read_u64);
                if (!v) {
                    return std::unexpected(v.error());
                }
                s.at = *v;
                return {};
            }
            }
        },
        &given);
    if (!read) {
        return std::unexpected(read.error());
    }
    // The callback runs just for values that are present, so absent ones show up only in `given`.
    if (auto ok = check_given(array_form, given, kKeys, kRequired,
                              "struct RecentSession with 4 elements");
        !ok) {
        return std::unexpected(ok.error());
    }
    return s;
}

std::expected<RecentGuest, Error> read_guest(Reader& r) {
    static constexpr std::array<std::string_view, 2> kKeys = {"name", "at"};
    static constexpr std::array<bool, 2> kRequired = {true, true};
    // Noted before the record is read, for the same reason as in read_session.
    const bool array_form = r.peek() == Token::begin_array;
    RecentGuest g;
    std::vector<bool> given;
    auto read = kt_json::read_record(
        r, kKeys, "struct RecentGuest",
        [&](std::size_t i, Reader& rr) -> std::expected<void, Error> {
            if (i == 0) {
                auto v = kt_json::take(rr, kt_json::read_string);
                if (!v) {
                    return std::unexpected(v.error());
                }
                g.name = std::move(*v);
                return {};
            }
            auto v = kt_json::take(rr, kt_json::read_u64);
            if (!v) {
                return std::unexpected(v.error());
            }
            g.at = *v;
            return {};
        },
        &given);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (auto ok =
            check_given(array_form, given, kKeys, kRequired, "struct RecentGuest with 2 elements");
        !ok) {
        return std::unexpected(ok.error());
    }
    return g;
}

// A JSON array whose elements are each read by `read_element`; null or any other kind refused.
template <class T, class F>
std::expected<void, Error> read_list(Reader& r, std::vector<T>& out, F&& read_element) {
    if (r.peek() == Token::error) {
        return std::unexpected(r.error());
    }
    if (r.peek() != Token::begin_array) {
        // Naming the offending value can itself fail, in which case that error is passed on
        // instead.
        auto found = kt_json::Found::of(r);
        return std::unexpected(found ? refused(kt_json::invalid_type(*found, "a sequence"))
                                     : found.error());
    }
    r.advance();
    while (r.peek() != Token::end_array) {
        if (r.peek() == Token::error) {
            return std::unexpected(r.error());
        }
        auto element = read_element(r);
        // One bad element fails the whole list. Elements already in `out` are left there;
        // read_history drops them with its local History.
        if (!element) {
            return std::unexpected(element.error());
        }
        out.push_back(std::move(*element));
    }
    // Steps over the closing bracket so that the enclosing record goes on with its next key.
    r.advance();
    return {};
}

std::expected<History, Error> read_history(std::string_view text) {
    static constexpr std::array<std::string_view, 2> kKeys = {"sessions", "guests"};
    Reader r(text);
    History read;
    // No `given` is asked for, so both lists are optional and {} reads as an empty history.
    auto ok = kt_json::read_record(r, kKeys, "struct History",
                                   [&](std::size_t i, Reader& rr) -> std::expected<void, Error> {
                                       return i == 0 ? read_list(rr, read.sessions, read_session)
                                                     : read_list(rr, read.guests, read_guest);
                                   });
    if (!ok) {
        return std::unexpected(ok.error());
    }
    // The record may be followed by more text. A reader error keeps its own message; a further
    // valid token, as in "{} {}", is refused below.
    if (r.peek() == Token::error) {
        return std::unexpected(r.error());
    }
    if (r.peek() != Token::end) {
        return std::unexpected(refused("trailing characters"));
    }
    return read;
}

// Syncing the file does not cover its name: the rename is a change to the folder and needs its own
// sync to survive a power loss.
std::expected<void, IoError> sync_dir(const fs::path& folder) {
    const FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        return std::unexpected(errno_error());
    }
    // Some file systems cannot sync a folder; the file itself is on the disk already.
    if (::fsync(dir.fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
        return std::unexpected(errno_error());
    }
    return {};
}

std::expected<void, IoError> write_synced(const fs::path& path, std::string_view bytes) {
    // O_TRUNC discards what an earlier failed save may have left. A newly created file is for its
    // owner alone, and the rename carries that mode over.
    FileHandle f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (f.fd < 0) {
        return std::unexpected(errno_error());
    }
    // A write may take just part of the bytes, so `done` moves on by what was accepted; an
    // interrupted call accepted none and repeats the same range.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno_error());
        }
        done += static_cast<std::size_t>(n);
    }
    const int synced = ::fsync(f.fd);
    // The exchange leaves -1 behind, so the destructor does not close again. The result counts
    // because some file systems report a write error only at close.
    const int closed = ::close(std::exchange(f.fd, -1));
    if (synced != 0 || closed != 0) {
        return std::unexpected(errno_error());
    }
    return {};
}

} // namespace

std::optional<History> read_history_text(std::string_view text) {
    auto read = read_history(text);
    if (!read) {
        return std::nullopt;
    }
    // Rebuilt oldest first through the recording rules, so the file's order stays and every
    // entry that a nearer one matches is dropped.
    History h;
    // Sessions A(3), B(2), A(1) are replayed as A(1), B(2), A(3): the last step removes A(1),
    // leaving A(3), B(2). In an overlong list the entries at the end of the file are the ones
    // pushed out.
    for (auto it = read->sessions.rbegin(); it != read->sessions.rend(); ++it) {
        record_session(h, std::move(*it));
    }
    for (auto it = read->guests.rbegin(); it != read->guests.rend(); ++it) {
        record_guest(h, it->name, it->at);
    }
    return h;
}

// Never fails: an absent file and a malformed one both start as empty, and the file is left as it
// is until the next save.
History load(const fs::path& folder) {
    const auto text = read_file(folder / kFileName);
    if (!text) {
        return {};
    }
    return read_history_text(*text).value_or(History{});
}

// An error does not always mean the old file is still there: if only the final folder sync fails,
// the new one is already in place.
std::expected<void, IoError> save(const History& history, const fs::path& folder) {
    std::error_code ec;
    // An existing folder is no error; missing parents are created too.
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(IoError{ec});
    }
    const fs::path temp = folder / kTempName;
    // The content reaches the disk before the rename, so a crash leaves the old file or the
    // new one, never a cut one.
    if (auto w = write_synced(temp, to_pretty_text(history)); !w) {
        return w;
    }
    if (::rename(temp.c_str(), (folder / kFileName).c_str()) != 0) {
        return std::unexpected(errno_error());
    }
    return sync_dir(folder);
}

} // namespace kt_desktop::history
