// The guest task with a fake engine: against the devserver, with a host played by a signalling
// client of the test, for the join by code and every way the session ends; against a signalling
// server the test plays itself for messages out of order, commands in the wrong state and the
// pacing of re-joins. Every session leaves no thread or descriptor behind.

#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/guest/guest_task.hpp"
#include "kt_test_support/process_counts.hpp"
#include "support/devserver.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

using namespace std::chrono_literals;

namespace kt_desktop::guest {
namespace {

namespace ge = kt_session::guest::guest_event;
namespace gc = kt_session::guest::guest_command;
using kt_session::guest::GuestEvent;
using session::GuestSessionState;
using session::GuestStatus;
using session::SessionState;

// What the fake engine saw, shared with the test.
struct EngineLog {
    std::mutex mutex;
    std::vector<std::string> offers;
    std::vector<std::string> rejoins;
    std::vector<kt_session::guest::GuestCommand> commands;
    std::optional<kt_session::guest::GuestConfig> config;
    std::atomic<bool> stopped{false};
    std::atomic<int> started{0};
    std::size_t command_count() {
        std::lock_guard lock(mutex);
        return commands.size();
    }
};

struct FakeEngine : GuestEngine {
    kt_core::Receiver<GuestEvent> rx;
    std::shared_ptr<EngineLog> log;
    kt_core::Receiver<GuestEvent> events() override { return rx; }
    void command(kt_session::guest::GuestCommand cmd) override {
        std::lock_guard lock(log->mutex);
        log->commands.push_back(std::move(cmd));
    }
    std::array<float, 4> levels() override { return {2.5F, -0.1F, NAN, 0.12345F}; }
    std::expected<std::string, std::string> rejoin(std::string offer) override {
        std::lock_guard lock(log->mutex);
        if (offer == "bad") {
            return std::unexpected(std::string("SDP parse: bad"));
        }
        log->rejoins.push_back(offer);
        return "reanswer-" + offer;
    }
    void stop(kt_core::Duration) override { log->stopped = true; }
};

// The test's end of one signalling connection the task opened.
struct ServerSide {
    kt_core::Receiver<signal::ClientMsg> from_guest;
    kt_core::Sender<signal::ServerMsg> to_guest;
};

class GuestTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<kt_test::DevServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        ASSERT_TRUE(server->started()) << server->output();
        host_api = make_api("Hélène");
        guest_api = make_api("Gina");
        fresh();
    }

    // New channels and engine record for the next session of a test.
    void fresh() {
        // Also opens the test hooks' own connection, so that counts taken after it are stable.
        server->refuse_signal(false);
        engine = std::make_shared<EngineLog>();
        auto [etx, erx] = kt_core::Channel<GuestEvent>::unbounded();
        emit = etx;
        events = erx;
        auto [stx, srx] = kt_core::Channel<SessionState>::unbounded();
        states_tx = stx;
        states = srx;
        auto [ltx, lrx] = kt_core::Channel<std::array<float, 4>>::unbounded();
        levels_tx = ltx;
        levels = lrx;
        auto [ctx, crx] = kt_core::Channel<ServerSide>::unbounded();
        sides_tx = ctx;
        sides = crx;
    }

    std::shared_ptr<api::Api> make_api(const std::string& name) {
        api::ApiOptions options;
        options.store = std::make_shared<api::MemoryCredentialStore>();
        std::shared_ptr<api::Api> a =
            std::move(*api::Api::create(server->base_url() + "/", options));
        const std::string email = name + std::to_string(++counter) + "@example.test";
        EXPECT_TRUE(api::register_account(*a, "g" + email, "password 123", name));
        return a;
    }

    GuestServices services() {
        GuestServices s;
        s.api = guest_api;
        s.connect = [](std::string_view url) { return signal::connect(url); };
        s.start_engine = [this](kt_session::guest::GuestConfig config,
                                std::string offer) -> std::expected<StartedEngine, std::string> {
            ++engine->started;
            {
                std::lock_guard lock(engine->mutex);
                engine->offers.push_back(offer);
                engine->config = std::move(config);
            }
            if (offer.starts_with("unparsable")) {
                return std::unexpected(std::string("SDP parse: no media"));
            }
            auto e = std::make_unique<FakeEngine>();
            e->rx = events;
            e->log = engine;
            return StartedEngine{std::move(e), "answer-sdp"};
        };
        s.sink = [tx = states_tx](SessionState st) { (void)tx.send(std::move(st)); };
        s.levels = [tx = levels_tx](std::array<float, 4> l) { (void)tx.send(l); };
        s.toolbar.show = [this](bool on) { toolbar = on ? 1 : 0; };
        return s;
    }

    // Signalling played by the test: each connection the task opens hands its far ends over;
    // `refusals` connections in a row fail first.
    GuestServices scripted(int refusals = 0) {
        GuestServices s = services();
        auto left = std::make_shared<std::atomic<int>>(refusals);
        s.connect = [tx = sides_tx, left,
                     this](std::string_view) -> std::expected<signal::SignalPair, std::string> {
            {
                std::lock_guard lock(attempts_mutex);
                attempts.push_back(kt_core::Clock::now());
            }
            if (left->fetch_sub(1) > 0) {
                return std::unexpected(std::string("Signalisation injoignable : refused"));
            }
            auto [ctx, crx] = kt_core::Channel<signal::ClientMsg>::unbounded();
            auto [stx, srx] = kt_core::Channel<signal::ServerMsg>::unbounded();
            (void)tx.send(ServerSide{std::move(crx), std::move(stx)});
            return signal::SignalPair{std::move(ctx), std::move(srx)};
        };
        return s;
    }

    GuestSessionState guest_where(const std::function<bool(const GuestSessionState&)>& ok) {
        for (;;) {
            auto st = states.recv_timeout(5s);
            if (!st) {
                ADD_FAILURE() << "no such state";
                return {};
            }
            const auto* g = std::get_if<GuestSessionState>(&*st);
            if (g && ok(*g)) {
                return *g;
            }
        }
    }
    GuestSessionState ended() {
        return guest_where([](auto& g) { return g.status == GuestStatus::ended; });
    }
    static std::string reason_key(const GuestSessionState& g) {
        if (!g.ended_reason) {
            return "(none)";
        }
        if (const auto* k = g.ended_reason->as_keyed()) {
            return k->key;
        }
        return "plain:" + *g.ended_reason->as_plain();
    }

    // A host played by the test: a session on the server, announced over signalling.
    struct Host {
        std::string code;
        signal::SignalPair signal;
    };
    Host host() {
        auto created = host_api->create_session();
        EXPECT_TRUE(created);
        auto token = host_api->access_token();
        auto pair = signal::connect(host_api->signal_url("/v1/signal?token=" + *token));
        EXPECT_TRUE(pair);
        (void)pair->sender.send(signal::client::Host{created->code});
        EXPECT_EQ(next(pair->receiver), signal::ServerMsg(signal::server::Hosting{created->code}));
        return {created->code, std::move(*pair)};
    }

    template <typename Msg>
    static Msg next_as(const kt_core::Receiver<Msg>& rx) {
        auto msg = rx.recv_timeout(5s);
        if (!msg) {
            ADD_FAILURE() << "no signalling message";
            return Msg{};
        }
        return *msg;
    }
    static signal::ServerMsg next(const kt_core::Receiver<signal::ServerMsg>& rx) {
        for (;;) {
            auto msg = next_as(rx);
            if (!std::holds_alternative<signal::server::Pong>(msg)) {
                return msg;
            }
        }
    }
    static signal::ClientMsg next_client(const kt_core::Receiver<signal::ClientMsg>& rx) {
        for (;;) {
            auto msg = next_as(rx);
            if (!std::holds_alternative<signal::client::Ping>(msg)) {
                return msg;
            }
        }
    }
    ServerSide side() {
        auto s = sides.recv_timeout(5s);
        EXPECT_TRUE(s) << "no signalling connection opened";
        return s ? std::move(*s) : ServerSide{};
    }

    template <typename T>
    std::vector<T> engine_commands() {
        std::lock_guard lock(engine->mutex);
        std::vector<T> out;
        for (const auto& c : engine->commands) {
            if (const auto* t = std::get_if<T>(&c)) {
                out.push_back(*t);
            }
        }
        return out;
    }

    static inline std::unique_ptr<kt_test::DevServer> server;
    static inline int counter = 0;
    std::shared_ptr<api::Api> host_api;
    std::shared_ptr<api::Api> guest_api;
    kt_core::Sender<GuestEvent> emit;
    kt_core::Receiver<GuestEvent> events;
    kt_core::Sender<SessionState> states_tx;
    kt_core::Receiver<SessionState> states;
    kt_core::Sender<std::array<float, 4>> levels_tx;
    kt_core::Receiver<std::array<float, 4>> levels;
    kt_core::Sender<ServerSide> sides_tx;
    kt_core::Receiver<ServerSide> sides;
    std::shared_ptr<EngineLog> engine = std::make_shared<EngineLog>();
    std::atomic<int> toolbar{-1};
    std::mutex attempts_mutex;
    std::vector<kt_core::Instant> attempts;
};

TEST_F(GuestTaskTest, JoinsByCodeAnswersTheOfferAndLeavesClean) {
    const auto before = kt_test_support::ProcessCounts::now();
    Host h = host();
    settings::Settings s = settings::Settings::defaults();
    s.udp_port_min = 1023;
    s.udp_port_max = 2000;
    auto task = start_guest_task(s, "Gina", h.code, services());
    ASSERT_TRUE(task);

    EXPECT_EQ(guest_where([](auto&) { return true; }).status, GuestStatus::connecting);
    const auto request = next(h.signal.receiver);
    ASSERT_TRUE(std::holds_alternative<signal::server::JoinRequest>(request));
    const auto guest_id = std::get<signal::server::JoinRequest>(request).guest;
    const GuestSessionState waiting =
        guest_where([](auto& g) { return g.status == GuestStatus::waiting; });
    EXPECT_EQ(waiting.host_name, "Hélène");

    ASSERT_TRUE(h.signal.sender.send(signal::client::Offer{guest_id, "offer-sdp"}));
    guest_where([](auto& g) { return g.status == GuestStatus::joining; });
    EXPECT_EQ(next(h.signal.receiver),
              signal::ServerMsg(signal::server::Answer{guest_id, "answer-sdp"}));
    {
        std::lock_guard lock(engine->mutex);
        EXPECT_EQ(engine->offers, std::vector<std::string>{"offer-sdp"});
        EXPECT_EQ(engine->config->name, "Gina");
        EXPECT_EQ(engine->config->window.title, "Kestrune — Hélène");
        EXPECT_FALSE(engine->config->transport.udp_port_range.has_value());
    }

    ASSERT_TRUE(emit.send(ge::Welcome{"Hélène", std::nullopt, {true, false, true, false}, 3}));
    const GuestSessionState connected =
        guest_where([](auto& g) { return g.status == GuestStatus::connected; });
    EXPECT_EQ(connected.me, 3U);
    EXPECT_TRUE(connected.can_request_control);
    EXPECT_FALSE(connected.can_send_files);
    EXPECT_EQ(toolbar, 1);
    // The meter: clamped, finite, three decimals.
    auto level = levels.recv_timeout(5s);
    ASSERT_TRUE(level);
    EXPECT_EQ(*level, (std::array<float, 4>{2.0F, 0.0F, 0.0F, 0.123F}));

    ASSERT_TRUE(task->commands.send(guest_cmd::Leave{}));
    const GuestSessionState left = ended();
    EXPECT_EQ(reason_key(left), "backend.end.left");
    EXPECT_TRUE(task->thread.join());
    EXPECT_TRUE(engine->stopped);
    EXPECT_EQ(toolbar, 0);
    EXPECT_EQ(next(h.signal.receiver), signal::ServerMsg(signal::server::GuestGone{guest_id}));
    emit = {};
    events = {};
    h = {};
    EXPECT_EQ(kt_test_support::settles_to(before), "");
}

// Each way the server or the host ends a join before the engine runs.
TEST_F(GuestTaskTest, EveryServerSideEndHasItsReason) {
    struct Case {
        const char* name;
        std::function<void(Host&, signal::GuestId)> act;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"host refuses, full",
         [](Host& h, signal::GuestId g) {
             (void)h.signal.sender.send(signal::client::Reject{g, "La session est complète"});
         },
         "backend.end.full"},
        {"host refuses with its own words",
         [](Host& h, signal::GuestId g) {
             (void)h.signal.sender.send(signal::client::Reject{g, "pas aujourd'hui"});
         },
         "plain:pas aujourd'hui"},
        {"host leaves", [](Host& h, signal::GuestId) { h.signal = {}; }, "backend.end.hostEnded"},
        {"server drops the guest", [](Host&, signal::GuestId) { server->drop_signal("guest"); },
         "backend.end.serverLost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const auto before = kt_test_support::ProcessCounts::now();
        Host h = host();
        auto task = start_guest_task(settings::Settings::defaults(), "Gina", h.code, services());
        ASSERT_TRUE(task);
        const auto request = next(h.signal.receiver);
        ASSERT_TRUE(std::holds_alternative<signal::server::JoinRequest>(request));
        guest_where([](auto& g) { return g.status == GuestStatus::waiting; });
        c.act(h, std::get<signal::server::JoinRequest>(request).guest);
        EXPECT_EQ(reason_key(ended()), c.key);
        EXPECT_TRUE(task->thread.join());
        EXPECT_EQ(engine->started, 0);
        h = {};
        EXPECT_EQ(kt_test_support::settles_to(before), "");
    }
}

TEST_F(GuestTaskTest, JoinFailuresBeforeTheEngine) {
    // An unknown code: the server's own words, its code not shown.
    {
        auto task = start_guest_task(settings::Settings::defaults(), "Gina", "ZZZ-999", services());
        ASSERT_TRUE(task);
        EXPECT_EQ(reason_key(ended()), "plain:Session introuvable.");
        EXPECT_TRUE(task->thread.join());
    }
    // Signed out: the ICE request fails and the server never sees a join.
    {
        fresh();
        Host h = host();
        GuestServices s = services();
        s.api = make_api("Otto");
        api::logout(*s.api);
        auto task = start_guest_task(settings::Settings::defaults(), "Otto", h.code, std::move(s));
        ASSERT_TRUE(task);
        EXPECT_EQ(reason_key(ended()), "plain:Connectez-vous d'abord.");
        EXPECT_TRUE(task->thread.join());
        (void)h.signal.sender.send(signal::client::Ping{});
        EXPECT_TRUE(std::holds_alternative<signal::server::Pong>(next_as(h.signal.receiver)));
    }
    // An offer the engine cannot read.
    {
        fresh();
        Host h = host();
        auto task = start_guest_task(settings::Settings::defaults(), "Gina", h.code, services());
        ASSERT_TRUE(task);
        const auto request = std::get<signal::server::JoinRequest>(next(h.signal.receiver));
        (void)h.signal.sender.send(signal::client::Offer{request.guest, "unparsable"});
        const GuestSessionState failed = ended();
        ASSERT_TRUE(failed.ended_reason && failed.ended_reason->as_keyed());
        EXPECT_EQ(failed.ended_reason->as_keyed()->key, "backend.end.connectFailed");
        EXPECT_TRUE(task->thread.join());
    }
}

// Ends that come from the engine or the shell once the engine runs.
TEST_F(GuestTaskTest, EngineAndShellEnds) {
    struct Case {
        const char* name;
        std::function<void(GuestTask&)> act;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"engine gives up", [this](GuestTask&) { (void)emit.send(ge::Ended{"reconnect timeout"}); },
         "backend.end.reconnectTimeout"},
        {"window closed", [this](GuestTask&) { (void)emit.send(ge::Ended{"Fenêtre fermée"}); },
         "backend.end.windowClosed"},
        {"shell drops the session", [](GuestTask& t) { t.commands = {}; }, "backend.end.ended"},
        {"engine's events end",
         [this](GuestTask&) {
             emit = {};
             events = {};
         },
         "backend.end.ended"},
        {"server error", [](GuestTask&) {}, "plain:Oups."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const auto before = kt_test_support::ProcessCounts::now();
        auto task = start_guest_task(settings::Settings::defaults(), "Gina", "ABC-123", scripted());
        ASSERT_TRUE(task);
        ServerSide srv = side();
        EXPECT_EQ(next_client(srv.from_guest), signal::ClientMsg(signal::client::Join{"ABC-123"}));
        (void)srv.to_guest.send(signal::server::Offer{"offer"});
        EXPECT_EQ(next_client(srv.from_guest),
                  signal::ClientMsg(signal::client::Answer{"answer-sdp"}));
        if (std::string(c.name) == "server error") {
            (void)srv.to_guest.send(signal::server::ServerError{"boom", "Oups."});
        }
        c.act(*task);
        EXPECT_EQ(reason_key(ended()), c.key);
        EXPECT_TRUE(task->thread.join());
        EXPECT_TRUE(engine->stopped);
        EXPECT_EQ(next_client(srv.from_guest), signal::ClientMsg(signal::client::Leave{}));
        srv = {};
        emit = {};
        events = {};
        EXPECT_EQ(kt_test_support::settles_to(before), "");
    }
}

// Messages a guest should not get, or not now: none ends or derails the join.
TEST_F(GuestTaskTest, ServerMessagesOutOfOrderOrDuplicated) {
    settings::Settings s = settings::Settings::defaults();
    s.start_fullscreen = false;
    auto task = start_guest_task(s, "Gina", "ABC-123", scripted());
    ASSERT_TRUE(task);
    ServerSide srv = side();
    next_client(srv.from_guest); // join
    namespace sv = signal::server;
    for (signal::ServerMsg m :
         {signal::ServerMsg(sv::Hosting{"XYZ-000"}),
          signal::ServerMsg(sv::JoinRequest{4, "x", "u"}), signal::ServerMsg(sv::Answer{4, "sdp"}),
          signal::ServerMsg(sv::GuestGone{4}), signal::ServerMsg(sv::Pong{}),
          signal::ServerMsg(sv::Waiting{"First"}), signal::ServerMsg(sv::Waiting{"Second"})}) {
        (void)srv.to_guest.send(m);
    }
    // Commands before the engine: the view follows, no engine is told. The view's change comes
    // last, so that seeing it proves every command before it was handled before the offer.
    ASSERT_TRUE(task->commands.send(guest_cmd::RequestControl{}));
    ASSERT_TRUE(task->commands.send(guest_cmd::SetFullscreen{true}));
    ASSERT_TRUE(task->commands.send(guest_cmd::SetAudioQuality{"standard"}));
    const GuestSessionState early = guest_where([](auto& g) {
        return g.host_name == "Second" && g.fullscreen &&
               g.audio_quality == session::AudioQuality::standard;
    });
    EXPECT_EQ(early.status, GuestStatus::waiting);

    (void)srv.to_guest.send(sv::Offer{"offer"});
    next_client(srv.from_guest); // answer
    // A late waiting changes nothing; the engine follows the command's quality.
    (void)srv.to_guest.send(sv::Waiting{"Third"});
    // The host's session ending while the peer link runs is not the end.
    (void)srv.to_guest.send(sv::SessionEnded{});
    (void)emit.send(ge::Welcome{"Hélène", std::nullopt, {}, 2});
    const GuestSessionState connected =
        guest_where([](auto& g) { return g.status == GuestStatus::connected; });
    EXPECT_EQ(connected.host_name, "Hélène");
    EXPECT_EQ(engine->started, 1);
    {
        std::lock_guard lock(engine->mutex);
        EXPECT_FALSE(engine->config->studio_audio);
        EXPECT_TRUE(engine->commands.empty()) << "commands before the engine reached it";
    }

    // Control named by a holder the guest does not know yet, then known.
    (void)emit.send(ge::ControlState{1, 9, 0, 0});
    EXPECT_FALSE(guest_where([](auto& g) { return g.holder == 9U; }).holder_name.has_value());
    (void)emit.send(ge::GuestNames{{{9, "Ivo"}}});
    guest_where([](auto& g) { return g.holder_name == "Ivo"; });
    // A zoom step too small to show causes no hand-over; a real one does.
    (void)emit.send(ge::ViewScale{1.004F});
    (void)emit.send(ge::ViewScale{1.5F});
    const GuestSessionState zoomed = guest_where([](auto& g) { return g.view_zoom != 1.0F; });
    EXPECT_FLOAT_EQ(zoomed.view_zoom, 1.5F);

    // One placed display keeps the plain list; two replace it, and then a plain list is
    // dropped. The display shortcut picks by position.
    (void)emit.send(ge::HostList{{{4, "Main", 1920, 1080, true}}});
    (void)emit.send(ge::DisplayList{{{4, "Main", 1920, 1080, 0, 0, true, false}}});
    EXPECT_EQ(guest_where([](auto& g) { return !g.displays.empty(); }).displays[0].x, std::nullopt);
    (void)emit.send(ge::DisplayList{{{4, "Main", 1920, 1080, 0, 0, true, false},
                                     {6, "Side", 1280, 1024, 1920, 0, false, true}}});
    EXPECT_EQ(guest_where([](auto& g) { return g.multi_display; }).displays.size(), 2U);
    (void)emit.send(ge::HostList{{{9, "Other", 800, 600, true}}});
    ASSERT_TRUE(task->commands.send(guest_cmd::DisplayShortcut{1}));
    ASSERT_TRUE(task->commands.send(guest_cmd::DisplayShortcut{2}));
    ASSERT_TRUE(task->commands.send(guest_cmd::SetBufferMode{"odd"}));
    ASSERT_TRUE(task->commands.send(guest_cmd::Leave{}));
    ended();
    EXPECT_TRUE(task->thread.join());
    EXPECT_EQ(engine_commands<gc::SetBufferMode>().at(0).mode, 1);
    const auto shown = engine_commands<gc::ShowDisplay>();
    ASSERT_EQ(shown.size(), 1U); // position 2 is beyond the two displays
    EXPECT_EQ(shown[0].display, 6U);
}

// Files and the MIDI input reach the engine one command per file; what the engine reports of
// its sends becomes the view's rows on the transfer timer, a folder's files as one batch.
TEST_F(GuestTaskTest, FileAndMidiCommandsReachTheEngineAndItsReportsTheView) {
    auto task = start_guest_task(settings::Settings::defaults(), "Gina", "ABC-123", scripted());
    ASSERT_TRUE(task);
    ServerSide srv = side();
    next_client(srv.from_guest); // join
    (void)srv.to_guest.send(signal::server::Offer{"offer"});
    next_client(srv.from_guest); // answer
    (void)emit.send(ge::Welcome{"Hélène", std::nullopt, {false, true, true, false}, 2});
    guest_where([](auto& g) { return g.status == GuestStatus::connected; });

    ASSERT_TRUE(task->commands.send(guest_cmd::SendFiles{{"/music/kick.wav", "/music/Drums"}}));
    ASSERT_TRUE(task->commands.send(guest_cmd::PauseFiles{{1, 3}, true}));
    ASSERT_TRUE(task->commands.send(guest_cmd::PauseFiles{{}, false}));
    ASSERT_TRUE(task->commands.send(guest_cmd::CancelFiles{{2}}));
    ASSERT_TRUE(task->commands.send(guest_cmd::SetMidiInput{"Stage Piano"}));

    namespace fe = kt_files::file_event;
    for (kt_files::FileEvent e : {
             kt_files::FileEvent(fe::Queued{"kick.wav", "", 1, 1000}),
             kt_files::FileEvent(fe::Queued{"snare.wav", "Drums", 2, 400}),
             kt_files::FileEvent(fe::Queued{"hat.wav", "Drums/Loops", 3, 600}),
             kt_files::FileEvent(fe::Progress{"kick.wav", 1, 250, 1000}),
             kt_files::FileEvent(fe::Paused{1, true}),
             kt_files::FileEvent(fe::Cancelled{2}),
             kt_files::FileEvent(fe::Done{"hat.wav", 3, true, 0, 0}),
             kt_files::FileEvent(fe::Skipped{{"notes.txt"}, false}),
         }) {
        ASSERT_TRUE(emit.send(ge::FileSend{std::move(e)}));
    }
    (void)emit.send(ge::MidiInputState{"Stage Piano"});
    const GuestSessionState shown = guest_where([](auto& g) {
        return g.midi_input.has_value() && !g.batches.empty() && !g.skipped.empty();
    });
    ASSERT_EQ(shown.transfers.size(), 1U);
    EXPECT_EQ(shown.transfers[0].name, "kick.wav");
    EXPECT_EQ(shown.transfers[0].status, "paused");
    EXPECT_EQ(shown.transfers[0].sent, 250U);
    ASSERT_EQ(shown.batches.size(), 1U);
    EXPECT_EQ(shown.batches[0].name, "Drums");
    EXPECT_EQ(shown.batches[0].ids, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(shown.batches[0].cancelled, 1U);
    EXPECT_EQ(shown.batches[0].existing, 1U);
    EXPECT_EQ(shown.skipped, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(shown.midi_input, "Stage Piano");

    ASSERT_TRUE(task->commands.send(guest_cmd::Leave{}));
    ended();
    EXPECT_TRUE(task->thread.join());
    const auto sent = engine_commands<gc::SendFiles>();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].paths,
              (std::vector<std::filesystem::path>{"/music/kick.wav", "/music/Drums"}));
    EXPECT_EQ(sent[0].drop, kt_session::guest::DropInfo{});
    const auto paused = engine_commands<gc::PauseFile>();
    ASSERT_EQ(paused.size(), 2U) << "one per id; an empty list sends nothing";
    EXPECT_EQ(paused[0].id, 1U);
    EXPECT_EQ(paused[1].id, 3U);
    EXPECT_TRUE(paused[1].paused);
    const auto cancelled = engine_commands<gc::CancelFile>();
    ASSERT_EQ(cancelled.size(), 1U);
    EXPECT_EQ(cancelled[0].id, 2U);
    const auto midi = engine_commands<gc::SetMidiInput>();
    ASSERT_EQ(midi.size(), 1U);
    EXPECT_EQ(midi[0].name, "Stage Piano");
}

// The host's DAW windows reach the view as they arrive; a zoom names one of them by its id and
// is framed around it, and a list without that window undoes the zoom.
TEST_F(GuestTaskTest, HostWindowsReachTheViewAndAZoomFollowsTheList) {
    auto task = start_guest_task(settings::Settings::defaults(), "Gina", "ABC-123", scripted());
    ASSERT_TRUE(task);
    ServerSide srv = side();
    next_client(srv.from_guest); // join
    (void)srv.to_guest.send(signal::server::Offer{"offer"});
    next_client(srv.from_guest); // answer
    (void)emit.send(ge::Welcome{"Hélène", std::nullopt, {true, true, true, false}, 2});
    guest_where([](auto& g) { return g.status == GuestStatus::connected; });

    const kt_proto::WindowEntry arrange{
        0x1a00007, "Arrange", "Bitwig Studio", {0}, {0, 0, 65535, 60000}, 0};
    const kt_proto::WindowEntry editor{
        0x1a00042, "Diva", "Bitwig Studio", {1}, {30000, 20000, 10000, 8000}, 0};
    (void)emit.send(ge::HostEntries{{arrange, editor}});
    const GuestSessionState listed = guest_where([](auto& g) { return g.windows.size() == 2; });
    EXPECT_EQ(listed.windows[0].id, 0x1a00007U);
    EXPECT_EQ(listed.windows[0].title, "Arrange");
    EXPECT_EQ(listed.windows[0].process, "Bitwig Studio");
    EXPECT_EQ(listed.windows[0].kind, "daw");
    EXPECT_EQ(listed.windows[1].kind, "plugin");
    EXPECT_EQ(listed.windows[1].rect, (std::array<std::uint16_t, 4>{30000, 20000, 10000, 8000}));

    // 600 of margin each side: 30000 - 600 = 29400 across, 10000 + 1200 = 11200 wide.
    ASSERT_TRUE(task->commands.send(guest_cmd::ZoomWindow{0x1a00042}));
    EXPECT_EQ(guest_where([](auto& g) { return g.zoomed_window.has_value(); }).zoomed_window,
              0x1a00042U);
    ASSERT_TRUE(task->commands.send(guest_cmd::ZoomWindow{0xdead}));
    guest_where([](auto& g) { return !g.zoomed_window; });
    ASSERT_TRUE(task->commands.send(guest_cmd::ZoomWindow{0x1a00042}));
    guest_where([](auto& g) { return g.zoomed_window.has_value(); });
    (void)emit.send(ge::HostEntries{{arrange}});
    const GuestSessionState closed = guest_where([](auto& g) { return g.windows.size() == 1; });
    EXPECT_FALSE(closed.zoomed_window) << "the zoomed window has gone";

    ASSERT_TRUE(task->commands.send(guest_cmd::Leave{}));
    ended();
    EXPECT_TRUE(task->thread.join());
    const auto zooms = engine_commands<gc::ZoomWindow>();
    ASSERT_EQ(zooms.size(), 4U);
    EXPECT_EQ(zooms[0].region, (kt_proto::Rect16{29400, 19400, 11200, 9200}));
    EXPECT_EQ(zooms[1].region, std::nullopt) << "no such window: the whole display";
    EXPECT_EQ(zooms[2].region, zooms[0].region);
    EXPECT_EQ(zooms[3].region, std::nullopt);
}

// The re-join pacing, on timers the test fires: one attempt at once, a retry per failure, a new
// attempt when an answered re-join did not bring the link back, one attempt in flight.
TEST_F(GuestTaskTest, RejoinTimeline) {
    GuestServices s = scripted();
    s.retry_after_failure = 2s;
    s.retry_after_answer = 10s;
    s.retry_after_close = 1s;
    // Each wait the task asks for, with the sender that ends it.
    struct Timer {
        kt_core::Duration wait;
        kt_core::Sender<kt_core::Instant> fire;
    };
    auto [timers_tx, timers] = kt_core::Channel<Timer>::unbounded();
    s.retry_timer = [tx = timers_tx](kt_core::Duration wait) {
        auto [fire, rx] = kt_core::Channel<kt_core::Instant>::bounded(1);
        (void)tx.send(Timer{wait, std::move(fire)});
        return rx;
    };
    auto next_timer = [&timers] {
        auto t = timers.recv_timeout(30s);
        EXPECT_TRUE(t) << "the task asked for no wait";
        return t ? std::move(*t) : Timer{};
    };
    auto refuse = std::make_shared<std::atomic<int>>(0);
    auto inner = s.connect;
    s.connect = [refuse,
                 inner](std::string_view url) -> std::expected<signal::SignalPair, std::string> {
        if (refuse->load() > 0) {
            --*refuse;
            (void)inner(url); // counted as an attempt; its connection goes unused
            return std::unexpected(std::string("Signalisation injoignable : refused"));
        }
        return inner(url);
    };
    const auto before = kt_test_support::ProcessCounts::now();
    auto task = start_guest_task(settings::Settings::defaults(), "Gina", "ABC-123", std::move(s));
    ASSERT_TRUE(task);
    ServerSide first = side();
    next_client(first.from_guest); // join
    (void)first.to_guest.send(signal::server::Offer{"offer"});
    next_client(first.from_guest); // answer
    (void)emit.send(ge::Welcome{"Hélène", std::nullopt, {}, 2});
    guest_where([](auto& g) { return g.status == GuestStatus::connected; });

    // Lost with the server unreachable twice: an attempt at once, then one per failure's wait.
    refuse->store(2);
    {
        std::lock_guard lock(attempts_mutex);
        attempts.clear();
    }
    (void)emit.send(ge::LinkLost{});
    EXPECT_TRUE(guest_where([](auto& g) { return g.reconnecting; }).stats == std::nullopt);
    (void)side(); // refused one
    Timer wait = next_timer();
    EXPECT_EQ(wait.wait, 2s);
    // The engine reporting the loss again while the retry waits must not hurry it; the relay
    // flag after it shows when the task has taken both.
    (void)emit.send(ge::LinkLost{});
    (void)emit.send(ge::LinkUp{true});
    guest_where([](auto& g) { return g.relayed; });
    {
        std::lock_guard lock(attempts_mutex);
        EXPECT_EQ(attempts.size(), 1U) << "a repeated loss started an attempt";
    }
    ASSERT_TRUE(wait.fire.send(kt_core::Clock::now()));
    (void)side(); // refused two
    wait = next_timer();
    EXPECT_EQ(wait.wait, 2s);
    ASSERT_TRUE(wait.fire.send(kt_core::Clock::now()));
    ServerSide second = side();
    {
        std::lock_guard lock(attempts_mutex);
        EXPECT_EQ(attempts.size(), 3U);
    }
    // The old connection says goodbye, the new one asks to re-join.
    EXPECT_EQ(next_client(first.from_guest), signal::ClientMsg(signal::client::Leave{}));
    EXPECT_EQ(next_client(second.from_guest), signal::ClientMsg(signal::client::Rejoin{"ABC-123"}));

    // An offer the engine cannot take: retried on a new connection after the failure's wait.
    (void)second.to_guest.send(signal::server::Offer{"bad"});
    wait = next_timer();
    EXPECT_EQ(wait.wait, 2s);
    ASSERT_TRUE(wait.fire.send(kt_core::Clock::now()));
    ServerSide third = side();
    EXPECT_EQ(next_client(third.from_guest), signal::ClientMsg(signal::client::Rejoin{"ABC-123"}));
    // Answered on the new connection; the link stays down, so after the answer's wait a fresh
    // attempt.
    (void)third.to_guest.send(signal::server::Offer{"reoffer"});
    EXPECT_EQ(next_client(third.from_guest),
              signal::ClientMsg(signal::client::Answer{"reanswer-reoffer"}));
    wait = next_timer();
    EXPECT_EQ(wait.wait, 10s);
    ASSERT_TRUE(wait.fire.send(kt_core::Clock::now()));
    ServerSide fourth = side();
    EXPECT_EQ(next_client(fourth.from_guest), signal::ClientMsg(signal::client::Rejoin{"ABC-123"}));
    {
        std::lock_guard lock(engine->mutex);
        EXPECT_EQ(engine->rejoins, std::vector<std::string>{"reoffer"});
    }
    // The server closing mid re-join: a new attempt after the close's wait.
    fourth.to_guest = {};
    wait = next_timer();
    EXPECT_EQ(wait.wait, 1s);
    // The link comes back before that wait is over: the wait no longer leads to an attempt.
    (void)emit.send(ge::LinkRestored{});
    guest_where([](auto& g) { return !g.reconnecting; });
    (void)wait.fire.send(kt_core::Clock::now()); // the task may have dropped it already
    // Lost again: an attempt at once, so the one above, had it run, would come first.
    (void)emit.send(ge::LinkLost{});
    ServerSide fifth = side();
    EXPECT_EQ(next_client(fifth.from_guest), signal::ClientMsg(signal::client::Rejoin{"ABC-123"}));
    EXPECT_FALSE(sides.try_recv().has_value());
    // The server ending the session while re-joining ends it.
    (void)fifth.to_guest.send(signal::server::SessionEnded{});
    EXPECT_EQ(reason_key(ended()), "backend.end.hostEnded");
    EXPECT_TRUE(task->thread.join());
    EXPECT_TRUE(engine->stopped);
    EXPECT_FALSE(timers.try_recv().has_value()) << "a wait nobody fired";
    first = {};
    second = {};
    third = {};
    fourth = {};
    fifth = {};
    emit = {};
    events = {};
    EXPECT_EQ(kt_test_support::settles_to(before), "");
}

// Against the devserver: the guest's signalling dropped while the link is down, the server
// refusing for a while, then back: the guest re-joins and the host sees a re-join request.
TEST_F(GuestTaskTest, RejoinThroughTheDevserverAfterADrop) {
    Host h = host();
    GuestServices s = services();
    s.retry_after_failure = 200ms;
    s.retry_after_close = 100ms;
    auto task = start_guest_task(settings::Settings::defaults(), "Gina", h.code, std::move(s));
    ASSERT_TRUE(task);
    const auto request = std::get<signal::server::JoinRequest>(next(h.signal.receiver));
    (void)h.signal.sender.send(signal::client::Offer{request.guest, "offer"});
    next(h.signal.receiver); // answer
    (void)emit.send(ge::Welcome{"Hélène", std::nullopt, {}, 2});
    guest_where([](auto& g) { return g.status == GuestStatus::connected; });

    server->refuse_signal(true);
    server->drop_signal("guest");
    EXPECT_EQ(next(h.signal.receiver), signal::ServerMsg(signal::server::GuestGone{request.guest}));
    (void)emit.send(ge::LinkLost{});
    guest_where([](auto& g) { return g.reconnecting; });
    std::this_thread::sleep_for(500ms); // a few refused attempts
    server->refuse_signal(false);
    const auto again = next(h.signal.receiver);
    ASSERT_TRUE(std::holds_alternative<signal::server::RejoinRequest>(again));
    const auto guest2 = std::get<signal::server::RejoinRequest>(again).guest;
    (void)h.signal.sender.send(signal::client::Offer{guest2, "reoffer"});
    EXPECT_EQ(next(h.signal.receiver),
              signal::ServerMsg(signal::server::Answer{guest2, "reanswer-reoffer"}));
    (void)emit.send(ge::LinkRestored{});
    guest_where([](auto& g) { return !g.reconnecting && g.status == GuestStatus::connected; });
    ASSERT_TRUE(task->commands.send(guest_cmd::Leave{}));
    ended();
    EXPECT_TRUE(task->thread.join());
}

} // namespace
} // namespace kt_desktop::guest
