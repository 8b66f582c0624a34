#pragma once
// How one encoded picture reaches the guests who watch its display: the viewer table that the
// host worker writes and an encode thread reads, the guests' click marks that pictures carry back
// to them, and the fan-out itself. The fan-out runs on an encode thread, allocates at most one
// buffer per payload variant and never blocks on a guest.

#include "kt_proto/mux.hpp"
#include "kt_transport/transport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kt_session::host {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using SharedBytes = kt_transport::SharedBytes;

// Where a guest's pictures go: its transport's video line, or a recorder in tests. Called from
// encode threads; an implementation never blocks.
class VideoSink {
public:
    virtual ~VideoSink() = default;
    virtual void send_video(SharedBytes unit, uint64_t media_time, Instant captured,
                            kt_transport::VideoCodec codec) = 0;
};

// The guest's transport, shared with the rest of its record; a closed transport drops the picture.
class TransportVideoSink final : public VideoSink {
public:
    explicit TransportVideoSink(std::shared_ptr<const kt_transport::TransportHandle> transport)
        : transport_(std::move(transport)) {}
    void send_video(SharedBytes unit, uint64_t media_time, Instant captured,
                    kt_transport::VideoCodec codec) override {
        transport_->send_video(std::move(unit), media_time, captured, codec);
    }

private:
    std::shared_ptr<const kt_transport::TransportHandle> transport_;
};

enum class Tier : uint8_t { Main = 0, Second = 1 };

// One guest watching one display. The media-ready cell is the guest connection's (1 from its
// accepted hello until its link is lost); the current-tier cell is written by the encode thread
// when the guest switches tier at a keyframe.
struct Viewer {
    std::shared_ptr<VideoSink> sink;
    std::shared_ptr<std::atomic<uint8_t>> media_ready;
    std::shared_ptr<std::atomic<uint8_t>> current_tier =
        std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(Tier::Main));
    Tier desired_tier = Tier::Main;
    bool side_data = false;   // display mux (and recovery point) units in front of each picture
    bool input_marks = false; // and the click marks of the picture
};

// Guest id -> viewer of one display. The worker replaces the content under the write lock; the
// encode thread reads it under the read lock for each fan-out.
struct ViewerTable {
    mutable std::shared_mutex lock;
    std::map<uint32_t, Viewer> viewers;
};

// Per guest, the input sequence number of its latest injected button press and when it was
// injected (written by the input thread).
struct ClickMark {
    uint32_t seq = 0;
    Instant injected{};
};
struct InputMarkStore {
    std::mutex lock;
    std::map<uint32_t, ClickMark> marks;
};

// The marks a picture captured at `captured` carries: those injected at most 1 s before it (and
// not after it), sorted by guest then sequence number. Marks stay: every picture of that second
// carries them.
std::vector<kt_proto::InputMark> due_click_marks(const std::map<uint32_t, ClickMark>& marks,
                                                 Instant captured);

// 90 kHz units since the session epoch; 0 for a capture before it.
uint64_t video_timestamp(Instant captured, Instant epoch);

struct FanOutFrame {
    uint32_t display = 0;
    bool hevc = false;
    uint32_t frame = 0; // the tier's counter
    SharedBytes unit;
    Instant captured{};
    bool keyframe = false;
    Tier tier = Tier::Main;
    bool recovery = false; // the picture repairs `recovery_frame` without a keyframe
    uint32_t recovery_frame = 0;
};

// Sends the picture to every ready viewer on its tier. A viewer whose desired tier is the
// picture's switches to it at that tier's keyframe, so a decoder never gets a delta picture
// without its references.
void fan_out_frame(const ViewerTable& table, const FanOutFrame& frame, Instant epoch,
                   InputMarkStore* marks);

} // namespace kt_session::host
