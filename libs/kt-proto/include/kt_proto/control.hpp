/*
 * Defines the records that travel between the peers as plain data, leaving their encoding to the
 * generic templates: `put` and `take` walk a record through the field list its KT_PROTO_RECORD
 * line generates. A control message is a varint index followed by the fields of the alternative
 * held, and nested records, enumerations and the DAW command variant follow the same scheme inside
 * it. Neither names nor field tags are written, so both ends must agree on the order of fields,
 * enumerators and alternatives. A value that breaks a wire rule fails the decode of the whole
 * message, not just of its field.
 */
#pragma once
// The messages of the "ctrl" lane (one message per data-channel message, both directions) and
// the packet of the "midi" lane. The variant index of `ControlMessage` is its wire index.

#include "kt_proto/encoding.hpp"
#include "kt_proto/types.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kt_proto {

// A rectangle normalised to 0..65535 across its display.
struct Rect16 {
    // A 16-bit value takes one to three bytes as a varint: 127 fits in one, 128 needs two and
    // 16384 needs three. The full-scale 65535 is FF FF 03, the largest form the reader accepts.
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    // The argument order here is the wire order, whatever order the members are declared in. A
    // member left out of the list is not sent and decodes to its default, yet the defaulted
    // operator== still compares it, so a round trip could come back unequal.
    KT_PROTO_RECORD(Rect16, x, y, w, h);
};

// An enumerator's position is its wire value: Ableton travels as 1. Inserting or reordering names
// changes the meaning of existing messages, and a decoder that knows only these four refuses index
// 4 with BadValue.
KT_PROTO_ENUM(DawKind, Bitwig, Ableton, FlStudio, Other)

struct DawInfo {
    DawKind kind = DawKind::Bitwig;
    std::string name;
    bool link = false;
    bool flag = false;
    KT_PROTO_RECORD(DawInfo, kind, name, link, flag);
};

struct DisplayEntry {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool primary = false;
    KT_PROTO_RECORD(DisplayEntry, index, name, w, h, primary);
};

struct DisplayLayoutEntry {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // Signed because a display can lie left of or above the origin. Zigzag keeps small negatives
    // short: -1920 becomes 3839, two bytes, where its plain unsigned form would need five.
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool primary = false;
    bool has_daw = false;
    KT_PROTO_RECORD(DisplayLayoutEntry, index, name, w, h, x, y, primary, has_daw);
};

// 0: the DAW's main window, 1: any other window, 2: never produced by the host.
using WindowKind = UnitIndex<3>;

struct WindowEntry {
    std::uint64_t window = 0;
    std::string title;
    std::string process;
    // Decoding accepts 0, 1 and 2 and refuses 3 with BadValue. Writing does not check the range,
    // so the sender has to keep `value` below 3.
    WindowKind kind;
    Rect16 rect;
    std::uint32_t display = 0;
    KT_PROTO_RECORD(WindowEntry, window, title, process, kind, rect, display);
};

struct TrackEntry {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t color = 0;
    // Floats cross as four raw bytes with no range check, so infinities and NaN decode as well. A
    // NaN also makes operator== report two otherwise identical entries as different.
    float volume = 0;
    float pan = 0;
    bool mute = false;
    bool solo = false;
    bool armed = false;
    KT_PROTO_RECORD(TrackEntry, index, name, color, volume, pan, mute, solo, armed);
};

namespace daw_command {
// clang-format off
struct Play { KT_PROTO_RECORD(Play); };
// A command without fields adds nothing after its index, so as a DawCommand this is the single
// byte 1.
struct Stop { KT_PROTO_RECORD(Stop); };
struct TogglePlay { KT_PROTO_RECORD(TogglePlay); };
struct Record { KT_PROTO_RECORD(Record); };
struct SetTempo { double value = 0; KT_PROTO_RECORD(SetTempo, value); };
struct SetPosition { double value = 0; KT_PROTO_RECORD(SetPosition, value); };
struct ToggleLoop { KT_PROTO_RECORD(ToggleLoop); };
struct SelectTrack { std::uint32_t track = 0; KT_PROTO_RECORD(SelectTrack, track); };
// With track 3 and value 0.5 the command is the bytes 8, 3, 0, 0, 0, 63: the variant index, the
// track as a varint, then the float in little-endian order.
struct SetVolume { std::uint32_t track = 0; float value = 0; KT_PROTO_RECORD(SetVolume, track, value); };
struct SetPan { std::uint32_t track = 0; float value = 0; KT_PROTO_RECORD(SetPan, track, value); };
struct SetMute { std::uint32_t track = 0; bool value = false; KT_PROTO_RECORD(SetMute, track, value); };
struct SetSolo { std::uint32_t track = 0; bool value = false; KT_PROTO_RECORD(SetSolo, track, value); };
struct SetArm { std::uint32_t track = 0; bool value = false; KT_PROTO_RECORD(SetArm, track, value); };
struct Undo { KT_PROTO_RECORD(Undo); };
struct Redo { KT_PROTO_RECORD(Redo); };
struct Save { KT_PROTO_RECORD(Save); };
// clang-format on
} // namespace daw_command

using DawCommand =
    std::variant<daw_command::Play, daw_command::Stop, daw_command::TogglePlay, daw_command::Record,
                 daw_command::SetTempo, daw_command::SetPosition, daw_command::ToggleLoop,
                 daw_command::SelectTrack, daw_command::SetVolume, daw_command::SetPan,
                 daw_command::SetMute, daw_command::SetSolo, daw_command::SetArm, daw_command::Undo,
                 daw_command::Redo, daw_command::Save>;

// The DAW bridge's command text for a command ("play", "set_tempo", ...).
std::string_view bridge_command(const DawCommand& command);

struct FileOfferRecord {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    // As a std::string this is checked for valid UTF-8 on decoding, so it has to hold text.
    // Arbitrary binary bytes could fail with BadUtf8 and take the whole offer with them.
    std::string digest;
    std::string folder;
    KT_PROTO_RECORD(FileOfferRecord, id, name, size, digest, folder);
};

namespace audio_stream_kind {
struct Opus {
    std::uint32_t bitrate = 0;
    KT_PROTO_RECORD(Opus, bitrate);
};
// With no fields, this kind is just the index 1, and in AudioFormat the rate follows at once. Opus
// writes 0 and its bitrate before the rate.
struct Lossless {
    KT_PROTO_RECORD(Lossless);
};
} // namespace audio_stream_kind

using AudioStreamKind = std::variant<audio_stream_kind::Opus, audio_stream_kind::Lossless>;

KT_PROTO_ENUM(QualityPreset, Auto, Studio, Eco)
KT_PROTO_ENUM(NoticeLevel, Info, Warning, Error)
KT_PROTO_ENUM(MidiTimingMode, Tight, Stable)

// Chroma arrangement of a stream; the host's chroma decision fixes what each value stands for.
using StreamLayout = UnitIndex<2>;

// Names travel as a list of pairs because the codec has no form for a map. The list can therefore
// hold one guest twice, which `map_from_pairs` settles.
struct GuestName {
    std::uint32_t guest = 0;
    std::string name;
    KT_PROTO_RECORD(GuestName, guest, name);
};

struct GuestPointer {
    std::uint32_t guest = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool active = false;
    KT_PROTO_RECORD(GuestPointer, guest, x, y, active);
};

// The display is part of a separate record because GuestPointer cannot grow: list elements carry
// no length, so a reader of the four-field form would take even an appended field for the start of
// the next element.
struct GuestPointerOn {
    std::uint32_t guest = 0;
    std::uint32_t display = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool active = false;
    KT_PROTO_RECORD(GuestPointerOn, guest, display, x, y, active);
};

namespace control_message {
// clang-format off
struct Hello { std::uint16_t protocol = 0; std::string name; std::string version;
    // A field appended at the end is ignored by a reader that does not know it, but a reader that
    // expects it fails with UnexpectedEnd on the shorter form. `decode` then returns only the
    // error, so not even `protocol` is available for comparison.
    KT_PROTO_RECORD(Hello, protocol, name, version); };
struct Welcome { std::uint32_t guest = 0; std::string host_name; bool control = false;
    bool files = false; bool midi = false; bool download = false; std::optional<DawInfo> daw;
    KT_PROTO_RECORD(Welcome, guest, host_name, control, files, midi, download, daw); };
struct Bye { std::string reason; KT_PROTO_RECORD(Bye, reason); };
struct Ping { std::uint64_t value = 0; KT_PROTO_RECORD(Ping, value); };
struct Pong { std::uint64_t value = 0; KT_PROTO_RECORD(Pong, value); };
// Each flag takes a byte of its own, and a byte above 1 is refused with BadBool. A flag cannot
// gain a third state without changing its type.
struct Permissions { bool control = false; bool files = false; bool midi = false; bool download = false;
    KT_PROTO_RECORD(Permissions, control, files, midi, download); };
struct RequestControl { KT_PROTO_RECORD(RequestControl); };
struct ReleaseControl { KT_PROTO_RECORD(ReleaseControl); };
// No holder and guest 0 are different states: the first is written as the byte 0, the second as 1,
// 0. Test whether `holder` has a value, not whether it is zero.
struct ControlState { std::optional<std::uint32_t> holder; bool host_override = false;
    KT_PROTO_RECORD(ControlState, holder, host_override); };
struct Button { MouseButton button = MouseButton::Left; bool down = false; std::uint16_t x = 0;
    std::uint16_t y = 0; KT_PROTO_RECORD(Button, button, down, x, y); };
// Both directions stay short through zigzag: -120 becomes 239, sent as EF 01, and 120 becomes 240,
// sent as F0 01.
struct Wheel { std::int16_t dx = 0; std::int16_t dy = 0; KT_PROTO_RECORD(Wheel, dx, dy); };
struct Key { KeyEvent key; KT_PROTO_RECORD(Key, key); };
struct ReleaseAll { KT_PROTO_RECORD(ReleaseAll); };
struct StreamInfo { std::uint32_t w = 0; std::uint32_t h = 0; std::uint32_t fps = 0;
    VideoCodec codec = VideoCodec::H264; StreamLayout layout; std::uint32_t display = 0;
    std::optional<Rect16> region; KT_PROTO_RECORD(StreamInfo, w, h, fps, codec, layout, display, region); };
// A list is a varint count followed by its elements, so an empty one is the single byte 0. If the
// input ends before the declared count is reached, the whole message fails and no partial list is
// delivered.
struct DisplayList { std::vector<DisplayEntry> displays; KT_PROTO_RECORD(DisplayList, displays); };
struct SelectDisplay { std::uint32_t display = 0; KT_PROTO_RECORD(SelectDisplay, display); };
struct RequestKeyframes { KT_PROTO_RECORD(RequestKeyframes); };
struct SetQuality { QualityPreset preset = QualityPreset::Auto; KT_PROTO_RECORD(SetQuality, preset); };
struct ZoomRegion { std::optional<Rect16> region; KT_PROTO_RECORD(ZoomRegion, region); };
struct CursorShape { std::uint64_t id = 0; std::uint16_t w = 0; std::uint16_t h = 0;
    // Decoding does not compare the length of `pixels` with `w` and `h`, so code that indexes by
    // those dimensions has to check the length first.
    std::uint16_t hot_x = 0; std::uint16_t hot_y = 0; Bytes pixels;
    KT_PROTO_RECORD(CursorShape, id, w, h, hot_x, hot_y, pixels); };
// `channels` is one raw byte, not a varint. Widening its type would change the wire form of values
// from 128 up: 128 is 80 as a byte but 80 01 as a varint.
struct AudioFormat { AudioStreamKind kind; std::uint32_t rate = 0; std::uint8_t channels = 0;
    KT_PROTO_RECORD(AudioFormat, kind, rate, channels); };
struct WindowList { std::vector<WindowEntry> windows; KT_PROTO_RECORD(WindowList, windows); };
struct FocusWindow { std::uint64_t window = 0; KT_PROTO_RECORD(FocusWindow, window); };
struct DawCaps { bool transport = false; bool tempo = false; bool tracks = false; bool mixer = false;
    bool device_params = false; bool insert_file = false; bool open_plugin_editor = false;
    KT_PROTO_RECORD(DawCaps, transport, tempo, tracks, mixer, device_params, insert_file,
                    open_plugin_editor); };
// `tempo` and `sig_den` default to 0 and are not range-checked on decoding, so a reader must test
// them before dividing by them.
struct DawState { bool playing = false; bool recording = false; double tempo = 0; double beats = 0;
    std::uint8_t sig_num = 0; std::uint8_t sig_den = 0; bool loop_enabled = false;
    std::vector<TrackEntry> tracks; std::optional<std::uint32_t> selected;
    KT_PROTO_RECORD(DawState, playing, recording, tempo, beats, sig_num, sig_den, loop_enabled,
                    tracks, selected); };
// Two indices follow each other here, the message's and the command's: Undo is the two bytes 25,
// 13. A command index of 16 or more fails the whole message.
struct DawAction { DawCommand command; KT_PROTO_RECORD(DawAction, command); };
struct FileOffer { FileOfferRecord offer; KT_PROTO_RECORD(FileOffer, offer); };
struct FileAccept { std::uint64_t id = 0; std::uint64_t offset = 0; KT_PROTO_RECORD(FileAccept, id, offset); };
struct FileFailed { std::uint64_t id = 0; std::string reason; KT_PROTO_RECORD(FileFailed, id, reason); };
struct FileDone { std::uint64_t id = 0; bool already_present = false;
    KT_PROTO_RECORD(FileDone, id, already_present); };
struct FileCancel { std::uint64_t id = 0; KT_PROTO_RECORD(FileCancel, id); };
struct DropFile { std::uint64_t id = 0; std::uint16_t x = 0; std::uint16_t y = 0;
    KT_PROTO_RECORD(DropFile, id, x, y); };
struct InsertFile { std::uint64_t id = 0; KT_PROTO_RECORD(InsertFile, id); };
// This and ReservedFileId occupy indices 33 and 34. Removing either would move every later message
// down and change its meaning to the peer.
struct ReservedFileOffer { FileOfferRecord offer; KT_PROTO_RECORD(ReservedFileOffer, offer); };
struct ReservedFileId { std::uint64_t id = 0; KT_PROTO_RECORD(ReservedFileId, id); };
struct ReceiverReport { float rtt_ms = 0; float loss_pct = 0; float jitter_ms = 0;
    std::uint32_t video_kbps = 0; std::uint32_t audio_kbps = 0; float fps = 0; bool relayed = false;
    float audio_buffer_ms = 0; std::uint32_t audio_underruns = 0; float decode_ms = 0;
    KT_PROTO_RECORD(ReceiverReport, rtt_ms, loss_pct, jitter_ms, video_kbps, audio_kbps, fps,
                    relayed, audio_buffer_ms, audio_underruns, decode_ms); };
struct HostNotice { NoticeLevel level = NoticeLevel::Info; std::string text;
    KT_PROTO_RECORD(HostNotice, level, text); };
struct ControlPolicy { bool auto_grant = false; KT_PROTO_RECORD(ControlPolicy, auto_grant); };
struct GuestNames { std::vector<GuestName> names; KT_PROTO_RECORD(GuestNames, names); };
struct GuestCursors { bool shown = false; KT_PROTO_RECORD(GuestCursors, shown); };
struct GuestPointers { std::vector<GuestPointer> pointers; KT_PROTO_RECORD(GuestPointers, pointers); };
struct ProbeFlag { bool value = false; KT_PROTO_RECORD(ProbeFlag, value); };
struct DawView { bool daw_only = false; bool daw_visible = false; KT_PROTO_RECORD(DawView, daw_only, daw_visible); };
struct DisplayLayout { std::vector<DisplayLayoutEntry> displays; KT_PROTO_RECORD(DisplayLayout, displays); };
// The codec accepts an empty list, repeated displays and a `focus` that is not in `displays`, so
// the handler has to decide what those mean.
struct WatchDisplays { std::vector<std::uint32_t> displays; std::uint32_t focus = 0;
    KT_PROTO_RECORD(WatchDisplays, displays, focus); };
struct DisplayAvailability { std::vector<std::uint32_t> live; std::vector<std::uint32_t> unavailable;
    KT_PROTO_RECORD(DisplayAvailability, live, unavailable); };
struct ButtonOn { std::uint32_t display = 0; MouseButton button = MouseButton::Left; bool down = false;
    std::uint16_t x = 0; std::uint16_t y = 0; KT_PROTO_RECORD(ButtonOn, display, button, down, x, y); };
struct DropFileOn { std::uint64_t id = 0; std::uint32_t display = 0; std::uint16_t x = 0;
    std::uint16_t y = 0; KT_PROTO_RECORD(DropFileOn, id, display, x, y); };
struct RequestKeyframe { std::uint32_t display = 0; KT_PROTO_RECORD(RequestKeyframe, display); };
struct GuestPointersOn { std::vector<GuestPointerOn> pointers; KT_PROTO_RECORD(GuestPointersOn, pointers); };
struct SoundRequest { SoundMode mode = SoundMode::Standard; KT_PROTO_RECORD(SoundRequest, mode); };
struct SoundState { SoundMode asked = SoundMode::Standard; SoundMode granted = SoundMode::Standard;
    std::optional<LosslessRefusal> refusal; KT_PROTO_RECORD(SoundState, asked, granted, refusal); };
struct SoundCaps { bool first = false; bool second = false; KT_PROTO_RECORD(SoundCaps, first, second); };
struct MidiTiming { MidiTimingMode mode = MidiTimingMode::Tight; KT_PROTO_RECORD(MidiTiming, mode); };
struct MidiTimingReport { std::optional<MidiTimingMode> mode; float delay_ms = 0; std::uint64_t events = 0;
    std::uint64_t late = 0; float late_p99_ms = 0; float host_audio_ms = 0;
    KT_PROTO_RECORD(MidiTimingReport, mode, delay_ms, events, late, late_p99_ms, host_audio_ms); };
// Unlike an enumeration index, a bit this side does not know decodes without error, so a peer can
// set new bits and still be understood.
struct Capabilities { std::uint32_t bits = 0; KT_PROTO_RECORD(Capabilities, bits); };
struct FramesLost { std::uint32_t display = 0; std::uint32_t frame = 0; KT_PROTO_RECORD(FramesLost, display, frame); };
struct ProbeValue { std::uint32_t value = 0; KT_PROTO_RECORD(ProbeValue, value); };
struct ViewSize { std::uint32_t display = 0; std::uint32_t w = 0; std::uint32_t h = 0;
    KT_PROTO_RECORD(ViewSize, display, w, h); };
// Tag 59, host to guest. The host sends it for a display it encodes smaller than captured:
// `value` is the encoded width and `extra` the encoded height, so that the guest knows the scale
// of the pictures it draws the pointer over. Sent per guest and display when the pair changes.
struct CursorHint { std::uint32_t display = 0; std::uint32_t value = 0; std::uint32_t extra = 0;
    KT_PROTO_RECORD(CursorHint, display, value, extra); };
// clang-format on
} // namespace control_message

namespace cm = control_message;

using ControlMessageVariant = std::variant<
    cm::Hello, cm::Welcome, cm::Bye, cm::Ping, cm::Pong, cm::Permissions, cm::RequestControl,
    cm::ReleaseControl, cm::ControlState, cm::Button, cm::Wheel, cm::Key, cm::ReleaseAll,
    cm::StreamInfo, cm::DisplayList, cm::SelectDisplay, cm::RequestKeyframes, cm::SetQuality,
    cm::ZoomRegion, cm::CursorShape, cm::AudioFormat, cm::WindowList, cm::FocusWindow, cm::DawCaps,
    cm::DawState, cm::DawAction, cm::FileOffer, cm::FileAccept, cm::FileFailed, cm::FileDone,
    cm::FileCancel, cm::DropFile, cm::InsertFile, cm::ReservedFileOffer, cm::ReservedFileId,
    cm::ReceiverReport, cm::HostNotice, cm::ControlPolicy, cm::GuestNames, cm::GuestCursors,
    cm::GuestPointers, cm::ProbeFlag, cm::DawView, cm::DisplayLayout, cm::WatchDisplays,
    cm::DisplayAvailability, cm::ButtonOn, cm::DropFileOn, cm::RequestKeyframe, cm::GuestPointersOn,
    cm::SoundRequest, cm::SoundState, cm::SoundCaps, cm::MidiTiming, cm::MidiTimingReport,
    cm::Capabilities, cm::FramesLost, cm::ProbeValue, cm::ViewSize, cm::CursorHint>;

// Catches an alternative added or dropped by accident, but not two that were swapped. A new one
// belongs at the end, as index 60, because any other place renumbers those after it. Indices below
// 128 fit in one byte.
static_assert(std::variant_size_v<ControlMessageVariant> == 60);

// The message is the variant itself (visit it, `std::get_if` it, `emplace` into it); only its
// copy, move, destruction and comparison are compiled once, in the library: for 60 alternatives
// they would otherwise add several seconds to every file that handles a message.
struct ControlMessage : ControlMessageVariant {
    using Variant = ControlMessageVariant;
    using Variant::Variant;
    using Variant::operator=;

    // Inheriting the variant's constructors does not bring in its default, copy and move
    // constructors, hence these declarations. The codec recognises the type by its `Variant` alias
    // together with the base class; without either, `put` and `take` stop at their static_assert.
    ControlMessage() noexcept;
    ControlMessage(const ControlMessage& other);
    // Being noexcept lets a std::vector of messages move its elements when it grows; otherwise it
    // would copy them, with all their strings and lists.
    ControlMessage(ControlMessage&& other) noexcept;
    ControlMessage& operator=(const ControlMessage& other);
    ControlMessage& operator=(ControlMessage&& other) noexcept;
    // Not virtual, and neither is the variant's, so a message must not be deleted through a
    // pointer to its base.
    ~ControlMessage();

    // As an exact non-template match this is chosen over std::variant's comparison template. Its
    // definition has to compare the base parts, since a plain `a == b` there would call itself.
    friend bool operator==(const ControlMessage& a, const ControlMessage& b);
};

// The protocol number a guest's Hello carries and the host accepts.
inline constexpr std::uint16_t kProtocolVersion = 2;

// The payload of one "midi" lane message.
struct MidiLanePacket {
    // No variant index precedes this record, so it can only be read as what it is by the lane it
    // arrives on. For example, time 300 with the bytes 90 3C 40 is AC 02 03 90 3C 40, where 03 is
    // the length.
    std::uint64_t t_us = 0;
    Bytes bytes;
    KT_PROTO_RECORD(MidiLanePacket, t_us, bytes);
};

// Appends the variant index and the fields. One buffer per message: senders start empty.
void encode_control_message(const ControlMessage& message, Bytes& out);
// Gives each message a buffer of its own. With the appending overload, a buffer reused without
// clearing keeps the old message in front, and the receiver would read that one and ignore the
// new.
Bytes encode_control_message(const ControlMessage& message);

// Bytes after a complete message are ignored.
std::expected<ControlMessage, WireError> decode_control_message(ByteView bytes);

Bytes encode_midi_lane_packet(const MidiLanePacket& packet);
// The packet owns a copy of its bytes, so the input need not outlive the call. Check the result
// before using it: on failure it holds only the first error met.
std::expected<MidiLanePacket, WireError> decode_midi_lane_packet(ByteView bytes);

// A later pair whose identifier is already present replaces the earlier name.
std::map<std::uint32_t, std::string> map_from_pairs(const std::vector<GuestName>& names);

} // namespace kt_proto
