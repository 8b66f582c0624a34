// A decoded picture reaches the stream window with whatever sizes, layout and 4:4:4 tag the
// peer's stream and our decoder made of it. The check must refuse every picture the drawing
// could not read safely; whatever it accepts must prepare, recombine and draw at any window
// size and zoom without reading or writing outside a buffer, and whatever it refuses must leave
// the window's current picture alone.
//
// Input: width and height (u16 each, taken modulo 67), layout, flags, plane-count and plane-size
// offsets, the 4:4:4 tag (derived from the picture's height or raw), the window's size and
// zoom, then the sample bytes, repeated to fill the planes.

#include "kt_render/cpu_canvas.hpp"
#include "kt_render/picture.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Reader {
    const uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | byte() << 8);
    }
};

constexpr uint32_t kSide = 67;

enum Flags : uint8_t {
    kFullRange = 1,
    kBt709 = 2,
    kTagged = 4,
    kAuxValid = 8,
    kPlaneCount = 16,
    kPlaneSize = 32,
    kDerivedTag = 64,
};

kt_video::DecodedPicture make_picture(Reader& in) {
    kt_video::DecodedPicture p;
    p.width = in.u16() % kSide;
    p.height = in.u16() % kSide;
    p.layout = static_cast<kt_video::PlaneLayout>(in.byte() % 3);
    const uint8_t flags = in.byte();
    p.full_range = (flags & kFullRange) != 0;
    p.matrix =
        (flags & kBt709) != 0 ? kt_video::ColourMatrix::Bt709 : kt_video::ColourMatrix::Bt601;
    std::size_t planes = p.layout == kt_video::PlaneLayout::Nv12 ? 2 : 3;
    const uint8_t count_offset = in.byte();
    if ((flags & kPlaneCount) != 0) {
        planes = planes + count_offset % 3 - 1;
    }
    const uint8_t size_plane = in.byte();
    const auto size_offset = static_cast<int8_t>(in.byte());
    const uint8_t tag_height = in.byte();
    const uint16_t raw_w = in.u16();
    const uint16_t raw_h = in.u16();
    const uint16_t raw_top = in.u16();
    if ((flags & kTagged) != 0) {
        kt_video::Avc444Tag tag;
        if ((flags & kDerivedTag) != 0 && p.height > 0) {
            tag.width = p.width;
            tag.height = 1 + tag_height % p.height;
            tag.aux_top = p.height - tag.height;
        } else {
            tag.width = raw_w % kSide;
            tag.height = raw_h % kSide;
            tag.aux_top = raw_top % kSide;
        }
        tag.aux_valid = (flags & kAuxValid) != 0;
        p.avc444_tag = tag;
    }
    const auto descriptors = kt_render::plane_descriptors(p.width, p.height, p.layout, planes);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        int64_t bytes = int64_t{descriptors[i].row_bytes} * descriptors[i].height;
        if ((flags & kPlaneSize) != 0 && i == size_plane % descriptors.size()) {
            bytes = std::max<int64_t>(0, bytes + size_offset);
        }
        p.planes.emplace_back(static_cast<std::size_t>(bytes), 128);
    }
    return p;
}

void fill_samples(kt_video::DecodedPicture& p, const Reader& in) {
    const std::size_t left = in.size - std::min(in.at, in.size);
    if (left == 0) {
        return;
    }
    std::size_t k = 0;
    for (auto& plane : p.planes) {
        for (auto& b : plane) {
            b = in.data[in.at + k++ % left];
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    kt_video::DecodedPicture picture = make_picture(in);
    const uint32_t window_w = 1 + in.byte() % 80;
    const uint32_t window_h = 1 + in.byte() % 80;
    kt_render::ZoomView view;
    if (const uint8_t zoom = in.byte(); zoom % 2 == 1) {
        view = kt_render::ZoomView{static_cast<float>(in.byte()) / 512,
                                   static_cast<float>(in.byte()) / 512,
                                   0.1F + static_cast<float>(zoom) / 300}
                   .normalize();
    }
    fill_samples(picture, in);

    kt_render::PreparedPicture prepared;
    prepared.width = 7; // stands for the picture the window shows now
    const std::size_t planes = picture.planes.size();
    if (!kt_render::check_picture(picture)) {
        if (kt_render::prepare_picture(kt_video::DecodedPicture{picture}, prepared) ||
            prepared.width != 7 || picture.planes.size() != planes) {
            __builtin_trap();
        }
        return 0;
    }
    if (const auto& tag = picture.avc444_tag) {
        std::vector<uint8_t> y;
        std::vector<uint8_t> u;
        std::vector<uint8_t> v;
        kt_render::recombine_stacked(picture, y, u, v);
        const std::size_t shown = std::size_t{tag->width} * tag->height;
        // The main view is the top of the stacked luma, taken as it is.
        if (y.size() != shown || u.size() != shown || v.size() != shown ||
            std::memcmp(y.data(), picture.planes[0].data(), shown) != 0) {
            __builtin_trap();
        }
    }
    const uint32_t shown_w = picture.shown_width();
    const uint32_t shown_h = picture.shown_height();
    kt_render::CpuCanvas canvas;
    if (!canvas.upload_frame(std::move(picture)) || canvas.picture_width() != shown_w ||
        canvas.picture_height() != shown_h) {
        __builtin_trap();
    }
    std::vector<uint8_t> window(std::size_t{window_w} * window_h * 4);
    canvas.resize(window_w, window_h);
    kt_render::DrawView overlays;
    overlays.view = view;
    canvas.draw(std::pair{1.0F, 1.0F}, overlays,
                {window.data(), std::size_t{window_w} * 4, window_w, window_h});
    return 0;
}
