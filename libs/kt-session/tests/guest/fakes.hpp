/*
 * Lets tests run the guest engine without a real window, audio device or decode thread, and look
 * at the results through public fields. The opener and the spawner are lambdas that capture their
 * fake by pointer, so a fake must stay alive at the same address while the engine holds its
 * callable. What they hand out belongs to the caller, and the fake keeps a way in: a raw pointer
 * to the last output, or the receiving end of a decoder channel. Only the window's frame record
 * takes a lock.
 */
#pragma once
// Stand-ins for what the guest engine drives: a stream window that records what it was told, an
// audio output that counts what it was given, an opener that fails on demand, and a decoder
// spawner whose channels the test reads.

#include "guest/state.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kt_session::guest::testing {

class FakeWindow : public StreamWindow {
public:
    // Keeps the id and size of each picture, not its pixels. Both lists grow under one lock, so
    // entry i of each describes the same picture.
    void submit_frame(kt_video::DecodedPicture picture) override {
        std::lock_guard g(lock);
        frames.push_back(picture.id);
        sizes.emplace_back(picture.width, picture.height);
    }
    void set_cursor_shape(const CursorImage& image) override { shapes.push_back(image.id); }
    void set_title(const std::string& t) override { title = t; }
    void set_shortcuts(const std::vector<ShortcutBinding>& s) override { shortcuts = s; }
    void set_cursor_flag(std::uint32_t value) override { cursor_flags.push_back(value); }
    void push_cursor_sample(std::vector<LabelledPointer> pointers) override {
        samples.push_back(std::move(pointers));
    }
    void set_cursor_state(const CursorState& state) override { cursor_states.push_back(state); }
    void set_control_held(bool held) override { control_held = held; }
    void set_pointers_shown(bool shown) override { pointers_shown = shown; }
    void set_fullscreen(bool on) override { full = on; }
    bool fullscreen() const override { return full; }
    void set_placement(std::optional<WindowRect> rect) override { placement = rect; }
    void set_sharpening(std::uint8_t level) override { sharpening = level; }
    void set_view_option(bool on) override { view_option = on; }
    void set_follow_region(std::optional<WindowRect> region) override { follow = region; }
    // Hands over what the test placed in the log and leaves it empty, so a second call returns
    // nothing until it is refilled.
    std::vector<PresentedFrame> take_present_log() override { return std::exchange(presented, {}); }

    // Returns a copy made under the lock, which stays valid while further frames arrive.
    std::vector<std::uint64_t> frames_seen() {
        std::lock_guard g(lock);
        return frames;
    }

    std::mutex lock;
    std::vector<PresentedFrame> presented;
    std::vector<std::uint64_t> frames;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::vector<std::uint64_t> shapes;
    std::string title;
    std::vector<ShortcutBinding> shortcuts;
    std::vector<std::uint32_t> cursor_flags;
    std::vector<std::vector<LabelledPointer>> samples;
    std::vector<CursorState> cursor_states;
    bool control_held = false;
    bool pointers_shown = false;
    bool full = false;
    std::optional<WindowRect> placement;
    std::uint8_t sharpening = 1;
    bool view_option = false;
    std::optional<WindowRect> follow;
};

class FakeOutput : public AudioOutput {
public:
    void push_opus(std::uint64_t, kt_proto::ByteView) override { ++opus; }
    void push_lossless(const kt_proto::AudioBlock&) override { ++lossless; }
    // Both datagram forms add to one counter, so a test sees their sum and not which form came.
    void push_datagram_s(const kt_proto::AudioFrame&) override { ++tagged; }
    void push_datagram_t(const kt_proto::AudioFrame&) override { ++tagged; }
    void set_latency_mode(std::uint8_t mode) override { profile = mode; }
    void set_volume(float v) override { volume = v; }
    void set_hearing_protection(bool on) override { protection = on; }
    bool device_stopped() const override { return stopped; }
    std::optional<std::string> exclusive_refused() const override { return refused; }
    AudioStats stats() const override { return {}; }

    int opus = 0;
    int lossless = 0;
    int tagged = 0;
    std::uint8_t profile = 1;
    // Stays at -1 until a volume is set, which tells an untouched output from a muted one at 0.
    float volume = -1;
    bool protection = false;
    bool stopped = false;
    std::optional<std::string> refused;
};

// Fails with the queued texts in turn, then opens (or keeps failing with the last text).
struct ScriptedOpener {
    std::deque<std::string> failures;
    bool succeed_after = true;
    std::vector<AudioOpenRequest> calls;
    // Not owned: it dangles once the holder destroys the output, and the next successful open
    // replaces it.
    FakeOutput* last = nullptr;
    std::optional<std::string> refusal;

    AudioOutputOpener opener() {
        return [this](const AudioOpenRequest& request)
                   -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
            // Recorded before the outcome is chosen, so failed attempts count too.
            calls.push_back(request);
            if (!failures.empty()) {
                std::string text = failures.front();
                // With texts A and B, calls give A, B, then an output; with succeed_after false
                // they give A, B, B and so on. An empty queue opens at once either way.
                if (failures.size() > 1 || succeed_after) {
                    failures.pop_front();
                }
                return std::unexpected(text);
            }
            auto out = std::make_unique<FakeOutput>();
            out->refused = refusal;
            last = out.get();
            return out;
        };
    }
};

// Each stream's decoder channel stays readable by the test.
struct FakeDecoders {
    std::map<std::optional<std::uint32_t>, kt_core::Receiver<DecoderMessage>> channels;

    DecoderSpawner spawner() {
        return [this](WindowRef window, std::optional<std::uint32_t> display) {
            auto [tx, rx] = kt_core::Channel<DecoderMessage>::unbounded();
            // A second spawn for the same display replaces the receiver, so messages left in the
            // earlier channel can no longer be drained here.
            channels.insert_or_assign(display, rx);
            StreamReceiveState state;
            state.decoder = std::move(tx);
            state.slot = std::make_shared<WindowSlot>();
            state.slot->set(std::move(window));
            return state;
        };
    }

    // Empties the channel without waiting. A display that was never spawned gives the same empty
    // list as a quiet one.
    std::vector<DecoderMessage> drain(std::optional<std::uint32_t> display) {
        std::vector<DecoderMessage> out;
        auto it = channels.find(display);
        if (it == channels.end()) {
            return out;
        }
        while (auto m = it->second.try_recv()) {
            out.push_back(std::move(*m));
        }
        return out;
    }
};

} // namespace kt_session::guest::testing
