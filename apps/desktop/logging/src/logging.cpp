#include "init.hpp"
#include "kestrune_lib/paths.hpp"
#include "kt_core/arith.hpp"
#include "kt_core/log_format.hpp"
#include "kt_desktop/version.hpp"
#include "non_blocking.hpp"
#include "rolling_file.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrune_lib::logging {

namespace fs = std::filesystem;
namespace klog = kt_core::log;

namespace {

constexpr uint64_t kKeepDays = 7;

class FileSink final : public klog::Sink {
public:
    FileSink(klog::Filter filter, std::shared_ptr<NonBlockingWriter> writer)
        : filter_(std::move(filter)), writer_(std::move(writer)) {}

    bool enabled(klog::Level level, std::string_view target) const override {
        return filter_.enabled(level, target);
    }
    void write(const klog::Record& record) override {
        writer_->push(record.time, klog::format_record(record));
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
    std::error_code ec;
    fs::create_directories(options.folder, ec);
    const uint64_t removed =
        remove_old_logs(options.folder, kKeepDays, std::chrono::file_clock::from_sys(options.now));

    LogGuard guard;
    auto file = RollingFile::open(RollingOptions{.folder = options.folder}, options.now);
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
    return init_with(InitOptions{
        .folder = paths::logs_dir(),
        .now = std::chrono::system_clock::now(),
        .version = kt_desktop::kProgramVersion,
        .filter = klog::env_filter(),
    });
}

} // namespace kestrune_lib::logging
