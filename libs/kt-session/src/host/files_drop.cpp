// Direct drops of received files into the DAW: the worker's checks and the drag's thread.

#include "files_drop.hpp"

#include "kt_core/log.hpp"
#include "kt_core/text.hpp"
#include "kt_proto/control.hpp"
#include "state.hpp"

#include <fmt/format.h>

namespace kt_session::host {

namespace cm = kt_proto::control_message;

namespace {

void notice(GuestOutbox& out, std::uint32_t guest, kt_proto::NoticeLevel level, std::string text) {
    out.send_ctrl_to_guest(guest, cm::HostNotice{level, std::move(text)});
}

// The last component as text, each byte that is not UTF-8 replaced; empty without one.
std::string file_name(const std::filesystem::path& path) {
    // The name is copied as raw bytes, since a file name need not be valid UTF-8 while the notices
    // and events that carry it are text.
    const std::string raw = path.filename().native();
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        char32_t c = 0;
        // A length of 0 marks a byte that starts no valid sequence. Only that byte is skipped, so
        // the bytes "a", 0xFF, "b" come out as "a", U+FFFD, "b".
        const std::size_t n = kt_core::decode_utf8(raw, i, c);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(raw, i, n);
        i += n;
    }
    return out;
}

} // namespace

std::string drop_refused_text(std::string_view name) {
    return fmt::format("« {} » est dans l'Inbox de l'hôte : l'endroit visé n'accepte pas ce "
                       "fichier.",
                       name);
}

FileDrops::FileDrops(StartDrag drag, kt_core::Sender<HostEvent> events)
    : drag_(std::move(drag)), events_(std::move(events)) {}

// The wait may end with the drag still running. Its thread holds its own copies of the callback
// and the sender and shares ownership of the busy flag, so it doesn't reach back into this object.
FileDrops::~FileDrops() {
    if (thread_.joinable()) {
        (void)thread_.join_for(std::chrono::seconds(2));
    }
}

// The first failing check decides the verdict, and nothing held is released until all of them
// pass. An unknown file or a missing right sends the guest no notice.
DropVerdict FileDrops::drop(std::uint32_t guest, std::optional<std::filesystem::path> path,
                            std::uint16_t nx, std::uint16_t ny, const DropContext& c,
                            InputCounters& counters, GuestOutbox& out,
                            const std::function<void()>& release_input,
                            std::shared_ptr<PeerLink> guest_link) {
    using kt_proto::NoticeLevel;
    if (!path) {
        return DropVerdict::UnknownFile;
    }
    if (!c.allow_direct_drop) {
        notice(out, guest, NoticeLevel::Info, kDropDisabled);
        return DropVerdict::Disabled;
    }
    // A drag moves the host's mouse: it needs the same right and the same hand on control as
    // moving the mouse does.
    if (!c.files_right || !c.control_right || !(c.free_policy || c.holds_control)) {
        count(counters, InputCounter::Refused);
        return DropVerdict::NoRight;
    }
    if (c.host_override) {
        notice(out, guest, NoticeLevel::Info, kDropHostMouse);
        return DropVerdict::HostMouse;
    }
    const std::int32_t x = to_pixel(nx, c.desktop.left, c.desktop.width);
    const std::int32_t y = to_pixel(ny, c.desktop.top, c.desktop.height);
    if (c.daw_only && !kt_daw::contains_point(c.daw_rects, x, y)) {
        count(counters, InputCounter::Refused);
        count(counters, InputCounter::Blocked);
        notice(out, guest, NoticeLevel::Info, kDropNotDaw);
        return DropVerdict::NotDaw;
    }
    // Tested after the rights and the position, so a guest without control gets NoRight even while
    // another drop runs.
    if (busy()) {
        count(counters, InputCounter::Refused);
        notice(out, guest, NoticeLevel::Info, kDropBusy);
        return DropVerdict::Busy;
    }
    // Counted before the recording test: a drop that ends as Recording still adds one here, though
    // no drag starts.
    count(counters, InputCounter::DropsLetThrough);
    if (c.record_input) {
        return DropVerdict::Recording;
    }
    release_input();
    if (thread_.joinable()) {
        (void)thread_.join(); // finished: `busy` was clear
    }
    const std::string name = file_name(*path);
    // Set before the spawn: a short drag could otherwise clear the flag first, and this store
    // would then leave it set with no thread to clear it.
    busy_->store(true, std::memory_order_release);
    auto thread = spawn("kt-host-drop", [drag = drag_, events = events_, busy = busy_,
                                         paths = std::vector{*path}, name, link = guest_link, x, y,
                                         guest]() mutable {
        auto result = drag(paths, x, y);
        // Dropped means the drag returned a value and that value tests false. An error and a true
        // value both count as refused, but only the error is logged.
        const bool dropped = result && !*result;
        if (!result) {
            KT_LOG_WARN(kLogTarget, "drop for guest {}: {}", guest, result.error());
        }
        // The thread notifies through its own share of the link, because `out` is only borrowed
        // for the call. Without a link the notice is skipped and the outcome event still goes out.
        if (!dropped && link) {
            link->send(kt_transport::Lane::Ctrl,
                       kt_proto::encode_control_message(cm::HostNotice{
                           kt_proto::NoticeLevel::Warning, drop_refused_text(name)}));
        }
        // Free before the outcome is out: whoever hears of it may drop the next file at once.
        busy->store(false, std::memory_order_release);
        (void)events.send(
            host_event::DropOutcome{dropped ? std::uint8_t{1} : std::uint8_t{0}, guest, name});
    });
    // The body never ran, so the flag is cleared here, or each later drop would end as Busy. The
    // notice and the outcome event match those of a refused drag.
    if (!thread) {
        busy_->store(false, std::memory_order_release);
        KT_LOG_WARN(kLogTarget, "drop for guest {}: {}", guest, thread.error().display());
        notice(out, guest, NoticeLevel::Warning, drop_refused_text(name));
        out.emit(host_event::DropOutcome{0, guest, name});
        return DropVerdict::SpawnFailed;
    }
    thread_ = std::move(*thread);
    return DropVerdict::Started;
}

} // namespace kt_session::host
