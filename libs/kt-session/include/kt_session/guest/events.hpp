#pragma once
// Everything a running guest session reports to session control, in the order the session
// thread produced it. The variant's position plus two is the event's number elsewhere (numbers
// 0 and 1 are unused). Plain values: they cross from the session thread to the event pump.

#include "kt_files/outgoing.hpp"
#include "kt_proto/control.hpp"
#include "kt_transport/lane.hpp"
#include "kt_transport/transport.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kt_session::guest {

// The host's four permission flags, in wire order.
struct Permissions {
    bool control = false;
    bool files = false;
    bool midi = false;
    bool download = false;
    friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct PointerEntry {
    std::uint32_t id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool flag = false;
    friend bool operator==(const PointerEntry&, const PointerEntry&) = default;
};

struct GuestStats {
    std::uint64_t video_loss_ms = 0;
    std::uint32_t video_loss_episodes = 0;
    std::uint32_t video_recoveries = 0;
    std::uint32_t loss_requests_sent = 0;
    std::uint32_t loss_requests_suppressed = 0;
    bool video_loss_active = false;
    kt_proto::cm::ReceiverReport report; // what went to the host, in its order
    kt_transport::event::Stats link;
    std::uint64_t decoded_frames = 0;
    // Press to the first shown frame that has it applied, over the latest samples.
    std::optional<float> click_p50_ms;
    std::optional<float> click_p95_ms;
    std::uint64_t click_samples = 0;
};

namespace guest_event {
// clang-format off
struct LinkUp { bool relayed = false; };
struct LinkLost {};
struct LinkRestored {};
struct Welcome { std::string host_name; std::optional<kt_proto::DawInfo> daw; Permissions permissions; std::uint32_t guest_id = 0; };
struct PermissionsChanged { Permissions permissions; };
struct ControlState { std::uint32_t holder_present = 0; std::uint32_t holder = 0; std::uint8_t i_hold = 0; std::uint8_t host_override = 0; };
struct FreeInput { std::uint8_t value = 0; };
struct GuestNames { std::vector<kt_proto::GuestName> names; };
struct PointersShown { std::uint8_t value = 0; };
struct Pointers { std::vector<PointerEntry> pointers; };
struct HostFlags { std::uint8_t first = 0; std::uint8_t second = 0; };
struct StreamDescription { kt_proto::cm::StreamInfo description; };
struct HostOption { kt_proto::cm::AudioFormat record; };
struct HostAudioState { kt_proto::cm::SoundState state; };
struct HostList { std::vector<kt_proto::DisplayEntry> list; };
struct DisplayList { std::vector<kt_proto::DisplayLayoutEntry> displays; };
struct DisplayAvailability { std::vector<std::uint32_t> live; std::vector<std::uint32_t> unavailable; };
struct DisplaySelection { std::uint32_t selected = 0; std::uint8_t mode = 0; };
struct EngineNotice { std::string text; std::uint8_t level = 0; };
struct Stats { GuestStats stats; };
struct FullscreenLeft {};
struct ShortcutPressed { std::uint8_t action = 0; };
struct WindowArea { std::int32_t x = 0; std::int32_t y = 0; std::int32_t width = 0; std::int32_t height = 0; };
struct WindowClosed {};
struct FilesDropped { std::vector<std::string> paths; std::uint32_t point = 0; };
struct ViewScale { float scale = 0; };
struct PictureHover { std::optional<std::pair<std::uint32_t, std::uint32_t>> position; };
// A file being sent changed; a Done event's two tags hold its DropInfo: (x << 16) | y, insert.
struct FileSend { kt_files::FileEvent event; };
struct MidiInputState { std::optional<std::string> name; };
struct HostEntries { std::vector<kt_proto::WindowEntry> entries; };
struct HostBytes { kt_proto::cm::DawCaps caps; };
struct DawState { kt_proto::cm::DawState state; };
struct LaneData { std::vector<std::uint8_t> bytes; kt_transport::Lane lane = kt_transport::Lane::Ctrl; };
struct Ended { std::string reason; };
// clang-format on
} // namespace guest_event

namespace ge = guest_event;

using GuestEvent =
    std::variant<ge::LinkUp, ge::LinkLost, ge::LinkRestored, ge::Welcome, ge::PermissionsChanged,
                 ge::ControlState, ge::FreeInput, ge::GuestNames, ge::PointersShown, ge::Pointers,
                 ge::HostFlags, ge::StreamDescription, ge::HostOption, ge::HostAudioState,
                 ge::HostList, ge::DisplayList, ge::DisplayAvailability, ge::DisplaySelection,
                 ge::EngineNotice, ge::Stats, ge::FullscreenLeft, ge::ShortcutPressed,
                 ge::WindowArea, ge::WindowClosed, ge::FilesDropped, ge::ViewScale,
                 ge::PictureHover, ge::FileSend, ge::MidiInputState, ge::HostEntries, ge::HostBytes,
                 ge::DawState, ge::LaneData, ge::Ended>;

// The event's number as session control and the logs know it.
constexpr std::size_t event_number(const GuestEvent& event) {
    return event.index() + 2;
}

} // namespace kt_session::guest
