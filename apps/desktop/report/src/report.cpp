/*
 * Builds the report in two stages: write_report gathers settings, checks, port names and log
 * paths, then write_report_zip packs the resulting JSON document beside the session summary and
 * the log tails. The contents of each entry are masked just before they join the archive. The
 * archive is made under a temporary name in the destination folder and renamed only once closed,
 * so a half-written zip never appears under the chosen name. A failure while packing or renaming
 * removes the temporary file and returns the error as text, whereas a log that cannot be read is
 * merely skipped.
 */
#include "kt_desktop/report/report.hpp"

#include "kt_desktop/publish/lists.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_json/writer.hpp"
#include "utf8_lossy.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <list>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>
#include <zip.h>

namespace kt_desktop::report {

namespace fs = std::filesystem;
using kt_json::Array;
using kt_json::Object;
using kt_json::Value;

namespace {

// The zip format's earliest date, 1980-01-01 00:00:00, in MS-DOS form: the report's bytes do
// not tell when it was made beyond what its entries say.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint32_t kDeflateLevel = 6;

Value strings_value(const std::vector<std::string>& list) {
    Array array;
    for (const std::string& s : list) {
        array.emplace_back(s);
    }
    return array;
}

// The zip being written, discarded (nothing left on disk by the writer) unless closed.
class ZipWriter {
public:
    static std::expected<ZipWriter, std::string> create(const fs::path& path) {
        int code = 0;
        // ZIP_TRUNCATE makes a leftover file at `path` count as empty.
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (archive == nullptr) {
            // A failed zip_open leaves no archive to ask, only a code, so a zip_error_t is built
            // for its text, which is copied before zip_error_fini releases it.
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            return std::unexpected(std::move(text));
        }
        return ZipWriter(archive);
    }
    // The source is left with a null archive, so only one object discards it. Moving a list hands
    // over its nodes, so buffers already given to libzip keep their addresses.
    ZipWriter(ZipWriter&& other) noexcept
        : archive_(std::exchange(other.archive_, nullptr)), data_(std::move(other.data_)) {}
    ZipWriter& operator=(ZipWriter&&) = delete;
    // Covers each early return before a successful close. The body runs before `data_` is
    // destroyed, while the archive's sources still point into it.
    ~ZipWriter() {
        if (archive_ != nullptr) {
            zip_discard(archive_);
        }
    }

    std::expected<void, std::string> add(std::string_view name, std::string data) {
        // The writer reads the bytes only when the archive is closed.
        const std::string& kept = data_.emplace_back(std::move(data));
        // The final 0 tells libzip not to free the bytes, which stay owned by `data_`. That is a
        // list because a growing vector would move its strings, and a short string holds its bytes
        // inside the object itself.
        zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
        if (source == nullptr) {
            return std::unexpected(std::string(zip_strerror(archive_)));
        }
        const std::string entry(name);
        // On success the archive owns `source`, so it is freed by hand only on failure. No
        // overwrite flag is given, so a name already in the archive is an error.
        zip_int64_t index = zip_file_add(archive_, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(std::string(zip_strerror(archive_)));
        }
        auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
            zip_file_set_dostime(archive_, at, kDosTime, kDosDate, 0) != 0) {
            return std::unexpected(std::string(zip_strerror(archive_)));
        }
        return {};
    }

    std::expected<void, std::string> close() {
        // Compression and writing happen here. When zip_close fails the handle remains valid, so
        // `archive_` stays set and the destructor discards it.
        if (zip_close(archive_) != 0) {
            return std::unexpected(std::string(zip_strerror(archive_)));
        }
        archive_ = nullptr;
        return {};
    }

private:
    explicit ZipWriter(zip_t* archive) : archive_(archive) {}

    zip_t* archive_;
    std::list<std::string> data_;
};

std::expected<void, std::string> write_json_entry(const std::vector<Redaction>& redactions,
                                                  ZipWriter& zip, std::string_view name,
                                                  const Value& value) {
    // Masking a copy leaves the caller's document unchanged. The settings inside the diagnostics
    // pass through the masks a second time here.
    Value copy = value;
    redact_json(redactions, copy);
    return zip.add(name, kt_json::to_pretty(copy, 2));
}

// The kept bytes as the entry's text: lines split at LF (a CR before it dropped), each masked,
// joined by LF with none at the end.
std::string log_entry_text(std::string_view kept, const std::vector<Redaction>& redactions) {
    // The tail can begin in the middle of a character, so it goes through utf8_lossy before it is
    // split. "a\r\nb\n" gives "a\nb": after the last LF `from` equals the size and the loop ends
    // without adding an empty line.
    const std::string text = utf8_lossy(kept);
    std::string out;
    std::size_t from = 0;
    bool first = true;
    while (from < text.size()) {
        std::size_t lf = text.find('\n', from);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        std::string_view line(text.data() + from, end - from);
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A flag rather than a test for an empty `out`: a leading blank line adds nothing to
        // `out`, yet its line break must be kept.
        if (!first) {
            out += '\n';
        }
        first = false;
        out += redact_personal(line, redactions);
        if (lf == std::string::npos) {
            break;
        }
        from = lf + 1;
    }
    return out;
}

std::string io_error(const std::error_code& error) {
    return error.message();
}

std::optional<std::string> read_tail(const fs::path& path, std::uint64_t max_bytes) {
    // Non-blocking: a FIFO named like a log must not hold the report; only regular files count.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The size is taken once, so bytes appended later are not read. A 10 MiB file with a limit
        // of 8 MiB is read from offset 2 MiB.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t keep = std::min(size, max_bytes);
        std::string bytes(static_cast<std::size_t>(keep), '\0');
        std::size_t got = 0;
        // pread may return less than asked, so it is repeated from the offset reached. An
        // interrupted call is retried; the end of the file or another error stops the loop with
        // the bytes read so far.
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got,
                                      static_cast<off_t>(size - keep + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        // A log cut shorter meanwhile gives what was there.
        bytes.resize(got);
        out = std::move(bytes);
    }
    ::close(fd);
    // An empty regular file gives an empty string and so still gets an entry; nullopt means that
    // the file could not be opened or examined, or is not a regular one.
    return out;
}

} // namespace

OsInfo os_info() {
    // These values stand when uname fails.
    OsInfo info{.arch = "x86_64", .cpus = 0, .version = "Linux"};
    utsname name{};
    if (::uname(&name) == 0) {
        info.arch = name.machine;
        info.version = fmt::format("{} ({})", name.sysname, name.release);
    }
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure, which would become a huge number if cast; 0 stands for an
    // unknown count.
    info.cpus = cpus > 0 ? static_cast<std::uint64_t>(cpus) : 0;
    return info;
}

kt_json::Value settings_snapshot(const settings::Settings& settings,
                                 const std::vector<Redaction>& redactions) {
    Value value = settings::settings_to_value(settings);
    redact_json(redactions, value);
    return value;
}

// write_report passes the settings already masked; the other parts go in as they are and rely on
// write_json_entry. A missing `daw` is written as null rather than left out.
kt_json::Value diagnostics_document(std::string_view version, kt_json::Value settings_snapshot,
                                    const checks::SystemCheck& check, const MidiPortNames& midi,
                                    const OsInfo& os) {
    Array checks;
    for (const checks::Check& row : check.checks) {
        checks.push_back(checks::check_value(row));
    }
    return Object{
        {"app", Object{{"name", "Kestrune"}, {"version", std::string(version)}}},
        {"audioOutputs", strings_value(check.audio_outputs)},
        {"checks", std::move(checks)},
        {"daw", check.daw ? Value(*check.daw) : Value()},
        {"displays", publish::display_to_value(check.displays)},
        {"midi",
         Object{{"inputs", strings_value(midi.inputs)}, {"outputs", strings_value(midi.outputs)}}},
        {"os", Object{{"arch", os.arch}, {"cpus", os.cpus}, {"version", os.version}}},
        {"settings", std::move(settings_snapshot)},
    };
}

std::string default_report_name(const std::tm& local) {
    // tm_year counts from 1900 and tm_mon from 0, so January is "01"; 9:05 gives "0905". Two
    // reports made within the same minute get the same proposed name.
    return fmt::format("kestrune-rapport-{:04}-{:02}-{:02}-{:02}{:02}.zip", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
}

fs::path with_report_extension(fs::path chosen) {
    // "rapport" becomes "rapport.zip", but "rapport.v2" is left alone, since ".v2" already counts
    // as an extension.
    if (!chosen.has_extension()) {
        chosen += ".zip";
    }
    return chosen;
}

fs::path report_temp_path(const fs::path& destination) {
    // "a/rapport.zip" gives "a/rapport.zip.part": the same folder, so the final rename stays
    // within one file system.
    fs::path temp = destination;
    temp.replace_extension("zip.part");
    return temp;
}

std::expected<void, std::string> write_report_zip(const fs::path& destination,
                                                  const std::vector<Redaction>& redactions,
                                                  const kt_json::Value& diagnostics,
                                                  const std::optional<kt_json::Value>& session,
                                                  const std::vector<fs::path>& log_files) {
    std::error_code error;
    if (destination.has_parent_path()) {
        // Folders that already exist are not an error.
        fs::create_directories(destination.parent_path(), error);
        if (error) {
            return std::unexpected(io_error(error));
        }
    }
    const fs::path temp = report_temp_path(destination);
    // The lambda bounds the ZipWriter's life: on each way out the archive is closed or discarded
    // before the rename or the removal below.
    auto written = [&]() -> std::expected<void, std::string> {
        auto zip = ZipWriter::create(temp);
        if (!zip) {
            return std::unexpected(zip.error());
        }
        if (auto added = write_json_entry(redactions, *zip, "diagnostics.json", diagnostics);
            !added) {
            return added;
        }
        if (session) {
            if (auto added = write_json_entry(redactions, *zip, "session.json", *session); !added) {
                return added;
            }
        }
        // Files are served in the order given. With logs of 5, 5 and 1 MiB, the first is kept
        // whole, the second gives its last 3 MiB and the third is not opened.
        std::uint64_t budget = kLogBudget;
        for (const fs::path& file : log_files) {
            if (budget == 0) {
                break;
            }
            std::optional<std::string> bytes = read_tail(file, budget);
            if (!bytes) {
                continue;
            }
            const std::size_t keep = bytes->size();
            const std::string_view kept = *bytes;
            std::string name =
                file.has_filename() ? utf8_lossy(file.filename().native()) : std::string("log.txt");
            if (auto added = zip->add("logs/" + name, log_entry_text(kept, redactions)); !added) {
                return added;
            }
            // read_tail returns at most `budget` bytes, so this cannot wrap below zero. Bytes read
            // are counted, not the masked text, whose length may differ.
            budget -= keep;
        }
        return zip->close();
    }();
    if (written) {
        // The rename replaces an existing file in one step, so an earlier report of that name
        // stays whole until the new one is complete.
        fs::rename(temp, destination, error);
        if (!error) {
            return {};
        }
        written = std::unexpected(io_error(error));
    }
    // The part file may hold the masked report only in part, or unmasked data the zip writer
    // had not finished with; nothing of it is worth keeping.
    fs::remove(temp, error);
    // An error from the removal is ignored; the caller gets the one that stopped the report.
    return written;
}

std::expected<void, std::string> write_report(const settings::Settings& settings,
                                              const std::vector<std::string>& account_texts,
                                              const fs::path& destination,
                                              const ReportSources& sources) {
    // One list serves the settings and all later entries, so a personal text gets the same mask
    // throughout the report.
    const std::vector<Redaction> redactions = redaction_list(account_texts);
    const checks::SystemCheck check =
        sources.system_check ? sources.system_check() : checks::SystemCheck{};
    const MidiPortNames midi = sources.midi_ports ? sources.midi_ports() : MidiPortNames{};
    Value diagnostics = diagnostics_document(
        sources.version, settings_snapshot(settings, redactions), check, midi, os_info());
    const std::vector<fs::path> logs =
        sources.log_files ? sources.log_files() : std::vector<fs::path>{};
    // When last_session returns nothing, the archive simply has no session.json.
    return write_report_zip(destination, redactions, diagnostics, last_session(), logs);
}

} // namespace kt_desktop::report
