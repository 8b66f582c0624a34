#pragma once
// The host's neighbours as layers: each layer serves one concern itself (input injection, the
// MIDI hub) and overrides only its calls; every other call goes to the neighbours it wraps.

#include "kt_session/host/services.hpp"

#include <memory>

namespace kt_session::host {

class ForwardingNeighbours : public HostNeighbours {
public:
    explicit ForwardingNeighbours(std::unique_ptr<HostNeighbours> rest) : rest_(std::move(rest)) {}

    void bind_input_state(std::shared_ptr<SharedInputState> input,
                          std::shared_ptr<HostSharedState> shared) override {
        rest_->bind_input_state(std::move(input), std::move(shared));
    }
    std::expected<void, std::string> start() override { return rest_->start(); }
    void stop() override { rest_->stop(); }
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
    kt_core::Sender<RtInputBatch> input_sender() override { return rest_->input_sender(); }
    std::function<void()> input_wake() override { return rest_->input_wake(); }
    ArbiterEvents apply_guest_input(std::uint32_t guest, const kt_proto::ControlMessage& input,
                                    bool control_right) override {
        return rest_->apply_guest_input(guest, input, control_right);
    }
    ArbiterEvents apply_guest_pointer(std::uint32_t guest, bool relative, std::uint16_t x,
                                      std::uint16_t y, bool control_right) override {
        return rest_->apply_guest_pointer(guest, relative, x, y, control_right);
    }
    kt_core::Receiver<ArbiterEvents> control_outcomes() override {
        return rest_->control_outcomes();
    }
    void release_held_input() override { rest_->release_held_input(); }
    std::optional<Instant> last_host_input() override { return rest_->last_host_input(); }
    void pointer_gesture_tick() override { rest_->pointer_gesture_tick(); }
    void end_gesture_and_restore() override { rest_->end_gesture_and_restore(); }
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
    std::optional<std::filesystem::path> received_file(std::uint32_t guest,
                                                       std::uint64_t id) override {
        return rest_->received_file(guest, id);
    }
    void file_chunk(std::uint32_t guest, std::span<const std::uint8_t> bytes,
                    GuestOutbox& out) override {
        rest_->file_chunk(guest, bytes, out);
    }
    void close_guest_files(std::uint32_t guest) override { rest_->close_guest_files(guest); }
    void drop_guest_files(std::uint32_t guest) override { rest_->drop_guest_files(guest); }
    kt_core::Receiver<kt_files::FileJobResult> file_results() override {
        return rest_->file_results();
    }
    void file_work_done(kt_files::FileJobResult result, GuestOutbox& out) override {
        rest_->file_work_done(std::move(result), out);
    }
    void sound_message(std::uint32_t guest, const kt_proto::ControlMessage& message,
                       GuestOutbox& out) override {
        rest_->sound_message(guest, message, out);
    }
    void update_guest_sound(GuestOutbox& out) override { rest_->update_guest_sound(out); }

protected:
    std::unique_ptr<HostNeighbours> rest_;
};

} // namespace kt_session::host
