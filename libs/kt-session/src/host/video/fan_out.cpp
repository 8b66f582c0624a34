/*
 * Delivers one encoded picture to the viewers entitled to it, adding side data and click marks
 * where a viewer takes them. fan_out_frame() walks the viewer table under a shared lock, lets
 * receives() decide and, if need be, switch the tier, and sends one of four byte variants. A
 * variant is built on first use and then shared, so the copying does not grow with the number of
 * viewers.
 */
#include "kt_session/host/video/fan_out.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace kt_session::host {

std::vector<kt_proto::InputMark> due_click_marks(const std::map<uint32_t, ClickMark>& marks,
                                                 Instant captured) {
    std::vector<kt_proto::InputMark> due;
    for (const auto& [guest, mark] : marks) {
        // Keeps marks injected at or up to one second before the capture. For a picture captured
        // at 10.0 s, a mark from 9.4 s is due, one from 8.9 s is too old and one from 10.1 s
        // cannot be visible yet.
        if (mark.injected > captured || captured - mark.injected > std::chrono::seconds(1)) {
            continue;
        }
        due.push_back({guest, mark.seq});
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.participant != b.participant ? a.participant < b.participant : a.seq < b.seq;
    });
    return due;
}

uint64_t video_timestamp(Instant captured, Instant epoch) {
    // Without this a capture before the epoch would give a negative count, which turns into a huge
    // unsigned value.
    if (captured <= epoch) {
        return 0;
    }
    const auto micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(captured - epoch).count());
    // Converts microseconds to 90 kHz ticks, a factor of 9/100 split into a division by 4 and one
    // by 25. One second: 1,000,000 * 9 = 9,000,000, shifted to 2,250,000, divided to 90,000.
    return ((micros * 9) >> 2) / 25;
}

namespace {

// The side-data units go in front of the encoder's bytes; building them on an empty unit first
// and appending the picture once keeps it to one copy per variant.
SharedBytes build_variant(const FanOutFrame& frame, bool side_data,
                          std::span<const kt_proto::InputMark> marks) {
    const kt_proto::ByteView none;
    kt_proto::Bytes out;
    if (side_data) {
        out = kt_proto::write_display_mux(frame.hevc, std::min<uint32_t>(frame.display, 255),
                                          frame.frame, frame.keyframe, none);
    }
    // One unit holds 16 marks; the writer keeps the lowest guest ids.
    const auto marks_unit = kt_proto::write_input_marks(frame.hevc, marks, none);
    out.insert(out.end(), marks_unit.begin(), marks_unit.end());
    if (side_data && frame.recovery) {
        const auto unit = kt_proto::write_recovery_point(frame.hevc, frame.recovery_frame, none);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    // Grows the buffer once before the picture, by far the largest part, is appended.
    out.reserve(out.size() + frame.unit->size());
    out.insert(out.end(), frame.unit->begin(), frame.unit->end());
    return std::make_shared<const std::vector<uint8_t>>(std::move(out));
}

// This is more than a test: it moves a viewer to its desired tier, and only on a keyframe of that
// tier, since the viewer cannot decode the new stream from any other picture. Until then it keeps
// receiving the old tier.
bool receives(const Viewer& viewer, const FanOutFrame& frame) {
    const auto tier = static_cast<uint8_t>(frame.tier);
    if (viewer.current_tier->load(std::memory_order_relaxed) == tier) {
        return true;
    }
    if (frame.keyframe && viewer.desired_tier == frame.tier) {
        viewer.current_tier->store(tier, std::memory_order_relaxed);
        return true;
    }
    return false;
}

} // namespace

void fan_out_frame(const ViewerTable& table, const FanOutFrame& frame, Instant epoch,
                   InputMarkStore* marks) {
    const uint64_t time = video_timestamp(frame.captured, epoch);
    const auto codec = frame.hevc ? kt_transport::VideoCodec::H265 : kt_transport::VideoCodec::H264;
    // Indexed by side data * 2 + marks present; the plain variant is the encoder's own bytes.
    std::array<SharedBytes, 4> variants{frame.unit, nullptr, nullptr, nullptr};
    // Filled for the first viewer that wants marks, then reused, so the marks lock is taken at
    // most once per picture and all viewers get the same set.
    std::optional<std::vector<kt_proto::InputMark>> taken;

    std::shared_lock guard(table.lock);
    for (const auto& [guest, viewer] : table.viewers) {
        // receives() must stay last: it may switch the viewer's tier, and a viewer that is not
        // ready would otherwise be switched on a keyframe it never gets.
        if (!viewer.media_ready || viewer.media_ready->load(std::memory_order_acquire) != 1 ||
            !viewer.sink || !receives(viewer, frame)) {
            continue;
        }
        bool with_marks = false;
        if (viewer.input_marks && marks != nullptr) {
            if (!taken) {
                // Taken while the viewer table's lock is held. Code that needs both locks has to
                // keep this order to avoid a deadlock.
                std::lock_guard mark_guard(marks->lock);
                taken = due_click_marks(marks->marks, frame.captured);
            }
            with_marks = !taken->empty();
        }
        // Side data with marks gives 3, marks alone 1, neither 0. Slot 0 is filled from the start,
        // so no more than three variants are built per picture.
        const size_t index = (viewer.side_data ? 2 : 0) + (with_marks ? 1 : 0);
        if (!variants[index]) {
            const std::span<const kt_proto::InputMark> carried =
                with_marks ? std::span<const kt_proto::InputMark>(*taken)
                           : std::span<const kt_proto::InputMark>();
            variants[index] = build_variant(frame, viewer.side_data, carried);
        }
        viewer.sink->send_video(variants[index], time, frame.captured, codec);
    }
}

} // namespace kt_session::host
