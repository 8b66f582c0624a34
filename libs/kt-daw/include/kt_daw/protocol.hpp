#pragma once
// The DAW bridge's messages: what the DAW-side scripts send (`Incoming`: a hello or a state) and
// the commands the program writes to them. Pure functions over text; no thread, may allocate.
// The framing of messages on a connection is the server's business (adapter.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_daw {

enum class DawKind : std::uint8_t { Bitwig = 0, AbletonLive = 1, FlStudio = 2, Other = 3 };

// The DAW named by a script's hello: ASCII lower-casing, whole-text match, `Other` for the rest.
DawKind daw_kind_from_name(std::string_view daw);

struct DawCaps {
    bool transport = false;
    bool tempo = false;
    bool tracks = false;
    bool mixer = false;
    bool device_params = false;
    bool insert_file = false;
    bool open_plugin_editor = false;

    friend bool operator==(const DawCaps&, const DawCaps&) = default;
};

struct WireTrack {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t color = 0;
    float volume = 0;
    float pan = 0;
    bool mute = false;
    bool solo = false;
    bool armed = false;

    friend bool operator==(const WireTrack&, const WireTrack&) = default;
};

struct HelloMessage {
    std::string daw;
    std::string version;
    DawCaps caps;
};

struct StateMessage {
    bool playing = false;
    bool recording = false;
    double tempo = 0;
    double beats = 0;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> sig;
    bool loop = false;
    std::optional<std::uint32_t> selected;
    std::vector<WireTrack> tracks;
};

using Incoming = std::variant<HelloMessage, StateMessage>;

struct DecodeError {
    std::string message;
    const std::string& display() const { return message; }
};

std::expected<Incoming, DecodeError> deserialize_incoming(std::string_view text);

namespace cmd {
struct Play {};
struct Stop {};
struct TogglePlay {};
struct Record {};
struct SetTempo {
    double value;
};
struct SetPosition {
    double value;
};
struct ToggleLoop {};
struct SelectTrack {
    std::uint32_t track;
};
struct SetVolume {
    std::uint32_t track;
    float value;
};
struct SetPan {
    std::uint32_t track;
    float value;
};
struct SetMute {
    std::uint32_t track;
    bool value;
};
struct SetSolo {
    std::uint32_t track;
    bool value;
};
struct SetArm {
    std::uint32_t track;
    bool value;
};
struct Undo {};
struct Redo {};
struct Save {};
} // namespace cmd

// The variant index is the command's number wherever a command travels as a number.
using DawCommand =
    std::variant<cmd::Play, cmd::Stop, cmd::TogglePlay, cmd::Record, cmd::SetTempo,
                 cmd::SetPosition, cmd::ToggleLoop, cmd::SelectTrack, cmd::SetVolume, cmd::SetPan,
                 cmd::SetMute, cmd::SetSolo, cmd::SetArm, cmd::Undo, cmd::Redo, cmd::Save>;

// The "cmd" name of a command.
std::string_view command_name(const DawCommand& command);
// The track a command addresses, if it addresses one.
std::optional<std::uint32_t> command_track(const DawCommand& command);

// Compact JSON of the command, values bounded to what the DAW accepts. Cannot fail.
std::string to_json(const DawCommand& command);
// {"cmd":"insert_file","path":...}; `path` is bytes from the host's file system, so anything
// that is not UTF-8 becomes U+FFFD.
std::string insert_file_json(std::string_view path);

// Bytes as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace kt_daw
