// The slow queries on Linux: XRandR displays, the DAW's X11 windows, and the feed relay between
// the "Kestrune Feed" MIDI ports and the bridge.

#include "kt_session/host/slow_queries.hpp"

#include "kt_core/log.hpp"
#include "kt_daw/midi_feed.hpp"
#include "kt_midi/system.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace kt_session::host {

namespace {

constexpr const char* kTarget = "kt_session::host";

// Below normal, as far as an unprivileged thread may go without giving up entirely.
constexpr int kNiceStep = 5;

class SystemFeedRelay final : public RunningFeedRelay {
public:
    SystemFeedRelay(std::shared_ptr<kt_midi::MidiBackend> backend, kt_daw::MidiFeedRelay relay)
        : backend_(std::move(backend)), relay_(std::move(relay)) {}
    const std::string& port_name() const override { return relay_.input_name(); }

private:
    std::shared_ptr<kt_midi::MidiBackend> backend_;
    kt_daw::MidiFeedRelay relay_;
};

class SystemSlowQueries final : public SlowQueries {
public:
    void lower_priority() override {
        const auto tid = static_cast<id_t>(gettid());
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, tid);
        if (errno == 0) {
            (void)setpriority(PRIO_PROCESS, tid, std::min(nice + kNiceStep, 19));
        }
    }

    std::vector<kt_video::DisplayInfo> enumerate_displays() override {
        return kt_video::enumerate_displays();
    }

    std::vector<kt_daw::DawWindowInfo> list_daw_windows(kt_daw::DisplayArea desktop,
                                                        std::uint32_t display) override {
        return kt_daw::list_daw_windows(kt_daw::daw_window_candidates(), desktop, display);
    }

    // The relay's own "Kestrune Feed" ports first, so that the script needs no loopback of
    // someone else's; where none can be made, one line says why once a session and a pair that
    // another program offers under that name is taken.
    std::unique_ptr<RunningFeedRelay> open_feed_relay(std::uint16_t bridge_port) override {
        if (!backend_) {
            backend_ = kt_midi::open_system_midi();
        }
        auto own = kt_daw::start_own_feed_relay(*backend_, bridge_port);
        if (own) {
            return std::make_unique<SystemFeedRelay>(backend_, std::move(*own));
        }
        if (!own_ports_refused_) {
            own_ports_refused_ = true;
            KT_LOG_WARN(kTarget, "no MIDI feed ports of our own: {}", own.error());
        }
        auto theirs = kt_daw::start_midi_feed_relay(*backend_, bridge_port);
        if (!theirs) {
            return nullptr;
        }
        return std::make_unique<SystemFeedRelay>(backend_, std::move(*theirs));
    }

private:
    std::shared_ptr<kt_midi::MidiBackend> backend_;
    bool own_ports_refused_ = false;
};

} // namespace

std::shared_ptr<SlowQueries> system_slow_queries() {
    return std::make_shared<SystemSlowQueries>();
}

} // namespace kt_session::host
