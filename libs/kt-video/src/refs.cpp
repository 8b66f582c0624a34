/*
 * Lets an hevc_nvenc stream recover from lost pictures without a keyframe, by telling the driver
 * which reference frames to stop using. RefTracker::attach finds the driver's function list in the
 * encoder's private data and replaces two entries with hooks. can_recover_from queues the frames
 * to invalidate, before_encode hands them over through a thread-local block, the encode hook
 * passes them to the driver just ahead of the picture, and after_encode reads the outcome. The
 * encode call must therefore run between those two calls and on the same thread.
 */
#include "kt_video/refs.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <kt_core/log.hpp>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kt_video {
namespace {

constexpr const char* kTarget = "kt_video::refs";
constexpr size_t kSearchStarts = 64;

// Set per thread: an encode call arriving on a thread without a block is forwarded unchanged.
thread_local HookHandover* current_handover = nullptr;

std::atomic<const NvencTable*> table_in_use{nullptr};
// The hooks forward through these process-wide slots, so all hooked encoders must share one driver
// entry of each kind.
std::atomic<void*> saved_encode{nullptr};
std::atomic<void*> saved_reconfigure{nullptr};

// Stores `entry` as the saved driver entry unless another one is there already.
bool save_entry(std::atomic<void*>& slot, void* entry) {
    void* expected = nullptr;
    // True for the first entry and for the same one again; a different entry is refused, as the
    // hook could not tell which to call.
    return slot.compare_exchange_strong(expected, entry) || expected == entry;
}

uint32_t read32(const uint8_t* p, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, p + at, 4);
    return v;
}

// Tests bits 28 to 30 only; bit 31 may be set or clear.
bool versioned(uint32_t v) {
    return (v & 0x70000000U) == 0x70000000U;
}

} // namespace

void set_nvenc_table(const NvencTable& table) {
    // The first table wins and later calls change nothing. Static storage keeps the published
    // pointer valid.
    static NvencTable kept;
    static std::once_flag once;
    std::call_once(once, [&] {
        kept = table;
        table_in_use.store(&kept);
    });
}

const NvencTable& load_nvenc_api() {
    static const NvencTable table = [] {
        NvencTable t;
        void* lib = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            return t;
        }
        using MaxVersionFn = int (*)(uint32_t*);
        using CreateFn = int (*)(void*);
        auto max_version =
            reinterpret_cast<MaxVersionFn>(dlsym(lib, "NvEncodeAPIGetMaxSupportedVersion"));
        auto create = reinterpret_cast<CreateFn>(dlsym(lib, "NvEncodeAPICreateInstance"));
        uint32_t v = 0;
        if (max_version == nullptr || create == nullptr || max_version(&v) != 0) {
            return t;
        }
        // The driver packs its version as major times 16 plus minor: 0xC1 is 12.1, and the version
        // word built from it is 0x7102000C.
        const uint32_t major = v >> 4;
        const uint32_t minor = v & 0xF;
        std::vector<uint8_t> list(4104, 0);
        const uint32_t version = major | (minor << 24) | (2U << 16) | (7U << 28);
        std::memcpy(list.data(), &version, 4);
        if (create(list.data()) != 0) {
            return t;
        }
        // Slot k is the k-th pointer after the version word and its padding.
        for (size_t k = 1; k <= 33; ++k) {
            std::memcpy(&t.slots[k], list.data() + 8 * k, sizeof(void*));
        }
        t.available = t.slots[kNvencEncodePicture] != nullptr &&
                      t.slots[kNvencInvalidateRefFrames] != nullptr;
        return t;
    }();
    // attach reads the registered table, not this return value, so an unusable one is left
    // unregistered and tracking stays off.
    if (table.available) {
        set_nvenc_table(table);
    }
    return table;
}

HookHandover* swap_current_handover(HookHandover* block) {
    return std::exchange(current_handover, block);
}

int nvenc_hook_encode_picture(void* encoder, NvencPicParams* params) {
    auto forward = reinterpret_cast<NvencEncodePictureFn>(saved_encode.load());
    HookHandover* block = current_handover;
    // Without an armed block, or for the end-of-stream call, which has no picture, the driver sees
    // the call as it came.
    if (params == nullptr || block == nullptr || !block->armed ||
        (params->encode_pic_flags & kNvencPicFlagEos) != 0) {
        return forward(encoder, params);
    }
    // Fields that differ from what before_encode recorded mean the structure is not laid out as
    // assumed. Nothing is changed then, and after_encode switches tracking off.
    if (!versioned(params->version) || params->input_width != block->width ||
        params->input_height != block->height || params->input_timestamp != block->pts ||
        params->picture_struct != kNvencPicStructFrame) {
        block->params_unexpected = true;
        return forward(encoder, params);
    }
    block->seen = true;
    const auto invalidate =
        reinterpret_cast<NvencInvalidateFn>(table_in_use.load()->slots[kNvencInvalidateRefFrames]);
    // Invalidation comes before the picture is submitted, so that this picture already avoids
    // those frames. Taking the list out of the block sends each entry once.
    for (uint64_t pts : std::exchange(block->invalidate, {})) {
        if (invalidate(encoder, pts) != 0) {
            ++block->invalidated_failed;
        }
    }
    // If a frame could not be invalidated the picture might still refer to it, so an IDR picture
    // is forced instead.
    if (block->invalidated_failed > 0) {
        params->encode_pic_flags |= kNvencPicFlagForceIntra | kNvencPicFlagForceIdr;
    }
    return forward(encoder, params);
}

int nvenc_hook_reconfigure(void* encoder, void* params) {
    auto forward = reinterpret_cast<NvencReconfigureFn>(saved_reconfigure.load());
    if (params != nullptr) {
        auto* p = static_cast<uint8_t*>(params);
        auto zeros = [&](size_t from, size_t to) {
            for (size_t at = from; at <= to; at += 4) {
                if (read32(p, at) != 0) {
                    return false;
                }
            }
            return true;
        };
        // The bit-field word with resetEncoder and forceIDR sits after reInitEncodeParams; two
        // header layouts are in use.
        std::optional<size_t> word;
        // The value 3 means both flags are set. It counts only after a run of zero words, so a
        // stray 3 elsewhere is not taken for the flags.
        if (read32(p, 1808) == 3 && zeros(1776, 1804)) {
            word = 1808;
        } else if (read32(p, 1816) == 3 && zeros(1808, 1812) && zeros(1784, 1804)) {
            word = 1816;
        }
        const uint32_t version = read32(p, 0);
        const uint32_t init_version = read32(p, 8);
        const uint32_t width = read32(p, 44);
        const uint32_t height = read32(p, 48);
        void* config = nullptr;
        std::memcpy(&config, p + 96, sizeof(void*));
        // The word is cleared only if the rest looks like the expected structure too. The mask
        // compares API major and minor and leaves out the structure's own revision in bits 16 to
        // 23. Clearing lets the new settings take effect without an encoder reset or a forced IDR.
        if (word && versioned(version) && versioned(init_version) &&
            (version & 0x0F00FFFFU) == (init_version & 0x0F00FFFFU) && width >= 16 &&
            width <= 16384 && height >= 16 && height <= 16384 && config != nullptr) {
            std::memset(p + *word, 0, 4);
        }
    }
    return forward(encoder, params);
}

void RefTracker::attach(std::string_view codec_name, void* priv_data, size_t priv_words,
                        uint32_t dpb_size) {
    references_.clear();
    pending_.reset();
    handover_ = HookHandover{};
    active_ = false;
    keyframe_wanted_ = false;
    recovery_from_ = 0;
    // One less than the picture buffer but at least one: sizes 0, 1 and 2 give 1, and 5 gives 4.
    max_references_ = std::max<uint32_t>(dpb_size, 2) - 1;
    const NvencTable* table = table_in_use.load();
    if (codec_name != "hevc_nvenc" || table == nullptr || !table->available ||
        priv_data == nullptr) {
        return;
    }
    auto* words = static_cast<void**>(priv_data);
    auto* encode_hook = reinterpret_cast<void*>(&nvenc_hook_encode_picture);
    auto* reconfigure_hook = reinterpret_cast<void*>(&nvenc_hook_reconfigure);
    // A start matches only if all 33 entries after it agree, and the bound keeps the last one
    // inside priv_words. Hooks already in place also match, so attaching again to the same encoder
    // works.
    for (size_t i = 0; i < kSearchStarts && i + 33 < priv_words; ++i) {
        bool match = true;
        for (size_t k = 1; k <= 32 && match; ++k) {
            match = words[i + k] == table->slots[k] ||
                    (k == kNvencEncodePicture && words[i + k] == encode_hook);
        }
        match = match && (words[i + 33] == table->slots[kNvencReconfigure] ||
                          words[i + 33] == reconfigure_hook);
        if (!match) {
            continue;
        }
        void** encode = &words[i + kNvencEncodePicture];
        if (*encode != encode_hook) {
            // The driver entry is saved before the hook goes in; the other way round, the hook
            // could forward to null.
            if (!save_entry(saved_encode, *encode)) {
                return;
            }
            *encode = encode_hook;
        }
        void** reconfigure = &words[i + kNvencReconfigure];
        // If this entry cannot be saved it stays as it was, and tracking becomes active all the
        // same.
        if (*reconfigure != reconfigure_hook && save_entry(saved_reconfigure, *reconfigure)) {
            *reconfigure = reconfigure_hook;
        }
        active_ = true;
        return;
    }
}

void RefTracker::attach(AVCodecContext* context, uint32_t dpb_size) {
    const bool nvenc = context != nullptr && context->codec != nullptr &&
                       std::string_view(context->codec->name) == "hevc_nvenc";
    if (nvenc) {
        load_nvenc_api();
    }
    // Only NVIDIA's private data is searched, and only as far as its list can start.
    attach(nvenc ? "hevc_nvenc" : "", nvenc ? context->priv_data : nullptr, kSearchStarts + 34,
           dpb_size);
}

// pts must equal the timestamp the encoder will pass on, or the hook rejects the picture. Returns
// the block installed before, for the caller to put back, or nullopt when inactive. A keyframe
// drops a queued recovery, since it refers to no earlier frame.
std::optional<HookHandover*> RefTracker::before_encode(uint32_t width, uint32_t height,
                                                       uint64_t pts, bool keyframe) {
    if (!active_) {
        return std::nullopt;
    }
    handover_.invalidate.clear();
    if (keyframe) {
        pending_.reset();
    } else if (pending_) {
        handover_.invalidate = *pending_;
    }
    handover_.armed = true;
    handover_.width = width;
    handover_.height = height;
    handover_.pts = pts;
    handover_.invalidated_failed = 0;
    handover_.seen = false;
    handover_.params_unexpected = false;
    return swap_current_handover(&handover_);
}

// The flag is true only when a queued recovery was applied and the picture is not a keyframe. A
// recovery that failed without producing a keyframe sets keyframe_wanted_.
std::pair<bool, uint64_t> RefTracker::after_encode(uint64_t pts, bool keyframe_out) {
    if (!active_) {
        return {false, 0};
    }
    handover_.armed = false;
    const auto pending = std::exchange(pending_, std::nullopt);
    if (handover_.params_unexpected) {
        KT_LOG_WARN(kTarget,
                    "NVENC picture parameters not as expected: recovery without keyframe disabled");
        active_ = false;
        if (pending) {
            keyframe_wanted_ = true;
        }
        return {false, recovery_from_};
    }
    const bool applied = handover_.seen && handover_.invalidated_failed == 0;
    if (pending) {
        std::erase_if(references_, [&](uint64_t r) {
            return std::find(pending->begin(), pending->end(), r) != pending->end();
        });
    }
    if (keyframe_out) {
        references_.clear();
    }
    references_.push_back(pts);
    // The oldest references leave first: with a limit of 4, adding 5 to 1, 2, 3, 4 leaves 2, 3, 4,
    // 5.
    while (references_.size() > max_references_) {
        references_.pop_front();
    }
    if (pending) {
        if (applied) {
            return {!keyframe_out, recovery_from_};
        }
        if (!keyframe_out) {
            keyframe_wanted_ = true;
        }
    }
    return {false, recovery_from_};
}

bool RefTracker::can_recover_from(uint64_t pts) {
    if (!active_) {
        return false;
    }
    // An earlier request not yet encoded already gives up everything newer than its own point, so
    // the older of the two points holds.
    if (pending_ && recovery_from_ < pts) {
        pts = recovery_from_;
    }
    if (std::find(references_.begin(), references_.end(), pts) == references_.end()) {
        return false;
    }
    // With references 10, 11, 12, 13 and pts 11, frames 12 and 13 are queued. If pts is the newest
    // the list is empty, yet the recovery still counts as pending.
    std::vector<uint64_t> newer;
    for (uint64_t r : references_) {
        if (r > pts) {
            newer.push_back(r);
        }
    }
    pending_ = std::move(newer);
    recovery_from_ = pts;
    return true;
}

} // namespace kt_video
