// What exporting a diagnostics report costs with a week of logs: seven daily files of typical
// lines (some with e-mail addresses, home folders and tokens to mask), of which the newest 8 MiB
// are read, masked line by line and deflated into the archive.

#include "kt_desktop/report/report.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace kt_desktop::report;

// One day's log of about `bytes`, lines as the program writes them.
std::string day_of_logs(int day, std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) {
        switch (i % 5) {
        case 0:
            text += fmt::format("2026-12-{:02}T10:{:02}:{:02}.123456Z  INFO kt_transport::turn: "
                                "allocation refreshed on 127.0.0.1:3478 after {} ms\n",
                                day, i % 60, i % 60, i % 900);
            break;
        case 1:
            text += fmt::format("2026-12-{:02}T10:00:00.000001Z  INFO kestrune_lib: signed in as "
                                "marie.curie{}@example.org\n",
                                day, i % 7);
            break;
        case 2:
            text += "2026-12-01T10:00:00.000001Z DEBUG kt_desktop::api: GET "
                    "/v1/sessions?token=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl&x=1\n";
            break;
        case 3:
            text += "2026-12-01T10:00:00.000001Z  WARN kt_files: cannot open "
                    "/home/mcurie/Music/Samples/kick 01.wav: permission denied\n";
            break;
        default:
            text += fmt::format("2026-12-{:02}T10:00:00.000001Z DEBUG kt_session::host: video "
                                "{} kb/s, {} fps, rtt {} ms, loss 0.{}%\n",
                                day, 8000 + i % 4000, 60, 20 + i % 30, i % 10);
        }
    }
    return text;
}

class WeekOfLogs {
public:
    WeekOfLogs() {
        std::string pattern = (fs::temp_directory_path() / "kt-report-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        for (int day = 16; day > 9; --day) {
            const fs::path file = dir_ / fmt::format("kestrune.2026-12-{:02}.log", day);
            std::ofstream(file, std::ios::binary) << day_of_logs(day, 2 * 1024 * 1024);
            files_.push_back(file);
            bytes_ += fs::file_size(file);
        }
    }
    ~WeekOfLogs() { fs::remove_all(dir_); }
    const std::vector<fs::path>& files() const { return files_; }
    const fs::path& dir() const { return dir_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    fs::path dir_;
    std::vector<fs::path> files_;
    std::uint64_t bytes_ = 0;
};

void BM_ExportReportWeekOfLogs(benchmark::State& state) {
    WeekOfLogs logs;
    const auto redactions = redaction_pairs({"Marie Curie", "marie.curie@example.org"},
                                            std::string("mcurie"), std::string("studio-pc"));
    const kt_json::Value diagnostics = kt_json::Object{{"app", "Kestrune"}};
    const fs::path out = logs.dir() / "rapport.zip";
    for (auto _ : state) {
        auto written = write_report_zip(out, redactions, diagnostics, std::nullopt, logs.files());
        if (!written) {
            state.SkipWithError(written.error().c_str());
            break;
        }
    }
    state.counters["log_MiB_on_disk"] = static_cast<double>(logs.bytes()) / (1024.0 * 1024.0);
    state.counters["zip_KiB"] = static_cast<double>(fs::file_size(out)) / 1024.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLogBudget));
}
BENCHMARK(BM_ExportReportWeekOfLogs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RedactLogLine(benchmark::State& state) {
    const auto redactions = redaction_pairs({"Marie Curie", "marie.curie@example.org"},
                                            std::string("mcurie"), std::string("studio-pc"));
    const std::string line = "2026-12-01T10:00:00.000001Z  WARN kt_files: cannot open "
                             "/home/mcurie/Music/kick.wav for marie.curie@example.org token=abc";
    for (auto _ : state) {
        benchmark::DoNotOptimize(redact_personal(line, redactions));
    }
}
BENCHMARK(BM_RedactLogLine);

} // namespace

BENCHMARK_MAIN();
