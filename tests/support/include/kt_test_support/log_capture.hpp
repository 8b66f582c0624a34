#pragma once
// Collects every log record while it lives and puts the previous sink back when it goes, so a
// test can assert on the exact lines the code under test wrote.

#include <algorithm>
#include <kt_core/log.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kt_test_support {

class LogCapture {
public:
    struct Line {
        kt_core::log::Level level;
        std::string target;
        std::string message;
    };

    LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = kt_core::log::set_sink(sink_); }
    ~LogCapture() { kt_core::log::set_sink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

    // The messages written to one target, in order.
    std::vector<std::string> lines(std::string_view target) const {
        std::lock_guard lock(sink_->mutex);
        std::vector<std::string> out;
        for (const auto& line : sink_->lines) {
            if (line.target == target) {
                out.push_back(line.message);
            }
        }
        return out;
    }

    // How many records carried exactly this message, whatever their target.
    size_t count(std::string_view message) const {
        std::lock_guard lock(sink_->mutex);
        return static_cast<size_t>(
            std::count_if(sink_->lines.begin(), sink_->lines.end(),
                          [&](const Line& l) { return l.message == message; }));
    }

private:
    struct Sink final : kt_core::log::Sink {
        bool enabled(kt_core::log::Level, std::string_view) const override { return true; }
        void write(const kt_core::log::Record& r) override {
            std::lock_guard lock(mutex);
            lines.push_back(Line{r.level, std::string(r.target), std::string(r.message)});
        }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<kt_core::log::Sink> previous_;
};

} // namespace kt_test_support
