// Input served by the host's own injection thread, the rest by the wrapped neighbours.

#include "input_neighbours.hpp"

#include "input_thread.hpp"
#include "kt_input/xtest.hpp"

namespace kt_session::host {

namespace {

// Wraps another HostNeighbours and takes over guest input, while MIDI, DAW, file and sound calls
// pass straight through to the wrapped object. Calls have an order: bind_input_state() hands over
// the shared records, start() builds the sink with the stored factory and gives it to a HostInput,
// and after that the input calls reach that HostInput. The wrapped neighbours get the same two
// records, start after the input thread and stop after it. Two factory functions choose the sink:
// one that records, or one that drives the XTest backend.
class InputNeighbours final : public HostNeighbours {
public:
    InputNeighbours(
        std::unique_ptr<HostNeighbours> rest,
        std::function<std::expected<std::unique_ptr<InputSink>, std::string>()> make_sink)
        : rest_(std::move(rest)), make_sink_(std::move(make_sink)) {}

    void bind_input_state(std::shared_ptr<SharedInputState> input,
                          std::shared_ptr<HostSharedState> shared) override {
        input_state_ = std::move(input);
        shared_ = std::move(shared);
        // The parameters have been moved from by now, so the members are passed on; both sides
        // then share the same two records.
        rest_->bind_input_state(input_state_, shared_);
    }
    // Nothing is created before both records are bound. The steps run in order and the first
    // failure is returned as text: the sink first, then the injection thread, then the wrapped
    // neighbours. When the sink or the thread fails, rest_ has not been started.
    std::expected<void, std::string> start() override {
        if (!input_state_ || !shared_) {
            return std::unexpected("input state not bound");
        }
        auto sink = make_sink_();
        if (!sink) {
            return std::unexpected("guest input: " + sink.error());
        }
        auto input = HostInput::start(input_state_, std::move(*sink), shared_);
        if (!input) {
            return std::unexpected(input.error());
        }
        // Stored before rest_ starts, so the input calls already work while the neighbours come
        // up. If rest_->start() then returns an error, input_ stays set until stop() or
        // destruction ends it.
        input_ = std::move(*input);
        return rest_->start();
    }
    // The input thread ends before the neighbours do, so it injects nothing while they shut down.
    // A second call finds input_ empty and just forwards the stop.
    void stop() override {
        input_.reset(); // stops and joins "kt-input-inject"
        rest_->stop();
    }

    // This and the next three input calls dereference input_ without a check, so they may be
    // called only between a successful start() and stop().
    kt_core::Sender<RtInputBatch> input_sender() override { return input_->sender(); }
    std::function<void()> input_wake() override { return input_->wake(); }
    ArbiterEvents apply_guest_input(std::uint32_t guest, const kt_proto::ControlMessage& input,
                                    bool control_right) override {
        return input_->apply_guest_input(guest, input, control_right);
    }
    kt_core::Receiver<ArbiterEvents> control_outcomes() override { return input_->outcomes(); }
    // Unlike the other input calls, this one may come before start() or after stop(): with no
    // HostInput it does nothing.
    void release_held_input() override {
        if (input_) {
            input_->release_held_input();
        }
    }

    // From here to update_guest_sound() the calls go to rest_ with their arguments unchanged. They
    // touch neither input_ nor the bound records.
    host_event::MidiPorts midi_ports() override { return rest_->midi_ports(); }
    bool send_guest_midi(std::uint32_t guest, std::uint64_t t_us,
                         std::span<const std::uint8_t> bytes, std::uint64_t now_us) override {
        return rest_->send_guest_midi(guest, t_us, bytes, now_us);
    }
    void repair_stuck_notes(std::uint32_t guest, const std::array<kt_proto::u128, 16>& held,
                            std::uint64_t t_us, std::uint16_t sustain) override {
        rest_->repair_stuck_notes(guest, held, t_us, sustain);
    }
    void observe_clock(std::uint32_t guest, std::uint64_t guest_us,
                       std::uint64_t host_us) override {
        rest_->observe_clock(guest, guest_us, host_us);
    }
    void release_midi(std::uint32_t guest) override { rest_->release_midi(guest); }
    void forget_midi(std::uint32_t guest) override { rest_->forget_midi(guest); }
    void set_midi_timing(std::uint32_t guest, std::uint8_t mode) override {
        rest_->set_midi_timing(guest, mode);
    }
    std::optional<MidiTimingFigures> midi_timing(std::uint32_t guest) override {
        return rest_->midi_timing(guest);
    }
    std::optional<Instant> last_host_input() override { return rest_->last_host_input(); }
    bool daw_link_up() override { return rest_->daw_link_up(); }
    void daw_action(std::uint32_t guest, const kt_proto::cm::DawAction& action) override {
        rest_->daw_action(guest, action);
    }
    std::optional<std::string> focus_window(std::uint64_t handle) override {
        return rest_->focus_window(handle);
    }
    void file_message(std::uint32_t guest, const kt_proto::ControlMessage& message,
                      bool files_right, GuestOutbox& out) override {
        rest_->file_message(guest, message, files_right, out);
    }
    void file_chunk(std::uint32_t guest, std::span<const std::uint8_t> bytes,
                    GuestOutbox& out) override {
        rest_->file_chunk(guest, bytes, out);
    }
    void close_guest_files(std::uint32_t guest) override { rest_->close_guest_files(guest); }
    void sound_message(std::uint32_t guest, const kt_proto::ControlMessage& message,
                       GuestOutbox& out) override {
        rest_->sound_message(guest, message, out);
    }
    void update_guest_sound(GuestOutbox& out) override { rest_->update_guest_sound(out); }

private:
    std::unique_ptr<HostNeighbours> rest_;
    std::function<std::expected<std::unique_ptr<InputSink>, std::string>()> make_sink_;
    std::shared_ptr<SharedInputState> input_state_;
    std::shared_ptr<HostSharedState> shared_;
    // Declared last and therefore destroyed first: without a stop(), the input thread still ends
    // before the shared records and rest_ are released.
    std::unique_ptr<HostInput> input_;
};

} // namespace

// The factory is stored, not run: it is called on each start(), so a sink that can't be opened
// shows up as an error from start() and not here.
std::unique_ptr<HostNeighbours>
with_input_sink(std::unique_ptr<HostNeighbours> rest,
                std::function<std::expected<std::unique_ptr<InputSink>, std::string>()> make_sink) {
    return std::make_unique<InputNeighbours>(std::move(rest), std::move(make_sink));
}

// Neither lambda captures anything, so `config` is read during this call alone and need not
// outlive it.
std::unique_ptr<HostNeighbours> with_host_input(std::unique_ptr<HostNeighbours> rest,
                                                const HostConfig& config) {
    if (config.record_input) {
        return with_input_sink(
            std::move(rest), []() -> std::expected<std::unique_ptr<InputSink>, std::string> {
                // Each start gets a new, empty log with its own mutex. The factory keeps no
                // pointer to it, so the log is reachable through the sink alone.
                return std::make_unique<RecordingInputSink>(
                    std::make_shared<std::pair<std::mutex, std::vector<RecordedInput>>>());
            });
    }
    return with_input_sink(std::move(rest),
                           []() -> std::expected<std::unique_ptr<InputSink>, std::string> {
                               // The backend is opened inside start(); its error text comes back
                               // to the caller there with "guest input: " in front.
                               auto backend = kt_input::open_xtest_backend();
                               if (!backend) {
                                   return std::unexpected(backend.error());
                               }
                               return std::make_unique<LiveInputSink>(std::move(*backend));
                           });
}

} // namespace kt_session::host
