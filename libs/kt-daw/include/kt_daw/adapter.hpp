#pragma once
// The DAW bridge server: a TCP listener on 127.0.0.1 served by the thread "kt-daw-adapter", one
// client at a time (a newer client replaces the current one). It publishes the scripts' hello
// and state messages as `DawEvent`s and writes the commands that its owner queues. The owner
// (the host session engine) holds the `DawAdapter` for a session; dropping it stops the thread
// and waits for it, so the port is free again when the destructor returns.
//
// Only loopback peers whose socket belongs to this program's own user are served: another local
// user's process could otherwise pose as the DAW script, feed guests a false DAW state and learn
// the host's paths from "insert_file".

#include "kt_core/channel.hpp"
#include "kt_core/os_error.hpp"
#include "kt_core/thread.hpp"
#include "kt_daw/protocol.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_daw {

inline constexpr std::uint16_t kBridgePort = 47621;
// Commands waiting for the thread; guests' commands beyond this are dropped.
inline constexpr std::size_t kMaxQueuedCommands = 256;
// Events waiting for the engine; while they are this many the thread stops reading the script.
inline constexpr std::size_t kMaxQueuedEvents = 1024;

struct DawState {
    std::vector<WireTrack> tracks;
    std::optional<std::uint32_t> selected;
    double tempo = 0;
    double beats = 0;
    std::uint8_t sig_numerator = 4;
    std::uint8_t sig_denominator = 4;
    bool playing = false;
    bool recording = false;
    bool loop = false;

    friend bool operator==(const DawState&, const DawState&) = default;
};

namespace event {
struct Hello {
    DawKind kind = DawKind::Other;
    std::string version;
    DawCaps caps;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct State {
    DawState state;
    friend bool operator==(const State&, const State&) = default;
};
// The client's connection ended or was replaced by a newer client.
struct Disconnected {
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
} // namespace event

using DawEvent = std::variant<event::Hello, event::State, event::Disconnected>;

// A command text on its way to the thread. The track it addresses, if any, is kept beside it:
// the thread writes it only while the script's last state lists that track.
struct QueuedCommand {
    std::string text;
    std::optional<std::uint32_t> track;
};

class DawAdapter {
public:
    // Binds 127.0.0.1:`port` (0: any free port) and starts the thread; returns at once.
    static std::expected<DawAdapter, kt_core::OsError> start(std::uint16_t port);

    DawAdapter(DawAdapter&&) noexcept;
    DawAdapter& operator=(DawAdapter&&) noexcept;
    ~DawAdapter();

    // Queues the command; never blocks. False when it was dropped: the thread has gone, or
    // kMaxQueuedCommands wait already because the script reads slower than they come.
    bool send(const DawCommand& command);
    // Queues {"cmd":"insert_file","path":...}, as `send`.
    bool insert_file(std::string_view path);

    // The events in the order the client's messages arrived.
    const kt_core::Receiver<DawEvent>& events() const { return events_; }
    std::uint16_t port() const { return port_; }

    // The event for one received message (bounded and normalised), or nothing when it does not
    // decode.
    static std::optional<DawEvent> handle_line(std::string_view text);

private:
    DawAdapter() = default;
    void stop();

    kt_core::Sender<QueuedCommand> commands_;
    kt_core::Receiver<DawEvent> events_;
    std::shared_ptr<std::atomic<bool>> stop_;
    kt_core::JoinHandle thread_;
    std::uint16_t port_ = 0;
};

} // namespace kt_daw
