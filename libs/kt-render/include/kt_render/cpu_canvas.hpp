#pragma once
// The stream window drawn without a GPU: where OpenGL is only a software rasteriser, running the
// picture program per pixel costs a hundred times what the same maths costs as plain loops. The
// canvas draws what the GL presenter draws (letterbox, zoom crop, one-to-one, area reduction,
// bilinear enlargement with luma-guided 4:2:0 chroma, stacked 4:4:4 recombination, remote
// cursor, pointer sprites, navigator and drop marker) into a BGRA buffer the caller owns. Each
// picture is taken over when it arrives and converted straight into the caller's buffer once per
// picture and geometry; the overlays keep what they cover, so that presents that only move them
// put those pixels back instead of converting again. FSR is a GPU program: the canvas enlarges
// bilinearly, as the GL presenter does without its FSR programs. One thread (the window's);
// allocates when pictures or sizes change.

#include "kt_render/geometry.hpp"
#include "kt_render/pointers.hpp"
#include "kt_render/window.hpp"
#include "kt_video/decoder.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt_render {

struct SpriteDraw {
    uint32_t id = 0;
    float x = 0; // picture pixels
    float y = 0;
    float alpha = 1;
};

// What the window hands to each draw besides the remote cursor.
struct DrawView {
    std::vector<SpriteDraw> pointers;
    bool marker_shown = false;
    float marker_x = 0; // window pixels
    float marker_y = 0;
    ZoomView view;
};

// A BGRA target: `stride` bytes from one row to the next, rows top first.
struct BgraTarget {
    uint8_t* data = nullptr;
    std::size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// A picture made ready to draw: planar 8-bit samples (NV12 chroma split, stacked 4:4:4 taken
// apart), and for 4:2:0 drawn at another scale the luma at each chroma sample's site and each
// 2 x 2 chroma neighbourhood's luma-to-chroma slopes, which depend on the picture alone and are
// made on the first such draw (one to one streams them instead).
struct PreparedPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t chroma_w = 0;
    uint32_t chroma_h = 0;
    bool subsampled = false;
    bool full_range = false;
    kt_video::ColourMatrix matrix = kt_video::ColourMatrix::Bt601;
    std::vector<uint8_t> y, u, v;
    bool guides_ready = false;
    std::vector<float> site_luma;        // chroma_w x chroma_h
    std::vector<float> slope_u, slope_v; // (chroma_w + 1) x (chroma_h + 1), from corner -1
};

// Into `into`, taking the picture's planes where they are already what drawing reads (its
// other buffers are reused: a fresh 4K picture's megabytes would otherwise be new pages,
// faulted in and zeroed by the kernel, for every picture). Both are left as they were when the
// picture is refused.
std::expected<void, std::string> prepare_picture(kt_video::DecodedPicture&& p,
                                                 PreparedPicture& into);

// A stacked 4:4:4 picture's full planes, w x h each, taken apart with integer loads (a blank
// auxiliary view reconstructs chroma from the main view, luma-guided, as the GPU pass does).
// The picture must have passed check_picture.
void recombine_stacked(const kt_video::DecodedPicture& stacked, std::vector<uint8_t>& y,
                       std::vector<uint8_t>& u, std::vector<uint8_t>& v);

// The picture into the window rectangle (x, y, w, h) from the source rectangle (fractions of
// the picture), opaque, choosing one-to-one, area or bilinear by the scale as the GPU does.
// Makes the picture's guides on the first draw that needs them.
void draw_picture(PreparedPicture& picture, const BgraTarget& target, int32_t x, int32_t y,
                  int32_t w, int32_t h, const RectF& source);

class CpuCanvas {
public:
    void resize(uint32_t width, uint32_t height);
    std::expected<void, std::string> upload_frame(kt_video::DecodedPicture&& picture);
    std::expected<void, std::string> set_cursor_image(const std::vector<uint8_t>& rgba,
                                                      uint32_t width, uint32_t height,
                                                      int32_t hot_x, int32_t hot_y);
    void set_sprite(uint32_t id, const PointerSprite& sprite);
    void remove_sprite(uint32_t id) { sprites_.erase(id); }
    bool has_sprite(uint32_t id) const { return sprites_.contains(id); }

    // One frame into `target` (the client size). When the target is the one the last draw
    // wrote, its contents must be what that draw left: only the overlays are redrawn then.
    void draw(std::optional<std::pair<float, float>> cursor, const DrawView& view,
              const BgraTarget& target);
    // The caller's buffer was replaced or written by someone else, even at the same address:
    // the next draw converts the picture again.
    void forget_target() { target_key_.reset(); }

    uint32_t picture_width() const { return has_picture_ ? picture_.width : 0; }
    uint32_t picture_height() const { return has_picture_ ? picture_.height : 0; }
    uint32_t client_width() const { return client_w_; }
    uint32_t client_height() const { return client_h_; }
    const DrawOutcome& outcome() const { return outcome_; }
    void set_sharpening(uint8_t level) { sharpening_ = level; }
    void set_cursor_reference_width(uint32_t width) { cursor_reference_w_ = width; }
    // How many times a picture has been converted: once per picture, geometry and target.
    uint64_t layer_draws() const { return layer_draws_; }

private:
    struct Image {
        std::vector<uint8_t> rgba;
        uint32_t width = 0;
        uint32_t height = 0;
        int32_t anchor_x = 0;
        int32_t anchor_y = 0;
    };
    struct LayerKey {
        uint64_t picture = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        ZoomView view;
        bool operator==(const LayerKey&) const = default;
    };
    struct TargetKey {
        uint8_t* data = nullptr;
        std::size_t stride = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        bool operator==(const TargetKey&) const = default;
    };
    // Target pixels an overlay is about to cover.
    struct Saved {
        RectI rect;
        std::vector<uint8_t> pixels;
    };
    void draw_navigator(const ZoomView& view, const BgraTarget& target);
    void save_under(const BgraTarget& target, float x, float y, float w, float h);
    void restore_under(const BgraTarget& target);
    void fill(const BgraTarget& target, const FillPiece& piece);

    PreparedPicture picture_;
    bool has_picture_ = false;
    uint64_t generation_ = 0;
    uint32_t client_w_ = 1;
    uint32_t client_h_ = 1;
    std::optional<LayerKey> layer_key_;
    std::optional<TargetKey> target_key_;
    std::vector<Saved> under_; // reused; the first under_used_ are in force
    std::size_t under_used_ = 0;
    std::vector<uint8_t> thumbnail_;
    std::optional<LayerKey> thumbnail_key_;
    uint64_t layer_draws_ = 0;
    std::optional<Image> cursor_;
    uint32_t cursor_reference_w_ = 0;
    std::map<uint32_t, Image> sprites_;
    uint8_t sharpening_ = 1;
    DrawOutcome outcome_;
};

} // namespace kt_render
