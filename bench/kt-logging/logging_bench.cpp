// What logging costs the emitting thread: a record the filter rejects, the line formatting, the
// queue push alone (one and several producers), and the whole path into the program's log file
// with its writer thread running.

#include "kt_core/log_filter.hpp"
#include "kt_core/log_format.hpp"
#include "src/init.hpp"
#include "src/non_blocking.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
namespace klog = kt_core::log;
using kestrune_lib::logging::LineWriter;
using kestrune_lib::logging::NonBlockingWriter;

// Stands in for the program's sink so that only the decision is measured; a record that did pass
// would be discarded.
class FilterOnlySink final : public klog::Sink {
public:
    bool enabled(klog::Level level, std::string_view target) const override {
        // The default filter is fetched on each query, so the cost of fetching it is part of the
        // figure.
        return klog::Filter::builtin_default().enabled(level, target);
    }
    void write(const klog::Record&) override {}
};

void BM_RejectedRecord(benchmark::State& state) {
    auto previous = klog::set_sink(std::make_shared<FilterOnlySink>());
    int i = 0;
    for (auto _ : state) {
        KT_LOG_DEBUG("kt_transport::turn", "refresh {}", i++);
    }
    klog::set_sink(previous);
}
BENCHMARK(BM_RejectedRecord)->ThreadRange(1, 4);

void BM_FormatRecord(benchmark::State& state) {
    // Fields and timestamp are made once, outside the loop, so neither the clock nor the vector's
    // allocation counts towards formatting.
    const std::vector<klog::Field> fields = {{"peer", "2"}};
    const klog::Record record{klog::Level::Info, "kt_transport::turn", "allocated relay 10.0.0.1",
                              fields, std::chrono::system_clock::now()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(klog::format_record(record));
    }
}
BENCHMARK(BM_FormatRecord);

// Discards each line, which leaves the queue itself as the main cost.
class NullWriter final : public LineWriter {
public:
    void write_line(std::chrono::system_clock::time_point, std::string_view line) override {
        benchmark::DoNotOptimize(line.data());
    }
};

// Shared by all threads of one BM_QueuePush run; thread 0 creates and deletes it.
NonBlockingWriter* g_writer = nullptr;

void BM_QueuePush(benchmark::State& state) {
    // The library holds all threads at the start of the timed loop and again at its end. The
    // others therefore see the pointer only after it is set, and the deletion further down comes
    // after the last push.
    if (state.thread_index() == 0) {
        g_writer = new NonBlockingWriter(std::make_unique<NullWriter>());
    }
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        // The 80-character string is built for every push, so its construction is included, while
        // the time is read once beforehand.
        g_writer->push(now, std::string(80, 'x'));
    }
    if (state.thread_index() == 0) {
        // Read before the writer is deleted, and by one thread only: counters are summed over
        // threads, so setting it in each would multiply the total.
        state.counters["dropped"] = static_cast<double>(g_writer->dropped());
        delete g_writer;
    }
}
// Runs with 1, 2 and 4 producers, judged by wall-clock time.
BENCHMARK(BM_QueuePush)->ThreadRange(1, 4)->UseRealTime();

void BM_RecordIntoLogFile(benchmark::State& state) {
    std::string templ = (fs::temp_directory_path() / "kt-log-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on `templ` is the real folder's
    // path.
    if (::mkdtemp(templ.data()) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    auto previous = klog::current_sink();
    uint64_t dropped = 0;
    {
        // The inner scope ends the guard's life before the old sink is restored and the folder
        // deleted. The dropped count has to be copied out while the guard still exists.
        kestrune_lib::logging::LogGuard guard =
            kestrune_lib::logging::init_with({.folder = templ,
                                              .now = std::chrono::system_clock::now(),
                                              .version = "bench",
                                              .filter = klog::Filter::builtin_default()});
        int i = 0;
        for (auto _ : state) {
            KT_LOG_INFO("kt_session::host", "guest {} joined", i++);
        }
        dropped = guard.dropped_lines();
    }
    state.counters["dropped"] = static_cast<double>(dropped);
    klog::set_sink(previous);
    fs::remove_all(templ);
}
BENCHMARK(BM_RecordIntoLogFile);

} // namespace
