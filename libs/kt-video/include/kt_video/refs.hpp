#pragma once
// Reference tracking: which recent pictures the encoder may still reference, so that a guest's
// loss can be repaired by telling the encoder to stop referencing the pictures the guest never
// got, instead of by a keyframe. Only NVIDIA's encoder offers that; FFmpeg has no call for it,
// so two entries of FFmpeg's copy of the driver's function list are replaced by hooks that run
// the invalidations right before a picture is encoded. Every other encoder leaves the tracker
// inactive, and each loss costs a keyframe.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

struct AVCodecContext;

namespace kt_video {

// The driver's function list, slots 1 to 33 (index 0 unused).
struct NvencTable {
    bool available = false;
    std::array<void*, 34> slots{};
};
inline constexpr size_t kNvencEncodePicture = 17;
inline constexpr size_t kNvencInvalidateRefFrames = 29;
inline constexpr size_t kNvencReconfigure = 33;

// Loads the NVIDIA encoder library once per process; unavailable without it.
const NvencTable& load_nvenc_api();
// The table the hooks use; load_nvenc_api sets it, tests set a fake one. Set at most once.
void set_nvenc_table(const NvencTable& table);

// Prefix of the driver's picture parameters, as far as the hook reads and writes them.
struct NvencPicParams {
    uint32_t version;
    uint32_t input_width;
    uint32_t input_height;
    uint32_t input_pitch;
    uint32_t encode_pic_flags;
    uint32_t frame_idx;
    uint64_t input_timestamp;
    uint64_t input_duration;
    void* input_buffer;
    void* output_bitstream;
    void* completion_event;
    uint32_t buffer_fmt;
    uint32_t picture_struct;
};
inline constexpr uint32_t kNvencPicFlagForceIntra = 0x2;
inline constexpr uint32_t kNvencPicFlagForceIdr = 0x4;
inline constexpr uint32_t kNvencPicFlagEos = 0x8;
inline constexpr uint32_t kNvencPicStructFrame = 1;

using NvencEncodePictureFn = int (*)(void* encoder, NvencPicParams* params);
using NvencInvalidateFn = int (*)(void* encoder, uint64_t timestamp);
using NvencReconfigureFn = int (*)(void* encoder, void* params);

int nvenc_hook_encode_picture(void* encoder, NvencPicParams* params);
int nvenc_hook_reconfigure(void* encoder, void* params);

// What the hook reads during one encode of one tracker.
struct HookHandover {
    bool armed = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t pts = 0;
    std::vector<uint64_t> invalidate;
    uint32_t invalidated_failed = 0;
    bool seen = false;
    bool params_unexpected = false;
};

// Puts `block` as this thread's current hand-over; returns the previous one.
HookHandover* swap_current_handover(HookHandover* block);

class RefTracker {
public:
    // Starts afresh for a newly opened encoder; hooks in when it is "hevc_nvenc" and the
    // driver's list is found among the first words of `priv_data`.
    void attach(std::string_view codec_name, void* priv_data, size_t priv_words, uint32_t dpb_size);
    void attach(AVCodecContext* context, uint32_t dpb_size);

    // Arms this tracker's block for the picture `pts` and makes it the thread's current one;
    // returns the block that was current before (put it back after collecting the packets).
    // Nothing happens when inactive.
    std::optional<HookHandover*> before_encode(uint32_t width, uint32_t height, uint64_t pts,
                                               bool keyframe);
    // (recovery point, recovery value) of the picture just encoded.
    std::pair<bool, uint64_t> after_encode(uint64_t pts, bool keyframe_out);
    // A guest decoded up to `pts` and lost what came after: true when the next encode repairs
    // that without a keyframe.
    bool can_recover_from(uint64_t pts);

    bool active() const { return active_; }
    bool take_keyframe_wanted() { return std::exchange(keyframe_wanted_, false); }
    const std::deque<uint64_t>& references() const { return references_; }

private:
    std::deque<uint64_t> references_;
    size_t max_references_ = 15;
    uint64_t recovery_from_ = 0;
    std::optional<std::vector<uint64_t>> pending_;
    HookHandover handover_;
    bool active_ = false;
    bool keyframe_wanted_ = false;
};

} // namespace kt_video
