#pragma once
// The two pieces of an open input that need no system: mapping a device's own time stamps onto
// the shared clock (so messages keep the device's timing rather than the arrival jitter of the
// thread that reads them), and putting System Exclusive back together from the pieces a driver
// delivers. Owned by the input's reading thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kt_midi {

class DeviceTimeMap {
public:
    // `device_us`: the device's stamp in microseconds (0 = none); `now_us`: arrival on the shared
    // clock. Returns the message's time on the shared clock: never in the future, never more than
    // 20 ms in the past, never before a time handed out earlier.
    uint64_t map(uint64_t device_us, uint64_t now_us);

    uint64_t accepted() const { return accepted_; }
    uint64_t fallbacks() const { return fallbacks_; }

private:
    std::optional<int64_t> window_min_;
    std::optional<int64_t> previous_window_min_;
    uint64_t window_start_ = 0;
    std::optional<uint64_t> last_stamp_;
    uint32_t rejects_ = 0;
    uint64_t last_out_ = 0;
    uint64_t accepted_ = 0;
    uint64_t fallbacks_ = 0;
};

class SysexAssembler {
public:
    // Adds one piece. Returns a whole message once a piece ends in F7 and the gathered bytes
    // begin with F0; pieces that never end are dropped once more than 64 KiB have gathered.
    std::optional<std::vector<uint8_t>> add(std::span<const uint8_t> piece);
    uint64_t dropped() const { return dropped_; }

private:
    std::vector<uint8_t> buffer_;
    uint64_t dropped_ = 0;
};

} // namespace kt_midi
