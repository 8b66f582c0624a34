#include "init.hpp"
#include "kestrune_lib/paths.hpp"
#include "kt_core/arith.hpp"
#include "kt_core/log_format.hpp"
#include "kt_desktop/version.hpp"
#include "non_blocking.hpp"
#include "rolling_file.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrune_lib::logging {

namespace fs = std::filesystem;
namespace klog = kt_core::log;

namespace {

constexpr uint64_t kKeepDays = 7;

// A record quoting what a peer or the server sent could otherwise fill the disk (and the
// writer's queue) with one line of megabytes.
std::string cap_line(std::string line) {
    if (line.size() <= kMaxLineBytes) {
        return line;
    }
    std::size_t keep = kMaxLineBytes;
    // Cut at the start of a character, not inside one.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) {
        --keep;
    }
    const std::size_t cut = line.size() - keep;
    line.resize(keep);
    line += fmt::format(" [{} bytes cut]\n", cut);
    return line;
}

class FileSink final : public klog::Sink {
public:
    FileSink(klog::Filter filter, std::shared_ptr<NonBlockingWriter> writer)
        : filter_(std::move(filter)), writer_(std::move(writer)) {}

    bool enabled(klog::Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    void write(const klog::Record& record) override {
        writer_->push(record.time, cap_line(klog::format_record(record)));
    }

private:
    klog::Filter filter_;
    std::shared_ptr<NonBlockingWriter> writer_;
};

// Without a log file every record is discarded before it is formatted.
class DiscardSink final : public klog::Sink {
public:
    bool enabled(klog::Level, std::string_view) const override { return false; }
    void write(const klog::Record&) override {}
};

// The program ends with exit() from inside its event loop, never dropping its LogGuard; the
// writers still alive then are drained here so that the last lines before the end reach the
// file.
struct LiveWriters {
    std::mutex mutex;
    std::vector<std::weak_ptr<NonBlockingWriter>> writers;
};

LiveWriters& live_writers() {
    static auto* live = new LiveWriters;
    return *live;
}

std::vector<std::shared_ptr<NonBlockingWriter>> take_live() {
    LiveWriters& live = live_writers();
    std::lock_guard lock(live.mutex);
    std::vector<std::shared_ptr<NonBlockingWriter>> alive;
    std::erase_if(live.writers, [](const auto& w) { return w.expired(); });
    for (const auto& weak : live.writers) {
        if (auto writer = weak.lock()) {
            alive.push_back(std::move(writer));
        }
    }
    return alive;
}

void shutdown_live_writers() {
    for (const auto& writer : take_live()) {
        writer->shutdown();
    }
}

void register_live(const std::shared_ptr<NonBlockingWriter>& writer) {
    static std::once_flag at_exit;
    LiveWriters& live = live_writers();
    std::call_once(at_exit, [] { std::atexit(shutdown_live_writers); });
    std::lock_guard lock(live.mutex);
    live.writers.push_back(writer);
}

} // namespace

LogGuard::LogGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}

LogGuard::~LogGuard() {
    if (writer_) {
        writer_->shutdown();
    }
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        if (writer_) {
            writer_->shutdown();
        }
        writer_ = std::move(other.writer_);
    }
    return *this;
}

uint64_t LogGuard::dropped_lines() const {
    return writer_ ? writer_->dropped() : 0;
}

void flush_live_writers(std::chrono::milliseconds limit) {
    for (const auto& writer : take_live()) {
        writer->flush(limit);
    }
}

uint64_t remove_old_logs(const fs::path& folder, uint64_t days, fs::file_time_type now) {
    // Compared in whole seconds plus a remainder of 100 ns units, the resolution file times
    // have on the other platform, so both decide an age at the limit alike.
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    constexpr int64_t kTicksPerSecond = 10'000'000;
    const uint64_t limit_seconds = kt_core::sat_mul<uint64_t>(days, 86'400);
    uint64_t removed = 0;
    for (const fs::path& path : paths::list_log_files(folder)) {
        std::error_code ec;
        const fs::file_time_type written = fs::last_write_time(path, ec);
        if (ec || written > now) {
            continue;
        }
        const int64_t age = std::chrono::floor<Ticks>(now - written).count();
        const auto whole = static_cast<uint64_t>(age / kTicksPerSecond);
        const bool remainder = age % kTicksPerSecond != 0;
        if (whole < limit_seconds || (whole == limit_seconds && !remainder)) {
            continue;
        }
        if (fs::remove(path, ec)) {
            ++removed;
        }
    }
    return removed;
}

LogGuard init_with(const InitOptions& options) {
    // Nothing is created, read or deleted in a folder that is not ours alone.
    uint64_t removed = 0;
    std::optional<std::unique_ptr<RollingFile>> file;
    if (options.folder.empty()) {
        // init has said why there is no folder.
    } else if (auto made = paths::make_private_dir(options.folder); !made) {
        std::fprintf(stderr, "Kestrune runs without a log file: %s\n", made.error().c_str());
    } else {
        removed = remove_old_logs(options.folder, kKeepDays,
                                  std::chrono::file_clock::from_sys(options.now));
        if (auto opened =
                RollingFile::open(RollingOptions{.folder = options.folder}, options.now)) {
            file = std::move(*opened);
        }
    }

    LogGuard guard;
    std::shared_ptr<klog::Sink> sink;
    if (file) {
        auto writer = std::make_shared<NonBlockingWriter>(*std::move(file));
        if (writer->running()) {
            register_live(writer);
            sink = std::make_shared<FileSink>(options.filter, writer);
            guard = LogGuard(std::move(writer));
        }
    }
    if (!sink) {
        sink = std::make_shared<DiscardSink>();
    }
    klog::set_sink(std::move(sink));
    install_panic_hook();
    KT_LOG_INFO("kestrune_lib::logging", "Kestrune {} started ({} old log file(s) removed)",
                options.version, removed);
    return guard;
}

LogGuard init() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) {
        return LogGuard{};
    }
    auto folder = paths::logs_dir();
    if (!folder) {
        std::fprintf(stderr, "Kestrune runs without a log file: %s\n", folder.error().c_str());
    }
    return init_with(InitOptions{
        .folder = folder.value_or(fs::path{}),
        .now = std::chrono::system_clock::now(),
        .version = kt_desktop::kProgramVersion,
        .filter = klog::env_filter(),
    });
}

} // namespace kestrune_lib::logging
