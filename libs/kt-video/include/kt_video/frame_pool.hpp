#pragma once
// Captured pictures live in CPU memory, in a bounded pool of BGRA frames of the capture size:
// a frame is free again once every reference to it (the pipeline's last picture, a frame the
// encoder still holds) has been released.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;

namespace kt_video {

struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A new reference to `frame` (nullptr when that fails).
FramePtr clone_frame(const AVFrame* frame);

class FramePool {
public:
    static constexpr size_t kDefaultCapacity = 10;

    FramePool(uint32_t width, uint32_t height, size_t capacity = kDefaultCapacity);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A reference to a free frame, or nullptr when all are in use (or allocation failed).
    FramePtr acquire();

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    size_t capacity() const { return slots_.size(); }

private:
    uint32_t width_;
    uint32_t height_;
    std::vector<AVFrame*> slots_;
};

} // namespace kt_video
