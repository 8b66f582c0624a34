// What a host sends reaches the guest's dispatch unchecked: any sequence of control messages,
// cursor and lossless-audio lane messages and video units must leave the guest's state within
// its bounds (cursor shapes, windows, decoders) and never crash it.
//
// Input: records of [kind u8][length u16 little-endian][payload], kind % 5 choosing the "ctrl",
// "cursor" or "audio-hq" lane, a video unit or an audio packet.

#include "guest/state.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using namespace kt_session::guest;
namespace ev = kt_transport::event;

// A window that shows nothing. It lets the dispatch run without a display, and its one check is on
// the cursor images that reach it.
class NullWindow : public StreamWindow {
public:
    void submit_frame(kt_video::DecodedPicture) override {}
    void set_cursor_shape(const CursorImage& image) override {
        // Four bytes per pixel, with the hot spot inside the image: a 2 by 3 image needs exactly
        // 24 bytes and a hot spot of at most 1, 2. An image with no width or height traps even
        // with its hot spot at 0, 0. The product is taken in size_t, so large sides do not wrap at
        // 32 bits.
        if (image.pixels.size() != std::size_t{image.width} * image.height * 4 ||
            image.hot_x >= image.width || image.hot_y >= image.height) {
            __builtin_trap();
        }
    }
    void set_title(const std::string&) override {}
    void set_shortcuts(const std::vector<ShortcutBinding>&) override {}
    void set_cursor_flag(std::uint32_t) override {}
    void push_cursor_sample(std::vector<LabelledPointer>) override {}
    void set_cursor_state(const CursorState&) override {}
    void set_control_held(bool) override {}
    void set_pointers_shown(bool) override {}
    // Remembered so that fullscreen() answers with what the dispatch last set.
    void set_fullscreen(bool on) override { full_ = on; }
    bool fullscreen() const override { return full_; }
    void set_placement(std::optional<WindowRect>) override {}
    void set_sharpening(std::uint8_t) override {}
    void set_view_option(bool) override {}
    void set_follow_region(std::optional<WindowRect>) override {}

private:
    bool full_ = false;
};

// An output that plays nothing and always reports a running device, so audio handling is never cut
// short by a stopped one.
class NullOutput : public AudioOutput {
public:
    void push_opus(std::uint64_t, kt_proto::ByteView) override {}
    void push_lossless(const kt_proto::AudioBlock& block) override {
        // Both limits are themselves allowed; a block with any rate outside them must have been
        // dropped before it gets here.
        if (block.rate < kMinLosslessRate || block.rate > kMaxLosslessRate) {
            __builtin_trap();
        }
    }
    void push_datagram_s(const kt_proto::AudioFrame&) override {}
    void push_datagram_t(const kt_proto::AudioFrame&) override {}
    void set_latency_mode(std::uint8_t) override {}
    void set_volume(float) override {}
    void set_hearing_protection(bool) override {}
    bool device_stopped() const override { return false; }
    std::optional<std::string> exclusive_refused() const override { return std::nullopt; }
    AudioStats stats() const override { return {}; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kt_core::Instant t0 = kt_core::Clock::now();
    GuestConfig config;
    // The parity of the input's length picks the window mode. One or two bytes left after the last
    // record are not read as a record, so the same records can run in either mode.
    config.per_display_windows = (size % 2) == 1;
    GuestState s = make_guest_state(std::move(config), t0);
    std::vector<kt_core::Receiver<DecoderMessage>> decoders;
    // The sending end goes into the guest's stream state and the receiving end stays here, where
    // the main loop can drain it.
    s.screens.spawn_decoder = [&](WindowRef window, std::optional<std::uint32_t>) {
        auto [tx, rx] = kt_core::Channel<DecoderMessage>::unbounded();
        decoders.push_back(rx);
        StreamReceiveState state;
        state.decoder = std::move(tx);
        state.slot = std::make_shared<WindowSlot>();
        state.slot->set(std::move(window));
        return state;
    };
    std::size_t windows_opened = 0;
    s.screens.open_window =
        [&](const StreamWindowConfig&) -> std::expected<SpawnedWindow, std::string> {
        ++windows_opened;
        return SpawnedWindow{std::make_shared<NullWindow>(), kt_core::Receiver<WindowEvent>()};
    };
    s.screens.single_window = std::make_shared<NullWindow>();
    // Uses the hook set above, so spawn_decoder has to be assigned before this line.
    s.screens.single_stream = s.screens.spawn_decoder(s.screens.single_window, std::nullopt);
    s.audio.opener =
        [](const AudioOpenRequest&) -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
        return std::make_unique<NullOutput>();
    };
    // Connection and the open control lane come before any record. The cursor and audio-hq lanes
    // get data without such an event.
    on_transport_event(s, ev::Connected{false}, t0);
    on_transport_event(s, ev::ChannelOpen{kt_transport::Lane::Ctrl}, t0);

    std::size_t at = 0;
    kt_core::Instant now = t0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        // A length beyond the input is cut to what is left: with 10 bytes in all and a first
        // header saying 256, the payload is 7 bytes. The loop condition keeps the subtraction from
        // wrapping.
        const std::size_t length =
            std::min<std::size_t>(data[at + 1] | (std::size_t{data[at + 2]} << 8), size - at - 3);
        std::vector<uint8_t> payload(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        // The kind byte also moves the clock, by 0 to 255 ms, so time never runs backwards. Kind 7
        // means audio-hq data (7 % 5 = 2) arriving 7 ms later.
        now += std::chrono::milliseconds(kind);
        switch (kind % 5) {
        case 0:
            on_transport_event(s, ev::LaneData{std::move(payload), kt_transport::Lane::Ctrl}, now);
            break;
        case 1:
            on_transport_event(s, ev::LaneData{std::move(payload), kt_transport::Lane::Cursor},
                               now);
            break;
        case 2:
            on_transport_event(s, ev::LaneData{std::move(payload), kt_transport::Lane::AudioHq},
                               now);
            break;
        case 3:
            // The kind byte is used again for two arguments: kind 3 passes 3 and false, kind 13
            // passes 13 and true.
            on_video_frame(s, std::make_shared<const std::vector<uint8_t>>(std::move(payload)),
                           kind, (kind & 8) != 0, now);
            break;
        default:
            on_transport_event(
                s,
                ev::AudioMedia{std::make_shared<const std::vector<uint8_t>>(std::move(payload)), 0},
                now);
            break;
        }
        // Runs after every record, however little the clock moved, so timed work mixes with every
        // kind of message.
        on_tick_250ms(s, now);
        s.out = Outbox{};
        for (auto& rx : decoders) {
            // The channels are unbounded, so without this the messages of a long input would pile
            // up.
            while (rx.try_recv()) {
            }
        }
        // Checked after each record and not once at the end, so a breach stops at the record that
        // caused it, even if a later one would shrink the table again.
        if (s.cursors.shapes.size() > kMaxCursorShapes ||
            s.screens.decoders.size() > kMaxShownDisplays ||
            s.screens.windows.size() > kMaxShownDisplays ||
            s.screens.descriptions.size() > s.screens.displays.size()) {
            __builtin_trap();
        }
    }
    s.screens.shutdown(now);
    (void)windows_opened;
    return 0;
}
