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
    slots_.reserve(capacity);
    for (size_t i = 0; i < capacity; ++i) {
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            break;
        }
        frame->format = AV_PIX_FMT_BGRA;
        frame->width = static_cast<int>(width);
        frame->height = static_cast<int>(height);
        if (av_frame_get_buffer(frame, 0) < 0) {
            av_frame_free(&frame);
            break;
        }
        slots_.push_back(frame);
    }
}

FramePool::~FramePool() {
    for (AVFrame*& frame : slots_) {
        av_frame_free(&frame);
    }
}

FramePtr FramePool::acquire() {
    for (AVFrame* slot : slots_) {
        // Only the pool's own reference left: nobody reads this picture any more.
        if (av_buffer_get_ref_count(slot->buf[0]) == 1) {
            return FramePtr(av_frame_clone(slot));
        }
    }
    return nullptr;
}

} // namespace kt_video
