#pragma once
// The system queries the host worker cannot wait for (display enumeration, the DAW's window
// list, opening the MIDI feed ports), answered on the session's "kt-host-slow" thread and on that
// thread only. The real ones ask X11, /proc and the MIDI system; tests hand recording fakes.

#include "kt_daw/window_hub.hpp"
#include "kt_video/display.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kt_session::host {

// A running MIDI feed relay with the input port that feeds it; releasing it stops the relay.
class RunningFeedRelay {
public:
    virtual ~RunningFeedRelay() = default;
    // The feed input port the relay reads, for the log.
    virtual const std::string& port_name() const = 0;
};

class SlowQueries {
public:
    virtual ~SlowQueries() = default;
    // Once, first thing on the thread: the queries yield to everything else of the session. A
    // refusal is not an error.
    virtual void lower_priority() {}
    // Empty when the displays cannot be read now.
    virtual std::vector<kt_video::DisplayInfo> enumerate_displays() = 0;
    // The DAW's windows, front to back, each placed in 1/65535 units of `desktop`.
    virtual std::vector<kt_daw::DawWindowInfo> list_daw_windows(kt_daw::DisplayArea desktop,
                                                                std::uint32_t display) = 0;
    // None when no feed port pair exists or the relay cannot run.
    virtual std::unique_ptr<RunningFeedRelay> open_feed_relay(std::uint16_t bridge_port) = 0;
};

// This machine's: X11 displays and windows, the ALSA sequencer's and JACK's MIDI ports.
std::shared_ptr<SlowQueries> system_slow_queries();

} // namespace kt_session::host
