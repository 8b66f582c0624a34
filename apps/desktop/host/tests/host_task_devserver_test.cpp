// The host task against the devserver with a fake engine: a session is created and announced, a
// guest joins by code and gets the engine's offer, its answer reaches the engine, the engine's
// reports reach the view, and every way the session ends leaves nothing running.

#include "kt_desktop/api/account_commands.hpp"
#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/host/host_task.hpp"
#include "kt_files/inbox.hpp"
#include "kt_test_support/process_counts.hpp"
#include "support/devserver.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace std::chrono_literals;

namespace kt_desktop::host {
namespace {

namespace ev = kt_session::host::host_event;
using session::HostSessionState;
using session::HostStatus;
using session::SessionState;

// What the fake engine was asked, in order: an order, or the removal of a guest.
struct Removed {
    std::uint32_t pid = 0;
    bool operator==(const Removed&) const = default;
};
using Asked = std::variant<EngineOrder, Removed>;

// The task owns the engine through a unique_ptr, so a test has no handle on it. What the task asks
// comes back to the fixture through the channels and the shared flag, and every call returns at
// once without doing any media work.
struct FakeEngine : HostEngine {
    kt_core::Sender<Asked> orders;
    kt_core::Sender<kt_session::host::HostEvent> emit;
    kt_core::Receiver<kt_session::host::HostEvent> rx;
    kt_core::Sender<std::pair<std::uint32_t, std::string>> answers;
    std::shared_ptr<std::atomic<bool>> stopped;
    // The first guest of an engine gets pid 7, so its offer is "offer-7" and the tests name 7 in
    // their events and commands. A second guest would get 8 and "offer-8". Each started engine
    // counts from 7 again.
    std::uint32_t next_pid = 7;

    std::expected<AddedGuest, std::string> add_guest(const std::string&) override {
        const std::uint32_t pid = next_pid++;
        return AddedGuest{pid, "offer-" + std::to_string(pid)};
    }
    // The different prefix lets a test tell a renewed offer from a first one, while the pid stays
    // the one the guest already has.
    std::expected<std::string, std::string> rejoin_guest(std::uint32_t pid) override {
        return "reoffer-" + std::to_string(pid);
    }
    void accept_answer(std::uint32_t pid, std::string sdp) override {
        (void)answers.send({pid, std::move(sdp)});
    }
    // Removals share the queue with the orders, so a test reads both in the order the task issued
    // them.
    void remove_guest(std::uint32_t pid) override { (void)orders.send(Removed{pid}); }
    kt_core::Receiver<kt_session::host::HostEvent> events() override { return rx; }
    void order(EngineOrder o) override { (void)orders.send(std::move(o)); }
    // The flag is shared with the fixture because the engine itself may already be destroyed when
    // the test looks at it.
    void stop(kt_core::Duration) override { *stopped = true; }
};

class HostTaskTest : public ::testing::Test {
protected:
    // One server process serves all the tests of the suite, so accounts made by one test are still
    // there for the next; make_api has to allow for that.
    static void SetUpTestSuite() { server = std::make_unique<kt_test::DevServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no test runs against a server
        // that did not start.
        ASSERT_TRUE(server->started()) << server->output();
        host_api = make_api("Hélène");
        guest_api = make_api("Gina");
        auto [etx, erx] = kt_core::Channel<kt_session::host::HostEvent>::unbounded();
        emit = etx;
        events = erx;
        auto [atx, arx] = kt_core::Channel<std::pair<std::uint32_t, std::string>>::unbounded();
        answers_tx = atx;
        answers = arx;
        auto [otx, orx] = kt_core::Channel<Asked>::unbounded();
        orders_tx = otx;
        orders = orx;
        auto [stx, srx] = kt_core::Channel<SessionState>::unbounded();
        states_tx = stx;
        states = srx;
    }

    // Gives a signed-in client of its own to each name. Credentials stay in a memory store, so
    // host and guest do not share a login and nothing outlasts the test.
    std::shared_ptr<api::Api> make_api(const std::string& name) {
        api::ApiOptions options;
        options.store = std::make_shared<api::MemoryCredentialStore>();
        std::shared_ptr<api::Api> a =
            std::move(*api::Api::create(server->base_url() + "/", options));
        // The counter is static like the server, which keeps addresses unique across tests: the
        // first two accounts of a run are numbered 1 for the host and 2 for the guest, the next
        // test's 3 and 4. A per-test counter would register the same address twice.
        const std::string email = name + std::to_string(++counter) + "@example.test";
        EXPECT_TRUE(api::register_account(*a, "h" + email, "password 123", name));
        return a;
    }

    // The real signalling connection and API with a fake engine, a recording sink and a fixed
    // clock. The engine factory captures the fixture, so a task started with these services has to
    // be joined before the test ends. A test may replace single members before it starts the task.
    HostServices services() {
        HostServices s;
        s.api = host_api;
        s.connect = [](std::string_view url) { return signal::connect(url); };
        s.start_engine = [this](kt_session::host::HostConfig config) {
            // Kept so that a test can check the name given to start_host_task arrives in the
            // engine's configuration.
            config_name = config.host_name;
            auto e = std::make_unique<FakeEngine>();
            // The engine gets a receiver of the event channel and the fixture keeps the sender, so
            // the test speaks for the engine by sending on `emit`.
            e->rx = events;
            e->answers = answers_tx;
            e->stopped = engine_stopped;
            e->orders = orders_tx;
            return std::expected<std::unique_ptr<HostEngine>, std::string>(std::move(e));
        };
        // The sink owns a copy of the sender and does not touch the fixture. The channel is
        // unbounded, so publishing a state does not wait for the test to read it.
        s.sink = [tx = states_tx](SessionState st) { (void)tx.send(std::move(st)); };
        s.now_ms = [] { return std::uint64_t{1234}; };
        return s;
    }

    // The first published state that satisfies `ok`.
    SessionState state_where(const std::function<bool(const SessionState&)>& ok) {
        // States that do not match are consumed and lost, so a test must wait for states in the
        // order they are published. The 5 seconds apply to each receive, not to the whole search,
        // so a stream of other states can make it last longer.
        for (;;) {
            auto st = states.recv_timeout(5s);
            if (!st) {
                ADD_FAILURE() << "no such state";
                return session::Idle{};
            }
            if (ok(*st)) {
                return *st;
            }
        }
    }
    HostSessionState host_where(const std::function<bool(const HostSessionState&)>& ok) {
        // Other kinds of state are skipped. After a timeout state_where hands back Idle, on which
        // std::get throws, so the test stops here instead of going on with a state that was not
        // published.
        return std::get<HostSessionState>(state_where([&](const SessionState& s) {
            const auto* h = std::get_if<HostSessionState>(&s);
            return h && ok(*h);
        }));
    }

    // Each call opens a new connection for the same guest account, which is what lets a test come
    // back as the same person on another connection.
    signal::SignalPair guest_signal() {
        auto token = guest_api->access_token();
        auto pair = signal::connect(guest_api->signal_url("/v1/signal?token=" + *token));
        if (!pair) {
            throw std::runtime_error(pair.error()); // fails the test: nothing to hand back
        }
        return std::move(*pair);
    }

    // A guest's connection that asked to join `code` and was told to wait.
    signal::SignalPair waiting_guest(const std::string& code) {
        signal::SignalPair guest = guest_signal();
        EXPECT_TRUE(guest.sender.send(signal::client::Join{code}));
        // Reading the wait message here leaves the server's decision (offer or rejection) as the
        // next message for the caller.
        EXPECT_TRUE(std::holds_alternative<signal::server::Waiting>(next(guest.receiver)));
        return guest;
    }

    // Skips the keep-alive replies, which may arrive between any two messages. On a timeout the
    // SessionEnded handed back is a filler: the failure is already recorded, so a test that
    // expects SessionEnded does not pass by it.
    static signal::ServerMsg next(const kt_core::Receiver<signal::ServerMsg>& rx) {
        for (;;) {
            auto msg = rx.recv_timeout(5s);
            if (!msg) {
                ADD_FAILURE() << "no signalling message";
                return signal::server::SessionEnded{};
            }
            if (!std::holds_alternative<signal::server::Pong>(*msg)) {
                return *msg;
            }
        }
    }

    static inline std::unique_ptr<kt_test::DevServer> server;
    static inline int counter = 0;
    std::shared_ptr<api::Api> host_api;
    std::shared_ptr<api::Api> guest_api;
    kt_core::Sender<kt_session::host::HostEvent> emit;
    kt_core::Receiver<kt_session::host::HostEvent> events;
    kt_core::Sender<std::pair<std::uint32_t, std::string>> answers_tx;
    kt_core::Receiver<std::pair<std::uint32_t, std::string>> answers;
    kt_core::Sender<Asked> orders_tx;
    kt_core::Receiver<Asked> orders;
    kt_core::Sender<SessionState> states_tx;
    kt_core::Receiver<SessionState> states;
    // gtest builds a new fixture for each test, so the flag starts out false every time.
    std::shared_ptr<std::atomic<bool>> engine_stopped = std::make_shared<std::atomic<bool>>(false);
    std::string config_name;
};

TEST_F(HostTaskTest, GuestJoinsByCodeIsAdmittedAndTheSessionEndsClean) {
    // Taken after SetUp, so the server and both API clients are part of the baseline and only what
    // the session adds has to go away again.
    const auto before = kt_test_support::ProcessCounts::now();
    auto task = start_host_task(settings::Settings::defaults(), "Hélène", services());
    ASSERT_TRUE(task);

    // This wait must come before the one for live: the code is published while the session is
    // still starting, and waiting for live first would consume that state.
    const HostSessionState starting = host_where([](auto& h) { return h.code.has_value(); });
    EXPECT_EQ(starting.status, HostStatus::starting);
    const std::string code = *starting.code;
    host_where([](auto& h) { return h.status == HostStatus::live; });
    EXPECT_EQ(config_name, "Hélène");

    signal::SignalPair guest = guest_signal();
    ASSERT_TRUE(guest.sender.send(signal::client::Join{code}));
    EXPECT_EQ(next(guest.receiver), signal::ServerMsg(signal::server::Waiting{"Hélène"}));
    // No Accept command was sent: with the default settings the guest is admitted at once, and the
    // text shows the offer is that of pid 7.
    EXPECT_EQ(next(guest.receiver), signal::ServerMsg(signal::server::Offer{"offer-7"}));
    const HostSessionState admitted = host_where([](auto& h) { return !h.guests.empty(); });
    EXPECT_EQ(admitted.guests[0].name, "Gina");
    // Admission alone does not count as connected; the view changes that when the engine reports
    // the guest's hello below.
    EXPECT_FALSE(admitted.guests[0].connected);

    ASSERT_TRUE(guest.sender.send(signal::client::Answer{"answer-sdp"}));
    auto answer = answers.recv_timeout(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (std::pair<std::uint32_t, std::string>{7, "answer-sdp"}));

    // The 7 must match the pid from add_guest, since that is how the report finds the guest
    // already listed. The size check below shows that the hello updates this entry and adds no
    // second one.
    ASSERT_TRUE(emit.send(ev::GuestHello{0, 7, "Gina"}));
    host_where([](auto& h) { return h.guests.size() == 1 && h.guests[0].connected; });

    ASSERT_TRUE(task->commands.send(host_cmd::Stop{}));
    state_where([](const SessionState& s) { return std::holds_alternative<session::Idle>(s); });
    // The flag is read after the join, when the task's thread has finished and nothing can still
    // be on its way.
    ASSERT_TRUE(task->thread.join());
    EXPECT_TRUE(*engine_stopped);
    // The host's leave ends the session for its guest too.
    EXPECT_EQ(next(guest.receiver), signal::ServerMsg(signal::server::SessionEnded{}));
    // The guest's connection belongs to the test, so it has to be closed before the counts can
    // settle back to the baseline.
    guest = {};
    EXPECT_EQ(kt_test_support::settles_to(before), "");
}

TEST_F(HostTaskTest, FullSessionRefusesAndTheHostDecidesWithoutAutoAccept) {
    settings::Settings s = settings::Settings::defaults();
    // Without automatic acceptance the join stays in join_requests until the host answers it.
    s.auto_accept = false;
    // Zero means no room at all, not no limit, so even the first guest is refused, and only once
    // the host accepts.
    s.max_guests = 0;
    auto task = start_host_task(s, "Hélène", services());
    ASSERT_TRUE(task);
    const std::string code = *host_where([](auto& h) { return h.status == HostStatus::live; }).code;

    signal::SignalPair guest = waiting_guest(code);
    const HostSessionState pending = host_where([](auto& h) { return !h.join_requests.empty(); });
    ASSERT_TRUE(task->commands.send(host_cmd::Accept{pending.join_requests[0].guest}));
    EXPECT_EQ(next(guest.receiver), signal::ServerMsg(signal::server::Rejected{"session full"}));
    const HostSessionState refused = host_where([](auto& h) { return !h.notices.empty(); });
    // The request is gone in the same state that first shows the notice, so the view does not
    // offer a decision that has already been carried out.
    EXPECT_TRUE(refused.join_requests.empty());
    EXPECT_EQ(refused.notices.back().as_keyed()->key, "backend.notice.full");

    task->commands = {}; // the shell dropping the slot ends the session like a stop
    state_where([](const SessionState& st) { return std::holds_alternative<session::Idle>(st); });
    EXPECT_TRUE(task->thread.join());
}

TEST_F(HostTaskTest, TheHostsDecisionsReachTheEngineAndTheView) {
    namespace eo = engine_order;
    settings::Settings s = settings::Settings::defaults();
    // With asking on and automatic granting off, the guest's request for control stays pending,
    // which the first case below needs.
    s.ask_control = true;
    s.auto_grant = false;
    auto task = start_host_task(s, "Hélène", services());
    ASSERT_TRUE(task);
    const std::string code = *host_where([](auto& h) { return h.status == HostStatus::live; }).code;
    signal::SignalPair guest = waiting_guest(code);
    next(guest.receiver); // the offer: admitted as pid 7
    ASSERT_TRUE(emit.send(ev::GuestHello{0, 7, "Gina"}));
    ASSERT_TRUE(emit.send(ev::ControlRequested{7, "Gina"}));
    host_where([](auto& h) { return !h.control_requests.empty(); });

    // Each decision, what the engine is asked, and what the view shows once it is carried out.
    struct Case {
        const char* what;
        HostTaskCommand cmd;
        Asked asked;
        // Null where the test checks no particular change in the view.
        std::function<bool(const HostSessionState&)> shown;
    };
    // The cases run on one session and build on each other. The first needs the pending control
    // request, the policy goes to 2 while asking is still on and then to 0 although automatic
    // granting stays on, and the ban comes last because it removes the guest the others act on.
    const std::vector<Case> cases = {
        {"rights without control drop the control request",
         host_cmd::SetPermissions{7, {false, true, false, true}},
         EngineOrder(eo::Permissions{7, 0x01000100U}),
         [](auto& h) {
             // The rights {false, true, false, true} reach the engine as 0x01000100, one byte for
             // each flag with the first in the lowest: 00, 01, 00, 01 from the low end.
             return h.control_requests.empty() && !h.guests[0].permissions.control &&
                    h.guests[0].permissions.download;
         }},
        {"grant", host_cmd::Grant{7}, EngineOrder(eo::Grant{7}), nullptr},
        {"deny", host_cmd::Deny{7}, EngineOrder(eo::Deny{7}), nullptr},
        {"revoke", host_cmd::Revoke{}, EngineOrder(eo::Revoke{}), nullptr},
        {"a quality word in another case is the automatic choice", host_cmd::SetQuality{"Studio"},
         EngineOrder(eo::Quality{0}), [](auto& h) { return h.quality == "auto"; }},
        {"eco", host_cmd::SetQuality{"eco"}, EngineOrder(eo::Quality{2}),
         [](auto& h) { return h.quality == "eco"; }},
        {"automatic grant while asking", host_cmd::SetAutoGrant{true},
         EngineOrder(eo::ControlPolicy{2}), [](auto& h) { return h.auto_grant; }},
        {"no asking whatever the grant", host_cmd::SetAskControl{false},
         EngineOrder(eo::ControlPolicy{0}), [](auto& h) { return !h.ask_control; }},
        {"display", host_cmd::SelectDisplay{1}, EngineOrder(eo::Display{1}), nullptr},
        {"cursors", host_cmd::SetGuestCursors{true}, EngineOrder(eo::GuestCursors{true}),
         [](auto& h) { return h.guest_cursors; }},
        {"DAW only", host_cmd::SetDawOnly{true}, EngineOrder(eo::DawOnly{true}),
         [](auto& h) { return h.daw_only; }},
        {"lossless sound", host_cmd::SetGuestSound{true}, EngineOrder(eo::GuestSound{true}),
         nullptr},
        {"ban", host_cmd::Ban{7}, Removed{7},
         [](auto& h) {
             return h.guests.empty() && !h.notices.empty() &&
                    h.notices.back().as_keyed() != nullptr &&
                    h.notices.back().as_keyed()->key == "backend.notice.banned" &&
                    h.notices.back().text() == "Gina is excluded until the end of the session.";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(task->commands.send(c.cmd));
        // One entry is read for each command, so an extra or missing order shows up as a mismatch
        // in this case or the next. Admitting the guest went through add_guest, which queues
        // nothing, so the first entry belongs to the first case.
        const auto asked = orders.recv_timeout(5s);
        ASSERT_TRUE(asked);
        EXPECT_TRUE(*asked == c.asked);
        // A null predicate still waits for one more host state, so a command after which nothing
        // is published fails the test.
        host_where(c.shown ? c.shown : [](auto&) { return true; });
    }

    // The banned account is turned away when it comes back, even on a new connection.
    guest = waiting_guest(code); // waiting, as anyone
    EXPECT_EQ(next(guest.receiver), signal::ServerMsg(signal::server::Rejected{"banned"}));
    task->commands = {};
    state_where([](const SessionState& st) { return std::holds_alternative<session::Idle>(st); });
    EXPECT_TRUE(task->thread.join());
}

// The sweep the session starts deletes an old received file the inbox's index names, and leaves
// an equally old file of the user's own.
TEST_F(HostTaskTest, TheSessionSweepsOnlyWhatTheProgramStoredInItsInbox) {
    kt_test::TempDir dir;
    const std::filesystem::path inbox = std::filesystem::path(dir.path()) / "Inbox";
    const auto received = inbox / "Gina" / "take.wav";
    const auto users = inbox / "My Library" / "loop.wav";
    for (const auto& p : {received, users}) {
        std::filesystem::create_directories(p.parent_path());
        // The stream is a temporary and closes at the end of the statement, so the write is over
        // before the file time is set back below.
        std::ofstream(p) << "RIFF";
    }
    // 49 hours is one hour past the retention of 2 days (48 hours) set below. Both files get the
    // same age, so the index entry is what decides between them.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(49);
    for (const auto& p : {received, users}) {
        std::filesystem::last_write_time(p, old);
    }
    {
        // The index has to be on disk before the session starts, as the sweep reads it from there.
        // Only the received file is recorded; its size of 4 is the length of "RIFF".
        auto index = kt_files::InboxIndex::load(inbox / ".kestrune" / "index.tsv");
        index.record(std::string(64, '1'), 4, received);
        index.save();
    }
    settings::Settings s = settings::Settings::defaults();
    s.inbox_dir = inbox.string();
    s.inbox_retention_days = 2;
    auto task = start_host_task(s, "Hélène", services());
    ASSERT_TRUE(task);
    host_where([](auto& h) { return h.status == HostStatus::live; });
    const auto until = kt_core::Clock::now() + 5s;
    // Being live does not mean the sweep is done, so the test polls every 20 ms for at most 5
    // seconds and leaves the verdict to the checks after the loop.
    while (std::filesystem::exists(received) && kt_core::Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(received));
    EXPECT_TRUE(std::filesystem::exists(users));
    task->commands = {};
    state_where([](const SessionState& st) { return std::holds_alternative<session::Idle>(st); });
    EXPECT_TRUE(task->thread.join());
    EXPECT_EQ(sweep_inbox(inbox, 0), 0U) << "no retention period keeps everything";
}

TEST_F(HostTaskTest, EngineStoppingByItselfEndsTheSession) {
    auto task = start_host_task(settings::Settings::defaults(), "Hélène", services());
    ASSERT_TRUE(task);
    host_where([](auto& h) { return h.status == HostStatus::live; });
    // The fixture holds the last sender, as the engine was given a receiver, so clearing it closes
    // the channel. The command channel stays open, so the end can come only from the engine's
    // side.
    emit = {};
    events = {}; // the engine's event channel ends
    state_where([](const SessionState& st) { return std::holds_alternative<session::Idle>(st); });
    EXPECT_TRUE(task->thread.join());
}

TEST_F(HostTaskTest, ServerRefusingTheSessionEndsInError) {
    // Set before the task starts, so that creating the session meets the refusal. The message in
    // the body has to reach the view unchanged as the error text.
    server->fault(R"({"path":"/sessions","status":429,)"
                  R"("body":"{\"code\":\"too_many\",\"message\":\"Trop de sessions.\"}"})");
    const auto before =
        kt_test_support::ProcessCounts::now(); // after the hook's own connection to the server
    auto task = start_host_task(settings::Settings::defaults(), "Hélène", services());
    ASSERT_TRUE(task);
    const HostSessionState failed =
        host_where([](auto& h) { return h.status == HostStatus::error; });
    EXPECT_EQ(failed.error, "Trop de sessions.");
    EXPECT_FALSE(failed.code.has_value());
    EXPECT_TRUE(task->thread.join());
    // A failure has no idle hand-over: the error stays on screen.
    EXPECT_FALSE(states.try_recv().has_value());
    EXPECT_EQ(kt_test_support::settles_to(before), "");
}

TEST_F(HostTaskTest, SignallingUnreachableAfterTheCodeKeepsTheCodeWithTheError) {
    HostServices s = services();
    // Only signalling fails here. The session is still created through the real API, which is why
    // the error state carries a code, unlike when the server refuses the session.
    s.connect = [](std::string_view) {
        return std::expected<signal::SignalPair, std::string>(
            std::unexpected(std::string("Signalisation injoignable : refused")));
    };
    bool engine_started = false;
    // The flag is captured by reference and would be set on the task's side, so it is read only
    // after the join. Starting the engine before signalling is connected would set it.
    s.start_engine = [&](kt_session::host::HostConfig) {
        engine_started = true;
        return std::expected<std::unique_ptr<HostEngine>, std::string>(
            std::unexpected(std::string("unused")));
    };
    auto task = start_host_task(settings::Settings::defaults(), "Hélène", std::move(s));
    ASSERT_TRUE(task);
    const HostSessionState failed =
        host_where([](auto& h) { return h.status == HostStatus::error; });
    EXPECT_TRUE(failed.code.has_value());
    EXPECT_EQ(failed.error, "Signalisation injoignable : refused");
    EXPECT_TRUE(task->thread.join());
    EXPECT_FALSE(engine_started);
}

} // namespace
} // namespace kt_desktop::host
