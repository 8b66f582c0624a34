/*
 * Adapts a kt_session guest session to the GuestEngine interface that the guest task drives. The
 * factory at the end starts a session from an offer and returns the wrapped handle with the
 * answer. From then on commands go down through the handle and events and levels come back from
 * it. Everything hangs on one optional handle: once stop() has emptied it, the engine stays
 * stopped and each method falls back to a harmless result.
 */
#include "kt_desktop/guest/real_engine.hpp"

#include "kt_core/log.hpp"

namespace kt_desktop::guest {
namespace {

class RealGuestEngine final : public GuestEngine {
public:
    explicit RealGuestEngine(kt_session::guest::GuestHandle handle) : handle_(std::move(handle)) {}
    // Does nothing when stop() already ran, as the handle is gone by then; otherwise destruction
    // can block for up to three seconds.
    ~RealGuestEngine() override { stop(std::chrono::seconds(3)); }

    kt_core::Receiver<kt_session::guest::GuestEvent> events() override {
        return handle_ ? handle_->events() : kt_core::Receiver<kt_session::guest::GuestEvent>();
    }
    void command(kt_session::guest::GuestCommand cmd) override {
        if (handle_) {
            // The visitor gets a reference, but forward() takes its argument by value, so C is
            // deduced as the plain command type that the is_same_v tests compare with.
            std::visit([this](auto& c) { forward(std::move(c)); }, cmd);
        }
    }
    std::array<float, 4> levels() override {
        return handle_ ? handle_->levels() : std::array<float, 4>{};
    }
    std::expected<std::string, std::string> rejoin(std::string offer) override {
        if (!handle_) {
            return std::unexpected(std::string("engine stopped"));
        }
        // The offer is accepted before the engine is touched: on failure the handle's rejoin() is
        // not called and the caller gets the error. On success the link goes to the engine and the
        // answer goes back for the host.
        auto accepted = kt_session::guest::accept_rejoin_offer(handle_->transport(), offer);
        if (!accepted) {
            return std::unexpected(std::move(accepted.error()));
        }
        handle_->rejoin(std::move(accepted->link));
        return std::move(accepted->answer);
    }
    // The handle's own stop waits for the engine thread without a limit; a thread that never
    // ends would freeze the session task, so the wait runs beside it and is given up on.
    void stop(kt_core::Duration limit) override {
        if (!handle_) {
            return;
        }
        // handle_ is emptied before the wait starts, so a second stop() returns at once and later
        // commands are dropped even if the old engine is still ending. The thread body owns the
        // handle and captures nothing of this object, which may therefore be destroyed first.
        auto stopper = kt_core::spawn(
            "guest engine stop",
            [handle = std::make_shared<std::optional<kt_session::guest::GuestHandle>>(
                 std::exchange(handle_, std::nullopt))]() mutable { handle->reset(); });
        if (!stopper) {
            return; // the handle went with the failed thread body: stopped inline
        }
        if (auto joined = stopper->join_for(limit); !joined) {
            KT_LOG_WARN("kestrune_lib::guest", "the guest engine did not stop within {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        }
    }

private:
    // Relies on command() having checked handle_, since the branches dereference it unchecked.
    template <typename C>
    void forward(C c) {
        namespace gc = kt_session::guest::guest_command;
        if constexpr (std::is_same_v<C, gc::Rejoin>) {
            // Only rejoin() hands the engine a connection; a bare one here carries none.
        } else if constexpr (std::is_same_v<C, gc::Leave>) {
            // This empties handle_, so nothing after it in this call may use the handle.
            stop(std::chrono::seconds(3));
        } else if constexpr (std::is_same_v<C, gc::RequestControl>) {
            handle_->request_control();
        } else if constexpr (std::is_same_v<C, gc::ReleaseControl>) {
            handle_->release_control();
        } else if constexpr (std::is_same_v<C, gc::SetStudioAudio>) {
            handle_->set_studio_audio(c.on);
        } else if constexpr (std::is_same_v<C, gc::SelectDisplay>) {
            handle_->select_display(c.display);
        } else if constexpr (std::is_same_v<C, gc::ShowDisplay>) {
            // Takes a display's id, not its position: with displays 4 and 6 listed, the shortcut
            // for position 1 arrives here as 6.
            handle_->show_display(c.display);
        } else if constexpr (std::is_same_v<C, gc::SetDisplayMode>) {
            handle_->set_display_mode(c.per_display);
        } else if constexpr (std::is_same_v<C, gc::ZoomWindow>) {
            // The region may be empty, which means the whole display and is how a zoom is undone.
            handle_->zoom_window(c.region);
        } else if constexpr (std::is_same_v<C, gc::SetBufferMode>) {
            handle_->set_buffer_mode(c.mode);
        } else if constexpr (std::is_same_v<C, gc::SetVolume>) {
            handle_->set_volume(c.volume);
        } else if constexpr (std::is_same_v<C, gc::SetHearingProtection>) {
            handle_->set_output_option(c.on);
        } else if constexpr (std::is_same_v<C, gc::SetExclusiveOutput>) {
            handle_->set_output_mode_flag(c.on);
        } else if constexpr (std::is_same_v<C, gc::SetFullscreen>) {
            handle_->set_fullscreen(c.on);
        } else if constexpr (std::is_same_v<C, gc::SetMidiTiming>) {
            handle_->set_midi_timing(c.stable);
        } else if constexpr (std::is_same_v<C, gc::SetShortcuts>) {
            handle_->set_shortcuts(std::move(c.shortcuts));
        } else if constexpr (std::is_same_v<C, gc::FollowWindow>) {
            handle_->follow_window(c.region);
        } else if constexpr (std::is_same_v<C, gc::SetViewOption>) {
            handle_->set_view_option(c.on);
        } else if constexpr (std::is_same_v<C, gc::SetSharpening>) {
            handle_->set_sharpening(c.level);
        } else if constexpr (std::is_same_v<C, gc::FocusWindow>) {
            handle_->focus_window(c.window);
        } else if constexpr (std::is_same_v<C, gc::DawAction>) {
            handle_->daw_action(std::move(c.action));
        } else if constexpr (std::is_same_v<C, gc::InsertFile>) {
            handle_->insert_file(c.id);
        } else if constexpr (std::is_same_v<C, gc::SendFiles>) {
            handle_->send_files(std::move(c.paths), c.drop);
        } else if constexpr (std::is_same_v<C, gc::SetMidiInput>) {
            handle_->set_midi_input(std::move(c.name));
        } else if constexpr (std::is_same_v<C, gc::PauseFile>) {
            // One file per command: pausing files 1 and 3 arrives as two commands.
            handle_->pause_file(c.id, c.paused);
        } else if constexpr (std::is_same_v<C, gc::CancelFile>) {
            handle_->cancel_file(c.id);
        } else {
            // The condition depends on C, so it fails only when this branch is instantiated: a new
            // command type without a branch above stops the build.
            static_assert(sizeof(C) == 0, "a guest command is left unforwarded");
        }
    }

    // Filled by the constructor alone and never refilled after stop(). No lock guards it, so calls
    // must not overlap with stop().
    std::optional<kt_session::guest::GuestHandle> handle_;
};

} // namespace

StartGuestEngine
real_guest_engine(std::function<kt_session::guest::GuestServices()> make_services) {
    return [make_services = std::move(make_services)](
               kt_session::guest::GuestConfig config,
               std::string offer) -> std::expected<StartedEngine, std::string> {
        // make_services runs here, once per start, so each session gets the result of its own
        // call; it must not be an empty function.
        auto started =
            kt_session::guest::start_guest_session(std::move(config), offer, make_services());
        if (!started) {
            return std::unexpected(std::move(started.error()));
        }
        return StartedEngine{std::make_unique<RealGuestEngine>(std::move(started->handle)),
                             std::move(started->answer)};
    };
}

} // namespace kt_desktop::guest
