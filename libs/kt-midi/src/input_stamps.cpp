/*
 * Turns device stamps into times on the host clock and joins System Exclusive pieces into whole
 * messages. The map learns the offset between the two clocks as the smallest difference seen in
 * the current and the previous window, since the least delayed message shows it best. Its results
 * never go backwards.
 */
#include "kt_midi/input_stamps.hpp"

#include "kt_midi/message.hpp"

#include <algorithm>
#include <cstdlib>

namespace kt_midi {
namespace {

constexpr uint64_t kStampWindowUs = 5'000'000;
constexpr int64_t kToleranceUs = 20'000;
constexpr uint64_t kMaxPastUs = 20'000;
constexpr uint32_t kRejectsToReset = 3;

std::optional<int64_t> smaller(std::optional<int64_t> a, std::optional<int64_t> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

} // namespace

uint64_t DeviceTimeMap::map(uint64_t device_us, uint64_t now_us) {
    if ((now_us > window_start_ ? now_us - window_start_ : 0) > kStampWindowUs) {
        previous_window_min_ = window_min_;
        window_min_.reset();
        window_start_ = now_us;
    }
    bool accept = false;
    int64_t c = 0;
    if (device_us != 0 && (!last_stamp_ || device_us >= *last_stamp_)) {
        // Signed, since the device clock may be ahead: now 100 and stamp 300 give -200.
        c = static_cast<int64_t>(now_us - device_us);
        const auto estimate = smaller(window_min_, previous_window_min_);
        accept = !estimate || std::llabs(c - *estimate) <= kToleranceUs;
    }
    int64_t t = 0;
    if (accept) {
        rejects_ = 0;
        last_stamp_ = device_us;
        window_min_ = window_min_ ? std::min(*window_min_, c) : c;
        accepted_ += 1;
        // With a learnt offset of 2'000'000, a stamp of 1'000'000 seen at 3'004'000 becomes
        // 3'000'000: the 4 ms of delay are taken out.
        t = std::max<int64_t>(
            static_cast<int64_t>(device_us) + *smaller(window_min_, previous_window_min_), 0);
    } else {
        rejects_ += 1;
        // A device whose clock jumped is followed again from its next stamps.
        if (rejects_ >= kRejectsToReset) {
            // With no offset and no last stamp left, the next nonzero stamp is accepted whatever
            // it says.
            window_min_.reset();
            previous_window_min_.reset();
            window_start_ = now_us;
            rejects_ = 0;
            last_stamp_.reset();
        }
        fallbacks_ += 1;
        t = static_cast<int64_t>(now_us);
    }
    const uint64_t floor = now_us > kMaxPastUs ? now_us - kMaxPastUs : 0;
    uint64_t out = std::clamp(static_cast<uint64_t>(t), floor, now_us);
    out = std::max(out, last_out_);
    last_out_ = out;
    return out;
}

std::optional<std::vector<uint8_t>> SysexAssembler::add(std::span<const uint8_t> piece) {
    if (piece.empty()) {
        return std::nullopt;
    }
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    if (buffer_.back() != 0xF7) {
        if (buffer_.size() > kMaxSysexBytes) {
            buffer_.clear();
            dropped_ += 1;
        }
        return std::nullopt;
    }
    std::vector<uint8_t> whole;
    whole.swap(buffer_);
    // The tail of a message cut off for its size starts without 0xF0 and ends here.
    if (whole.front() != 0xF0) {
        dropped_ += 1;
        return std::nullopt;
    }
    return whole;
}

} // namespace kt_midi
