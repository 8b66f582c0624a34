/*
 * Runs audio capture on its own thread and gives the owner a handle to it. start makes the
 * encoder, the control channel and the shared status, then spawns a thread that builds the
 * CaptureState and stays in capture_loop until told to stop. The handle reaches the thread through
 * control messages, and the status object is held by both sides. Destroying the handle sends the
 * stop message and waits for the thread to end.
 */
#include "capture_state.hpp"
#include "kt_core/select.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/mmcss.hpp"

namespace kt_audio {

namespace {

constexpr auto kCycleWait = std::chrono::milliseconds(1);
constexpr std::size_t kWakeSlots = 4;

// The thread's body: one wait on the control and wake channels, at most 1 ms, then the cycle.
void capture_loop(CaptureState& state, const kt_core::Receiver<CaptureControl>& control,
                  const kt_core::Receiver<Wake>& wake) {
    kt_core::Select select;
    const auto controls = select.add(control);
    const auto wakes = select.add(wake);
    for (;;) {
        // The deadline is set anew in each round, so a message shortens the wait and a quiet
        // millisecond still leads to a cycle.
        const std::optional<std::size_t> fired =
            select.select_until(kt_core::Clock::now() + kCycleWait);
        if (fired && *fired == controls) {
            auto message = select.take(controls);
            // The stop tag has no case in apply_control, which returns false for it and so ends
            // the loop here. An empty take ends it too.
            if (!message || !apply_control(state, *message)) {
                return;
            }
        } else if (fired && *fired == wakes) {
            (void)select.take(wakes);
        }
        // Runs after a control message as well, so a changed setting is used at once.
        run_cycle(state, kt_core::Clock::now());
    }
}

} // namespace

std::string_view capture_source_name(CaptureSource source) {
    switch (source) {
    case CaptureSource::Vido:
        return "Vido";
    case CaptureSource::Loopback:
        return "Loopback";
    case CaptureSource::None:
        break;
    }
    return "None";
}

struct AudioCapture::Thread {
    kt_core::JoinHandle handle;
};

AudioCapture::AudioCapture(kt_core::Sender<CaptureControl> control,
                           std::shared_ptr<CaptureStatus> status, std::unique_ptr<Thread> thread)
    : control_(std::move(control)), status_(std::move(status)), thread_(std::move(thread)) {}

// The moves are defined here because Thread is complete only in this file, and unique_ptr needs
// that to delete it.
AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;
AudioCapture& AudioCapture::operator=(AudioCapture&&) noexcept = default;

AudioCapture::~AudioCapture() {
    // A handle that was moved from has no thread and nothing to stop.
    if (!thread_) {
        return;
    }
    (void)control_.try_send(CaptureControl{capture_tag::kStopCapture, 0});
    // After the join the thread has let go of the sink, so the sink is not called once the
    // destructor returns.
    if (thread_->handle.joinable()) {
        (void)thread_->handle.join();
    }
}

void AudioCapture::send(CaptureControl control) const {
    (void)control_.try_send(control);
}

std::expected<AudioCapture, std::string> AudioCapture::start(CaptureConfig config,
                                                             CaptureSink sink) {
    // Made here rather than on the thread so that a failure reaches the caller as a value.
    auto main = OpusEncoder::create(510000);
    if (!main) {
        return std::unexpected(std::string("opus encoder"));
    }
    auto [control_tx, control_rx] = kt_core::Channel<CaptureControl>::unbounded();
    auto status = std::make_shared<CaptureStatus>();
    // The lambda is mutable so that the encoder and the sink can be moved on into the state;
    // status is copied, as the handle keeps it too.
    auto body = [config = std::move(config), sink = std::move(sink), status, control_rx,
                 main = std::move(*main)]() mutable {
        // Its 1 ms cycle collects the DAW's sound; on a loaded machine an ordinary thread is
        // late by tens of milliseconds, which the guests hear as gaps.
        const auto registration = kt_rt::join_mmcss("Audio", false);
        // A wake does no more than cut the wait short, so a few slots are enough.
        auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(kWakeSlots);
        CaptureState state(CaptureEncoder(std::move(main), config.pcm24_initially), config,
                           std::move(sink), status, std::move(wake_tx), kt_core::Clock::now());
        capture_loop(state, control_rx, wake_rx);
        // Stops a loopback capture that may still be running before the state it belongs to goes
        // away.
        state.fallback.stop_capture();
    };
    auto handle = kt_core::spawn("kt-host-audio", std::move(body));
    if (!handle) {
        return std::unexpected(handle.error().display());
    }
    return AudioCapture(std::move(control_tx), std::move(status),
                        std::make_unique<Thread>(Thread{std::move(*handle)}));
}

} // namespace kt_audio
