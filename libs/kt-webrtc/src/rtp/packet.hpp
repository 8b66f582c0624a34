#pragma once
// RTP fixed header with RFC 8285 extensions: the MID and the transport-wide sequence number are
// read and written here, other extensions skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_webrtc::rtp {

struct RtpHeader {
    bool marker = false;
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::optional<std::string> mid;
};

// The negotiated ids of the extensions we read and write.
struct ExtensionIds {
    std::optional<uint8_t> mid;
    std::optional<uint8_t> transport_cc;
};

struct RtpView {
    RtpHeader header;
    std::span<const uint8_t> payload;
    std::optional<uint16_t> transport_seq;
};

// `mid_id` is the negotiated extension id of the MID (RFC 8843), if any.
std::optional<RtpView> parse_rtp(std::span<const uint8_t> packet, std::optional<uint8_t> mid_id);
std::optional<RtpView> parse_rtp(std::span<const uint8_t> packet, const ExtensionIds& ids);
// Appends the packet; the MID goes in a one-byte extension when it fits one.
void write_rtp(std::vector<uint8_t>& out, const RtpHeader& header, std::optional<uint8_t> mid_id,
               std::span<const uint8_t> payload);
// With `ids.transport_cc` and `transport_seq`, the transport-wide sequence number goes in too:
// its offset in `out` comes back (0 when there is none), so that the number can be rewritten
// when the packet actually leaves.
size_t write_rtp(std::vector<uint8_t>& out, const RtpHeader& header, const ExtensionIds& ids,
                 std::span<const uint8_t> payload, std::optional<uint16_t> transport_seq);

// RFC 5761: RTCP packet types 192-223 land on payload types 64-95 with the marker set.
inline bool is_rtcp(std::span<const uint8_t> packet) {
    return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

// Extends wrapping counters to 64 bits around the highest value seen. `Base` lifts the first
// value so that slightly older ones still unwrap (sequence numbers); media times keep Base 0 so
// they come out as the sender wrote them.
template <typename T, uint64_t Base = 0>
class Unwrapper {
public:
    static constexpr uint64_t kTooOld = ~uint64_t(0);

    uint64_t unwrap(T value) {
        constexpr T kHalf = static_cast<T>(T(~T(0)) / 2 + 1);
        if (!last_) {
            last_ = Base + value;
            return *last_;
        }
        T forward = static_cast<T>(value - static_cast<T>(*last_));
        if (forward < kHalf) {
            *last_ += forward;
            return *last_;
        }
        T back = static_cast<T>(static_cast<T>(*last_) - value);
        return back > *last_ ? kTooOld : *last_ - back;
    }

private:
    std::optional<uint64_t> last_;
};

} // namespace kt_webrtc::rtp
