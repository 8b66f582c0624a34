/*
 * Keeps a fixed set of BGRA frames and hands out references to those nobody else holds. The slots
 * are filled at construction, from FFmpeg's allocator or from shared memory passed in. acquire
 * clones a slot whose buffer has a single reference left, and freeing that clone is what makes the
 * slot available again.
 */
#include "kt_video/frame_pool.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace kt_video {

void FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

FramePtr clone_frame(const AVFrame* frame) {
    return FramePtr(frame != nullptr ? av_frame_clone(frame) : nullptr);
}

FramePool::FramePool(uint32_t width, uint32_t height, size_t capacity)
    : width_(width), height_(height) {
    allocate(capacity);
}

// A failed allocation ends the loop without an error, so the pool may hold fewer frames than asked
// for, or none.
void FramePool::allocate(size_t capacity) {
    slots_.reserve(capacity);
    for (size_t i = 0; i < capacity; ++i) {
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            break;
        }
        frame->format = AV_PIX_FMT_BGRA;
        frame->width = static_cast<int>(width_);
        frame->height = static_cast<int>(height_);
        if (av_frame_get_buffer(frame, 0) < 0) {
            av_frame_free(&frame);
            break;
        }
        slots_.push_back(frame);
    }
}

FramePool::FramePool(uint32_t width, uint32_t height, size_t capacity,
                     std::shared_ptr<FrameMemory> memory)
    : width_(width), height_(height) {
    if (!memory) {
        allocate(capacity);
        return;
    }
    const size_t stride = static_cast<size_t>(width) * 4;
    const size_t bytes = stride * height;
    // With 0 bytes per picture the size test below would pass for every slot.
    if (bytes == 0) {
        return;
    }
    slots_.reserve(capacity);
    // Only whole pictures fit: 1920x1080 takes 8,294,400 bytes, so 20,000,000 bytes give two slots
    // whatever the capacity.
    for (size_t i = 0; i < capacity && (i + 1) * bytes <= memory->size(); ++i) {
        uint8_t* pixels = memory->data() + i * bytes;
        // Each buffer keeps the memory alive until its last picture is released.
        auto* owner = new std::shared_ptr<FrameMemory>(memory);
        // The callback deletes the shared_ptr copy, not the pixels, so pictures still in use may
        // outlive the pool.
        AVBufferRef* buffer = av_buffer_create(
            pixels, bytes,
            [](void* opaque, uint8_t*) {
                delete static_cast<std::shared_ptr<FrameMemory>*>(opaque);
            },
            owner, 0);
        // The callback never runs for a buffer that was not created, so the owner is deleted by
        // hand. Once the buffer exists, unref does it.
        if (buffer == nullptr) {
            delete owner;
            break;
        }
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            av_buffer_unref(&buffer);
            break;
        }
        frame->format = AV_PIX_FMT_BGRA;
        frame->width = static_cast<int>(width);
        frame->height = static_cast<int>(height);
        frame->buf[0] = buffer;
        frame->data[0] = pixels;
        frame->linesize[0] = static_cast<int>(stride);
        slots_.push_back(frame);
    }
}

FramePool::~FramePool() {
    for (AVFrame*& frame : slots_) {
        av_frame_free(&frame);
    }
}

// Returns null when all slots are in use. The picture still holds its earlier pixels.
FramePtr FramePool::acquire() {
    for (AVFrame* slot : slots_) {
        // Only the pool's own reference left: nobody reads this picture any more.
        if (av_buffer_get_ref_count(slot->buf[0]) == 1) {
            // The clone raises the count to 2, so later calls skip this slot until it is freed.
            return FramePtr(av_frame_clone(slot));
        }
    }
    return nullptr;
}

} // namespace kt_video
