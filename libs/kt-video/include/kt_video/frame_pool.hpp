#pragma once
// Captured pictures live in CPU memory, in a bounded pool of BGRA frames of the capture size:
// a frame is free again once every reference to it (the pipeline's last picture, a frame the
// encoder still holds) has been released. The frames' pixels are allocated once, when the pool
// is made; acquire() hands out a new reference to one of them.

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

// Memory a pool cuts its pictures from when they must live somewhere particular: a segment the
// display server writes captures straight into, so no picture is copied on the way to the
// encoder. Shared by the pool and every picture still referenced, so it outlives both.
class FrameMemory {
public:
    virtual ~FrameMemory() = default;
    virtual uint8_t* data() = 0;
    virtual size_t size() const = 0;
};

class FramePool {
public:
    static constexpr size_t kDefaultCapacity = 10;

    FramePool(uint32_t width, uint32_t height, size_t capacity = kDefaultCapacity);
    // Frames cut from `memory` one after another, rows of exactly width x 4 bytes: as many
    // as fit, up to `capacity`. A null `memory` allocates as above.
    FramePool(uint32_t width, uint32_t height, size_t capacity,
              std::shared_ptr<FrameMemory> memory);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A reference to a free frame, or nullptr when all are in use (or allocation failed).
    FramePtr acquire();

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    size_t capacity() const { return slots_.size(); }

private:
    void allocate(size_t capacity);

    uint32_t width_;
    uint32_t height_;
    std::vector<AVFrame*> slots_;
};

} // namespace kt_video
