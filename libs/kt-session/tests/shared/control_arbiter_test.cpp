#include "kt_session/shared/control_arbiter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kt_session::ArbiterEvents;
using kt_session::ControlArbiter;
namespace ev = kt_session::arbiter_event;

const kt_core::Instant t0{std::chrono::seconds(1000)};

ev::State state(std::optional<std::uint32_t> holder, bool exclusive = false) {
    return ev::State{holder, exclusive};
}

TEST(ControlArbiter, FreePolicyTakeoverWaitsForTheHoldersIdleness) {
    ControlArbiter a(1s, 0);
    EXPECT_EQ(a.take(7, true, t0, false).events, (ArbiterEvents{state(7)}));
    // 0.5 s after 7's last input: refused, silently.
    auto refused = a.take(9, true, t0 + 500ms, false);
    EXPECT_FALSE(refused.taken);
    EXPECT_TRUE(refused.events.empty());
    // 7 keeps using control: its activity moves on, so 9 still waits.
    EXPECT_TRUE(a.take(7, true, t0 + 800ms, false).taken);
    EXPECT_FALSE(a.take(9, true, t0 + 1500ms, false).taken); // 0.7 s after 7's last input
    auto taken = a.take(9, true, t0 + 1800ms, false);        // 1 s after it
    EXPECT_TRUE(taken.taken);
    EXPECT_EQ(taken.events, (ArbiterEvents{ev::ReleaseInput{}, state(9)}));
}

TEST(ControlArbiter, ExtendedTakeNeedsFiveSeconds) {
    struct Case {
        kt_core::Duration idle;
        bool extended;
        bool taken;
    };
    const Case cases[] = {
        {999ms, false, false}, {1s, false, true}, {4999ms, true, false}, {5s, true, true}};
    for (const auto& c : cases) {
        ControlArbiter a(1s, 0);
        (void)a.take(7, true, t0, false);
        EXPECT_EQ(a.take(9, true, t0 + c.idle, c.extended).taken, c.taken)
            << c.idle.count() << "ns extended " << c.extended;
    }
}

TEST(ControlArbiter, TakeRefusals) {
    ControlArbiter a(1s, 0);
    EXPECT_FALSE(a.take(1, false, t0, false).taken); // no right
    (void)a.set_exclusive(true);
    EXPECT_FALSE(a.take(1, true, t0, false).taken); // the host's own user is active
    ControlArbiter ask(1s, 1);
    EXPECT_FALSE(ask.take(1, true, t0, false).taken); // only the free policy takes by use
    EXPECT_FALSE(ask.holder());
}

TEST(ControlArbiter, AskPolicyQueuesAndTheHostGrants) {
    ControlArbiter a(1s, 1);
    EXPECT_EQ(a.request(4, true, t0), (ArbiterEvents{ev::Requested{4}}));
    EXPECT_EQ(a.request(5, true, t0), (ArbiterEvents{ev::Requested{5}}));
    EXPECT_TRUE(a.request(4, true, t0).empty());  // already waiting
    EXPECT_TRUE(a.request(6, false, t0).empty()); // no right
    EXPECT_EQ(a.grant(5, t0), (ArbiterEvents{state(5)}));
    EXPECT_EQ(a.queue(), (std::deque<std::uint32_t>{4}));
    EXPECT_TRUE(a.request(5, true, t0).empty()); // the holder
    EXPECT_EQ(a.grant(4, t0), (ArbiterEvents{ev::ReleaseInput{}, state(4)}));
    EXPECT_TRUE(a.grant(4, t0).empty());
    // Switching to the free policy empties the queue without events; the holder stays.
    (void)a.request(5, true, t0);
    a.set_policy(0);
    EXPECT_TRUE(a.queue().empty());
    EXPECT_EQ(a.holder(), 4U);
}

TEST(ControlArbiter, AutoGrantPassesControlOn) {
    ControlArbiter a(1s, 2);
    EXPECT_EQ(a.request(3, true, t0), (ArbiterEvents{state(3)}));
    EXPECT_EQ(a.request(4, true, t0), (ArbiterEvents{ev::Requested{4}}));
    EXPECT_EQ(a.release(true, 3, t0), (ArbiterEvents{ev::ReleaseInput{}, state(4)}));
    // The host revokes with nobody waiting: no holder.
    EXPECT_EQ(a.release(false, 0, t0), (ArbiterEvents{ev::ReleaseInput{}, state(std::nullopt)}));
    EXPECT_TRUE(a.release(false, 0, t0).empty());
    // A free control is granted even while the host overrides; the event carries the flag.
    (void)a.set_exclusive(true);
    EXPECT_EQ(a.request(8, true, t0), (ArbiterEvents{state(8, true)}));
}

TEST(ControlArbiter, ReleaseAndRemovalOfOthersChangeNothing) {
    ControlArbiter a(1s, 2);
    (void)a.request(3, true, t0);
    (void)a.request(4, true, t0);
    EXPECT_TRUE(a.release(true, 4, t0).empty()); // 4 waits, does not hold
    EXPECT_TRUE(a.remove_guest(4, t0).empty());
    EXPECT_TRUE(a.queue().empty());
    EXPECT_EQ(a.remove_guest(3, t0), (ArbiterEvents{ev::ReleaseInput{}, state(std::nullopt)}));
}

TEST(ControlArbiter, ExclusiveFlag) {
    ControlArbiter idle(1s, 0);
    EXPECT_EQ(idle.set_exclusive(true), (ArbiterEvents{state(std::nullopt, true)}));
    EXPECT_TRUE(idle.set_exclusive(true).empty());
    ControlArbiter held(1s, 0);
    (void)held.take(2, true, t0, false);
    EXPECT_EQ(held.set_exclusive(true), (ArbiterEvents{ev::ReleaseInput{}, state(2, true)}));
    EXPECT_FALSE(held.take(2, true, t0, false).taken); // the holder's own input is refused
    EXPECT_EQ(held.set_exclusive(false), (ArbiterEvents{state(2, false)}));
}

TEST(KeyGuard, Table) {
    using kt_session::KeyVerdict;
    const std::uint32_t daw[] = {4242};
    const kt_session::KeyRestriction restricted{true, daw};
    const kt_session::KeyRestriction open{false, {}};
    constexpr auto A = KeyVerdict::Apply;
    constexpr auto B = KeyVerdict::Block;
    struct Case {
        const char* what;
        bool restrict;
        std::uint8_t mods;
        std::uint16_t vk;
        bool known;
        std::uint32_t front;
        KeyVerdict verdict;
        std::uint8_t mods_after;
    };
    constexpr std::uint8_t L_ALT = kt_session::kModLeftAlt, R_ALT = kt_session::kModRightAlt,
                           CTRL = kt_session::kModLeftCtrl;
    const Case cases[] = {
        {"Alt then Tab", true, L_ALT, 0x09, true, 4242, B, L_ALT},
        {"Ctrl then Escape", true, CTRL, 0x1B, true, 4242, B, CTRL},
        {"Alt then Escape", true, L_ALT, 0x1B, true, 4242, B, L_ALT},
        {"right Alt then Tab", true, R_ALT, 0x09, true, 4242, B, R_ALT},
        {"Escape alone", true, 0, 0x1B, true, 4242, A, 0},
        {"Tab alone", true, 0, 0x09, true, 4242, A, 0},
        {"Alt then F4 closes the DAW", true, L_ALT, 0x73, true, 4242, B, L_ALT},
        {"F4 alone", true, 0, 0x73, true, 4242, A, 0},
        {"Ctrl+Alt+F1 switches to a console", true, L_ALT | CTRL, 0x70, true, 4242, B,
         L_ALT | CTRL},
        {"Ctrl+Alt+F12", true, R_ALT | CTRL, 0x7B, true, 4242, B, R_ALT | CTRL},
        {"Ctrl+Alt+Backspace", true, L_ALT | CTRL, 0x08, true, 4242, B, L_ALT | CTRL},
        {"Ctrl+F1", true, CTRL, 0x70, true, 4242, A, CTRL},
        {"Alt+Backspace", true, L_ALT, 0x08, true, 4242, A, L_ALT},
        {"volume up", true, 0, 0xAF, true, 4242, B, 0},
        {"first media key", true, 0, 0xA6, true, 4242, B, 0},
        {"last launch key", true, 0, 0xB7, true, 4242, B, 0},
        {"right Alt is no media key", true, 0, 0xA5, true, 4242, A, R_ALT},
        {"left Windows", true, 0, 0x5B, true, 4242, B, 0},
        {"right Windows", true, 0, 0x5C, true, 4242, B, 0},
        {"Sleep", true, 0, 0x5F, true, 4242, B, 0},
        {"Ctrl sets its bit", true, 0, 0xA2, true, 4242, A, CTRL},
        {"another program in front", true, 0, 0x41, true, 17, B, 0},
        {"no foreground window", true, 0, 0x41, false, 0, B, 0},
        {"unrestricted Alt+F4", false, L_ALT, 0x73, false, 0, A, L_ALT},
        {"unrestricted Windows key", false, 0, 0x5B, false, 0, A, kt_session::kModLeftWin},
        {"unrestricted Alt", false, CTRL, 0x12, false, 0, A, CTRL | L_ALT},
    };
    for (const auto& c : cases) {
        std::uint8_t mods = c.mods;
        EXPECT_EQ(kt_session::track_modifier_keys(mods, c.restrict ? restricted : open, c.vk, false,
                                                  true, c.known, c.front),
                  c.verdict)
            << c.what;
        EXPECT_EQ(mods, c.mods_after) << c.what;
    }
    // A release clears its bit and always passes, whatever is in front.
    std::uint8_t mods = kt_session::kModCtrl | kt_session::kModAlt;
    EXPECT_EQ(kt_session::track_modifier_keys(mods, restricted, 0xA4, false, false, false, 0), A);
    EXPECT_EQ(mods, kt_session::kModCtrl | kt_session::kModRightAlt);
}

} // namespace
