#pragma once
// Collects the log records of one test.

#include <kt_core/log.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kt_video::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = kt_core::log::set_sink(sink_); }
    ~LogCapture() { kt_core::log::set_sink(previous_); }

    std::vector<std::string> lines(std::string_view target) const {
        std::lock_guard lock(sink_->mutex);
        std::vector<std::string> out;
        for (const auto& [t, m] : sink_->records) {
            if (t == target) {
                out.push_back(m);
            }
        }
        return out;
    }

private:
    struct Sink final : kt_core::log::Sink {
        bool enabled(kt_core::log::Level, std::string_view) const override { return true; }
        void write(const kt_core::log::Record& r) override {
            std::lock_guard lock(mutex);
            records.emplace_back(std::string(r.target), std::string(r.message));
        }
        mutable std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> records;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<kt_core::log::Sink> previous_;
};

} // namespace kt_video::testing
