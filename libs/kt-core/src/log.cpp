#include "kt_core/log.hpp"

#include "kt_core/log_filter.hpp"
#include "kt_core/log_format.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kt_core::log {

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warn:
        return "WARN";
    case Level::Error:
        return "ERROR";
    }
    return "ERROR";
}

std::optional<Level> parse_level(std::string_view text) {
    auto eq = [&](std::string_view word) {
        if (text.size() != word.size()) {
            return false;
        }
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (c != word[i]) {
                return false;
            }
        }
        return true;
    };
    if (eq("trace")) {
        return Level::Trace;
    }
    if (eq("debug")) {
        return Level::Debug;
    }
    if (eq("info")) {
        return Level::Info;
    }
    if (eq("warn")) {
        return Level::Warn;
    }
    if (eq("error")) {
        return Level::Error;
    }
    return std::nullopt;
}

namespace {

// What tests and libraries get until a program installs its own sink: one whole line per
// fwrite, so lines of concurrent threads do not interleave on the unbuffered stream.
class StderrSink final : public Sink {
public:
    bool enabled(Level level, std::string_view target) const override {
        return env_filter().enabled(level, target);
    }
    void write(const Record& record) override {
        const std::string line = format_record(record);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

// Never destroyed: threads still running while the process exits keep logging, and must not
// meet a sink that static destruction has already torn down.
std::shared_ptr<Sink>& sink_slot() {
    static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
    return *sink;
}

std::mutex& sink_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Bumped by every set_sink. Each thread keeps its own reference to the sink of the generation
// it last saw, so a record costs no lock and no shared reference count: real-time threads log
// too, and a contended lock there is a wait on another thread.
std::atomic<uint64_t>& sink_generation() {
    static auto* generation = new std::atomic<uint64_t>(1);
    return *generation;
}

struct CachedSink {
    uint64_t generation = 0;
    std::shared_ptr<Sink> sink;
};

Sink* thread_sink() {
    thread_local CachedSink cached;
    const uint64_t generation = sink_generation().load(std::memory_order_acquire);
    if (cached.generation != generation) {
        cached.sink = current_sink();
        cached.generation = generation;
    }
    return cached.sink.get();
}

} // namespace

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sink_mutex());
    std::shared_ptr<Sink> previous = std::exchange(sink_slot(), std::move(sink));
    sink_generation().fetch_add(1, std::memory_order_release);
    return previous;
}

std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(sink_mutex());
    return sink_slot();
}

bool enabled(Level level, std::string_view target) {
    Sink* sink = thread_sink();
    return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
    Sink* sink = thread_sink();
    if (!sink || !sink->enabled(level, target)) {
        return;
    }
    sink->write(Record{level, target, message, fields, std::chrono::system_clock::now()});
}

} // namespace kt_core::log
