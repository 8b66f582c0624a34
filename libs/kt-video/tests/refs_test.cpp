// Reference tracking against a fake of the NVIDIA driver's function list, patched inside a fake
// of FFmpeg's private encoder data exactly as the real one would be.

#include "kt_test_support/log_capture.hpp"
#include "kt_video/refs.hpp"

#include <gtest/gtest.h>

namespace kt_video {
namespace {

struct FakeDriver {
    std::vector<uint64_t> encoded;           // timestamps the driver encoded
    std::vector<uint32_t> flags;             // their picture flags
    std::vector<uint64_t> invalidated;       // invalidation calls, in order
    std::vector<uint64_t> refuse_invalidate; // timestamps whose invalidation fails
    int reconfigures = 0;
};
FakeDriver driver;

int fake_encode(void*, NvencPicParams* p) {
    driver.encoded.push_back(p->input_timestamp);
    driver.flags.push_back(p->encode_pic_flags);
    return 0;
}
int fake_invalidate(void*, uint64_t pts) {
    driver.invalidated.push_back(pts);
    return std::ranges::count(driver.refuse_invalidate, pts) ? 8 : 0;
}
int fake_reconfigure(void*, void*) {
    ++driver.reconfigures;
    return 0;
}

NvencTable fake_table() {
    NvencTable t;
    t.available = true;
    for (size_t k = 1; k <= 33; ++k) {
        t.slots[k] = reinterpret_cast<void*>(0x1000 + 16 * k);
    }
    t.slots[kNvencEncodePicture] = reinterpret_cast<void*>(&fake_encode);
    t.slots[kNvencInvalidateRefFrames] = reinterpret_cast<void*>(&fake_invalidate);
    t.slots[kNvencReconfigure] = reinterpret_cast<void*>(&fake_reconfigure);
    return t;
}

// FFmpeg's private data with its copy of the list at word 5.
struct FakeEncoder {
    static constexpr size_t kAt = 5;
    FakeEncoder() {
        words.fill(reinterpret_cast<void*>(0x77));
        const auto t = fake_table();
        for (size_t k = 1; k <= 33; ++k) {
            words[kAt + k] = t.slots[k];
        }
    }
    // What FFmpeg does for one picture: call slot 17 with the picture's parameters.
    void encode(RefTracker& tracker, uint64_t pts, bool keyframe, uint64_t stamp_override = 0) {
        auto previous = tracker.before_encode(1920, 1080, pts, keyframe);
        NvencPicParams params{};
        params.version = 0x70000000U | 12;
        params.input_width = 1920;
        params.input_height = 1080;
        params.input_timestamp = stamp_override != 0 ? stamp_override : pts;
        params.picture_struct = kNvencPicStructFrame;
        params.encode_pic_flags = keyframe ? kNvencPicFlagForceIdr : 0;
        reinterpret_cast<NvencEncodePictureFn>(words[kAt + kNvencEncodePicture])(this, &params);
        if (previous) {
            swap_current_handover(*previous);
        }
        const bool idr = (driver.flags.back() & kNvencPicFlagForceIdr) != 0;
        last = tracker.after_encode(pts, idr);
    }
    std::array<void*, 100> words{};
    std::pair<bool, uint64_t> last;
};

class RefTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_nvenc_table(fake_table());
        driver = FakeDriver{};
        tracker.attach("hevc_nvenc", enc.words.data(), enc.words.size(), 16);
        ASSERT_TRUE(tracker.active());
        // A keyframe, then four more pictures: the ring holds 700 .. 1100.
        enc.encode(tracker, 700, true);
        for (uint64_t pts : {800, 900, 1000, 1100}) {
            enc.encode(tracker, pts, false);
        }
        ASSERT_EQ(tracker.references(), (std::deque<uint64_t>{700, 800, 900, 1000, 1100}));
        driver = FakeDriver{};
    }
    FakeEncoder enc;
    RefTracker tracker;
    kt_test_support::LogCapture logs;
};

TEST_F(RefTrackerTest, HooksPatchTheTwoEntriesOnly) {
    EXPECT_EQ(enc.words[FakeEncoder::kAt + kNvencEncodePicture],
              reinterpret_cast<void*>(&nvenc_hook_encode_picture));
    EXPECT_EQ(enc.words[FakeEncoder::kAt + kNvencReconfigure],
              reinterpret_cast<void*>(&nvenc_hook_reconfigure));
    const auto t = fake_table();
    for (size_t k = 1; k <= 32; ++k) {
        if (k != kNvencEncodePicture) {
            EXPECT_EQ(enc.words[FakeEncoder::kAt + k], t.slots[k]) << k;
        }
    }
    // An encoder reopened on the already patched list hooks in again.
    RefTracker again;
    again.attach("hevc_nvenc", enc.words.data(), enc.words.size(), 16);
    EXPECT_TRUE(again.active());
}

TEST_F(RefTrackerTest, LossAfter900RecoversWithoutAKeyframe) {
    EXPECT_TRUE(tracker.can_recover_from(900));
    // A second report (after 1000) while the first is pending recovers from the older 900.
    EXPECT_TRUE(tracker.can_recover_from(1000));
    enc.encode(tracker, 1200, false);
    EXPECT_EQ(driver.invalidated, (std::vector<uint64_t>{1000, 1100}));
    EXPECT_EQ(driver.flags, (std::vector<uint32_t>{0}));
    EXPECT_EQ(enc.last, (std::pair<bool, uint64_t>{true, 900}));
    EXPECT_EQ(tracker.references(), (std::deque<uint64_t>{700, 800, 900, 1200}));
    EXPECT_FALSE(tracker.take_keyframe_wanted());
    // The next picture is ordinary again.
    enc.encode(tracker, 1300, false);
    EXPECT_FALSE(enc.last.first);
}

TEST_F(RefTrackerTest, ARefusedInvalidationTurnsThePictureIntoAnIdr) {
    driver.refuse_invalidate = {1100};
    ASSERT_TRUE(tracker.can_recover_from(900));
    enc.encode(tracker, 1200, false);
    EXPECT_EQ(driver.flags.back() & 6, 6U);
    EXPECT_FALSE(enc.last.first);
    EXPECT_EQ(tracker.references(), (std::deque<uint64_t>{1200}));
    EXPECT_FALSE(tracker.take_keyframe_wanted()) << "the picture already is a keyframe";
}

TEST_F(RefTrackerTest, APictureOlderThanTheRingCannotBeRecovered) {
    for (uint64_t pts = 1200; pts < 2400; pts += 100) {
        enc.encode(tracker, pts, false);
    }
    EXPECT_EQ(tracker.references().size(), 15U);
    EXPECT_FALSE(tracker.can_recover_from(800));
    EXPECT_FALSE(tracker.can_recover_from(950)); // never encoded
    EXPECT_TRUE(tracker.can_recover_from(tracker.references().front()));
}

TEST_F(RefTrackerTest, UnexpectedParametersDisableRecoveryAndAskForAKeyframe) {
    ASSERT_TRUE(tracker.can_recover_from(900));
    enc.encode(tracker, 1200, false, /*stamp_override=*/1199);
    EXPECT_TRUE(driver.invalidated.empty());
    EXPECT_FALSE(enc.last.first);
    EXPECT_TRUE(tracker.take_keyframe_wanted());
    EXPECT_FALSE(tracker.active());
    EXPECT_FALSE(tracker.can_recover_from(1100));
    EXPECT_EQ(logs.lines("kt_video::refs").back(),
              "NVENC picture parameters not as expected: recovery without keyframe disabled");
}

TEST_F(RefTrackerTest, AKeyframeDropsPendingInvalidations) {
    ASSERT_TRUE(tracker.can_recover_from(900));
    enc.encode(tracker, 1200, true);
    EXPECT_TRUE(driver.invalidated.empty());
    EXPECT_FALSE(enc.last.first);
    EXPECT_EQ(tracker.references(), (std::deque<uint64_t>{1200}));
}

TEST(RefTrackerInactive, OtherEncodersAndForeignListsNeverRecover) {
    set_nvenc_table(fake_table());
    FakeEncoder enc;
    for (const char* name : {"hevc_amf", "hevc_qsv", "libopenh264", "libx264"}) {
        RefTracker t;
        t.attach(name, enc.words.data(), enc.words.size(), 16);
        EXPECT_FALSE(t.active()) << name;
        EXPECT_FALSE(t.before_encode(64, 64, 1, false).has_value());
        EXPECT_EQ(t.after_encode(1, false), (std::pair<bool, uint64_t>{false, 0}));
        EXPECT_FALSE(t.can_recover_from(1)) << name;
    }
    // A list that differs in one slot is not FFmpeg's copy of ours: nothing is patched.
    enc.words[FakeEncoder::kAt + 3] = reinterpret_cast<void*>(0x5);
    RefTracker t;
    t.attach("hevc_nvenc", enc.words.data(), enc.words.size(), 16);
    EXPECT_FALSE(t.active());
}

TEST(NvencReconfigureHook, ClearsResetAndIdrOnlyForWellFormedRequests) {
    set_nvenc_table(fake_table());
    FakeEncoder enc;
    RefTracker t;
    t.attach("hevc_nvenc", enc.words.data(), enc.words.size(), 16);
    ASSERT_TRUE(t.active());
    auto block = [](uint32_t width, size_t word_at) {
        std::vector<uint8_t> b(2048, 0);
        auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
        put(0, 0x70000000U | (1U << 16) | 12);
        put(8, 0x70000000U | (5U << 16) | 12);
        put(44, width);
        put(48, 1080);
        void* config = b.data();
        std::memcpy(b.data() + 96, &config, sizeof(void*));
        put(word_at, 3);
        return b;
    };
    auto word = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    const auto hook =
        reinterpret_cast<NvencReconfigureFn>(enc.words[FakeEncoder::kAt + kNvencReconfigure]);
    driver = FakeDriver{};
    struct Case {
        uint32_t width;
        size_t word_at;
        uint32_t after;
    };
    for (const Case& c :
         {Case{1920, 1808, 0}, Case{1920, 1816, 0}, Case{8, 1808, 3}, Case{20000, 1816, 3}}) {
        auto b = block(c.width, c.word_at);
        hook(nullptr, b.data());
        EXPECT_EQ(word(b, c.word_at), c.after) << c.width << " @" << c.word_at;
    }
    EXPECT_EQ(driver.reconfigures, 4) << "every request is forwarded";
}

} // namespace
} // namespace kt_video
