#include "kt_input/hooks.hpp"
#include "kt_input/ledger.hpp"

#include <gtest/gtest.h>

namespace {

using kt_input::HookState;
using kt_input::InjectedKind;
using kt_input::RawKind;

TEST(Hooks, WhatCountsAsTheHostUsersInput) {
    struct Step {
        RawKind kind;
        bool injected;
        int32_t x, y;
        bool noted;
    };
    HookState state;
    for (const auto s : std::vector<Step>{
             {RawKind::Motion, false, 100, 100, false}, // the first move only records the place
             {RawKind::Motion, false, 103, 97, false},  // 3 pixels: drift
             {RawKind::Motion, false, 103, 96, true},   // 4 pixels from the stored point
             {RawKind::Motion, true, 500, 500, false},  // injected: moves the point only
             {RawKind::Motion, false, 502, 501, false}, // measured from the injected place
             {RawKind::Button, true, 0, 0, false},
             {RawKind::Key, true, 0, 0, false},
             {RawKind::Button, false, 0, 0, true},
             {RawKind::Key, false, 0, 0, true},
         }) {
        EXPECT_EQ(kt_input::note_raw_event(state, s.kind, s.injected, s.x, s.y), s.noted)
            << s.x << "," << s.y;
    }
}

TEST(InjectionLedger, ClaimsOnlyWhatWasNoted) {
    kt_input::InjectionLedger ledger;
    ledger.expect(InjectedKind::Button, 0x101, 1000); // button 1 down
    ledger.expect(InjectedKind::Motion, 0, 1000);
    EXPECT_FALSE(ledger.claim(InjectedKind::Button, 0x001, 1001)); // an up nobody noted
    EXPECT_TRUE(ledger.claim(InjectedKind::Button, 0x101, 1001));
    EXPECT_FALSE(ledger.claim(InjectedKind::Button, 0x101, 1001)); // once only
    EXPECT_FALSE(ledger.claim(InjectedKind::Key, 0x126, 1001));
    // A note the server never echoed expires rather than swallow the user's next move.
    EXPECT_FALSE(ledger.claim(InjectedKind::Motion, 0, 2001));
    EXPECT_EQ(ledger.pending(), 0u);
}

} // namespace
