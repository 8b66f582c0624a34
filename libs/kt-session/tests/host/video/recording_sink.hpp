/*
 * Pictures are appended under a mutex and read back under the same one, so a test can look at the
 * list while another thread is still sending. Nothing is dropped or merged: the count grows by one
 * per send.
 */
#pragma once
// A viewer's sink that keeps what it was sent, for tests that look at the fan-out's output.

#include "kt_session/host/video/fan_out.hpp"

#include <mutex>
#include <vector>

namespace kt_session::host::testing {

struct SentPicture {
    SharedBytes unit;
    uint64_t media_time = 0;
    Instant captured{};
    kt_transport::VideoCodec codec = kt_transport::VideoCodec::H264;
};

class RecordingSink final : public VideoSink {
public:
    void send_video(SharedBytes unit, uint64_t media_time, Instant captured,
                    kt_transport::VideoCodec codec) override {
        std::lock_guard lock(m_);
        sent_.push_back({std::move(unit), media_time, captured, codec});
    }
    // Returns a copy, so a caller can walk it without the lock while further pictures arrive.
    std::vector<SentPicture> sent() const {
        std::lock_guard lock(m_);
        return sent_;
    }
    size_t count() const {
        std::lock_guard lock(m_);
        return sent_.size();
    }

private:
    mutable std::mutex m_;
    std::vector<SentPicture> sent_;
};

inline std::shared_ptr<std::atomic<uint8_t>> ready_cell(uint8_t value = 1) {
    return std::make_shared<std::atomic<uint8_t>>(value);
}

} // namespace kt_session::host::testing
