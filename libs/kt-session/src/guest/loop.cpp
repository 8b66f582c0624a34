#include "loop.hpp"

#include "kt_core/log.hpp"
#include "kt_core/select.hpp"
#include "kt_rt/clock.hpp"
#include "kt_rt/mmcss.hpp"
#include "kt_rt/tick.hpp"
#include "kt_video/decoder.hpp"
#include "state.hpp"

#include <limits>
#include <thread>

namespace kt_session::guest {

namespace {

constexpr const char* kTarget = "kt_session::guest";
constexpr Duration kPeriodicTick = std::chrono::milliseconds(250);
constexpr Duration kFarewellPause = std::chrono::milliseconds(50);
constexpr Duration kFastTick = std::chrono::milliseconds(2);
// The fast tick outlives its last use by this much, so that bursts of input do not start and
// stop a thread each time.
constexpr Duration kFastTickLinger = std::chrono::seconds(1);
constexpr std::size_t kMidiQueue = 1024;
// Shown frames for click latency, and the pace of file chunks.
constexpr Duration kTenMsTick = std::chrono::milliseconds(10);

// Whether the real-time lane has a packet to repeat or the batcher input held back.
bool fast_tick_wanted(const GuestState& s) {
    return s.rt_lane &&
           (s.rt_lane->sender.repeats_left > 0 || s.batcher.wants_tick() || midi_probe_planned(s));
}

struct Session {
    GuestState state;
    std::shared_ptr<kt_transport::TransportHandle> link;
    kt_core::Sender<GuestEvent> events;
    kt_core::Receiver<WindowEvent> single_events;

    // Hands on what the last step produced.
    void flush() {
        Outbox out = std::exchange(state.out, Outbox{});
        for (auto& send : out.sends) {
            link->send(send.lane, std::move(send.bytes));
        }
        if (out.loss_wait) {
            link->set_loss_wait(*out.loss_wait);
        }
        for (auto& event : out.events) {
            (void)events.send(std::move(event));
        }
    }
};

void open_single_window(Session& session, const GuestServices& services) {
    GuestState& s = session.state;
    if (!s.config.open_window || !services.open_window) {
        return;
    }
    auto opened = services.open_window(s.config.window);
    if (!opened) {
        s.out.event(ge::EngineNotice{"Fenêtre vidéo : " + opened.error(), 2});
        return;
    }
    s.screens.single_window = opened->window;
    session.single_events = opened->events;
}

kt_core::Receiver<ProbeResult> start_probe() {
    auto [tx, rx] = kt_core::Channel<ProbeResult>::bounded(1);
    auto thread = kt_core::spawn("kt-video-probe", [tx = std::move(tx)] {
        const bool hevc444 = kt_video::probe_hevc444_decoding().has_value();
        (void)tx.try_send(ProbeResult{hevc444, 0});
    });
    if (thread) {
        thread->detach();
    }
    return std::move(rx);
}

void shut_down(Session& session) {
    GuestState& s = session.state;
    if (s.host.holding_control) {
        release_rt_input(s, kt_rt::now_us());
        s.out.ctrl(kt_proto::cm::ReleaseAll{});
    }
    s.out.ctrl(kt_proto::cm::Bye{"left"});
    session.flush();
    std::this_thread::sleep_for(kFarewellPause);
    s.screens.shutdown(kt_core::Clock::now());
    s.audio.output.reset();
    s.midi.input.reset();
    (void)session.events.send(ge::Ended{s.end_reason.value_or("Vous avez quitté la session")});
}

} // namespace

void guest_session_main(SessionInputs in) {
    // Above normal priority, in the sense that the guest's sound needs: this thread decodes
    // every audio block and feeds the output's playout, so it must run before ordinary busy
    // threads rather than merely beside them (a nice value of -1 only shares the processor with
    // them, and under busy loops on every core the output then starves between blocks). The
    // "Audio" class ranks it below the output's own "Pro Audio" thread; refused is fine.
    const auto registration = kt_rt::join_mmcss("Audio", false);
    const Instant start = kt_core::Clock::now();
    Session session{make_guest_state(std::move(in.config), start),
                    std::make_shared<kt_transport::TransportHandle>(std::move(in.link)),
                    std::move(in.events),
                    {}};
    GuestState& s = session.state;
    s.audio.levels = in.levels;
    s.audio.opener = in.services.open_audio;
    open_single_window(session, in.services);

    auto [report_tx, report_rx] = kt_core::Channel<KeyframeReport>::unbounded();
    auto [window_tx, window_rx] =
        kt_core::Channel<std::pair<std::uint32_t, WindowEvent>>::unbounded();
    s.screens.spawn_decoder = real_decoder_spawner(s.counters, report_tx);
    s.screens.open_window = in.services.open_window;
    s.screens.list_monitors = in.services.list_monitors;
    s.screens.window_events = window_tx;
    s.screens.single_stream = s.screens.spawn_decoder(s.screens.single_window, std::nullopt);

    kt_core::Select sel;
    auto transport_branch = sel.add(session.link->events());
    auto probe_branch = sel.add(start_probe());
    const auto report_branch = sel.add(report_rx);
    const auto window_branch = sel.add(window_rx);
    auto single_branch = sel.add(session.single_events);
    const auto command_branch = sel.add(in.commands);
    const auto tick_branch = sel.add(kt_core::tick(kPeriodicTick));
    // The 2 ms tick of the real-time lane: packet repeats and the batcher's held-back input.
    // A plain index and flag rather than an optional: g++ 12 at -O2 takes the optional's
    // contents for uninitialised.
    kt_core::Branch<Instant> fast_branch{std::numeric_limits<std::size_t>::max()};
    bool fast_on = false;
    Instant fast_wanted_at = start;
    const auto hash_branch = sel.add(s.files.results);
    const auto tick10_branch = sel.add(kt_rt::spawn_tick_thread(kTenMsTick));

    // The keyboard's port thread only stamps and queues; a flood beyond the queue is dropped
    // there rather than piling up.
    auto [midi_tx, midi_rx] = kt_core::Channel<MidiInput>::bounded(kMidiQueue);
    const auto midi_branch = sel.add(midi_rx);
    s.midi.sink = [tx = std::move(midi_tx)](std::uint64_t t_us,
                                            std::span<const std::uint8_t> bytes) {
        (void)tx.try_send(MidiInput{t_us, {bytes.begin(), bytes.end()}});
    };
    s.out.event(
        ge::MidiInputState{open_guest_midi_input(s.midi, s.config.midi_input, s.midi.sink)});
    session.flush();

    while (!s.end_reason) {
        const std::size_t fired = sel.select();
        const Instant now = kt_core::Clock::now();
        if (fired == transport_branch) {
            auto event = sel.take(transport_branch);
            if (!event) {
                sel.remove(transport_branch);
                on_link_lost(s, now);
            } else {
                on_transport_event(s, std::move(*event), now);
            }
        } else if (fired == probe_branch) {
            auto result = sel.take(probe_branch);
            sel.remove(probe_branch);
            if (result) {
                on_probe_result(s, *result);
            }
        } else if (fired == report_branch) {
            if (auto report = sel.take(report_branch)) {
                on_keyframe_report(s, *report, now);
            }
        } else if (fired == window_branch) {
            if (auto tagged = sel.take(window_branch)) {
                on_window_event(s, tagged->first, std::move(tagged->second), now);
            }
        } else if (fired == single_branch) {
            auto event = sel.take(single_branch);
            if (!event) {
                // The window's thread is gone without a close event: never ready again.
                sel.remove(single_branch);
            } else {
                on_window_event(s, std::nullopt, std::move(*event), now);
            }
        } else if (fired == command_branch) {
            auto command = sel.take(command_branch);
            if (!command) {
                end_session(s, "Vous avez quitté la session");
            } else {
                on_command(s, *command, now);
                if (auto* rejoin = std::get_if<gc::Rejoin>(&*command); rejoin && rejoin->link) {
                    sel.remove(transport_branch);
                    session.link = std::move(rejoin->link);
                    transport_branch = sel.add(session.link->events());
                }
            }
        } else if (fired == tick_branch) {
            (void)sel.take(tick_branch);
            on_tick_250ms(s, now);
        } else if (fast_on && fast_branch == fired) {
            (void)sel.take(fast_branch);
            const std::uint64_t now_us = kt_rt::now_us();
            on_input_tick(s, now_us);
            midi_probe_tick(s, now_us);
            on_repeat_tick(s, now_us);
        } else if (fired == tick10_branch) {
            (void)sel.take(tick10_branch);
            on_tick_10ms(s, now, kt_rt::now_us(),
                         session.link->lane_traffic(kt_transport::Lane::Files));
        } else if (fired == hash_branch) {
            if (auto result = sel.take(hash_branch)) {
                on_hash_result(s, std::move(*result));
            }
        } else if (fired == midi_branch) {
            if (auto input = sel.take(midi_branch)) {
                on_midi_input(s, std::move(*input), kt_rt::now_us());
            }
        }
        if (fast_tick_wanted(s)) {
            fast_wanted_at = now;
            if (!fast_on) {
                fast_branch = sel.add(kt_rt::spawn_tick_thread(kFastTick));
                fast_on = true;
            }
        } else if (fast_on && now - fast_wanted_at >= kFastTickLinger) {
            sel.remove(fast_branch);
            fast_on = false;
        }
        session.flush();
    }
    KT_LOG_INFO(kTarget, "guest session ending: {}", *s.end_reason);
    shut_down(session);
}

} // namespace kt_session::guest
