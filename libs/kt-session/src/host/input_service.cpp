// Guests' input served by the host's own injection thread.

#include "input_service.hpp"

#include "input_thread.hpp"
#include "kt_daw/foreground.hpp"
#include "kt_input/xtest.hpp"

namespace kt_session::host {

namespace {

// Guest input runs through a HostInput that exists from a successful start() until stop().
// input_sender, input_wake, the two apply calls and control_outcomes dereference it, so they need
// that start first; the release and gesture calls check for null and do nothing outside that span.
class InjectedInput final : public InputService {
public:
    InjectedInput(std::function<std::expected<std::unique_ptr<InputSink>, std::string>()> make_sink,
                  std::unique_ptr<HostActivity> activity, bool live, ForegroundProcess foreground)
        : make_sink_(std::move(make_sink)), activity_(std::move(activity)), live_(live),
          foreground_(std::move(foreground)) {}

    std::expected<void, std::string> start(std::shared_ptr<SharedInputState> input,
                                           std::shared_ptr<HostSharedState> shared) override {
        // The factory runs here and not in the constructor, so a sink that cannot be opened fails
        // the start before the input thread exists or the activity watch begins.
        auto sink = make_sink_();
        if (!sink) {
            return std::unexpected("guest input: " + sink.error());
        }
        // foreground_ is copied rather than moved, and make_sink_ is only called, so both are
        // still there for another start after a stop().
        auto started =
            HostInput::start(std::move(input), std::move(*sink), std::move(shared), foreground_);
        if (!started) {
            return std::unexpected(started.error());
        }
        // Set before the activity watch starts: if that fails, its error is returned with the
        // input thread already running, and stop() still has it to join.
        input_ = std::move(*started);
        return activity_->start();
    }
    void stop() override {
        input_.reset(); // stops and joins "kt-input-inject"
        activity_->stop();
    }

    kt_core::Sender<RtInputBatch> input_sender() override { return input_->sender(); }
    std::function<void()> input_wake() override { return input_->wake(); }
    ArbiterEvents apply_guest_input(std::uint32_t guest, const kt_proto::ControlMessage& input,
                                    bool control_right) override {
        return input_->apply_guest_input(guest, input, control_right);
    }
    ArbiterEvents apply_guest_pointer(std::uint32_t guest, bool relative, std::uint16_t x,
                                      std::uint16_t y, bool control_right) override {
        // The point goes on as given, without the display mapping that apply_guest_input does. For
        // a relative move x and y hold the bits of signed deltas.
        return input_->apply_guest_pointer(guest, actions::Pointer{relative, x, y}, control_right);
    }
    kt_core::Receiver<ArbiterEvents> control_outcomes() override { return input_->outcomes(); }
    void release_held_input() override {
        if (input_) {
            input_->release_held_input();
        }
    }
    std::optional<Instant> last_host_input() override { return activity_->last_input(); }
    void pointer_gesture_tick() override {
        if (!input_) {
            return;
        }
        // A recording host has no user of its own whose input could end a guest's gesture.
        const auto host = live_ ? activity_->last_input() : std::nullopt;
        // The gesture's instants come from the filter, on the shared clock.
        const Instant now = kt_core::Clock::now();
        // The step runs with the input state locked; the host's last input and the time are read
        // beforehand, outside that lock.
        input_->apply_pointer_gesture(
            [&](InputFilterState& f) { return end_idle_gesture(f, now, host); });
    }
    void end_gesture_and_restore() override {
        if (input_) {
            // host:: picks the free function; the bare name would find this member instead.
            input_->apply_pointer_gesture(
                [](InputFilterState& f) { return host::end_gesture_and_restore(f); });
        }
    }

private:
    std::function<std::expected<std::unique_ptr<InputSink>, std::string>()> make_sink_;
    std::unique_ptr<HostActivity> activity_;
    bool live_ = true;
    ForegroundProcess foreground_;
    // Declared last and so destroyed first: without a stop(), the thread is still joined before
    // the members above go.
    std::unique_ptr<HostInput> input_;
};

} // namespace

std::unique_ptr<InputService>
input_service_on(std::function<std::expected<std::unique_ptr<InputSink>, std::string>()> make_sink,
                 std::unique_ptr<HostActivity> activity, bool live, ForegroundProcess foreground) {
    return std::make_unique<InjectedInput>(std::move(make_sink), std::move(activity), live,
                                           std::move(foreground));
}

namespace {

// The desktop's window in front, asked on the input thread under the sink's mutex.
ForegroundProcess desktop_foreground() {
    // Looked up once, when the service is built. std::function needs a copyable callable, and the
    // shared pointer lets the copy given to HostInput ask the same window object.
    std::shared_ptr<kt_daw::ForegroundWindow> window = kt_daw::x11_foreground_window();
    return [window] { return window->process(); };
}

} // namespace

std::unique_ptr<InputService> host_input_service(const HostConfig& config,
                                                 std::unique_ptr<HostActivity> activity) {
    if (config.record_input) {
        return input_service_on(
            []() -> std::expected<std::unique_ptr<InputSink>, std::string> {
                return std::make_unique<RecordingInputSink>(
                    std::make_shared<std::pair<std::mutex, std::vector<RecordedInput>>>());
            },
            std::move(activity), false, desktop_foreground());
    }
    return input_service_on(
        []() -> std::expected<std::unique_ptr<InputSink>, std::string> {
            // Opened when start() runs, so a failure here comes out of start() behind the "guest
            // input: " prefix.
            auto backend = kt_input::open_xtest_backend();
            if (!backend) {
                return std::unexpected(backend.error());
            }
            return std::make_unique<LiveInputSink>(std::move(*backend));
        },
        std::move(activity), true, desktop_foreground());
}

} // namespace kt_session::host
