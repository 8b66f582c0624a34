// The slow queries on Linux: XRandR displays, the DAW's X11 windows, and the feed relay between
// the "Kestrune Feed" MIDI ports and the bridge.

#include "kt_session/host/slow_queries.hpp"

#include "kt_core/log.hpp"
#include "kt_daw/feed_relay.hpp"
#include "kt_midi/port.hpp"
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

class PortOutput final : public kt_daw::FeedOutput {
public:
    explicit PortOutput(std::unique_ptr<kt_midi::MidiOutPort> port) : port_(std::move(port)) {}
    void send(std::span<const std::uint8_t> frame) override { (void)port_->send(frame); }

private:
    std::unique_ptr<kt_midi::MidiOutPort> port_;
};

class SystemFeedRelay final : public RunningFeedRelay {
public:
    SystemFeedRelay(std::shared_ptr<kt_midi::MidiBackend> backend, std::string name,
                    std::shared_ptr<kt_daw::FeedRelay> relay)
        : backend_(std::move(backend)), name_(std::move(name)), relay_(std::move(relay)) {}
    ~SystemFeedRelay() override {
        // The input's sink holds the relay: the input closes first, then the relay stops.
        input_.reset();
        relay_.reset();
    }
    const std::string& port_name() const override { return name_; }
    void attach(std::unique_ptr<kt_midi::MidiIn> input) { input_ = std::move(input); }

private:
    std::shared_ptr<kt_midi::MidiBackend> backend_;
    std::string name_;
    std::shared_ptr<kt_daw::FeedRelay> relay_;
    std::unique_ptr<kt_midi::MidiIn> input_;
};

std::optional<kt_midi::MidiPort> feed_port(const std::vector<kt_midi::MidiPort>& ports) {
    const kt_midi::MidiPort* found = kt_midi::find_feed_port(ports);
    if (found == nullptr) {
        return std::nullopt;
    }
    return *found;
}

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

    std::unique_ptr<RunningFeedRelay> open_feed_relay(std::uint16_t bridge_port) override {
        if (!backend_) {
            backend_ = kt_midi::open_system_midi();
            if (!backend_) {
                return nullptr;
            }
        }
        const auto input_port = feed_port(backend_->list_inputs());
        if (!input_port) {
            return nullptr;
        }
        const auto out = feed_port(backend_->list_outputs());
        if (!out) {
            return nullptr;
        }
        auto output = backend_->open_output(*out);
        if (!output) {
            KT_LOG_DEBUG(kTarget, "feed output {}: {}", out->name, output.error());
            return nullptr;
        }
        auto started =
            kt_daw::start_feed_relay(std::make_unique<PortOutput>(std::move(*output)), bridge_port);
        if (!started) {
            return nullptr;
        }
        auto relay = std::make_shared<kt_daw::FeedRelay>(std::move(*started));
        auto running = std::make_unique<SystemFeedRelay>(backend_, input_port->name, relay);
        auto input = backend_->open_input(
            *input_port, [relay](std::uint64_t, std::span<const std::uint8_t> message) {
                relay->push_input(message);
            });
        if (!input) {
            KT_LOG_DEBUG(kTarget, "feed input {}: {}", input_port->name, input.error());
            return nullptr;
        }
        running->attach(std::move(*input));
        return running;
    }

private:
    std::shared_ptr<kt_midi::MidiBackend> backend_;
};

} // namespace

std::shared_ptr<SlowQueries> system_slow_queries() {
    return std::make_shared<SystemSlowQueries>();
}

} // namespace kt_session::host
