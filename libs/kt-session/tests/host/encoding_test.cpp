// The encoding decisions on a hand-moved clock and hand-written link statistics: tier
// assignment and re-rating, the size step-down, the chroma choices and the keyframe/loss gate.

#include "host/encoding.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace kt_session::host::encoding_test {
namespace {

using namespace std::chrono_literals;
namespace ea = encoding_action;

// The steps under test take the time as an argument, so the tests add offsets to this fixed start
// and never sleep. A wait of ten seconds costs nothing, and the same step runs at exactly the same
// moment each time.
const Instant kT0 = Instant{} + 1000s;

// Copies the actions of one kind out of a mixed batch, in their order, so a test can count one
// kind without fixing what else was queued. take_actions() hands over what is queued and leaves
// the queue empty, so a test that looks at several kinds must keep the batch in a variable first.
template <typename A>
std::vector<A> only(const std::vector<EncodingAction>& actions) {
    std::vector<A> out;
    for (const auto& a : actions) {
        if (const auto* x = std::get_if<A>(&a)) {
            out.push_back(*x);
        }
    }
    return out;
}

// The first display in the list becomes the primary one, so the list must not be empty. An
// estimate of nullopt stands for a guest whose link has not been rated.
EncodingGuest watcher(std::optional<uint64_t> estimate, std::vector<uint32_t> watched = {0}) {
    EncodingGuest g;
    g.link_up = true;
    // Has to come before the next line, which moves the list away.
    g.primary = watched.front();
    g.watched = std::move(watched);
    g.bitrate_target = estimate;
    return g;
}

// The state knows display 0 alone, already running at its target. A bitrate action in a test
// therefore means that the step moved away from that target.
EncodingState one_display(uint64_t target, uint32_t w = 1920, uint32_t h = 1080) {
    EncodingState s;
    s.target = [target](uint32_t) { return target; };
    DisplayEncoding d;
    d.width = w;
    d.height = h;
    d.bitrate = target;
    s.displays[0] = d;
    return s;
}

// Runs the tier step every 250 ms from `from` to `to` (inclusive) and keeps what it did.
std::vector<EncodingAction> run_tiers(EncodingState& s, Instant from, Instant to) {
    std::vector<EncodingAction> all;
    // Equal ends run exactly one step, and kT0 to kT0 + 4750ms runs 20. The queue is emptied after
    // each step, so the result is in time order and nothing is left over for the caller's next
    // take_actions().
    for (Instant t = from; t <= to; t += 250ms) {
        s.update_encoding_tiers(t);
        for (auto& a : s.take_actions()) {
            all.push_back(std::move(a));
        }
    }
    return all;
}

// Nine tenths of an estimate counts as available: guest 1 has 90 Mb/s, well over the 40 Mb/s
// target, and guest 2 has 9 Mb/s. The test follows guest 2 to the second tier and back, with the
// longer wait on the way back.
TEST(EncodingTiers, ASlowGuestMovesDownAfterFiveSecondsAndBackAfterTen) {
    auto s = one_display(40'000'000);
    s.guests[1] = watcher(100'000'000);
    s.guests[2] = watcher(10'000'000);

    // 9 Mb/s < 0.5 x 40 Mb/s: wanted at once, applied only once the wish is 5 s old.
    auto early = run_tiers(s, kT0, kT0 + 4750ms);
    EXPECT_TRUE(only<ea::TierMoved>(early).empty());
    // Until then the one tier serves the slowest link.
    ASSERT_EQ(only<ea::SetBitrate>(early).size(), 1U);
    EXPECT_EQ(only<ea::SetBitrate>(early)[0].bitrate, 9'000'000U);
    EXPECT_TRUE(s.displays[0].members.empty());

    // The wish dates from the first step at kT0, so it is exactly 5 s old here. The limit is
    // inclusive: the step at 4750ms did nothing and this one moves the guest.
    s.update_encoding_tiers(kT0 + 5s);
    auto moved = s.take_actions();
    EXPECT_EQ(s.displays[0].members, (std::set<uint32_t>{2}));
    ASSERT_EQ(only<ea::SetSecondTier>(moved).size(), 1U);
    EXPECT_TRUE(only<ea::SetSecondTier>(moved)[0].on);
    EXPECT_EQ(only<ea::SetSecondTier>(moved)[0].bitrate, 9'000'000U);
    ASSERT_EQ(only<ea::RequestKeyframe>(moved).size(), 1U);
    EXPECT_EQ(only<ea::RequestKeyframe>(moved)[0].tier, Tier::Second);
    ASSERT_EQ(only<ea::TierMoved>(moved).size(), 1U);
    EXPECT_EQ(only<ea::TierMoved>(moved)[0].guest, 2U);
    EXPECT_EQ(only<ea::TierMoved>(moved)[0].tier, Tier::Second);
    EXPECT_EQ(only<ea::DesiredTiers>(moved).at(0).members, (std::set<uint32_t>{2}));
    // The main tier is free to run at the fast guest's 40 Mb/s again.
    EXPECT_EQ(only<ea::SetBitrate>(moved).at(0).bitrate, 40'000'000U);
    EXPECT_EQ(s.viewer_tier(2, 0), Tier::Second);
    // Written by the test itself: guest 2 is now recorded as being served from the second tier,
    // the starting point for the move back.
    s.displays[0].current_tiers[2] = Tier::Second;

    // Its link recovers to 35 Mb/s: 31.5 Mb/s > 0.75 x 40; back only after 10 s.
    const Instant t1 = kT0 + 6s;
    s.guests[2].bitrate_target = 35'000'000;
    // The wish to return starts with the step at t1, so the last step of this run sees it 9.75 s
    // old, one step short of the move.
    auto waiting = run_tiers(s, t1, t1 + 9750ms);
    EXPECT_TRUE(only<ea::TierMoved>(waiting).empty());
    s.update_encoding_tiers(t1 + 10s);
    auto back = s.take_actions();
    EXPECT_TRUE(s.displays[0].members.empty());
    ASSERT_EQ(only<ea::SetSecondTier>(back).size(), 1U);
    EXPECT_FALSE(only<ea::SetSecondTier>(back)[0].on);
    ASSERT_EQ(only<ea::RequestKeyframe>(back).size(), 1U);
    EXPECT_EQ(only<ea::RequestKeyframe>(back)[0].tier, Tier::Main);
    EXPECT_EQ(only<ea::TierMoved>(back).at(0).tier, Tier::Main);
    // The main tier now serves the 31.5 Mb/s guest: a cut of more than 10 % is sent.
    EXPECT_EQ(only<ea::SetBitrate>(back).at(0).bitrate, 31'500'000U);
}

// The slow guest sits on the second tier; then the split ends without its own value changing.
// It is back on the main tier: it gets that tier's keyframe and the shell hears of the move.
TEST(EncodingTiers, AMemberIsToldWhenTheSplitEndsAroundIt) {
    // Each case is one way for the split to end while guest 2's own estimate stays at 10 Mb/s. The
    // checks after it are the same for all three.
    struct Case {
        const char* name;
        std::function<void(EncodingState&, Instant)> end_split;
    };
    const Case cases[] = {
        {"the fast guest's link went down",
         [](EncodingState& s, Instant now) {
             s.guests[1].link_up = false;
             s.update_encoding_tiers(now);
         }},
        {"the fast guest left",
         [](EncodingState& s, Instant now) {
             s.guests.erase(1);
             s.update_encoding_tiers(now);
         }},
        {"the second tier could not be opened",
         [](EncodingState& s, Instant now) { s.second_tier_failed(0, now, 60s); }},
    };
    for (const Case& c : cases) {
        auto s = one_display(40'000'000);
        s.guests[1] = watcher(100'000'000);
        s.guests[2] = watcher(10'000'000);
        (void)run_tiers(s, kT0, kT0 + 5s);
        ASSERT_EQ(s.displays[0].members, (std::set<uint32_t>{2})) << c.name;
        s.displays[0].current_tiers[2] = Tier::Second;

        // Two cases run a tier step, the third does not: there second_tier_failed itself has to
        // empty the members and queue both the move and the main tier's keyframe.
        c.end_split(s, kT0 + 6s);
        const auto actions = s.take_actions();
        EXPECT_TRUE(s.displays[0].members.empty()) << c.name;
        const auto moved = only<ea::TierMoved>(actions);
        ASSERT_EQ(moved.size(), 1U) << c.name;
        EXPECT_EQ(moved[0].guest, 2U) << c.name;
        EXPECT_EQ(moved[0].tier, Tier::Main) << c.name;
        const auto keyframes = only<ea::RequestKeyframe>(actions);
        ASSERT_EQ(keyframes.size(), 1U) << c.name;
        EXPECT_EQ(keyframes[0].tier, Tier::Main) << c.name;
    }

    // A member that left the session is not announced.
    auto s = one_display(40'000'000);
    s.guests[1] = watcher(100'000'000);
    s.guests[2] = watcher(10'000'000);
    (void)run_tiers(s, kT0, kT0 + 5s);
    // Guest 2 is still a member of the second tier at this point. The next step must drop it
    // without naming a guest that is gone.
    s.guests.erase(2);
    s.update_encoding_tiers(kT0 + 6s);
    EXPECT_TRUE(only<ea::TierMoved>(s.take_actions()).empty());
}

TEST(EncodingTiers, AWishThatBreaksRestartsItsWait) {
    auto s = one_display(40'000'000);
    s.guests[1] = watcher(100'000'000);
    s.guests[2] = watcher(10'000'000);
    (void)run_tiers(s, kT0, kT0 + 4s);
    // 45 Mb/s available is more than the whole target, so the step at 4250ms no longer wants the
    // move and forgets the wait begun at kT0.
    s.guests[2].bitrate_target = 50'000'000; // the wish breaks
    (void)run_tiers(s, kT0 + 4250ms, kT0 + 4250ms);
    s.guests[2].bitrate_target = 10'000'000;
    // The wish begins anew at 4500ms and is 4.75 s old at 9250ms. Had the first wait been kept,
    // the move would have come within this run. At 9500ms the new wish is 5 s old and the move is
    // made.
    auto after = run_tiers(s, kT0 + 4500ms, kT0 + 9250ms);
    EXPECT_TRUE(only<ea::TierMoved>(after).empty());
    (void)run_tiers(s, kT0 + 9500ms, kT0 + 9500ms);
    EXPECT_EQ(s.displays[0].members, (std::set<uint32_t>{2}));
}

// The runs last 20 s, four times the wait for a move down, so a missing second tier is not just
// one that is late. In the blocked case guest 2 has 4.5 Mb/s available and would otherwise move
// after 5 s, but the 60 s block outlasts the run.
TEST(EncodingTiers, NoSecondTierForOneGuestOrWhileBlocked) {
    struct Case {
        const char* name;
        std::vector<std::optional<uint64_t>> estimates;
        bool blocked;
    };
    for (const Case& c : {Case{"one guest, tiny link", {300'000}, false},
                          Case{"second guest without estimate", {100'000'000, std::nullopt}, false},
                          Case{"blocked after a failure", {100'000'000, 5'000'000}, true}}) {
        auto s = one_display(40'000'000);
        uint32_t id = 1;
        for (const auto& e : c.estimates) {
            s.guests[id++] = watcher(e);
        }
        if (c.blocked) {
            s.second_tier_failed(0, kT0, 60s);
            (void)s.take_actions();
        }
        auto actions = run_tiers(s, kT0, kT0 + 20s);
        EXPECT_TRUE(only<ea::SetSecondTier>(actions).empty()) << c.name;
        EXPECT_TRUE(s.displays[0].members.empty()) << c.name;
    }
}

// With 20 Mb/s, 18 are available: 12.6 for the primary display and 2.7 for each other one. With 2
// Mb/s, 1.8 are available: the shares of 1.26 and 0.27 are raised to the floors of 1.5 and 0.6.
// The floors then add up to 2.7 Mb/s, more than the available amount.
TEST(EncodingTiers, SharesOfAGuestWatchingThreeDisplays) {
    EncodingState s;
    s.target = [](uint32_t) { return uint64_t{100'000'000}; };
    for (uint32_t d : {0U, 1U, 2U}) {
        s.displays[d].bitrate = 100'000'000;
    }
    struct Case {
        uint64_t estimate;
        uint64_t primary;
        uint64_t other;
    };
    // 0.9 x estimate available: 0.7 of it on the primary display, 0.15 on each other one,
    // with floors of 1.5 Mb/s and 600 kb/s.
    for (const Case c :
         {Case{20'000'000, 12'600'000, 2'700'000}, Case{2'000'000, 1'500'000, 600'000}}) {
        s.guests.clear();
        // Display 1 is the primary one and not the lowest number, which shows that the large share
        // follows the guest's choice and not the order of the map.
        s.guests[1] = watcher(c.estimate, {1, 0, 2});
        // Starts both cases from 100 Mb/s, so the rates of the first do not carry over into the
        // second.
        for (auto& [d, enc] : s.displays) {
            enc.bitrate = 100'000'000;
        }
        s.update_encoding_tiers(kT0);
        std::map<uint32_t, uint64_t> rates;
        for (const auto& r : only<ea::SetBitrate>(s.take_actions())) {
            rates[r.display] = r.bitrate;
        }
        EXPECT_EQ(rates, (std::map<uint32_t, uint64_t>{{0, c.other}, {1, c.primary}, {2, c.other}}))
            << c.estimate;
    }
}

// A guest with one display gets the whole available amount, without the 0.7 share. The lower bound
// is a quarter of the estimate itself, 20 / 4 = 5 Mb/s, not of the 18 Mb/s left after the tenth is
// taken off.
TEST(EncodingTiers, OtherTrafficComesOffTheLinkButNeverBelowAQuarter) {
    auto s = one_display(100'000'000);
    s.guests[1] = watcher(20'000'000);
    s.guests[1].other_traffic = 2'000'000; // 18 - 2 = 16 Mb/s
    s.update_encoding_tiers(kT0);
    EXPECT_EQ(only<ea::SetBitrate>(s.take_actions()).at(0).bitrate, 16'000'000U);
    s.guests[1].other_traffic = 17'000'000; // 1 Mb/s left, a quarter is 5 Mb/s
    s.update_encoding_tiers(kT0 + 250ms);
    EXPECT_EQ(only<ea::SetBitrate>(s.take_actions()).at(0).bitrate, 5'000'000U);
    s.guests[1].other_traffic = 16'500'000; // 5.0 -> 5.0: no change sent
    s.update_encoding_tiers(kT0 + 500ms);
    EXPECT_TRUE(only<ea::SetBitrate>(s.take_actions()).empty());
}

// A smaller size needs both a tight bitrate and a known viewer area that is small enough. 1280 x
// 720 is a third of the capture's height and is taken; 2560 x 1440 is two thirds and leaves the
// size alone. At 200 Mb/s there are about 0.4 bits per pixel, so even the small window changes
// nothing.
TEST(EncodingSize, StepsDownToTheLargestViewerAreaAfterHalfASecond) {
    struct Case {
        const char* name;
        std::optional<std::pair<uint32_t, uint32_t>> area;
        uint64_t bitrate;
        bool downscale;
        uint32_t w, h;
    };
    // 3840 x 2160 at 60 fps: 0.05 bit per pixel is 24,883,200 b/s.
    for (const Case& c : {Case{"720p window", {{1280, 720}}, 24'883'200, true, 1280, 720},
                          Case{"1440p window", {{2560, 1440}}, 24'883'200, false, 0, 0},
                          Case{"area not known", std::nullopt, 24'883'200, false, 0, 0},
                          Case{"enough bits", {{1280, 720}}, 200'000'000, false, 0, 0}}) {
        auto s = one_display(c.bitrate, 3840, 2160);
        s.guests[1] = watcher(100'000'000);
        if (c.area) {
            s.guests[1].areas[0] = *c.area;
        }
        // The first call starts the wait, the one at 250 ms is too early and the one at 500 ms
        // acts. The actions are taken after each call, so the last count belongs to the third call
        // alone.
        s.choose_encode_size(kT0);
        EXPECT_TRUE(only<ea::Reconfigure>(s.take_actions()).empty()) << c.name;
        s.choose_encode_size(kT0 + 250ms);
        EXPECT_TRUE(only<ea::Reconfigure>(s.take_actions()).empty()) << c.name;
        s.choose_encode_size(kT0 + 500ms);
        const auto& d = s.displays[0];
        EXPECT_EQ(only<ea::Reconfigure>(s.take_actions()).size(), c.downscale ? 1U : 0U) << c.name;
        EXPECT_EQ(d.size_active, c.downscale) << c.name;
        if (c.downscale) {
            EXPECT_EQ(d.encoded_width, c.w) << c.name;
            EXPECT_EQ(d.encoded_height, c.h) << c.name;
        }
    }
}

// 3840 x 2160 at 60 fps is 497,664,000 pixels a second. The flag has a band in which it keeps its
// value: 0.10 is still tight when coming up from 0.05 and still clear when coming down from 0.12.
// All calls use the same time, so the flag waits for nothing.
TEST(EncodingSize, TheTightFlagClearsOnlyAtPointTwelveBitsPerPixel) {
    auto s = one_display(24'883'200, 3840, 2160); // 0.05
    s.choose_encode_size(kT0);
    EXPECT_TRUE(s.displays[0].tight);
    s.displays[0].bitrate = 49'766'400; // 0.10: still tight
    s.choose_encode_size(kT0);
    EXPECT_TRUE(s.displays[0].tight);
    s.displays[0].bitrate = 59'719'680; // 0.12
    s.choose_encode_size(kT0);
    EXPECT_FALSE(s.displays[0].tight);
    s.displays[0].bitrate = 49'766'400; // 0.10 > 0.06: stays clear
    s.choose_encode_size(kT0);
    EXPECT_FALSE(s.displays[0].tight);
}

// The needed height is rounded up to the next step: 540 stays, 541 becomes 720 and 1081 becomes
// 1200. The result does not go beyond the capture, so 2000 needed of a 1440 capture gives 1440.
TEST(EncodingSize, HeightBuckets) {
    struct Case {
        uint32_t needed, capture, bucket;
    };
    for (const Case c : {Case{1, 2160, 540}, Case{540, 2160, 540}, Case{541, 2160, 720},
                         Case{1081, 2160, 1200}, Case{2000, 1440, 1440}}) {
        EXPECT_EQ(height_bucket(c.needed, c.capture), c.bucket) << c.needed;
    }
}

TEST(EncodingChroma, FourFourFourAfterThreeSecondsOfUnanimityAndOffAtOnce) {
    auto s = one_display(40'000'000);
    s.guests[1] = watcher(100'000'000);
    s.guests[2] = watcher(100'000'000);
    s.guests[1].hevc444 = Can444::Yes;
    // Unknown counts as no agreement: the calls at 0 and 4 s span more than the 3 s wait and still
    // leave 4:4:4 off. The wait begins with the call at 5 s, the first to see two Yes answers, is
    // 2.9 s old at 7900ms and ends at 8 s.
    s.guests[2].hevc444 = Can444::Unknown;
    s.choose_chroma_mode(kT0);
    s.choose_chroma_mode(kT0 + 4s);
    EXPECT_FALSE(s.displays[0].chroma444);
    s.guests[2].hevc444 = Can444::Yes;
    s.choose_chroma_mode(kT0 + 5s);
    s.choose_chroma_mode(kT0 + 7900ms);
    EXPECT_FALSE(s.displays[0].chroma444);
    EXPECT_TRUE(s.take_actions().empty());
    s.choose_chroma_mode(kT0 + 8s);
    EXPECT_TRUE(s.displays[0].chroma444);
    EXPECT_EQ(only<ea::Reconfigure>(s.take_actions()).size(), 1U);
    // One watcher without the ability is enough, and turning off has no wait: the next call does
    // it and queues the reconfiguration.
    s.guests[2].hevc444 = Can444::No;
    s.choose_chroma_mode(kT0 + 8250ms);
    EXPECT_FALSE(s.displays[0].chroma444);
    EXPECT_EQ(only<ea::Reconfigure>(s.take_actions()).size(), 1U);
}

// Both limits are tried on their exact values. 8,000,000 b/s already starts the 3 s wait for
// turning on, and 6,000,000 does not start the countdown for turning off; one bit per second less
// does.
TEST(EncodingChroma, Avc444OnAboveEightMegabitsForThreeSecondsOffBelowSixForTwo) {
    auto s = one_display(8'000'000);
    s.guests[1] = watcher(100'000'000);
    s.guests[1].avc444 = true;
    s.choose_chroma_mode(kT0);
    s.choose_chroma_mode(kT0 + 2999ms);
    EXPECT_FALSE(s.displays[0].avc444);
    s.choose_chroma_mode(kT0 + 3s);
    EXPECT_TRUE(s.displays[0].avc444);
    EXPECT_EQ(only<ea::Reconfigure>(s.take_actions()).size(), 1U);

    s.displays[0].bitrate = 6'000'000; // still on
    s.choose_chroma_mode(kT0 + 10s);
    // An empty timer shows that no countdown is running, which the mode still being on could not
    // tell apart from one that has just begun.
    EXPECT_FALSE(s.displays[0].avc444_timer);
    s.displays[0].bitrate = 5'999'999; // the 2 s countdown starts
    s.choose_chroma_mode(kT0 + 11s);
    s.choose_chroma_mode(kT0 + 12999ms);
    EXPECT_TRUE(s.displays[0].avc444);
    s.choose_chroma_mode(kT0 + 13s);
    EXPECT_FALSE(s.displays[0].avc444);

    // A watcher without the ability turns it off at once.
    s.displays[0].bitrate = 9'000'000;
    s.choose_chroma_mode(kT0 + 20s);
    s.choose_chroma_mode(kT0 + 23s);
    EXPECT_TRUE(s.displays[0].avc444);
    // The new guest's avc444 is left at its default. The mode goes off at the next call, 250 ms
    // later, without the 2 s countdown that a low bitrate gets.
    s.guests[2] = watcher(100'000'000);
    s.choose_chroma_mode(kT0 + 23250ms);
    EXPECT_FALSE(s.displays[0].avc444);
}

// The one guest can do both kinds and the rate is far above 8 Mb/s, so the quality setting alone
// holds them back. The 10 s run is longer than either 3 s wait. An empty queue also covers HEVC
// 4:4:4, since switching it on would queue a reconfiguration.
TEST(EncodingChroma, EcoNeverAsksForFullChroma) {
    auto s = one_display(40'000'000);
    s.settings.quality = Quality::Eco;
    s.guests[1] = watcher(100'000'000);
    s.guests[1].hevc444 = Can444::Yes;
    s.guests[1].avc444 = true;
    for (auto t = kT0; t <= kT0 + 10s; t += 250ms) {
        s.choose_chroma_mode(t);
    }
    EXPECT_FALSE(s.displays[0].avc444);
    EXPECT_TRUE(s.take_actions().empty());
}

// The windows fit twice the round trip plus 34 ms, held between 50 and 500 ms: 10 gives 54, 100
// gives 234, 0 would give 34 and is raised to 50, and 234 would give 502 and is cut to 500.
TEST(EncodingKeyframes, RequestsWithinTheRecoveryWindowAreAbsorbed) {
    struct Case {
        float rtt_ms;
        Duration window;
    };
    for (const Case c :
         {Case{10, 54ms}, Case{0, 50ms}, Case{234, 500ms}, Case{1e9F, 500ms}, Case{100, 234ms}}) {
        auto s = one_display(40'000'000);
        s.guests[1] = watcher(100'000'000);
        s.guests[1].rtt_ms = c.rtt_ms;
        EXPECT_EQ(s.recovery_window(1), c.window) << c.rtt_ms;
        s.on_keyframe_request(1, {0, 7}, "RTCP PLI", kT0);
        EXPECT_EQ(only<ea::RequestKeyframe>(s.take_actions()).size(), 1U) << "display 7 has none";
        // One microsecond before the window ends, a request and a loss report are both absorbed.
        s.on_keyframe_request(1, {0}, "RTCP PLI", kT0 + c.window - 1us);
        s.on_frames_lost(1, 0, 5, kT0 + c.window - 1us);
        EXPECT_TRUE(s.take_actions().empty()) << c.rtt_ms;
        // The window is over at exactly its length, counted from the keyframe sent at kT0; the
        // request absorbed just before has not prolonged it. The report asks for recovery from
        // frame 5, not for a keyframe.
        s.on_frames_lost(1, 0, 5, kT0 + c.window);
        const auto lost = only<ea::RecoverFromLoss>(s.take_actions());
        ASSERT_EQ(lost.size(), 1U);
        EXPECT_EQ(lost[0].frame, 5U);
        // A loss report does not move the gate: a request right after it is sent.
        s.on_keyframe_request(1, {0}, "control", kT0 + c.window);
        EXPECT_EQ(only<ea::RequestKeyframe>(s.take_actions()).size(), 1U) << c.rtt_ms;
    }
}

// Both guests get 12 Mb/s on top of their targets. Guest 1 watches only the 10 Mb/s display but is
// counted with the selected display's 40, giving 52; guest 2 watches both, and 40 + 10 + 12 gives
// 62. The rates need neither an estimate nor an entry in the display map.
TEST(EncodingBitrates, AGuestsLinkCarriesItsDisplaysTargetsPlusHeadroom) {
    EncodingState s;
    s.target = [](uint32_t d) { return uint64_t{d == 0 ? 40'000'000U : 10'000'000U}; };
    s.guests[1] = watcher(std::nullopt, {1});
    s.guests[2] = watcher(std::nullopt, {0, 1});
    s.update_guest_bitrates();
    auto rates = only<ea::GuestBitrate>(s.take_actions());
    ASSERT_EQ(rates.size(), 2U);
    EXPECT_EQ(rates[0].bitrate, 52'000'000U); // the selected display's target wins
    EXPECT_EQ(rates[1].bitrate, 62'000'000U);
    // With nothing changed, the second call must not send the same rates again.
    s.update_guest_bitrates();
    EXPECT_TRUE(s.take_actions().empty());
}

} // namespace
} // namespace kt_session::host::encoding_test
