/*
 * Runs SettingsApplier against a fake shell and a settings store in a temporary folder, and
 * compares the exact calls, their order, the record in memory and the one on disk. The fixture's
 * helper empties the log, applies one change through a new applier and returns the log. Store,
 * shell and session shortcut outlive that applier, so a later change in the same test builds on
 * the earlier ones. Two tests force a failure, one in the save and one in the autostart call, and
 * check what still happens.
 */
#include "kt_desktop/publish/apply_settings.hpp"
#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/write.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kt_desktop::publish {
namespace {

using settings::Settings;

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// by the alternative's type. A command alternative that no lambda accepts stops the build instead
// of going unnoticed.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Records every call as one line of text.
class FakeShell : public SettingsServices, public ShellEmitter {
public:
    // Goes to its own field and not into the call list, so a test of the address has to look at
    // base_url.
    void set_api_base_url(std::string_view url) override { base_url = std::string(url); }
    void send_guest_cmd(GuestCommand c) override {
        calls.push_back(std::visit(
            Overloaded{
                [](const guest_cmd::SetVolume& v) { return "guest volume " + fmt(v.volume); },
                [](const guest_cmd::SetHearingProtection& v) {
                    return "guest hearing " + flag(v.on);
                },
                [](const guest_cmd::SetExclusiveOutput& v) {
                    return "guest exclusive " + flag(v.on);
                },
                [](const guest_cmd::SetShortcuts& v) {
                    return "guest shortcuts " + v.shortcuts.exit_fullscreen;
                },
                [](const guest_cmd::SetViewOptions& v) {
                    return "guest view " + flag(v.wheel_zoom) + " " + flag(v.follow_windows) + " " +
                           std::to_string(v.sharpening);
                },
                [](const guest_cmd::SetAudioQuality& v) { return "guest quality " + v.quality; },
                [](const guest_cmd::SetMidiTiming& v) { return "guest timing " + v.timing; },
            },
            c));
    }
    void send_host_cmd(HostCommand c) override {
        calls.push_back(std::visit(
            Overloaded{
                [](const host_cmd::SetGuestCursors& v) { return "host cursors " + flag(v.on); },
                [](const host_cmd::SetDawOnly& v) { return "host dawOnly " + flag(v.on); },
                [](const host_cmd::SetLossless& v) { return "host lossless " + flag(v.on); },
            },
            c));
    }
    // The test sets this field itself; left empty, it stands for no session at all.
    std::optional<session::SessionState> session_state_copy() override { return session; }
    std::expected<void, std::string> set_launch_at_startup(bool on) override {
        // Logged before the failure check, so a refused attempt still shows in the list.
        calls.push_back("autostart " + flag(on));
        if (autostart_fails) {
            return std::unexpected("no autostart folder");
        }
        return {};
    }
    // The shell is its own emitter, so events land in the same list as commands and their relative
    // order can be compared.
    ShellEmitter& emitter() override { return *this; }
    bool register_shortcut(const shortcuts::ParsedShortcut& s) override {
        calls.push_back("register " + shortcuts::format_shortcut(s));
        return true;
    }
    void unregister_shortcut(const shortcuts::ParsedShortcut& s) override {
        calls.push_back("unregister " + shortcuts::format_shortcut(s));
    }
    bool emit_to(std::string_view, std::string_view, std::string_view) override { return true; }
    bool emit_all(std::string_view event, std::string_view payload) override {
        // The list gets only the event's name, which keeps the expected lines short; the payload
        // is kept apart, and a later event overwrites it.
        calls.push_back(std::string("emit ") + std::string(event));
        last_payload = std::string(payload);
        return true;
    }

    static std::string flag(bool b) { return b ? "on" : "off"; }
    // std::to_string writes six decimals, so 0.5 becomes 0.500000 and the first four characters
    // give 0.50.
    static std::string fmt(float f) { return std::to_string(f).substr(0, 4); }

    std::string base_url;
    std::vector<std::string> calls;
    std::string last_payload;
    std::optional<session::SessionState> session;
    bool autostart_fails = false;
};

class ApplySettings : public ::testing::Test {
protected:
    ApplySettings() {
        // mkdtemp replaces the six X in place and creates the folder, so it needs this writable
        // buffer. Each test gets a folder of its own.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kt-apply-XXXXXX").string();
        folder_ = ::mkdtemp(tmpl.data());
        store_.emplace(folder_, settings::normalize(Settings::defaults()));
    }
    ~ApplySettings() override { std::filesystem::remove_all(folder_); }

    std::vector<std::string> apply_change(const std::function<void(Settings&)>& change) {
        // Drops what earlier steps logged, such as a shortcut registered while the test was being
        // set up, so the result belongs to this change alone.
        shell_.calls.clear();
        SettingsApplier applier(shell_, *store_, shortcut_);
        EXPECT_TRUE(applier.update(change).has_value());
        return shell_.calls;
    }

    std::filesystem::path folder_;
    // Optional because the store can be built only once the constructor has created the folder.
    std::optional<SettingsStore> store_;
    FakeShell shell_;
    SessionShortcut shortcut_;
};

using Calls = std::vector<std::string>;

TEST_F(ApplySettings, EachChangeReachesTheSessionOnce) {
    struct Case {
        const char* what;
        std::function<void(Settings&)> change;
        Calls calls; // "emit settings" always ends the list
    };
    // The rows run in order on one store, so each starts from the settings the previous one left.
    // Volume 0.5 set while muted sends nothing, because the guest's volume stays 0; the unmute row
    // then sends 0.50. The follow row still shows sharpening 1 because the setting is still the
    // unknown word from the row before. Moving a row can change what its neighbours should expect.
    const Case cases[] = {
        {"same record", [](Settings&) {}, {}},
        {"mute", [](Settings& s) { s.muted = true; }, {"guest volume 0.00"}},
        {"volume while muted", [](Settings& s) { s.volume = 0.5f; }, {}},
        {"unmute", [](Settings& s) { s.muted = false; }, {"guest volume 0.50"}},
        {"hearing", [](Settings& s) { s.hearing_protection = true; }, {"guest hearing on"}},
        {"exclusive", [](Settings& s) { s.audio_exclusive = true; }, {"guest exclusive on"}},
        {"sharpening off", [](Settings& s) { s.sharpening = "off"; }, {"guest view on off 0"}},
        {"sharpening strong",
         [](Settings& s) { s.sharpening = "strong"; },
         {"guest view on off 2"}},
        {"sharpening unknown is light",
         [](Settings& s) { s.sharpening = "ultra"; },
         {"guest view on off 1"}},
        {"follow", [](Settings& s) { s.follow_windows = true; }, {"guest view on on 1"}},
        {"cursors", [](Settings& s) { s.guest_cursors = false; }, {"host cursors off"}},
        {"quality", [](Settings& s) { s.audio_quality = "standard"; }, {"guest quality standard"}},
        {"timing", [](Settings& s) { s.midi_timing = "tight"; }, {"guest timing tight"}},
        {"lossless", [](Settings& s) { s.allow_lossless = false; }, {"host lossless off"}},
        {"daw only", [](Settings& s) { s.daw_only = false; }, {"host dawOnly off"}},
        {"autostart", [](Settings& s) { s.launch_at_startup = true; }, {"autostart on"}},
        {"saved but not pushed",
         [](Settings& s) {
             s.fps = 30;
             s.quality = "eco";
         },
         {}},
        {"several",
         [](Settings& s) {
             // Set in the opposite order to the expected calls: the order comes from the applier
             // and not from the change.
             s.daw_only = true;
             s.midi_timing = "stable";
         },
         {"guest timing stable", "host dawOnly on"}},
    };
    for (const Case& c : cases) {
        Calls want = c.calls;
        // Even the row that changes nothing expects this event.
        want.push_back("emit settings");
        EXPECT_EQ(apply_change(c.change), want) << c.what;
        // Reads the folder afresh, so it also proves that the settings which are not pushed to the
        // session were saved.
        EXPECT_EQ(settings::load(folder_), store_->current()) << c.what;
        EXPECT_EQ(shell_.last_payload, settings::to_compact_text(store_->current()));
    }
}

TEST_F(ApplySettings, AFailedSaveChangesNothingNotEvenTheServerAddress) {
    shell_.base_url = "https://api.kestrune.app";
    // An ordinary file stands where the store's path needs a folder, so the save fails with error
    // 20, not a directory, without any change of permissions.
    std::ofstream(folder_ / "blocker") << "x";
    SettingsStore store(folder_ / "blocker" / "data", store_->current());
    SettingsApplier applier(shell_, store, shortcut_);
    Settings next = store.current();
    next.server_url = "https://elsewhere.example/";
    next.muted = true;
    const auto result = applier.apply(next);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "io");
    EXPECT_NE(result.error().message.find("(os error 20)"), std::string::npos);
    EXPECT_EQ(shell_.base_url, "https://api.kestrune.app");
    // Not even the settings event may go out, since listeners would otherwise show a record that
    // was not saved.
    EXPECT_TRUE(shell_.calls.empty());
    EXPECT_FALSE(store.current().muted);
}

TEST_F(ApplySettings, TheServerAddressFollowsASuccessfulSave) {
    apply_change([](Settings& s) { s.server_url = "http://127.0.0.1:9000/"; });
    EXPECT_EQ(shell_.base_url, "http://127.0.0.1:9000/");
}

TEST_F(ApplySettings, ShortcutsRefreshTheSessionShortcut) {
    session::GuestSessionState g;
    g.status = session::GuestStatus::connected;
    g.fullscreen = true;
    shell_.session = g;
    // Registers the exit shortcut for the fullscreen guest before the change, which is why the
    // first expected list has an old shortcut to unregister.
    shortcut_.update(shell_, shell_.session, store_->current().shortcuts.exit_fullscreen);
    EXPECT_EQ(apply_change([](Settings& s) { s.shortcuts.exit_fullscreen = "Ctrl+Shift+Q"; }),
              (Calls{"guest shortcuts Ctrl+Shift+Q", "unregister Ctrl+Shift+F12",
                     "register Ctrl+Shift+Q", "emit settings"}));
    // Not in fullscreen: the old one only goes.
    g.fullscreen = false;
    shell_.session = g;
    EXPECT_EQ(apply_change([](Settings& s) { s.shortcuts.exit_fullscreen = "Ctrl+Shift+W"; }),
              (Calls{"guest shortcuts Ctrl+Shift+W", "unregister Ctrl+Shift+Q", "emit settings"}));
    // The guest gets the whole set of shortcuts again, though the exit shortcut is unchanged.
    // Nothing is registered by now, so there is no unregister call either.
    EXPECT_EQ(apply_change([](Settings& s) { s.shortcuts.mute = "Ctrl+M"; }),
              (Calls{"guest shortcuts Ctrl+Shift+W", "emit settings"}));
}

TEST_F(ApplySettings, AutostartFailureIsLoggedAndTheCallSucceeds) {
    shell_.autostart_fails = true;
    EXPECT_EQ(apply_change([](Settings& s) { s.launch_at_startup = true; }),
              (Calls{"autostart on", "emit settings"}));
    // The saved wish stays on although the system refused it.
    EXPECT_TRUE(store_->current().launch_at_startup);
}

TEST_F(ApplySettings, MuteTogglesOnEveryPress) {
    for (bool want : {true, false, true}) {
        // The change reads the value it is given, so each press must start from the record the
        // previous press stored.
        apply_change([](Settings& s) { s.muted = !s.muted; });
        EXPECT_EQ(store_->current().muted, want);
        EXPECT_EQ(settings::load(folder_).muted, want);
    }
}

// Two one-field commands at once: each copies, changes and saves under the apply lock, so
// neither overwrites the other with a stale copy.
TEST_F(ApplySettings, ConcurrentChangesAllLand) {
    SettingsApplier applier(shell_, *store_, shortcut_);
    std::jthread a([&] {
        for (std::uint32_t i = 1; i <= 20; ++i) {
            // ASSERT_TRUE returns from this lambda only, so a failure ends this thread's loop
            // while the checks after the joins still run.
            ASSERT_TRUE(applier.update([&](Settings& s) { s.midi_delay_ms = i; }).has_value());
        }
    });
    std::jthread b([&] {
        for (std::uint32_t i = 1; i <= 20; ++i) {
            ASSERT_TRUE(applier.update([&](Settings& s) { s.max_file_mb = 100 + i; }).has_value());
        }
    });
    a.join();
    b.join();
    // Only one thread writes each field, so it must end on that thread's last value: 20 here, and
    // 100 + 20 = 120 for the other.
    EXPECT_EQ(store_->current().midi_delay_ms, 20u);
    EXPECT_EQ(store_->current().max_file_mb, 120u);
    EXPECT_EQ(settings::load(folder_), store_->current());
}

} // namespace
} // namespace kt_desktop::publish
