// The fan-out on its own: who receives a picture, what it carries and when a viewer changes tier.

#include "kt_session/host/video/fan_out.hpp"
#include "recording_sink.hpp"

#include <gtest/gtest.h>
#include <set>

namespace kt_session::host {
namespace {

using namespace std::chrono_literals;
using testing::ready_cell;
using testing::RecordingSink;

const Instant kEpoch = Instant{} + 1000s;

SharedBytes unit_of(std::vector<uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// An H.264 slice NAL unit, enough for the side-data readers to find the picture after the units.
const SharedBytes kPicture = unit_of({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21});

FanOutFrame picture(bool keyframe, Tier tier = Tier::Main, uint32_t frame = 0) {
    FanOutFrame f;
    f.display = 1;
    f.frame = frame;
    f.unit = kPicture;
    f.captured = kEpoch + 1s;
    f.keyframe = keyframe;
    f.tier = tier;
    return f;
}

struct Watching {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    Viewer viewer;
    explicit Watching(bool side_data = false, bool marks = false, uint8_t ready = 1) {
        viewer.sink = sink;
        viewer.media_ready = ready_cell(ready);
        viewer.side_data = side_data;
        viewer.input_marks = marks;
    }
};

TEST(VideoTimestamp, NinetyKilohertzSinceTheEpoch) {
    struct Case {
        Duration after_epoch;
        uint64_t expected;
    } cases[] = {
        {-5s, 0},             // captured before the session began
        {0s, 0},              //
        {11us, 0},            // 11 * 0.09 = 0.99, rounded down
        {12us, 1},            // 12 * 0.09 = 1.08
        {999ns, 0},           // below one whole microsecond
        {1s, 90'000},         //
        {3600s, 324'000'000}, // an hour: 3600 * 90,000
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video_timestamp(kEpoch + c.after_epoch, kEpoch), c.expected)
            << c.after_epoch.count() << " ns";
    }
}

TEST(ClickMarks, TakenWithinTheSecondBeforeCaptureSorted) {
    const Instant captured = kEpoch + 10s;
    const std::map<uint32_t, ClickMark> marks = {
        {7, {70, captured - 1s}},       // exactly 1 s old: still taken
        {3, {30, captured}},            // injected at the capture instant
        {5, {50, captured - 1s - 1ns}}, // 1 ns too old
        {9, {90, captured + 1ms}},      // injected after the capture
        {4, {40, captured - 500ms}},
    };
    const std::vector<kt_proto::InputMark> expected = {{3, 30}, {4, 40}, {7, 70}};
    EXPECT_EQ(due_click_marks(marks, captured), expected);
    EXPECT_TRUE(due_click_marks({}, captured).empty());
}

TEST(FanOut, OnlyReadyViewersReceiveWithTheTimestampAndCodec) {
    ViewerTable table;
    Watching ready;
    Watching not_ready(false, false, 0);
    Watching unset_sink;
    unset_sink.viewer.sink = nullptr;
    table.viewers = {{1, ready.viewer}, {2, not_ready.viewer}, {3, unset_sink.viewer}};
    auto frame = picture(true);
    frame.hevc = true;
    fan_out_frame(table, frame, kEpoch, nullptr);

    ASSERT_EQ(ready.sink->count(), 1u);
    EXPECT_EQ(not_ready.sink->count(), 0u);
    const auto sent = ready.sink->sent()[0];
    EXPECT_EQ(sent.media_time, 90'000u);
    EXPECT_EQ(sent.captured, frame.captured);
    EXPECT_EQ(sent.codec, kt_transport::VideoCodec::H265);
    // Without side data the viewer shares the encoder's bytes.
    EXPECT_EQ(sent.unit, kPicture);
}

// A viewer moved between tiers keeps its tier until a keyframe of the other one.
TEST(FanOut, TierSwitchHappensAtTheTargetTiersKeyframe) {
    ViewerTable table;
    Watching w;
    w.viewer.desired_tier = Tier::Second;
    table.viewers = {{1, w.viewer}};
    struct Step {
        bool keyframe;
        Tier tier;
        bool received;
        Tier current_after;
    } steps[] = {
        {false, Tier::Main, true, Tier::Main},    // still main until a second-tier keyframe
        {false, Tier::Second, false, Tier::Main}, // a second-tier delta has no reference yet
        {true, Tier::Second, true, Tier::Second}, // the switch
        {false, Tier::Main, false, Tier::Second}, //
        {true, Tier::Main, false, Tier::Second},  // a main keyframe does not pull it back
        {false, Tier::Second, true, Tier::Second},
    };
    size_t expected = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        fan_out_frame(table, picture(s.keyframe, s.tier), kEpoch, nullptr);
        expected += s.received ? 1 : 0;
        EXPECT_EQ(w.sink->count(), expected) << "step " << i;
        EXPECT_EQ(w.viewer.current_tier->load(), static_cast<uint8_t>(s.current_after))
            << "step " << i;
    }
    // And back: desired main again, switched at the next main keyframe.
    table.viewers[1].desired_tier = Tier::Main;
    fan_out_frame(table, picture(false, Tier::Main), kEpoch, nullptr);
    EXPECT_EQ(w.viewer.current_tier->load(), static_cast<uint8_t>(Tier::Second));
    fan_out_frame(table, picture(true, Tier::Main), kEpoch, nullptr);
    EXPECT_EQ(w.viewer.current_tier->load(), static_cast<uint8_t>(Tier::Main));
}

TEST(FanOut, SideDataNamesTheDisplayAndFrame) {
    ViewerTable table;
    Watching w(true);
    table.viewers = {{1, w.viewer}};
    auto frame = picture(true, Tier::Main, 0x8000'0005);
    frame.display = 300; // one byte on the wire
    fan_out_frame(table, frame, kEpoch, nullptr);

    const auto unit = *w.sink->sent().at(0).unit;
    const auto read = kt_proto::read_display_mux(unit);
    ASSERT_TRUE(read.mux);
    EXPECT_EQ(*read.mux, (kt_proto::DisplayMux{255, 0x8000'0005, true}));
    EXPECT_EQ(std::vector<uint8_t>(read.rest.begin(), read.rest.end()), *kPicture);
    EXPECT_FALSE(kt_proto::read_recovery_point(unit));
}

TEST(FanOut, RecoveryPointOnlyForSideDataViewers) {
    ViewerTable table;
    Watching plain;
    Watching side(true);
    table.viewers = {{1, plain.viewer}, {2, side.viewer}};
    auto frame = picture(false);
    frame.recovery = true;
    frame.recovery_frame = 41;
    fan_out_frame(table, frame, kEpoch, nullptr);

    EXPECT_EQ(plain.sink->sent().at(0).unit, kPicture);
    EXPECT_EQ(kt_proto::read_recovery_point(*side.sink->sent().at(0).unit), 41u);
}

// Three viewers, two with side data of which one wants marks, and a fourth like the second:
// three payloads at most, each built once and shared, and the marks read once.
TEST(FanOut, OnePayloadPerVariantSharedAmongViewers) {
    ViewerTable table;
    Watching plain;
    Watching side(true);
    Watching side_too(true);
    Watching marked(true, true);
    table.viewers = {{1, plain.viewer}, {2, side.viewer}, {3, marked.viewer}, {4, side_too.viewer}};
    InputMarkStore store;
    const auto frame = picture(true);
    store.marks = {{2, {17, frame.captured - 10ms}}, {1, {5, frame.captured - 20ms}}};
    fan_out_frame(table, frame, kEpoch, &store);

    std::set<const void*> payloads;
    for (const auto* w : {&plain, &side, &side_too, &marked}) {
        payloads.insert(w->sink->sent().at(0).unit.get());
    }
    EXPECT_EQ(payloads.size(), 3u);
    EXPECT_EQ(side.sink->sent()[0].unit, side_too.sink->sent()[0].unit);
    const std::vector<kt_proto::InputMark> marks = {{1, 5}, {2, 17}};
    EXPECT_EQ(kt_proto::read_input_marks(*marked.sink->sent()[0].unit), marks);
    EXPECT_TRUE(kt_proto::read_input_marks(*side.sink->sent()[0].unit).empty());
    EXPECT_TRUE(kt_proto::read_display_mux(*marked.sink->sent()[0].unit).mux);
}

TEST(FanOut, MarksWantedButNoneDueGivesTheSideDataPayload) {
    ViewerTable table;
    Watching side(true);
    Watching marked(true, true);
    table.viewers = {{1, side.viewer}, {2, marked.viewer}};
    InputMarkStore store;
    const auto frame = picture(true);
    store.marks = {{2, {17, frame.captured - 2s}}};
    fan_out_frame(table, frame, kEpoch, &store);
    EXPECT_EQ(side.sink->sent().at(0).unit, marked.sink->sent().at(0).unit);
}

// More guests than one unit holds: the first sixteen by guest id, and a viewer without side data
// gets the marks without a display mux.
TEST(FanOut, MarksBeyondSixteenKeepTheFirstGuests) {
    ViewerTable table;
    Watching marked(false, true);
    table.viewers = {{1, marked.viewer}};
    InputMarkStore store;
    const auto frame = picture(true);
    for (uint32_t g = 1; g <= 20; ++g) {
        store.marks[g] = {g * 10, frame.captured};
    }
    fan_out_frame(table, frame, kEpoch, &store);
    const auto unit = *marked.sink->sent().at(0).unit;
    const auto read = kt_proto::read_input_marks(unit);
    ASSERT_EQ(read.size(), kt_proto::kMaxInputMarks);
    EXPECT_EQ(read.front(), (kt_proto::InputMark{1, 10}));
    EXPECT_EQ(read.back(), (kt_proto::InputMark{16, 160}));
    EXPECT_FALSE(kt_proto::read_display_mux(unit).mux);
}

} // namespace
} // namespace kt_session::host
