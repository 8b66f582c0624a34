#pragma once
// What the host session engine reports to the shell, one tagged value per change, on the event
// channel of its handle. The tag of each variant is its index. Sent by the worker and by the
// threads that hold a clone of its event sender; plain values that own their texts.

#include "kt_proto/control.hpp"
#include "kt_transport/lane.hpp"
#include "kt_transport/transport.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kt_session::host {

// One guest's MIDI timing figures, as the MIDI hub reports them.
struct MidiTimingFigures {
    std::uint64_t events = 0;
    std::uint64_t late = 0;
    float delay_ms = 0;
    float late_p99_ms = 0;
    std::uint8_t mode = 1;
    float host_audio_ms = 0;
    bool operator==(const MidiTimingFigures&) const = default;
};

struct DisplayRow {
    std::string name;
    std::uint32_t index = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    bool operator==(const DisplayRow&) const = default;
};

// One row of the host display report: the display, whether a DAW window shows on it, how many
// ready guests watch it and whether it is captured.
struct ReportedDisplay : DisplayRow {
    bool has_daw = false;
    std::uint32_t viewers = 0;
    bool streaming = false;
    bool operator==(const ReportedDisplay&) const = default;
};

// The capture pipeline's latency figures of one display.
struct EncoderFigures {
    float capture_p50_ms = 0;
    float capture_p95_ms = 0;
    float capture_max_ms = 0;
    float encode_p50_ms = 0;
    bool operator==(const EncoderFigures&) const = default;
};

struct DelayPair {
    float p50_ms = 0;
    float p99_ms = 0;
    bool operator==(const DelayPair&) const = default;
};

namespace host_event {
// clang-format off
struct GuestHello { std::uint8_t relayed = 0; std::uint32_t guest = 0; std::string name;
    bool operator==(const GuestHello&) const = default; };
struct LinkLost { std::uint32_t guest = 0; bool operator==(const LinkLost&) const = default; };
struct GuestRemoved { std::uint32_t guest = 0; bool operator==(const GuestRemoved&) const = default; };
struct ControlRequested { std::uint32_t guest = 0; std::string name;
    bool operator==(const ControlRequested&) const = default; };
struct ControlChanged { std::optional<std::uint32_t> holder; bool host_override = false;
    bool operator==(const ControlChanged&) const = default; };
struct GuestStatsReport { std::uint32_t guest = 0; kt_proto::cm::ReceiverReport report;
    kt_transport::event::Stats link; std::optional<MidiTimingFigures> midi; };
struct DisplayEncoderOpened { std::uint32_t display = 0; std::uint32_t width = 0;
    std::uint32_t height = 0; std::string encoder; bool yuv444 = false;
    bool operator==(const DisplayEncoderOpened&) const = default; };
struct Displays { std::vector<ReportedDisplay> rows;
    bool operator==(const Displays&) const = default; };
// The capture figures of one display over `seconds`: fresh pictures and idle repeats encoded.
struct EncoderStats { std::uint32_t display = 0; EncoderFigures figures;
    std::uint32_t new_frames = 0; std::uint32_t repeated_frames = 0; float seconds = 0;
    bool operator==(const EncoderStats&) const = default; };
struct AudioStatus { std::uint8_t source = 0; std::uint8_t daw_unheard = 0;
    std::uint8_t loopback_silent = 0; std::uint32_t sample_rate = 0;
    bool operator==(const AudioStatus&) const = default; };
struct LaneMessage { std::uint32_t guest = 0; kt_transport::Lane lane = kt_transport::Lane::Ctrl;
    std::vector<std::uint8_t> bytes; bool operator==(const LaneMessage&) const = default; };
struct FileReceived { std::uint32_t guest = 0; std::string name; std::string path;
    bool operator==(const FileReceived&) const = default; };
struct FileFailed { std::uint32_t guest = 0; std::string name; std::string error;
    bool operator==(const FileFailed&) const = default; };
struct DropOutcome { std::uint8_t dropped = 0; std::uint32_t guest = 0; std::string name;
    bool operator==(const DropOutcome&) const = default; };
// `note`: the hub's remark on its route for the host user (the port it could not open ...).
struct MidiPorts { std::uint8_t ring_open = 0; std::uint8_t status = 0;
    std::optional<std::string> output; std::optional<std::string> virtual_port;
    std::optional<std::string> note; bool operator==(const MidiPorts&) const = default; };
struct GuestMidiActivity { std::uint32_t guest = 0;
    bool operator==(const GuestMidiActivity&) const = default; };
struct AdapterState { std::array<std::uint8_t, 7> caps{}; std::uint8_t daw = 0;
    std::optional<std::string> text; bool operator==(const AdapterState&) const = default; };
struct DawState { bool daw_only = false; bool daw_visible = false;
    bool operator==(const DawState&) const = default; };
struct GuestSound { std::uint8_t reason = 2; std::uint8_t asked = 0; std::uint8_t granted = 0;
    std::uint32_t guest = 0; bool operator==(const GuestSound&) const = default; };
struct HostNotice { std::string text; bool operator==(const HostNotice&) const = default; };
struct InputStats { std::uint32_t guest = 0; std::optional<DelayPair> discrete;
    std::optional<DelayPair> motion; std::array<std::uint64_t, 6> reorder{};
    bool operator==(const InputStats&) const = default; };
struct TierChanged { std::uint8_t tier = 0; std::uint32_t guest = 0; std::uint32_t display = 0;
    bool operator==(const TierChanged&) const = default; };
// clang-format on
} // namespace host_event

using HostEvent =
    std::variant<host_event::GuestHello, host_event::LinkLost, host_event::GuestRemoved,
                 host_event::ControlRequested, host_event::ControlChanged,
                 host_event::GuestStatsReport, host_event::DisplayEncoderOpened,
                 host_event::Displays, host_event::EncoderStats, host_event::AudioStatus,
                 host_event::LaneMessage, host_event::FileReceived, host_event::FileFailed,
                 host_event::DropOutcome, host_event::MidiPorts, host_event::GuestMidiActivity,
                 host_event::AdapterState, host_event::DawState, host_event::GuestSound,
                 host_event::HostNotice, host_event::InputStats, host_event::TierChanged>;

static_assert(std::variant_size_v<HostEvent> == 22);

} // namespace kt_session::host
