// Guests and their links: admission, the per-connection peer thread, transport events, link
// loss, re-join, removal and the greeting once a guest's hello is accepted.

#include "kt_core/log.hpp"
#include "kt_core/text.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/mmcss.hpp"
#include "kt_session/shared/rt_lane.hpp"
#include "state.hpp"

#include <fmt/format.h>

namespace kt_session::host {

namespace cm = kt_proto::cm;
namespace te = kt_transport::event;
using kt_transport::Lane;

void peer_thread_main(kt_core::Receiver<kt_transport::TransportEvent> events, std::uint32_t guest,
                      std::uint64_t connection, kt_core::Sender<PeerEvent> worker,
                      kt_core::Sender<RtInputBatch> input, std::function<void()> wake) {
    // Guests' real-time input passes through here on its way to the input thread; at ordinary
    // priority a busy machine held it for up to hundreds of milliseconds. The thread only
    // forwards, so the priority costs the rest of the machine little.
    const auto registration = kt_rt::join_mmcss("Pro Audio", false);
    auto backlog = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::uint64_t positions_dropped = 0;
    std::uint64_t batches_dropped = 0;
    const auto report = [&] {
        if (positions_dropped > 0) {
            KT_LOG_DEBUG(kLogTarget, "guest {} connection {}: {} pointer positions dropped", guest,
                         connection, positions_dropped);
        }
        if (batches_dropped > 0) {
            KT_LOG_DEBUG(kLogTarget, "guest {} connection {}: {} input batches dropped", guest,
                         connection, batches_dropped);
        }
    };
    for (;;) {
        auto event = events.recv();
        if (!event) {
            report();
            return;
        }
        // Only a guest's latest position on "input" counts: while the worker is behind, a flood of
        // positions is dropped here rather than held, so it neither waits for the worker nor piles
        // up in the transport's queue behind this thread.
        if (const auto* data = std::get_if<te::LaneData>(&*event);
            data && data->lane == Lane::Input &&
            backlog->load(std::memory_order_acquire) >= kMaxPeerBacklog) {
            ++positions_dropped;
            continue;
        }
        if (const auto* data = std::get_if<te::LaneData>(&*event); data && data->lane == Lane::Rt) {
            auto messages = extract_input_messages(data->data);
            note_presses(messages, guest, "received on the peer thread");
            if (!messages.empty()) {
                // The input thread's queue is shared by every guest and bounded: a guest that
                // floods it loses its own batches (the reorder repairs what a loss leaves held)
                // rather than making this thread, or the others, wait.
                auto sent = input.try_send(RtInputBatch{std::move(messages), guest, connection});
                if (sent && wake) {
                    wake();
                } else if (!sent && sent.error().kind == kt_core::SendErrorKind::Full) {
                    ++batches_dropped;
                }
            }
        }
        const bool closed = std::holds_alternative<te::Closed>(*event);
        for (auto n = backlog->load(std::memory_order_acquire); n >= kMaxPeerBacklog;
             n = backlog->load(std::memory_order_acquire)) {
            backlog->wait(n, std::memory_order_acquire);
        }
        backlog->fetch_add(1, std::memory_order_acq_rel);
        if (!worker.send(PeerEvent{guest, connection, std::move(*event), BacklogTicket(backlog)}) ||
            closed) {
            report();
            return;
        }
    }
}

std::expected<std::uint64_t, std::string>
spawn_peer_thread(HostState& s, std::uint32_t guest, GuestPeer& record, std::string& offer_sdp) {
    auto transport_config = s.config.transport;
    transport_config.max_bitrate =
        s.services.displays->target_bitrate(s.selected_display) + 12'000'000;
    auto created = s.services.transport(transport_config);
    if (!created) {
        return std::unexpected(created.error());
    }
    const std::uint64_t connection = s.next_connection++;
    auto ready = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto thread =
        kt_core::spawn(fmt::format("kt-peer-{}", guest),
                       [events = created->link->events(), guest, connection, worker = s.peer_tx,
                        input = s.services.input->input_sender(),
                        wake = s.services.input->input_wake()]() mutable {
                           peer_thread_main(std::move(events), guest, connection, std::move(worker),
                                            std::move(input), std::move(wake));
                       });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    // It ends on its own with its connection and touches nothing of the worker's.
    thread->detach();
    {
        std::unique_lock lock(s.audio_routes->lock);
        s.audio_routes->routes[guest] = AudioRouteEntry{created->link, ready, record.audio_mode};
    }
    record.transport = created->link;
    record.media_ready = std::move(ready);
    record.connection = connection;
    offer_sdp = std::move(created->offer_sdp);
    return connection;
}

host_command::AddGuestReply admit_guest(HostState& s, std::string account) {
    const std::uint32_t id = s.next_guest_id++;
    GuestPeer g;
    g.id = id;
    g.account = std::move(account);
    g.audio_mode = std::make_shared<std::atomic<std::uint8_t>>(0);
    std::string offer;
    if (auto spawned = spawn_peer_thread(s, id, g, offer); !spawned) {
        return std::unexpected(spawned.error());
    }
    g.name = fmt::format("Invité {}", id);
    g.rights = s.config.default_rights;
    g.midi_activity_at = s.now();
    g.requested_displays = {s.selected_display};
    g.watched_displays = {s.selected_display};
    s.guests.emplace(id, std::move(g));
    refresh_streams(s);
    return std::pair{id, std::move(offer)};
}

host_command::RejoinReply rejoin_guest(HostState& s, std::uint32_t id) {
    if (s.guest(id) == nullptr) {
        return std::unexpected(std::string("unknown guest"));
    }
    on_link_lost(s, id);
    GuestPeer& g = *s.guest(id);
    GuestPeer fresh;
    fresh.audio_mode = g.audio_mode;
    std::string offer;
    auto spawned = spawn_peer_thread(s, id, fresh, offer);
    if (!spawned) {
        return std::unexpected(spawned.error());
    }
    g.transport = std::move(fresh.transport);
    g.media_ready = std::move(fresh.media_ready);
    g.connection = *spawned;
    g.bitrate_target.reset();
    g.bitrate_set.reset();
    g.rt_lane = kt_proto::RtLane::create_receive_only();
    g.features = 0;
    g.cursor_images_sent.clear();
    g.cursor_sent.reset();
    g.last_input_seq.reset();
    s.services.displays->connection_replaced(id);
    KT_LOG_INFO(kLogTarget, "guest {}: re-joining (connection {})", id, g.connection);
    refresh_streams(s);
    return offer;
}

void broadcast_guest_list(HostState& s) {
    cm::GuestNames list;
    for (const auto& [id, g] : s.guests) {
        if (g.ready()) {
            list.names.push_back({id, g.name});
        }
    }
    s.broadcast_ctrl(list);
}

void on_link_lost(HostState& s, std::uint32_t id) {
    GuestPeer* g = s.guest(id);
    if (g == nullptr) {
        return;
    }
    g->link_up = false;
    g->media_ready->store(0, std::memory_order_relaxed);
    // The gate closes before the arbiter lets go: input of this link still on its way to the
    // input thread must not take control back in between.
    sync_shared_input_state(s);
    if (g->lost_at) {
        return;
    }
    g->lost_at = s.now();
    KT_LOG_WARN(kLogTarget, "guest {}: link lost, slot kept for {}", id,
                kt_core::duration_text(s.config.rejoin_window));
    s.services.midi->release_midi(id);
    s.services.files->drop_guest_files(id);
    ArbiterEvents events;
    {
        std::lock_guard lock(s.input->mutex);
        events = s.input->arbiter.remove_guest(id, s.now());
    }
    emit_control_events(s, events);
    broadcast_guest_list(s);
    s.emit(host_event::LinkLost{id});
}

void remove_guest(HostState& s, std::uint32_t id, std::string_view reason) {
    s.services.files->close_guest_files(id);
    s.services.midi->forget_midi(id);
    auto it = s.guests.find(id);
    if (it == s.guests.end()) {
        return;
    }
    GuestPeer removed = std::move(it->second);
    s.guests.erase(it);
    // Closed before the arbiter forgets the guest, so that a batch of its still queued for the
    // input thread cannot make it holder again.
    sync_shared_input_state(s);
    removed.transport->send(Lane::Ctrl,
                            kt_proto::encode_control_message(cm::Bye{std::string(reason)}));
    {
        std::unique_lock lock(s.audio_routes->lock);
        s.audio_routes->routes.erase(id);
    }
    update_guest_sound(s);
    ArbiterEvents events;
    {
        std::lock_guard lock(s.input->mutex);
        events = s.input->arbiter.remove_guest(id, s.now());
    }
    emit_control_events(s, events);
    broadcast_guest_list(s);
    s.emit(host_event::GuestRemoved{id});
    s.services.displays->guest_removed(id);
    refresh_streams(s);
}

void check_rejoin_windows(HostState& s, Instant now) {
    std::vector<std::uint32_t> expired;
    for (const auto& [id, g] : s.guests) {
        if (!g.lost_at) {
            continue;
        }
        const Duration lost_for = now > *g.lost_at ? now - *g.lost_at : Duration::zero();
        if (lost_for >= s.config.rejoin_window) {
            expired.push_back(id);
        }
    }
    for (std::uint32_t id : expired) {
        KT_LOG_WARN(kLogTarget, "guest {}: no re-join within {}, removed", id,
                    kt_core::duration_text(s.config.rejoin_window));
        remove_guest(s, id, "disconnected");
    }
}

void welcome_guest(HostState& s, std::uint32_t id) {
    GuestPeer* g = s.guest(id);
    if (g == nullptr) {
        return;
    }
    cm::Welcome welcome{id,
                        s.config.host_name,
                        g->rights.control,
                        g->rights.files,
                        g->rights.midi,
                        g->rights.download,
                        std::nullopt};
    if (s.config.daw) {
        const auto& d = *s.config.daw;
        welcome.daw =
            kt_proto::DawInfo{static_cast<kt_proto::DawKind>(std::min<std::uint8_t>(d.kind, 3)),
                              d.name, d.link, d.flag};
    }
    s.send_ctrl_to_guest(id, welcome);
    s.services.displays->welcome(id, s);
    reset_guest_sound_report(s, id);
    update_guest_sound(s);
    send_cursor_image(s, *g);
    set_control_policy(s, id);
    if (s.config.guest_cursors) {
        s.send_ctrl_to_guest(id, cm::GuestCursors{true});
    }
    cm::ControlState state;
    {
        std::lock_guard lock(s.input->mutex);
        state = {s.input->arbiter.holder(), s.input->arbiter.exclusive()};
    }
    s.send_ctrl_to_guest(id, state);
    greet_daw(s, id);
    g->media_ready->store(1, std::memory_order_relaxed);
    refresh_streams(s);
}

namespace {

void route_lane_data(HostState& s, GuestPeer& g, te::LaneData& data) {
    switch (data.lane) {
    case Lane::Rt:
        receive_rt(s, g.id, data.data);
        return;
    case Lane::Ctrl:
        handle_guest_control(s, g.id, data.data);
        return;
    case Lane::Midi: {
        if (!g.rights.midi) {
            return;
        }
        auto packet = kt_proto::decode_midi_lane_packet(data.data);
        if (!packet) {
            return;
        }
        const Instant now = s.now();
        const bool due = now - g.midi_activity_at > std::chrono::milliseconds(300);
        if (due) {
            g.midi_activity_at = now;
        }
        if (s.services.midi->send_guest_midi(g.id, packet->t_us, packet->bytes, s.now_us()) &&
            due) {
            s.emit(host_event::GuestMidiActivity{g.id});
        }
        return;
    }
    case Lane::Files:
        // Its transfers ended when the right was withdrawn; what it still sends has no place.
        if (!g.rights.files) {
            return;
        }
        s.services.files->file_chunk(g.id, data.data, s);
        return;
    case Lane::Input:
        receive_input_lane(s, g, data.data);
        return;
    default:
        // The shell decides what to do with lanes the engine does not read.
        s.emit(host_event::LaneMessage{g.id, data.lane, std::move(data.data)});
        return;
    }
}

} // namespace

void handle_peer_event(HostState& s, PeerEvent event) {
    GuestPeer* g = s.guest(event.guest);
    if (g == nullptr || g->connection != event.connection) {
        return; // an older connection, or a guest already gone
    }
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, te::Connected>) {
                g->link_up = true;
                g->relayed = e.relayed;
                if (g->lost_at) {
                    g->lost_at.reset();
                    KT_LOG_INFO(kLogTarget, "guest {}: link back", g->id);
                }
            } else if constexpr (std::is_same_v<E, te::Disconnected> ||
                                 std::is_same_v<E, te::Closed>) {
                on_link_lost(s, g->id);
            } else if constexpr (std::is_same_v<E, te::ChannelOpen>) {
                if (e.lane == Lane::Rt) {
                    g->rt_lane = kt_proto::RtLane::create();
                    flush_rt_lanes(s, g->id);
                }
            } else if constexpr (std::is_same_v<E, te::LaneData>) {
                route_lane_data(s, *g, e);
            } else if constexpr (std::is_same_v<E, te::KeyframeRequest>) {
                const auto displays = g->watched_displays;
                s.services.displays->guest_keyframe_request(g->id, displays, "RTCP PLI", s);
            } else if constexpr (std::is_same_v<E, te::BitrateTarget>) {
                g->bitrate_target = e.bitrate;
                s.services.displays->bitrate_target(g->id, e.bitrate);
            } else if constexpr (std::is_same_v<E, te::Stats>) {
                g->link_stats = e;
                s.services.displays->link_stats(g->id, e);
            }
        },
        event.event);
}

} // namespace kt_session::host
