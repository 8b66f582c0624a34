// The host_ and guest_ commands on fake tasks: which session a command may start, what reaches
// the running task's queue, and the slot left behind.

#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/app/session_commands.hpp"
#include "kt_json/reader.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>

namespace kt_desktop::app {
namespace {

using command::Call;
using command::CommandResult;
using command::Dispatcher;
using command::rejection_json;

// Drives the commands through a real dispatcher while the session tasks are fakes. A fake start
// gives the command the sending end of a new queue and keeps the receiving end, the name, the code
// and the sink here, so a test can read what was queued and play the task's part by calling the
// sink. The test framework builds a new fixture for each test, so these records begin empty.
class SessionCommands : public ::testing::Test {
protected:
    void SetUp() override {
        api::ApiOptions options;
        options.store = std::make_shared<api::MemoryCredentialStore>();
        control_->api = std::move(*api::Api::create("http://127.0.0.1:1", std::move(options)));
        control_->settings = [] { return settings::Settings::defaults(); };
        control_->start.host =
            [this](settings::Settings, std::string name,
                   session::SessionSink sink) -> std::expected<host::HostTask, std::string> {
            auto [tx, rx] = kt_core::Channel<host::HostTaskCommand>::unbounded();
            // A later host start overwrites this receiver, so a test sees the queue of the latest
            // host session and must read the earlier one before starting again.
            host_rx_ = std::move(rx);
            names_.push_back(std::move(name));
            sinks_.push_back(std::move(sink));
            // The fake thread has nothing to run and ends at once. The queue stays open all the
            // same, because its receiver lives in the fixture and not in the thread.
            return host::HostTask{std::move(tx), std::move(*kt_core::spawn("fake host", [] {}))};
        };
        control_->start.guest =
            [this](settings::Settings, std::string name, std::string code,
                   session::SessionSink sink) -> std::expected<guest::GuestTask, std::string> {
            auto [tx, rx] = kt_core::Channel<guest::GuestTaskCommand>::unbounded();
            // Receivers are kept in start order because a second join replaces the first session,
            // and tests then read both queues: index 0 is the replaced session, index 1 its
            // successor.
            guest_rx_.push_back(std::move(rx));
            names_.push_back(std::move(name));
            codes_.push_back(std::move(code));
            sinks_.push_back(std::move(sink));
            return guest::GuestTask{std::move(tx), std::move(*kt_core::spawn("fake guest", [] {}))};
        };
        control_->update_settings = [this](const std::function<void(settings::Settings&)>& change)
            -> std::expected<settings::Settings, command::CommandError> {
            // Stands in for the settings service: the change is applied to stored_ as it comes,
            // with no normalising, and counted, so a test can tell a refused command from one that
            // stored.
            change(stored_);
            ++stores_;
            return stored_;
        };
        // Records the states that get past the session's sink. A state dropped as out of date must
        // not show up here, which is why tests compare the size of shown_.
        control_->then = [this](session::SessionState s) { shown_.push_back(std::move(s)); };
        control_->resync = [this](std::string window) { resyncs_.push_back(std::move(window)); };
        // The commands share control_ itself, not copies of its functions. The quitting test
        // relies on this when it replaces start.host and start.guest after registration.
        register_host_commands(dispatcher_, control_);
        register_guest_commands(dispatcher_, control_);
        register_view_commands(dispatcher_, control_);
    }

    // Sets the account directly, with no login request. "Gina" is the display name that the start
    // functions are later handed as the session's name.
    void sign_in() { control_->api->set_account({"u1", "gina@example.test", "Gina"}); }

    // Runs one command and returns its answer as text, with "ok:" before a result and "err:"
    // before a rejection. The arguments must be valid JSON, since the parse result is used
    // unchecked.
    std::string call(std::string command, std::string_view args = "{}",
                     std::string window = "main") {
        std::string answer;
        auto v = kt_json::parse(args);
        // The callback writes to a local by reference, so it has to run before this function
        // returns. The dispatcher's inline executor sees to that.
        dispatcher_.dispatch(Call{std::move(command), *v, std::move(window), [&](CommandResult r) {
                                      answer =
                                          r ? "ok:" + r->text : "err:" + rejection_json(r.error());
                                  }});
        return answer;
    }
    // Builds the expected rejection with the same function that call() uses, so tests compare the
    // code and the message without spelling out the JSON around them.
    static std::string err(std::string_view code, std::string_view message) {
        return "err:" +
               rejection_json(command::CommandError{std::string(code), std::string(message)});
    }

    std::shared_ptr<SessionControl> control_ = std::make_shared<SessionControl>();
    // Runs each job at once on the calling thread, so async commands are finished when dispatch
    // returns and tests need no waiting.
    Dispatcher dispatcher_{[](std::function<void()> f) { f(); }};
    kt_core::Receiver<host::HostTaskCommand> host_rx_;
    std::vector<kt_core::Receiver<guest::GuestTaskCommand>> guest_rx_;
    std::vector<std::string> names_;
    std::vector<std::string> codes_;
    // Host and guest starts append to the same list, so an index counts starts of both kinds since
    // the list was last cleared.
    std::vector<session::SessionSink> sinks_;
    settings::Settings stored_ = settings::Settings::defaults();
    int stores_ = 0;
    std::vector<session::SessionState> shown_;
    std::vector<std::string> resyncs_;
};

const std::string kNoHost = "Aucune session hôte.";

TEST_F(SessionCommands, SignedOutNothingStarts) {
    EXPECT_EQ(call("host_start"), err("unauthorized", "Connectez-vous d'abord."));
    // The sign-in check comes before the code's.
    EXPECT_EQ(call("guest_join", R"({"code":"AB"})"),
              err("unauthorized", "Connectez-vous d'abord."));
    EXPECT_FALSE(control_->slot->holds_session());
    // Leaving with no session is a success, while stopping a host that is not there is an error.
    // The two commands differ on purpose in this test.
    EXPECT_EQ(call("guest_leave"), "ok:null");
    EXPECT_EQ(call("host_stop"), err("no_session", kNoHost));
}

// One slot serves both kinds of session. While a host holds it, a second host start and a guest
// join are both busy, each with its own message, and a guest command finds no guest session.
TEST_F(SessionCommands, HostSessionOwnsTheSlotUntilStopped) {
    sign_in();
    EXPECT_EQ(call("host_start"), "ok:null");
    EXPECT_EQ(names_, std::vector<std::string>{"Gina"});
    EXPECT_EQ(call("host_start"), err("busy", "Une session est déjà en cours."));
    EXPECT_EQ(call("guest_join", R"({"code":"ABC-123"})"),
              err("busy", "Terminez votre session hôte avant de rejoindre."));
    EXPECT_EQ(call("host_accept", R"({"guest":5})"), "ok:null");
    // A guest number cannot be negative, so decoding fails before anything is sent. The empty
    // queue after the first message below confirms it.
    EXPECT_TRUE(call("host_reject", R"({"guest":-1})").starts_with("err:"));
    EXPECT_EQ(call("guest_request_control"), err("no_session", "Aucune session invitée."));
    auto first = host_rx_.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<host::host_cmd::Accept>(*first));
    EXPECT_EQ(std::get<host::host_cmd::Accept>(*first).guest, 5U);
    EXPECT_FALSE(host_rx_.try_recv()) << "a command that failed to decode was queued";

    EXPECT_EQ(call("host_stop"), "ok:null");
    // Stop can still be read after the slot has let the session go, because the receiver is held
    // by the fixture.
    EXPECT_TRUE(std::holds_alternative<host::host_cmd::Stop>(*host_rx_.try_recv()));
    EXPECT_FALSE(control_->slot->holds_session());
    EXPECT_EQ(call("host_stop"), err("no_session", kNoHost));
}

TEST_F(SessionCommands, JoinNormalisesTheCodeAndReplacesAnEarlierGuestSession) {
    sign_in();
    // Without the hyphen the first has seven characters and the second four. The third has six,
    // but its last is an accented letter, which is refused too.
    for (const char* bad : {"ABCD123", "AB-12", "ABC-12é"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call("guest_join", std::string(R"({"code":")") + bad + "\"}"),
                  err("bad_code", "Code invalide (format ABC-123)."));
    }
    // The link prefix goes even when it is there twice, then the spaces go, letters are raised and
    // the hyphen is put in: "abc 12 3" becomes "ABC-123".
    EXPECT_EQ(call("guest_join", R"({"code":" kestrune://join/kestrune://join/abc 12 3 "})"),
              "ok:null");
    EXPECT_EQ(call("guest_join", R"({"code":"xyz789"})"), "ok:null");
    EXPECT_EQ(codes_, (std::vector<std::string>{"ABC-123", "XYZ-789"}));
    // The first session was told to leave and its queue closed behind it.
    EXPECT_TRUE(std::holds_alternative<guest::guest_cmd::Leave>(*guest_rx_[0].try_recv()));
    // Disconnected, unlike a merely empty queue, means the sender is gone. Leave has to be queued
    // before the sender is dropped, or the first task would see its queue close without the word.
    EXPECT_EQ(guest_rx_[0].try_recv().error(), kt_core::RecvError::Disconnected);

    // host_stop is not the guest's end: the slot and the guest session stay.
    EXPECT_EQ(call("host_stop"), err("no_session", kNoHost));
    EXPECT_TRUE(control_->slot->holds_session());
    EXPECT_EQ(call("guest_fullscreen", R"({"value":true})"), "ok:null");
    EXPECT_TRUE(std::holds_alternative<guest::guest_cmd::SetFullscreen>(*guest_rx_[1].try_recv()));
}

TEST_F(SessionCommands, GuestCommandsCheckTheirWordsBeforeTheSlot) {
    // No session: a bad word is still the word's error.
    EXPECT_EQ(call("guest_set_display_mode", R"({"mode":"Tabs"})"),
              err("bad_mode", "Mode inconnu."));
    EXPECT_EQ(call("guest_set_display_mode", R"({"mode":"tabs"})"),
              err("no_session", "Aucune session invitée."));
    sign_in();
    ASSERT_EQ(call("guest_join", R"({"code":"ABC123"})"), "ok:null");
    EXPECT_EQ(call("guest_set_display_mode", R"({"mode":"windows"})"), "ok:null");
    EXPECT_EQ(call("guest_zoom_window", R"({"id":null})"), "ok:null");
    EXPECT_EQ(call("guest_zoom_window", R"({"id":7})"), "ok:null");
    EXPECT_EQ(call("guest_pause_files", R"({"ids":[1,2],"paused":true})"), "ok:null");
    const auto& rx = guest_rx_[0];
    // The queue gives commands back in the order they were sent, so these reads must follow the
    // order of the calls above. The word "windows" arrives as per_display set to true.
    EXPECT_TRUE(std::get<guest::guest_cmd::SetDisplayMode>(*rx.try_recv()).per_display);
    // A null id is a valid argument and arrives as an empty optional, distinct from any window
    // number.
    EXPECT_FALSE(std::get<guest::guest_cmd::ZoomWindow>(*rx.try_recv()).id.has_value());
    EXPECT_EQ(std::get<guest::guest_cmd::ZoomWindow>(*rx.try_recv()).id, 7U);
    const auto pause = std::get<guest::guest_cmd::PauseFiles>(*rx.try_recv());
    EXPECT_EQ(pause.ids, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(pause.paused);

    // The task has ended: its commands say so, leaving still answers null.
    guest_rx_.clear();
    // Clearing the list destroyed the receiver, so the send fails while the slot still holds the
    // session. That is why the answer is "ended" and not "no_session".
    EXPECT_EQ(call("guest_request_control"), err("ended", "La session est terminée."));
    EXPECT_EQ(call("guest_leave"), "ok:null");
}

// A session still ending hands over its last states after the next one has begun: they are
// dropped rather than shown over the new session's.
TEST_F(SessionCommands, HostDecisionsQueueTheirTaskCommand) {
    namespace hc = host::host_cmd;
    using Check = std::function<bool(const host::HostTaskCommand&)>;
    // One row per command: its name, its arguments, and a check on both the type and the value of
    // what the task's queue receives. The table is run twice, first with no session and then with
    // a host session.
    struct Case {
        const char* command;
        const char* args;
        Check queued;
    };
    const std::vector<Case> cases = {
        {"host_grant", R"({"pid":3})",
         [](auto& c) { return std::get_if<hc::Grant>(&c) && std::get<hc::Grant>(c).pid == 3; }},
        {"host_deny", R"({"pid":4})",
         [](auto& c) { return std::get_if<hc::Deny>(&c) && std::get<hc::Deny>(c).pid == 4; }},
        {"host_revoke", "{}", [](auto& c) { return std::holds_alternative<hc::Revoke>(c); }},
        {"host_kick", R"({"pid":5})",
         [](auto& c) { return std::get_if<hc::Kick>(&c) && std::get<hc::Kick>(c).pid == 5; }},
        {"host_ban", R"({"pid":6})",
         [](auto& c) { return std::get_if<hc::Ban>(&c) && std::get<hc::Ban>(c).pid == 6; }},
        {"host_set_permissions",
         R"({"pid":7,"permissions":{"control":true,"files":false,"midi":true,"download":false,"x":1}})",
         [](auto& c) {
             // The row also carries an unknown key "x", which is ignored. Files and download are
             // false while control and midi are true, so a mix-up between those pairs is caught.
             const auto* p = std::get_if<hc::SetPermissions>(&c);
             return p && p->pid == 7 && p->permissions.control && !p->permissions.files &&
                    p->permissions.midi && !p->permissions.download;
         }},
        // The word goes unchanged; the task decides what it means.
        {"host_set_quality", R"({"quality":"Studio"})",
         [](auto& c) {
             return std::get_if<hc::SetQuality>(&c) &&
                    std::get<hc::SetQuality>(c).quality == "Studio";
         }},
        {"host_set_auto_grant", R"({"value":true})",
         [](auto& c) {
             return std::get_if<hc::SetAutoGrant>(&c) && std::get<hc::SetAutoGrant>(c).on;
         }},
        {"host_set_ask_control", R"({"value":false})",
         [](auto& c) {
             return std::get_if<hc::SetAskControl>(&c) && !std::get<hc::SetAskControl>(c).on;
         }},
        {"host_select_display", R"({"index":2})",
         [](auto& c) {
             return std::get_if<hc::SelectDisplay>(&c) && std::get<hc::SelectDisplay>(c).index == 2;
         }},
    };
    // Without a host session each one is refused and nothing is stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, c.args), err("no_session", kNoHost));
    }
    // Selecting a display both queues a command and stores the choice. A refused one must store
    // nothing, so the missing session has to be noticed before the settings are changed.
    EXPECT_EQ(stores_, 0) << "host_select_display stored a display no session took";

    sign_in();
    ASSERT_EQ(call("host_start"), "ok:null");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(c.command, c.args), "ok:null");
        // One message is read per call, so a command that queued two would make the next row's
        // check fail, or leave one for the final check of the empty queue.
        auto queued = host_rx_.try_recv();
        ASSERT_TRUE(queued);
        EXPECT_TRUE(c.queued(*queued));
    }
    EXPECT_EQ(stored_.display_index, 2U);

    // Arguments that do not decode queue nothing.
    for (const auto& [command, args] : std::vector<std::pair<const char*, const char*>>{
             {"host_grant", R"({"pid":-1})"},
             {"host_set_permissions", R"({"pid":1,"permissions":{"control":true}})"},
             {"host_set_permissions",
              R"({"pid":1,"permissions":{"control":1,"files":true,"midi":true,"download":true}})"},
             {"host_set_auto_grant", R"({"value":"yes"})"}}) {
        SCOPED_TRACE(args);
        // These are a negative pid, a permissions object with three flags missing, a number where
        // a flag belongs, and a string where a boolean belongs. None is converted or filled in
        // with a default.
        EXPECT_TRUE(call(command, args).starts_with("err:"));
    }
    EXPECT_FALSE(host_rx_.try_recv());
}

// Nobody signs in here and no session starts: these commands go through update_settings and need
// neither.
TEST_F(SessionCommands, SettingCommandsStoreWithOrWithoutASession) {
    // Stored through the settings service, which passes them on; the host's two answer the
    // stored record.
    const std::string answer = call("host_set_daw_only", R"({"value":false})");
    ASSERT_TRUE(answer.starts_with("ok:{")) << answer;
    EXPECT_NE(answer.find(R"("dawOnly":false)"), std::string::npos) << answer;
    EXPECT_FALSE(stored_.daw_only);
    EXPECT_TRUE(call("host_set_guest_cursors", R"({"value":false})").starts_with("ok:{"));
    EXPECT_FALSE(stored_.guest_cursors);
    // The guest's two setting commands answer null rather than the stored record, though they
    // store in the same way.
    EXPECT_EQ(call("guest_set_audio_quality", R"({"quality":"standard"})"), "ok:null");
    EXPECT_EQ(stored_.audio_quality, "standard");
    EXPECT_EQ(call("guest_set_midi_timing", R"({"timing":"loose"})"), "ok:null");
    EXPECT_EQ(stored_.midi_timing, "loose") << "normalising is the settings service's part";
    // Four commands, four stores: each command saved exactly once.
    EXPECT_EQ(stores_, 4);
}

TEST_F(SessionCommands, DawCommandsMapTheirWordAndValue) {
    namespace dc = kt_proto::daw_command;
    // The word is checked before the slot, in its exact case.
    for (const char* word : {"Play", "jump"}) {
        EXPECT_EQ(call("guest_daw", std::string(R"({"cmd":")") + word + "\"}"),
                  err("bad_command", "Commande DAW inconnue."));
    }
    EXPECT_EQ(call("guest_daw", R"({"cmd":"play"})"), err("no_session", "Aucune session invitée."));
    sign_in();
    ASSERT_EQ(call("guest_join", R"({"code":"ABC-123"})"), "ok:null");
    struct Case {
        const char* args;
        kt_proto::DawCommand sent;
    };
    // A mute value of 0.5 means muted and a missing value means not muted. A null track becomes 0,
    // and save ignores a value it has no use for.
    const std::vector<Case> cases = {
        {R"({"cmd":"set_mute","track":2,"value":0.5})", dc::SetMute{2, true}},
        {R"({"cmd":"set_mute","track":2})", dc::SetMute{2, false}},
        {R"({"cmd":"select_track","track":null})", dc::SelectTrack{0}},
        {R"({"cmd":"set_tempo","value":121.5})", dc::SetTempo{121.5}},
        {R"({"cmd":"set_volume","track":1,"value":0.25})", dc::SetVolume{1, 0.25F}},
        {R"({"cmd":"save","value":9})", dc::Save{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(call("guest_daw", c.args), "ok:null");
        auto queued = guest_rx_[0].try_recv();
        ASSERT_TRUE(queued);
        const auto* daw = std::get_if<guest::guest_cmd::DawAction>(&*queued);
        ASSERT_NE(daw, nullptr);
        // Exact comparison works for the numbers too, since 121.5 and 0.25 have exact binary
        // forms.
        EXPECT_TRUE(daw->action == c.sent);
    }
}

// The second join replaces the first session, but the first one's sink is still callable. The
// sinks are called newer first, then older, so an accepted late state would overwrite the store
// with the ended "ABC-123".
TEST_F(SessionCommands, AnEndingSessionsLateStateIsDropped) {
    sign_in();
    ASSERT_EQ(call("guest_join", R"({"code":"ABC123"})"), "ok:null");
    ASSERT_EQ(call("guest_join", R"({"code":"XYZ789"})"), "ok:null");
    session::GuestSessionState newer;
    newer.code = "XYZ-789";
    sinks_[1](newer);
    session::GuestSessionState older;
    older.code = "ABC-123";
    older.status = session::GuestStatus::ended;
    sinks_[0](older);
    EXPECT_EQ(std::get<session::GuestSessionState>(control_->store->get()).code, "XYZ-789");
    // The single entry shows that the late state is kept from the windows as well as from the
    // store, and that the joins themselves showed nothing.
    EXPECT_EQ(shown_.size(), 1U);
}

// Leaving a finished session's screen: whatever the slot held goes, a guest session is told to
// leave, the windows get the idle view, and what the dismissed session says afterwards (its
// own end) does not bring its screen back.
TEST_F(SessionCommands, DismissEmptiesTheSlotAndShowsIdleForGood) {
    sign_in();
    // The same ended guest state is sent in the host round too, where it merely stands for a last
    // word from the dismissed session.
    auto ended_state = [] {
        session::GuestSessionState s;
        s.status = session::GuestStatus::ended;
        return session::SessionState(s);
    };
    for (const char* held : {"none", "guest", "host"}) {
        SCOPED_TRACE(held);
        // Each round starts with empty records so that index 0 means this round's session. The
        // slot needs no reset, because the dismissal at the end of the previous round emptied it.
        shown_.clear();
        sinks_.clear();
        guest_rx_.clear();
        if (std::string_view(held) == "guest") {
            ASSERT_EQ(call("guest_join", R"({"code":"ABC123"})"), "ok:null");
        } else if (std::string_view(held) == "host") {
            ASSERT_EQ(call("host_start"), "ok:null");
        }
        if (!sinks_.empty()) {
            sinks_[0](ended_state());
        }
        EXPECT_EQ(call("dismiss_session"), "ok:null");
        EXPECT_FALSE(control_->slot->holds_session());
        EXPECT_TRUE(std::holds_alternative<session::Idle>(control_->store->get()));
        // This holds for the "none" round too: dismissing with nothing in the slot still sends the
        // idle view.
        ASSERT_FALSE(shown_.empty());
        EXPECT_TRUE(std::holds_alternative<session::Idle>(shown_.back()));
        const std::size_t shown = shown_.size();
        if (!guest_rx_.empty()) {
            EXPECT_TRUE(std::holds_alternative<guest::guest_cmd::Leave>(*guest_rx_[0].try_recv()));
            EXPECT_EQ(guest_rx_[0].try_recv().error(), kt_core::RecvError::Disconnected);
        }
        if (std::string_view(held) == "host") {
            // Nothing is sent: the closed queue is the host task's stop.
            EXPECT_EQ(host_rx_.try_recv().error(), kt_core::RecvError::Disconnected);
        }
        if (!sinks_.empty()) {
            sinks_[0](ended_state());
            EXPECT_TRUE(std::holds_alternative<session::Idle>(control_->store->get()));
            // The idle view must also not be sent a second time: an unchanged count shows that the
            // late state was dropped without any announcement.
            EXPECT_EQ(shown_.size(), shown);
        }
    }
    // A session started after the dismissal is shown as usual.
    ASSERT_EQ(call("host_start"), "ok:null");
    // The newest sink works again, so dismissal silences the session it dismissed and not those
    // that follow.
    sinks_.back()(session::HostSessionState{});
    EXPECT_TRUE(std::holds_alternative<session::HostSessionState>(shown_.back()));
}

// Quitting with sessions running or still ending: each task hears the word that ends its
// session (as from host_stop or guest_leave) and is awaited, within the limit.
TEST_F(SessionCommands, QuittingEndsTheRunningSessionAndAwaitsItsTask) {
    sign_in();
    // The record and its mutex are shared with the task threads, which write to the record from
    // outside the test's thread.
    auto heard = std::make_shared<std::vector<std::string>>();
    auto heard_mutex = std::make_shared<std::mutex>();
    // A task that serves its queue until the word that ends it, or until the queue closes.
    auto serve = [heard, heard_mutex]<typename End, typename Cmd>(kt_core::Receiver<Cmd> rx,
                                                                  std::string who) {
        return [heard, heard_mutex, rx = std::move(rx), who = std::move(who)] {
            // The loop also ends when the queue closes, but then nothing is recorded. An entry in
            // the record therefore proves that the ending word itself arrived, not just that the
            // sender went away.
            while (auto cmd = rx.recv()) {
                if (std::holds_alternative<End>(*cmd)) {
                    std::lock_guard lock(*heard_mutex);
                    heard->push_back(who);
                    return;
                }
            }
        };
    };
    int started = 0;
    // The fixture's fakes end at once and never read their queues, so this test puts in tasks that
    // really listen.
    control_->start.host = [&](settings::Settings, std::string,
                               session::SessionSink) -> std::expected<host::HostTask, std::string> {
        auto [tx, rx] = kt_core::Channel<host::HostTaskCommand>::unbounded();
        return host::HostTask{
            std::move(tx), std::move(*kt_core::spawn("host", serve.operator()<host::host_cmd::Stop>(
                                                                 std::move(rx), "host")))};
    };
    control_->start.guest =
        [&](settings::Settings, std::string, std::string,
            session::SessionSink) -> std::expected<guest::GuestTask, std::string> {
        auto [tx, rx] = kt_core::Channel<guest::GuestTaskCommand>::unbounded();
        const std::string who = "guest " + std::to_string(++started);
        return guest::GuestTask{
            std::move(tx), std::move(*kt_core::spawn(who, serve.operator()<guest::guest_cmd::Leave>(
                                                              std::move(rx), who)))};
    };
    for (const char* kind : {"host", "guest"}) {
        SCOPED_TRACE(kind);
        heard->clear();
        std::vector<std::string> want;
        if (std::string_view(kind) == "host") {
            ASSERT_EQ(call("host_start"), "ok:null");
            want = {"host"};
        } else {
            // The first guest session is still ending when the program quits.
            ASSERT_EQ(call("guest_join", R"({"code":"ABC123"})"), "ok:null");
            // This join takes the slot from the first session, so quitting can reach that first
            // task only through the kept threads, not through the slot.
            ASSERT_EQ(call("guest_join", R"({"code":"XYZ789"})"), "ok:null");
            want = {"guest 1", "guest 2"};
        }
        // The record is checked as soon as this returns, so both tasks must have finished by then.
        // Thirty seconds is an upper limit for a slow machine, not a fixed wait.
        EXPECT_EQ(
            end_sessions_at_exit(*control_->slot, *control_->threads, std::chrono::seconds(30)),
            0U);
        EXPECT_FALSE(control_->slot->holds_session());
        std::lock_guard lock(*heard_mutex);
        // The two guest tasks end on their own threads in no fixed order, so the names are sorted
        // before they are compared.
        std::sort(heard->begin(), heard->end());
        EXPECT_EQ(*heard, want);
    }
    // Nothing running: nothing to wait for.
    EXPECT_EQ(end_sessions_at_exit(*control_->slot, *control_->threads), 0U);
}

// The window's name comes from the call itself, not from its arguments, which are empty here.
TEST_F(SessionCommands, ResyncNamesTheCallingWindow) {
    EXPECT_EQ(call("session_resync", "{}", "toolbar"), "ok:null");
    EXPECT_EQ(call("session_resync", "{}", "main"), "ok:null");
    EXPECT_EQ(resyncs_, (std::vector<std::string>{"toolbar", "main"}));
}

} // namespace
} // namespace kt_desktop::app
