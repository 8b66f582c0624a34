#include "files.hpp"

#include "kt_files/receive.hpp"
#include "state.hpp"

#include <algorithm>
#include <cmath>

namespace kt_session::guest {

namespace {

namespace cm = kt_proto::cm;
namespace fe = kt_files::file_event;
using kt_transport::Lane;
using namespace std::chrono_literals;

constexpr kt_core::Duration kLiveInputHold = 300ms;
constexpr kt_core::Duration kMinSample = 200ms;
constexpr kt_core::Duration kMaxSample = 1s;
constexpr kt_core::Duration kProgressSpacing = 250ms;
// Room for one round trip plus a little, or a guess while no round trip is known.
constexpr double kExtraSeconds = 0.015;
constexpr double kUnknownRttSeconds = 0.075;
constexpr double kRateSmoothing = 0.4;

void emit(GuestState& s, kt_files::FileEvent event) {
    s.out.event(ge::FileSend{std::move(event)});
}

void emit_if(GuestState& s, std::optional<kt_files::FileEvent> event) {
    if (event) {
        emit(s, std::move(*event));
    }
}

bool giving_live_input(const GuestState& s, Instant now) {
    if (s.batcher.held_buttons() != 0 && s.link.connected && s.host.input_enabled) {
        return true;
    }
    if (s.midi.held.any_held()) {
        return true;
    }
    return s.files.last_live_input && now - *s.files.last_live_input <= kLiveInputHold;
}

void update_rate(GuestFiles& f, Instant now, std::uint64_t traffic) {
    if (f.sample_at) {
        const kt_core::Duration elapsed = now - *f.sample_at;
        if (elapsed < kMinSample) {
            return;
        }
        if (elapsed <= kMaxSample) {
            const std::uint64_t before = f.traffic_at_sample + f.sent_since_sample;
            const std::uint64_t drained = before > traffic ? before - traffic : 0;
            const double measured =
                static_cast<double>(drained) * 8 / std::chrono::duration<double>(elapsed).count();
            if (!f.rate_at || now - *f.rate_at > kMaxSample) {
                f.rate_bps = measured;
            } else {
                f.rate_bps += (measured - f.rate_bps) * kRateSmoothing;
            }
            f.rate_at = now;
        }
    }
    f.sample_at = now;
    f.traffic_at_sample = traffic;
    f.sent_since_sample = 0;
}

// Offers the first unpaused waiting files while fewer than four are out.
void promote(GuestState& s, Instant now) {
    auto& transfers = *s.files.transfers;
    std::vector<kt_files::FileOffer> offers;
    while (transfers.active().size() < kMaxActiveSends) {
        auto opened = transfers.open_next(now);
        if (!opened) {
            emit(s, std::move(opened.error()));
            continue;
        }
        if (!*opened) {
            break;
        }
        offers.push_back(std::move(**opened));
    }
    for (auto& offer : offers) {
        s.out.ctrl(cm::FileOffer{{offer.id, std::move(offer.name), offer.size,
                                  std::move(offer.digest), std::move(offer.folder)}});
    }
}

} // namespace

GuestFiles::GuestFiles() {
    auto [tx, rx] = kt_core::Channel<kt_files::HashResult>::unbounded();
    results = std::move(rx);
    transfers = std::make_unique<kt_files::OutgoingTransfers>(std::move(tx));
}

bool GuestFiles::busy() const {
    return !transfers->pending().empty() || !transfers->queue().empty() ||
           !transfers->active().empty();
}

std::uint32_t drop_tag32(DropInfo drop) {
    return (std::uint32_t{drop.x} << 16) | drop.y;
}

DropInfo drop_from_tags(std::uint32_t tag32, std::uint16_t tag16) {
    return DropInfo{tag16, static_cast<std::uint16_t>(tag32 >> 16),
                    static_cast<std::uint16_t>(tag32 & 0xFFFF)};
}

void send_files(GuestState& s, const std::vector<std::filesystem::path>& paths, DropInfo drop) {
    GuestFiles& f = s.files;
    const kt_files::FolderPlan plan = kt_files::plan_folder_send(paths);
    if (!plan.skipped.empty() || plan.truncated) {
        std::vector<std::string> names;
        names.reserve(plan.skipped.size());
        for (const auto& path : plan.skipped) {
            names.push_back(kt_files::lossy_utf8(path.filename().native()));
        }
        emit(s, fe::Skipped{std::move(names), plan.truncated});
    }
    // A folder's files keep their places in it; a drop point means nothing for them.
    if (std::ranges::any_of(plan.files, [](const auto& p) { return !p.folder.empty(); })) {
        drop.insert = 0;
    }
    for (const auto& planned : plan.files) {
        const std::uint64_t id = f.next_id++;
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(planned.path, ec);
        emit(s, fe::Queued{kt_files::lossy_utf8(planned.path.filename().native()), planned.folder,
                           id, ec ? 0 : size});
        f.transfers->submit(
            kt_files::HashJob{planned.path, planned.folder, id, drop_tag32(drop), drop.insert});
    }
}

void on_hash_result(GuestState& s, kt_files::HashResult result) {
    emit_if(s, s.files.transfers->on_hashed(std::move(result)));
}

void pause_file(GuestState& s, std::uint64_t id, bool paused) {
    const auto ids = id == 0 ? s.files.transfers->all_ids() : std::vector<std::uint64_t>{id};
    for (const std::uint64_t one : ids) {
        emit_if(s, s.files.transfers->set_paused(one, paused));
    }
}

void cancel_file(GuestState& s, std::uint64_t id) {
    const auto ids = id == 0 ? s.files.transfers->all_ids() : std::vector<std::uint64_t>{id};
    for (const std::uint64_t one : ids) {
        auto cancelled = s.files.transfers->cancel(one);
        if (cancelled.tell_host) {
            s.out.ctrl(cm::FileCancel{one});
        }
        emit_if(s, std::move(cancelled.event));
    }
}

void on_file_accept(GuestState& s, std::uint64_t id, std::uint64_t offset) {
    auto failed = s.files.transfers->seek_to(id, offset);
    if (failed) {
        // The host has accepted and waits for bytes that will never come: close its side too.
        s.out.ctrl(cm::FileCancel{id});
    }
    emit_if(s, std::move(failed));
}

void on_file_refused(GuestState& s, std::uint64_t id, std::string text) {
    emit_if(s, s.files.transfers->fail(id, std::move(text)));
}

void on_file_done(GuestState& s, std::uint64_t id, bool existing) {
    auto done = s.files.transfers->complete(id, existing);
    if (!done) {
        return;
    }
    const auto& d = std::get<fe::Done>(*done);
    const DropInfo drop = drop_from_tags(d.tag32, d.tag16);
    emit(s, std::move(*done));
    if (drop.insert != 1) {
        return;
    }
    if (s.screens.multi()) {
        s.out.ctrl(cm::DropFileOn{id, s.screens.selected_display, drop.x, drop.y});
    } else {
        s.out.ctrl(cm::DropFile{id, drop.x, drop.y});
    }
}

void requeue_active_files(GuestState& s) {
    auto& transfers = *s.files.transfers;
    for (auto& send : transfers.active()) {
        transfers.queue().push_back(kt_files::QueuedFile{send.file.offer(), std::move(send.path),
                                                         send.tag32, send.tag16, send.paused});
    }
    transfers.active().clear();
}

std::uint64_t file_budget(GuestState& s, Instant now, std::uint64_t lane_traffic) {
    GuestFiles& f = s.files;
    update_rate(f, now, lane_traffic);
    if (giving_live_input(s, now)) {
        return 0;
    }
    const float rtt_ms = s.link.latest.rtt_ms;
    const double window = rtt_ms > 0 ? double{rtt_ms} / 1000 + kExtraSeconds : kUnknownRttSeconds;
    const double bytes = std::trunc(f.rate_bps * 0.125 * window);
    if (!(bytes > static_cast<double>(kMinFileBudget))) {
        return kMinFileBudget;
    }
    if (bytes > static_cast<double>(kMaxFileBudget)) {
        return kMaxFileBudget;
    }
    return static_cast<std::uint64_t>(bytes);
}

void files_step(GuestState& s, Instant now, std::uint64_t lane_traffic) {
    GuestFiles& f = s.files;
    if (!s.link.connected || s.link.hello_pending || !f.busy()) {
        return;
    }
    promote(s, now);
    const std::uint64_t budget = file_budget(s, now, lane_traffic);
    std::uint64_t traffic = lane_traffic;
    auto& active = f.transfers->active();
    std::vector<std::uint64_t> failed;
    for (auto& send : active) {
        const kt_files::FileOffer& offer = send.file.offer();
        if (!send.accepted || send.paused || send.file.offset() >= offer.size) {
            continue;
        }
        bool broken = false;
        while (traffic < budget) {
            const std::uint64_t at = send.file.offset();
            auto chunk = send.file.next_chunk();
            if (!chunk) {
                emit(s, fe::Failed{offer.name, kt_files::io_error_text(chunk.error()), offer.id});
                // The host accepted and keeps its side open until told.
                s.out.ctrl(cm::FileCancel{offer.id});
                failed.push_back(offer.id);
                broken = true;
                break;
            }
            if (!*chunk) {
                break;
            }
            f.sent_since_sample += (*chunk)->size();
            auto message = kt_files::encode_file_chunk(offer.id, at, **chunk);
            traffic += message.size();
            s.out.sends.push_back({Lane::Files, std::move(message)});
        }
        const bool whole = send.file.offset() >= offer.size;
        if (broken) {
            continue;
        }
        if (whole || now - send.last_progress > kProgressSpacing) {
            emit(s, fe::Progress{offer.name, offer.id, send.file.offset(), offer.size});
            send.last_progress = now;
        }
        if (traffic >= budget) {
            break;
        }
    }
    std::erase_if(active, [&](const kt_files::ActiveSend& a) {
        return std::ranges::find(failed, a.file.offer().id) != failed.end();
    });
}

} // namespace kt_session::guest
