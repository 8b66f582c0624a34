/*
 * Verifies a downloaded package and replaces the installed program folder with its contents.
 * install_package first checks the signature and the signed comment, then unpacks the zip into a
 * staging folder beside the installation, records the top-level names in a manifest, and finally
 * swaps the two folders. The order matters: nothing is unpacked before the signature holds, and
 * the installed folder is not touched until the staging folder is complete. Failures come back as
 * text in std::expected, and the staging folder is removed on the way out.
 */
#include "kt_desktop/updater/updater.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <zip.h>

namespace kt_desktop::updater {

namespace fs = std::filesystem;

namespace {

// Removes a staging folder on every way out, unless the folder was swapped in.
class StagingDir {
public:
    // Only stores the path. The folder itself is created later by install_package, which first
    // clears whatever an interrupted run left there.
    explicit StagingDir(fs::path path) : path_(std::move(path)) {}
    ~StagingDir() {
        std::error_code ignored;
        // After an exchange this path holds the old installation, so this call is what deletes it.
        // After a plain rename nothing is left at the path and the call does nothing. The error
        // code overload keeps a failed removal from throwing out of a destructor.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// An entry name that stays inside the folder it is unpacked into: relative, without "." or
// ".." components, backslashes or empty components.
bool safe_entry_name(std::string_view name) {
    // Backslashes and NUL bytes are refused anywhere in the name, while a slash is refused only at
    // the front, where it would make the path absolute and let it replace the staging folder when
    // the two are joined.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return false;
    }
    // Folder entries end in a slash. Dropping it keeps "lib/" from being treated differently from
    // "lib".
    if (name.back() == '/') {
        name.remove_suffix(1);
    }
    // Takes one component per round: "lib/../x" yields "lib", then "..", and is refused. A name
    // such as "..data" passes, because only whole components are compared.
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    }
    return true;
}

// Copies one archive entry into a new file. The size is the one announced in the archive and acts
// as an upper bound while copying. A failure can leave a partial file behind, which goes with the
// staging folder.
std::expected<void, std::string> write_entry(zip_t* archive, zip_uint64_t index,
                                             const fs::path& target, mode_t mode,
                                             std::uint64_t size) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(archive, index, 0),
                                                          zip_fclose);
    if (!in) {
        return std::unexpected(std::string(zip_strerror(archive)));
    }
    // O_EXCL: a name met twice in one archive is refused rather than overwritten.
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return std::unexpected(
            fmt::format("{}: {}", target.filename().string(), std::strerror(errno)));
    }
    // The stream takes over the descriptor, so fclose also closes fd. The descriptor is still used
    // directly for fsync below.
    std::unique_ptr<FILE, decltype(&std::fclose)> out(::fdopen(fd, "wb"), std::fclose);
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            return std::unexpected(std::string(zip_file_strerror(in.get())));
        }
        if (n == 0) {
            break;
        }
        // The bound is tested before each write. With an announced size of 100000, reads of 65536
        // and 34464 bytes reach it exactly and pass; one byte more ends the copy.
        total += static_cast<std::uint64_t>(n);
        if (total > size || std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) !=
                                static_cast<std::size_t>(n)) {
            return std::unexpected(std::string("package entry larger than announced"));
        }
    }
    // fflush has to come first: it hands the stream's buffer to the kernel, and fsync can only
    // push to disk what the kernel already has. This way the file's data is on disk before the
    // folder is swapped in.
    if (std::fflush(out.get()) != 0 || ::fsync(fd) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    return {};
}

// Unpacks the archive from memory into an existing folder and stops at the first entry that breaks
// a rule. Entries written before that stay there, so the caller has to discard the folder on
// failure.
std::expected<void, std::string> unpack(std::span<const std::uint8_t> package, const fs::path& into,
                                        const UpdaterConfig& config) {
    zip_error_t error;
    zip_error_init(&error);
    // The zero means libzip does not free the buffer. The package bytes must therefore stay alive
    // until the archive is closed.
    zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_t* raw = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (raw == nullptr) {
        // zip_open_from_source takes ownership of the source only when it succeeds, so the source
        // is freed by hand on this path and not after it.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(fmt::format("package is not a zip archive: {}", text));
    }
    zip_error_fini(&error);
    // zip_discard closes the archive without writing anything back, which suits one opened
    // read-only.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, zip_discard);
    const zip_int64_t count = zip_get_num_entries(raw, 0);
    std::uint64_t unpacked = 0;
    bool has_program = false;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(raw, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
            return std::unexpected(std::string(zip_strerror(raw)));
        }
        const std::string_view name = st.name;
        if (!safe_entry_name(name)) {
            return std::unexpected(fmt::format("package entry outside the folder: {}", name));
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(raw, index, 0, &system, &attributes);
        // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 shifted by 16
        // is octal 100755, a regular executable file. For other systems the mode counts as 0,
        // meaning unknown, and the type check below is skipped.
        const mode_t unix_mode = system == ZIP_OPSYS_UNIX ? (attributes >> 16) : 0;
        // A link could point anywhere; the package carries plain files and folders only.
        if (unix_mode != 0 && !S_ISREG(unix_mode) && !S_ISDIR(unix_mode)) {
            return std::unexpected(fmt::format("package entry is not a plain file: {}", name));
        }
        const fs::path target = into / fs::path(std::string(name));
        std::error_code made;
        // Either sign is enough to make the entry a folder. Such entries skip the rest of the
        // loop, so a folder bearing the program's name does not count as the program.
        if (name.back() == '/' || S_ISDIR(unix_mode)) {
            fs::create_directories(target, made);
            if (made) {
                return std::unexpected(made.message());
            }
            continue;
        }
        // Adds the announced size before the entry is written, so an archive over the limit is
        // refused without unpacking the entry that exceeds it. write_entry then holds the entry to
        // that announced size.
        unpacked += st.size;
        if (unpacked > config.max_unpacked_bytes) {
            return std::unexpected(std::string("package unpacks to too many bytes"));
        }
        // An archive may list "lib/a.so" without an entry for "lib/", so the parent folders are
        // created here.
        fs::create_directories(target.parent_path(), made);
        if (made) {
            return std::unexpected(made.message());
        }
        // Only the execute bits of the archive's mode count, and any one of them gives 0755.
        // Set-user-ID and write bits for others are dropped; the umask may narrow the result
        // further.
        const mode_t mode = (unix_mode & 0111) != 0 ? 0755 : 0644;
        if (auto written = write_entry(raw, index, target, mode, st.size); !written) {
            return written;
        }
        // The match is on the full entry name, so a program inside a subfolder counts only if the
        // configured name includes that subfolder.
        has_program = has_program || name == config.program;
    }
    if (!has_program) {
        return std::unexpected(fmt::format("package without the program {}", config.program));
    }
    return {};
}

// Lists direct children only. On a failure the set may be incomplete, so callers must look at the
// error before using it.
std::set<std::string> top_level_names(const fs::path& folder, std::error_code& error) {
    std::set<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// The names the last installation recorded; empty when there is no manifest.
std::set<std::string> manifest_names(const fs::path& folder) {
    std::set<std::string> names;
    std::ifstream in(folder / std::string(kManifestName));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            names.insert(line);
        }
    }
    return names;
}

// The swap replaces the whole folder and the old contents go with the staging folder, so the
// folder must be the program's own: everything in it is either named by the manifest of the
// last installation or by the new package.
std::expected<void, std::string> check_own_folder(const fs::path& install,
                                                  const std::set<std::string>& incoming) {
    std::error_code error;
    const auto present = top_level_names(install, error);
    if (error) {
        return std::unexpected(fmt::format("{}: {}", install.string(), error.message()));
    }
    const auto recorded = manifest_names(install);
    for (const std::string& name : present) {
        if (name != kManifestName && !recorded.contains(name) && !incoming.contains(name)) {
            return std::unexpected(fmt::format(
                "{} holds {}, which is not part of the program; install the program into a "
                "folder of its own",
                install.string(), name));
        }
    }
    return {};
}

// Writes one name per line, the form manifest_names reads back at the next update.
std::expected<void, std::string> write_manifest(const fs::path& folder,
                                                const std::set<std::string>& names) {
    std::ofstream out(folder / std::string(kManifestName), std::ios::trunc);
    for (const std::string& name : names) {
        out << name << '\n';
    }
    out.flush();
    if (!out) {
        return std::unexpected(fmt::format("{}: cannot be written", kManifestName));
    }
    return {};
}

} // namespace

std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 std::string_view signature,
                                                 std::string_view offered_version,
                                                 const UpdaterConfig& config) {
    auto key = parse_public_key(config.public_key);
    if (!key) {
        return std::unexpected(key.error());
    }
    auto parsed = parse_signature(signature);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (auto verified = verify(*key, *parsed, package); !verified) {
        return std::unexpected(verified.error());
    }
    // The comment is covered by the signature, so it is consulted only after verify has succeeded.
    if (auto labelled = check_trusted_comment(parsed->trusted_comment, offered_version, config);
        !labelled) {
        return labelled;
    }
    const fs::path install = config.install_dir;
    // A path with a trailing slash, such as "/opt/app/", has no filename part and is refused,
    // since the staging name is built from that part.
    if (install.empty() || !install.has_filename()) {
        return std::unexpected(std::string("no installation folder"));
    }
    // Beside the installed folder, on the same file system, so that the swap is one rename.
    StagingDir staging(install.parent_path() / (install.filename().string() + ".kt-update"));
    std::error_code error;
    fs::remove_all(staging.path(), error);
    // create_directory also returns false when the folder already exists, so a leftover that could
    // not be removed ends the installation here.
    if (!fs::create_directory(staging.path(), error)) {
        return std::unexpected(fmt::format("{}: {}", staging.path().string(), error.message()));
    }
    if (auto unpacked = unpack(package, staging.path(), config); !unpacked) {
        return unpacked;
    }
    auto incoming = top_level_names(staging.path(), error);
    if (error) {
        return std::unexpected(error.message());
    }
    // The manifest does not list itself. If the package brings a file of that name, write_manifest
    // overwrites it.
    incoming.erase(std::string(kManifestName));
    if (auto written = write_manifest(staging.path(), incoming); !written) {
        return written;
    }
    ::chmod(staging.path().c_str(), 0755);
    // An exchange needs both folders to exist, so a first installation takes the plain rename
    // instead.
    if (fs::exists(install, error)) {
        if (auto own = check_own_folder(install, incoming); !own) {
            return own;
        }
    } else {
        fs::rename(staging.path(), install, error);
        if (error) {
            return std::unexpected(error.message());
        }
        return {};
    }
    // Both folders trade places at once: a program started at any moment finds either the old
    // files or the new ones, never a mixture. The old ones then go with the staging folder.
    if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) !=
        0) {
        return std::unexpected(fmt::format("swap: {}", std::strerror(errno)));
    }
    return {};
}

} // namespace kt_desktop::updater
