/*
 * Gives a test both ends of the host worker: what the worker asks of its services lands in shared
 * record objects, and guest messages, link events and time go in through helpers. The services are
 * moved into the worker's state, so a recording fake holds just a shared pointer to its record,
 * and the test keeps another to read afterwards. The link factory lists the links it makes, and
 * Fixture ties records, factory and clock to one started state. A test usually adds a guest, feeds
 * it with `ctrl` or `peer`, then reads `take_ctrl`, `drain` or a log. The logs have mutexes
 * because the same records can serve a session on its own thread.
 */
#pragma once
// Recording fakes of the host engine's services, a hand-moved clock and a state builder, for
// tests that drive the worker's steps without its thread.

#include "host/state.hpp"

#include <deque>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace kt_session::host::test {

namespace cm = kt_proto::cm;
using kt_transport::Lane;

// One guest's link with no network behind it. What the host sends piles up in `sent`, and what a
// test pushes into `event_tx` comes out of the receiver the host got from `events()`. The mutex
// covers `sent` alone, so read `answers` and `bitrates` when no other thread is using the link.
struct FakeLink final : PeerLink {
    FakeLink() {
        auto [tx, rx] = kt_core::Channel<kt_transport::TransportEvent>::unbounded();
        event_tx = std::move(tx);
        event_rx = std::move(rx);
    }
    void send(Lane lane, std::vector<std::uint8_t> bytes) override {
        std::lock_guard lock(mutex);
        // All lanes share one list in send order. take_ctrl and take_rt each pull out their own
        // lane and leave the other entries in place.
        sent.emplace_back(lane, std::move(bytes));
    }
    bool accept_answer(std::string sdp) override {
        // Recorded before `alive` is looked at, so a test that has the link refuse an answer can
        // still see which SDP was tried.
        answers.push_back(std::move(sdp));
        return alive;
    }
    void set_bitrate(std::uint64_t bps) override { bitrates.push_back(bps); }
    // The member is copied, not moved out, so it is still there for a second call.
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return event_rx; }

    // The control messages sent so far, decoded, and forgotten.
    std::vector<kt_proto::ControlMessage> take_ctrl() {
        std::lock_guard lock(mutex);
        std::vector<kt_proto::ControlMessage> out;
        for (auto& [lane, bytes] : sent) {
            if (lane == Lane::Ctrl) {
                // The decoded value is used without a check, so whatever a test lets through on
                // the Ctrl lane has to be a message kt_proto can decode.
                out.push_back(*kt_proto::decode_control_message(bytes));
            }
        }
        // Erased under the same lock as the copying above: a message sent from another thread
        // meanwhile waits and turns up in the next take instead of being lost between the two
        // steps.
        std::erase_if(sent, [](const auto& p) { return p.first == Lane::Ctrl; });
        return out;
    }
    // Same taking as take_ctrl but for the Rt lane, and the bytes stay encoded. A second call
    // returns just what was sent since the first.
    std::vector<std::vector<std::uint8_t>> take_rt() {
        std::lock_guard lock(mutex);
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& [lane, bytes] : sent) {
            if (lane == Lane::Rt) {
                out.push_back(bytes);
            }
        }
        std::erase_if(sent, [](const auto& p) { return p.first == Lane::Rt; });
        return out;
    }

    std::mutex mutex;
    std::vector<std::pair<Lane, std::vector<std::uint8_t>>> sent;
    std::vector<std::string> answers;
    std::vector<std::uint64_t> bitrates;
    // Sets the result of accept_answer and nothing else: with false, `send` still records.
    bool alive = true;
    kt_core::Sender<kt_transport::TransportEvent> event_tx;
    kt_core::Receiver<kt_transport::TransportEvent> event_rx;
};

// Shared by the factory inside the services and the test outside. `made` is in creation order, so
// made[0] is the first link, and its shared pointers keep a link readable after the host has let
// go of it.
struct Links {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeLink>> made;
    std::deque<std::string> failures; // the next creations fail with these texts
    // One entry per creation that reaches the lock, failed ones included, so this list can be
    // longer than `made`.
    std::vector<std::uint64_t> max_bitrates;
    std::function<void()> before_create; // runs outside the lock, on the worker
};

// The returned function holds its own share of `links` and so stays valid wherever the services
// are moved. With one text queued in `failures`, the first call returns that text and makes no
// link; the second makes a link with the offer "offer-1", as the number counts links made, not
// calls.
inline TransportFactory fake_factory(std::shared_ptr<Links> links) {
    return [links](const kt_transport::TransportConfig& config)
               -> std::expected<NewPeerLink, std::string> {
        // Called before the lock is taken, so the hook may lock `mutex` itself, for instance to
        // queue a failure for this very creation, or block while a test goes on reading `made`.
        if (links->before_create) {
            links->before_create();
        }
        std::lock_guard lock(links->mutex);
        links->max_bitrates.push_back(config.max_bitrate);
        if (!links->failures.empty()) {
            auto text = links->failures.front();
            links->failures.pop_front();
            return std::unexpected(text);
        }
        auto link = std::make_shared<FakeLink>();
        // Listed before the offer text is built, which is why the numbering starts at 1.
        links->made.push_back(link);
        return NewPeerLink{link, "offer-" + std::to_string(links->made.size())};
    };
}

// Kept by the test while the FakeDisplays writing to it belongs to the state. `note` and `has`
// take the lock themselves; code that reads `log` or `refreshes` directly while a session thread
// runs must take `mutex` first.
struct DisplayCalls {
    std::mutex mutex;
    std::vector<std::string> log;
    // One entry per start_encode_threads call, with a copy of the viewers at that moment. An empty
    // entry is a call made with no viewers, which is not the same as no call.
    std::vector<std::vector<GuestView>> refreshes;
    std::function<void()> on_stop;
    std::vector<std::uint32_t> captured;
    // When set, starting the encode threads fails with this text.
    std::optional<std::string> start_error;
    void note(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    // Compares whole lines, not parts: has("bitrate 3") does not find "bitrate 3 500000".
    bool has(std::string_view line) {
        std::lock_guard lock(mutex);
        return std::find(log.begin(), log.end(), line) != log.end();
    }
};

struct FakeDisplays final : DisplayStreams {
    explicit FakeDisplays(std::shared_ptr<DisplayCalls> calls) : calls(std::move(calls)) {}
    std::vector<DisplayRow> displays() override {
        // The second row's 1920 is the first row's width, so the two displays lie side by side
        // without a gap.
        return {{"Écran 1 (principal)", 0, 0, 0, 1920, 1080, true},
                {"Écran 2", 1, 1920, 0, 1280, 1024, false}};
    }
    void start_encode_threads(std::span<const GuestView> viewers, std::uint32_t,
                              GuestOutbox& out) override {
        // Released by hand before fail_session below. That call goes back into the host, which
        // could call this fake again, and std::mutex is not recursive: a nested `note` would then
        // wait on itself.
        std::unique_lock lock(calls->mutex);
        // Recorded before the error is considered, so a start that fails shows up in `refreshes`
        // too.
        calls->refreshes.emplace_back(viewers.begin(), viewers.end());
        auto error = calls->start_error;
        lock.unlock();
        if (error) {
            out.fail_session(*error);
        }
    }
    void announce_displays(GuestOutbox&) override { calls->note("announce"); }
    std::uint64_t target_bitrate(std::uint32_t) override { return 8'000'000; }
    void request_keyframe(std::span<const std::uint32_t> displays,
                          std::string_view reason) override {
        // Keeps how many displays were asked for, not which: displays 0 and 1 with the reason
        // "join" give "keyframe 2 join".
        calls->note(fmt::format("keyframe {} {}", displays.size(), reason));
    }
    void bitrate_target(std::uint32_t guest, std::uint64_t bps) override {
        calls->note(fmt::format("bitrate {} {}", guest, bps));
    }
    void set_quality(std::uint8_t q) override { calls->note(fmt::format("quality {}", q)); }
    void guest_message(std::uint32_t guest, const kt_proto::ControlMessage& m,
                       GuestOutbox&) override {
        // index() is the message's place in the ControlMessage variant, which shifts when an
        // alternative is inserted before it. Build the expected line from the index() of a real
        // message rather than from a literal number.
        calls->note(fmt::format("message {} {}", guest, m.index()));
    }
    void welcome(std::uint32_t guest, GuestOutbox& out) override {
        calls->note(fmt::format("welcome {}", guest));
        // An empty layout is enough to make the greeting send something to the guest through the
        // outbox. A test that wants to see later messages alone has to take this one first, as
        // add_ready does.
        out.send_ctrl_to_guest(guest, cm::DisplayLayout{});
    }
    void connection_replaced(std::uint32_t guest) override {
        calls->note(fmt::format("replaced {}", guest));
    }
    void guest_removed(std::uint32_t guest) override {
        calls->note(fmt::format("removed {}", guest));
    }
    void host_displays(std::vector<kt_video::DisplayInfo> list, GuestOutbox&) override {
        calls->note(fmt::format("host displays {}", list.size()));
    }
    void daw_displays(const std::set<std::uint32_t>& list, GuestOutbox&) override {
        // A std::set is walked in ascending order, so {2, 0} is logged as "daw displays 0,2"
        // however it was filled.
        calls->note(fmt::format("daw displays {}", fmt::join(list, ",")));
    }
    void set_crop(std::uint32_t display, std::optional<kt_proto::Rect16> crop,
                  GuestOutbox&) override {
        // Two line shapes: "crop 1 0 0 640 480" for a rectangle on display 1 and "crop 1 none"
        // when the crop is taken away.
        calls->note(
            crop ? fmt::format("crop {} {} {} {} {}", display, crop->x, crop->y, crop->w, crop->h)
                 : fmt::format("crop {} none", display));
    }
    std::vector<std::uint32_t> captured_displays() override {
        std::lock_guard lock(calls->mutex);
        return calls->captured;
    }
    kt_core::Receiver<EncoderFeedback> feedback() override { return {}; }
    void on_feedback(EncoderFeedback, GuestOutbox&) override {}
    void tick(Instant, GuestOutbox&) override {}
    void stop() override {
        // Logged before the hook runs, so a hook that looks finds "stop" already there. `note` has
        // given the lock back by then, which lets the hook call `has`.
        calls->note("stop");
        if (calls->on_stop) {
            calls->on_stop();
        }
    }
    std::shared_ptr<DisplayCalls> calls;
};

// One record for the input, MIDI, DAW, file and activity fakes. Their lines share a single log, so
// a test can check order across services, such as which of "input stop" and "midi stop" came
// first.
struct NeighbourCalls {
    std::mutex mutex;
    std::vector<std::string> log;
    // Makes start() of FakeInput and of FakeActivity fail with this text. The MIDI and file fakes
    // do not look at it.
    std::optional<std::string> start_error;
    // Read under `mutex` by the fakes, so a test that changes it while a session thread runs has
    // to hold the lock as well.
    std::optional<Instant> last_host_input;
    // The result of send_guest_midi. The "midi" line is logged either way, so a refused send can
    // still be counted.
    bool midi_accept = true;
    // Completed transfers: (guest, transfer id) → inbox path.
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::filesystem::path> received;
    // The two channels run in opposite directions. The host gets `input_tx` and the test reads its
    // batches from `input_rx`; the test sends through `outcome_tx` and the host reads from
    // `outcome_rx`.
    kt_core::Sender<RtInputBatch> input_tx;
    kt_core::Receiver<RtInputBatch> input_rx;
    kt_core::Sender<ArbiterEvents> outcome_tx;
    kt_core::Receiver<ArbiterEvents> outcome_rx;

    NeighbourCalls() {
        auto [tx, rx] = kt_core::Channel<RtInputBatch>::unbounded();
        input_tx = std::move(tx);
        input_rx = std::move(rx);
        auto [otx, orx] = kt_core::Channel<ArbiterEvents>::unbounded();
        outcome_tx = std::move(otx);
        outcome_rx = std::move(orx);
    }
    void note(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    // Counts lines equal to the whole text, so 1 shows that a call came exactly once and 0 that it
    // did not come with these values.
    int count(std::string_view line) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(log.begin(), log.end(), line));
    }
};

// The host user's own input as a test sets it.
struct FakeActivity final : HostActivity {
    explicit FakeActivity(std::shared_ptr<NeighbourCalls> calls) : calls(std::move(calls)) {}
    std::expected<void, std::string> start() override {
        // A start that works leaves no line in the log; its stop does.
        if (calls->start_error) {
            return std::unexpected(*calls->start_error);
        }
        return {};
    }
    void stop() override { calls->note("activity stop"); }
    std::optional<Instant> last_input() override {
        std::lock_guard lock(calls->mutex);
        return calls->last_host_input;
    }
    std::shared_ptr<NeighbourCalls> calls;
};

// Not final, unlike the other service fakes, so a test can derive from it and override a single
// answer.
struct FakeInput : InputService {
    explicit FakeInput(std::shared_ptr<NeighbourCalls> calls) : calls(std::move(calls)) {}
    std::expected<void, std::string> start(std::shared_ptr<SharedInputState>,
                                           std::shared_ptr<HostSharedState>) override {
        if (calls->start_error) {
            return std::unexpected(*calls->start_error);
        }
        return {};
    }
    void stop() override { calls->note("input stop"); }
    kt_core::Sender<RtInputBatch> input_sender() override { return calls->input_tx; }
    std::function<void()> input_wake() override {
        // Captures the record, not `this`, so the function can still be called after the fake
        // itself is gone. A wake leaves one line per call.
        return [c = calls] { c->note("wake"); };
    }
    ArbiterEvents apply_guest_input(std::uint32_t guest, const kt_proto::ControlMessage& m,
                                    bool right) override {
        calls->note(fmt::format("input {} {} {}", guest, m.index(), right));
        // No arbitration takes place here, so applying input yields no events. A test that needs
        // an outcome sends it through `outcome_tx`.
        return {};
    }
    ArbiterEvents apply_guest_pointer(std::uint32_t guest, bool relative, std::uint16_t x,
                                      std::uint16_t y, bool right) override {
        // Gives "pointer 3 relative 10 20 true" for a movement and "pointer 3 at 10 20 true" for a
        // position.
        calls->note(fmt::format("pointer {} {} {} {} {}", guest, relative ? "relative" : "at", x, y,
                                right));
        return {};
    }
    kt_core::Receiver<ArbiterEvents> control_outcomes() override { return calls->outcome_rx; }
    void release_held_input() override { calls->note("release input"); }
    std::optional<Instant> last_host_input() override {
        std::lock_guard lock(calls->mutex);
        return calls->last_host_input;
    }
    void pointer_gesture_tick() override {}
    void end_gesture_and_restore() override { calls->note("end gesture"); }
    std::shared_ptr<NeighbourCalls> calls;
};

struct FakeMidi final : MidiService {
    explicit FakeMidi(std::shared_ptr<NeighbourCalls> calls) : calls(std::move(calls)) {}
    void start() override {}
    void stop() override { calls->note("midi stop"); }
    host_event::MidiPorts midi_ports() override {
        return {1, 0, "out", std::nullopt, std::nullopt};
    }
    bool send_guest_midi(std::uint32_t guest, std::uint64_t, std::span<const std::uint8_t>,
                         std::uint64_t) override {
        calls->note(fmt::format("midi {}", guest));
        return calls->midi_accept;
    }
    void repair_stuck_notes(std::uint32_t guest, const std::array<kt_proto::u128, 16>& held,
                            std::uint64_t, std::uint16_t) override {
        // Counts entries with at least one bit set, not the notes in them: if guest 3 holds three
        // notes in one entry and one in another, the line is "repair 3 channels 2".
        int channels = 0;
        for (const auto& set : held) {
            channels += set != 0 ? 1 : 0;
        }
        calls->note(fmt::format("repair {} channels {}", guest, channels));
    }
    void observe_clock(std::uint32_t guest, std::uint64_t, std::uint64_t) override {
        calls->note(fmt::format("clock {}", guest));
    }
    void release_midi(std::uint32_t guest) override {
        calls->note(fmt::format("release midi {}", guest));
    }
    void forget_midi(std::uint32_t guest) override {
        calls->note(fmt::format("forget midi {}", guest));
    }
    void set_midi_timing(std::uint32_t guest, std::uint8_t mode) override {
        calls->note(fmt::format("midi timing {} {}", guest, mode));
    }
    std::optional<MidiTimingFigures> midi_timing(std::uint32_t) override { return std::nullopt; }
    std::shared_ptr<NeighbourCalls> calls;
};

struct FakeDaw final : DawService {
    explicit FakeDaw(std::shared_ptr<NeighbourCalls> calls) : calls(std::move(calls)) {}
    std::optional<std::string> focus_window(std::uint64_t handle) override {
        calls->note(fmt::format("focus {}", handle));
        return std::nullopt;
    }
    std::shared_ptr<NeighbourCalls> calls;
};

// Runs no transfers: messages and chunks are logged and their content is dropped. A received file
// exists here just when the test puts it into `received`.
struct FakeFiles final : FileService {
    explicit FakeFiles(std::shared_ptr<NeighbourCalls> calls) : calls(std::move(calls)) {}
    void start() override {}
    void stop() override { calls->note("files stop"); }
    void file_message(std::uint32_t guest, const kt_proto::ControlMessage& m, bool right,
                      GuestOutbox&) override {
        calls->note(fmt::format("file {} {} {}", guest, m.index(), right));
    }
    std::optional<std::filesystem::path> received_file(std::uint32_t guest,
                                                       std::uint64_t id) override {
        std::lock_guard lock(calls->mutex);
        // Looked up by guest and transfer id together, so a path stored under {3, 7} is not found
        // for guest 4 with id 7.
        const auto found = calls->received.find({guest, id});
        if (found == calls->received.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    void file_chunk(std::uint32_t guest, std::span<const std::uint8_t>, GuestOutbox&) override {
        calls->note(fmt::format("chunk {}", guest));
    }
    void close_guest_files(std::uint32_t guest) override {
        // Worded differently from the "drop files" line below, so that a test can tell a removed
        // guest from one whose link was lost.
        calls->note(fmt::format("close files {}", guest));
    }
    void drop_guest_files(std::uint32_t guest) override {
        calls->note(fmt::format("drop files {}", guest));
    }
    kt_core::Receiver<kt_files::FileJobResult> file_results() override { return {}; }
    void file_work_done(kt_files::FileJobResult, GuestOutbox&) override {}
    std::shared_ptr<NeighbourCalls> calls;
};

// Every service of the host recording into `calls`.
inline HostServices fake_services(const std::shared_ptr<NeighbourCalls>& calls) {
    // Supplies the four services that record into `calls`. Transport, displays and tick are set by
    // the callers in Fixture before the services are used.
    return HostServices(std::make_unique<FakeInput>(calls), std::make_unique<FakeMidi>(calls),
                        std::make_unique<FakeDaw>(calls), std::make_unique<FakeFiles>(calls));
}

// Answers every slow query with nothing.
struct NoSlowQueries final : SlowQueries {
    std::vector<kt_video::DisplayInfo> enumerate_displays() override { return {}; }
    std::vector<kt_daw::DawWindowInfo> list_daw_windows(kt_daw::DisplayArea,
                                                        std::uint32_t) override {
        return {};
    }
    std::unique_ptr<RunningFeedRelay> open_feed_relay(std::uint16_t) override { return nullptr; }
};

// The instant sits behind a shared pointer, so copies of the clock and functions handed out
// earlier all follow `advance`: after 2 s, a function taken at the start returns 5002 s. There is
// no lock, so advance it when no other thread is reading the time.
struct ManualClock {
    std::shared_ptr<Instant> t = std::make_shared<Instant>(std::chrono::seconds(5000));
    void advance(Duration d) { *t += d; }
    std::function<Instant()> fn() const {
        // Copies the pointer into the function, which keeps the instant alive even if the clock is
        // destroyed first.
        return [t = t] { return *t; };
    }
};

// A worker state on fakes, started up, with its event receiver.
struct Fixture {
    std::shared_ptr<Links> links = std::make_shared<Links>();
    std::shared_ptr<DisplayCalls> video = std::make_shared<DisplayCalls>();
    std::shared_ptr<NeighbourCalls> rest = std::make_shared<NeighbourCalls>();
    ManualClock clock;
    kt_core::Receiver<HostEvent> events;
    // Declared last and therefore destroyed first, while the records, the clock and the event
    // receiver still exist.
    std::unique_ptr<HostState> state;

    // `displays`: a display side of the test's own instead of the recording fake; it reads the
    // fixture's clock through `clock_fn`. `adjust` completes the fakes' services (a DAW bridge, a
    // drag) before the state is built.
    explicit Fixture(
        HostConfig config = defaults(),
        std::function<std::unique_ptr<DisplayStreams>(std::function<Instant()>)> displays = nullptr,
        const std::function<void(HostServices&)>& adjust = {}) {
        auto [tx, rx] = kt_core::Channel<HostEvent>::unbounded();
        events = std::move(rx);
        HostServices services = fake_services(rest);
        services.transport = fake_factory(links);
        services.displays = displays ? displays(clock.fn()) : std::make_unique<FakeDisplays>(video);
        services.now = clock.fn();
        // The periodic tick does not fire, so time alone sets nothing off: a test advances the
        // clock and calls the step it wants to see.
        services.tick = [] { return kt_core::never<Instant>(); };
        if (adjust) {
            // Runs after the defaults above, so whatever it sets replaces them.
            adjust(services);
        }
        state =
            std::make_unique<HostState>(std::move(config), std::move(tx),
                                        std::make_shared<HostSharedState>(), std::move(services));
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // start marks the test as failed and construction goes on.
        EXPECT_TRUE(start_up(*state));
        // Throws away the events of the start-up, so that a test's first `drain` shows what the
        // test itself caused.
        drain();
    }

    // Lets a test pass `adjust` without writing out the empty display argument.
    Fixture(HostConfig config, const std::function<void(HostServices&)>& adjust)
        : Fixture(std::move(config), nullptr, adjust) {}

    static HostConfig defaults() {
        HostConfig c;
        c.host_name = "Studio";
        // The last right is off, so a test that depends on it must pass a config of its own.
        c.default_rights = {true, true, true, false};
        return c;
    }

    HostState& s() { return *state; }

    // The same fakes, handed to a session that runs on its own thread.
    HostServices services() {
        // New service objects, but on the records the fixture's own state uses, so the lines of
        // both end in the same logs and their links in the same `made`. `now` is not set here:
        // advancing `clock` does not move a session built from these services.
        HostServices out = fake_services(rest);
        out.transport = fake_factory(links);
        out.displays = std::make_unique<FakeDisplays>(video);
        out.tick = [] { return kt_core::never<Instant>(); };
        // No region poller and no slow queries: nothing of this desktop is asked.
        out.daw_region_poller = [](auto) { return kt_daw::DawRegionThread{}; };
        out.slow_queries = std::make_shared<NoSlowQueries>();
        // No plug-in section: a DAW the developer runs meanwhile never reaches the guests.
        out.link_section = "";
        // No bridge: sessions of tests running at once never meet on the program's fixed port.
        out.daw_bridge = []() -> std::expected<kt_daw::DawAdapter, std::string> {
            return std::unexpected(std::string());
        };
        return out;
    }

    std::uint32_t add() {
        auto reply = admit_guest(s());
        EXPECT_TRUE(reply.has_value());
        // On a refusal the check above has already failed the test; 0 is returned so that an empty
        // reply is not read.
        return reply ? reply->first : 0;
    }
    FakeLink& link(std::uint32_t guest) {
        // The cast holds because the links come from fake_factory; a test whose `adjust` installs
        // another transport must not use this. An unknown guest makes at() throw.
        return static_cast<FakeLink&>(*s().guests.at(guest).transport);
    }
    void peer(std::uint32_t guest, kt_transport::TransportEvent event) {
        // Stamps the event with the guest's present connection. To play an event left over from an
        // earlier connection, call handle_peer_event directly with the old value.
        handle_peer_event(s(), {guest, s().guests.at(guest).connection, std::move(event)});
    }
    void ctrl(std::uint32_t guest, const kt_proto::ControlMessage& message) {
        // Goes in as encoded bytes, as it would arrive from a link, so the host's own decoding is
        // part of what is tested.
        handle_guest_control(s(), guest, kt_proto::encode_control_message(message));
    }
    // A guest whose hello was accepted, with the greeting's messages taken.
    std::uint32_t add_ready(std::string name = "G") {
        const std::uint32_t id = add();
        ctrl(id, cm::Hello{2, std::move(name), "1.0"});
        // Empties the links of all guests, not just the new one, because a join can send messages
        // to those already there. The pointer is followed unchecked, so each guest needs a link at
        // this point.
        for (auto& [gid, g] : s().guests) {
            static_cast<FakeLink&>(*g.transport).take_ctrl();
        }
        drain();
        return id;
    }
    std::vector<HostEvent> drain() {
        std::vector<HostEvent> out;
        // Takes what is queued and returns without waiting. For a session on its own thread, use a
        // receive with a time limit instead.
        while (auto e = events.try_recv()) {
            out.push_back(std::move(*e));
        }
        return out;
    }
};

// Picks the events of one type in their order and passes over the rest, so comparing the result
// says nothing about events of other types.
template <typename T>
std::vector<T> only(const std::vector<HostEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
        if (const auto* v = std::get_if<T>(&e)) {
            out.push_back(*v);
        }
    }
    return out;
}

} // namespace kt_session::host::test
