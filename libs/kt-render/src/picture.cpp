#include "kt_render/picture.hpp"

#include <fmt/format.h>

namespace kt_render {

std::vector<PlaneDescriptor> plane_descriptors(uint32_t width, uint32_t height,
                                               kt_video::PlaneLayout layout, std::size_t planes) {
    std::vector<PlaneDescriptor> out;
    out.reserve(planes);
    for (std::size_t i = 0; i < planes; ++i) {
        if (i == 0) {
            out.push_back({width, height, 1, width});
            continue;
        }
        switch (layout) {
        case kt_video::PlaneLayout::Nv12:
            out.push_back({half_up(width), half_up(height), 2, 2 * half_up(width)});
            break;
        case kt_video::PlaneLayout::I420:
            out.push_back({half_up(width), half_up(height), 1, half_up(width)});
            break;
        case kt_video::PlaneLayout::I444:
            out.push_back({width, height, 1, width});
            break;
        }
    }
    return out;
}

namespace {

std::size_t expected_planes(kt_video::PlaneLayout layout) {
    return layout == kt_video::PlaneLayout::Nv12 ? 2 : 3;
}

} // namespace

std::expected<void, std::string> check_picture(const kt_video::DecodedPicture& picture) {
    if (picture.width == 0 || picture.height == 0) {
        return std::unexpected(
            fmt::format("picture of {}x{} has no pixels", picture.width, picture.height));
    }
    if (picture.width > kMaxPictureSide || picture.height > kMaxPictureSide) {
        return std::unexpected(fmt::format("picture of {}x{} is larger than {} pixels a side",
                                           picture.width, picture.height, kMaxPictureSide));
    }
    if (picture.planes.size() != expected_planes(picture.layout)) {
        return std::unexpected(fmt::format("picture carries {} planes, its layout needs {}",
                                           picture.planes.size(), expected_planes(picture.layout)));
    }
    const auto descriptors =
        plane_descriptors(picture.width, picture.height, picture.layout, picture.planes.size());
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const auto& d = descriptors[i];
        const std::size_t want = static_cast<std::size_t>(d.row_bytes) * d.height;
        if (picture.planes[i].size() != want) {
            return std::unexpected(fmt::format("plane {} holds {} bytes, {}x{} needs {}", i,
                                               picture.planes[i].size(), d.width, d.height, want));
        }
    }
    if (const auto& tag = picture.avc444_tag) {
        const bool shaped = picture.layout != kt_video::PlaneLayout::I444 && tag->width != 0 &&
                            tag->height != 0 && picture.width == tag->width &&
                            static_cast<uint64_t>(tag->aux_top) + tag->height == picture.height &&
                            tag->width % 2 == 0 && tag->height % 2 == 0 && picture.height % 2 == 0;
        if (!shaped) {
            return std::unexpected(std::string("AVC444 picture of an unexpected size"));
        }
    }
    return {};
}

std::expected<void, std::string> check_cursor_image(std::size_t bytes, uint32_t width,
                                                    uint32_t height, uint32_t hot_x,
                                                    uint32_t hot_y) {
    const uint64_t want = static_cast<uint64_t>(width) * height * 4;
    if (bytes != want) {
        return std::unexpected(fmt::format("cursor image of {}x{} needs {} bytes, got {}", width,
                                           height, want, bytes));
    }
    if (width != 0 && height != 0 && (hot_x >= width || hot_y >= height)) {
        return std::unexpected(fmt::format("cursor hot spot ({}, {}) lies outside its {}x{} image",
                                           hot_x, hot_y, width, height));
    }
    return {};
}

} // namespace kt_render
