#pragma once
// A guest's received file dropped into the DAW at a point of the host's desktop. The checks run on
// the worker; the drag runs on a thread of its own so the worker never waits for the desktop's
// drag-and-drop loop. One drop at a time: a guest cannot start drags faster than they end, and a
// drop that cannot start is reported to the guest and the shell, never fatal to the session.

#include "input_filter.hpp"
#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_daw/region.hpp"
#include "kt_session/host/events.hpp"
#include "kt_session/host/services.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_session::host {

inline constexpr const char* kDropDisabled =
    "Fichier rangé dans l'Inbox : l'hôte a désactivé le dépôt direct dans le DAW.";
inline constexpr const char* kDropHostMouse = "Fichier rangé dans l'Inbox : l'hôte utilisait sa "
                                              "souris, réessayez de le glisser dans un instant.";
inline constexpr const char* kDropNotDaw =
    "Fichier rangé dans l'Inbox : l'endroit visé n'est pas une fenêtre du DAW.";
inline constexpr const char* kDropBusy =
    "Fichier rangé dans l'Inbox : un autre fichier est en train d'être déposé, réessayez dans un "
    "instant.";
// With the file name between the guillemets.
std::string drop_refused_text(std::string_view name);

// What the worker knows when a drop request arrives.
struct DropContext {
    bool allow_direct_drop = true;
    bool record_input = false;
    bool files_right = false;
    bool control_right = false;
    bool free_policy = false;   // control policy 0: using control takes it
    bool holds_control = false; // the guest is the arbiter's holder
    bool host_override = false;
    bool daw_only = false;
    std::vector<kt_daw::ScreenRect> daw_rects;
    kt_input::DisplayRect desktop{0, 0, 1920, 1080};
};

enum class DropVerdict : std::uint8_t {
    Started,
    UnknownFile,
    Disabled,
    NoRight, // no files right, or no control: nothing is sent
    HostMouse,
    NotDaw,
    Recording,
    Busy,
    SpawnFailed,
};

class FileDrops {
public:
    FileDrops(StartDrag drag, kt_core::Sender<HostEvent> events);
    // Waits for a drag still running, within a bound: the desktop's loop may hang.
    ~FileDrops();
    FileDrops(const FileDrops&) = delete;
    FileDrops& operator=(const FileDrops&) = delete;

    // `path` none: the transfer is unknown to this guest's completed ones. `release_input` lets go
    // of every key and button held for guests before the drag takes the mouse; `guest_link` is
    // the guest's transport for the drag's own refusal notice.
    DropVerdict drop(std::uint32_t guest, std::optional<std::filesystem::path> path,
                     std::uint16_t nx, std::uint16_t ny, const DropContext& context,
                     InputCounters& counters, GuestOutbox& out,
                     const std::function<void()>& release_input,
                     std::shared_ptr<PeerLink> guest_link);
    bool busy() const { return busy_->load(std::memory_order_acquire); }

    // Lets a test make the spawn fail.
    std::function<std::expected<kt_core::JoinHandle, kt_core::SpawnError>(
        std::string, std::move_only_function<void()>)>
        spawn = [](std::string name, std::move_only_function<void()> body) {
            return kt_core::spawn(std::move(name), std::move(body));
        };

private:
    StartDrag drag_;
    kt_core::Sender<HostEvent> events_;
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
    kt_core::JoinHandle thread_;
};

} // namespace kt_session::host
