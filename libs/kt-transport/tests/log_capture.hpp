/*
 * Takes over as the log sink, keeps a copy of every record written to it, and puts the former sink
 * back on request. ScopedLogCapture ties both steps to a scope: its member initializer installs
 * the capture, its destructor uninstalls it, and -> reaches the counts and lines in between. One
 * mutex guards the stored lines, so threads may log while the test reads.
 */
#pragma once
// Collects log records for one test and restores the previous sink afterwards.

#include "kt_core/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kt_transport::testing {

class LogCapture : public kt_core::log::Sink {
public:
    struct Line {
        kt_core::log::Level level;
        std::string target;
        std::string message;
    };

    static std::shared_ptr<LogCapture> install() {
        auto sink = std::make_shared<LogCapture>();
        sink->previous_ = kt_core::log::set_sink(sink);
        return sink;
    }
    ~LogCapture() override = default;
    // Destroying the capture does not do this, so one installed by hand stays in place until this
    // is called.
    void uninstall() { kt_core::log::set_sink(previous_); }

    bool enabled(kt_core::log::Level, std::string_view) const override { return true; }
    void write(const kt_core::log::Record& r) override {
        std::lock_guard lock(m_);
        lines_.push_back(Line{r.level, std::string(r.target), std::string(r.message)});
    }
    size_t count(std::string_view message) const {
        std::lock_guard lock(m_);
        return static_cast<size_t>(std::count_if(
            lines_.begin(), lines_.end(), [&](const Line& l) { return l.message == message; }));
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    std::vector<Line> lines_;
    std::shared_ptr<kt_core::log::Sink> previous_;
};

struct ScopedLogCapture {
    std::shared_ptr<LogCapture> sink = LogCapture::install();
    ~ScopedLogCapture() { sink->uninstall(); }
    LogCapture* operator->() { return sink.get(); }
};

} // namespace kt_transport::testing
