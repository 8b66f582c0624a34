#include "kt_render/overlay.hpp"

#include <algorithm>
#include <cmath>

namespace kt_render {

std::vector<SpritePosition> sprite_positions(std::span<const VisiblePointer> visible,
                                             const DesktopRect& rect,
                                             const std::map<uint32_t, HotSpot>& hot_spots) {
    std::vector<SpritePosition> out;
    const auto w = static_cast<uint64_t>(std::max(rect.width - 1, 0));
    const auto h = static_cast<uint64_t>(std::max(rect.height - 1, 0));
    for (const VisiblePointer& v : visible) {
        const auto alpha =
            static_cast<uint8_t>(std::clamp(std::round(v.alpha * 255.0F), 0.0F, 255.0F));
        if (alpha == 0) {
            continue;
        }
        HotSpot hot;
        if (const auto it = hot_spots.find(v.pointer.id); it != hot_spots.end()) {
            hot = it->second;
        }
        const auto px = static_cast<int32_t>((v.pointer.x * w + 32767) / 65535);
        const auto py = static_cast<int32_t>((v.pointer.y * h + 32767) / 65535);
        out.push_back({v.pointer.id, rect.x + px - hot.x, rect.y + py - hot.y, alpha});
    }
    std::ranges::sort(out, {}, &SpritePosition::id);
    return out;
}

std::vector<SpriteOp> plan_sprite_ops(const std::map<uint32_t, SpriteRecord>& records,
                                      std::span<const std::pair<uint32_t, std::string>> labels,
                                      std::span<const SpritePosition> positions) {
    std::vector<SpriteOp> ops;
    for (const auto& [id, record] : records) {
        const bool labelled =
            std::ranges::any_of(labels, [id = id](const auto& l) { return l.first == id; });
        if (!labelled) {
            ops.emplace_back(sprite_op::Destroy{id});
        }
    }
    std::vector<std::pair<uint32_t, std::string>> sorted(labels.begin(), labels.end());
    std::ranges::stable_sort(sorted, {}, &std::pair<uint32_t, std::string>::first);
    for (const auto& [id, name] : sorted) {
        std::optional<SpriteShown> shown;
        const auto record = records.find(id);
        if (record != records.end() && record->second.name == name) {
            shown = record->second.shown;
        } else {
            if (record != records.end()) {
                ops.emplace_back(sprite_op::Destroy{id});
            }
            ops.emplace_back(sprite_op::Create{id, name});
        }
        const auto at = std::ranges::find(positions, id, &SpritePosition::id);
        if (at != positions.end()) {
            const SpriteShown want{at->x, at->y, at->alpha};
            if (shown != want) {
                ops.emplace_back(sprite_op::Show{id, at->x, at->y, at->alpha});
            }
        } else if (shown) {
            ops.emplace_back(sprite_op::Hide{id});
        }
    }
    return ops;
}

void record_sprite_ops(std::map<uint32_t, SpriteRecord>& records, std::span<const SpriteOp> ops) {
    for (const SpriteOp& op : ops) {
        if (const auto* c = std::get_if<sprite_op::Create>(&op)) {
            records[c->id] = SpriteRecord{c->name, std::nullopt};
        } else if (const auto* s = std::get_if<sprite_op::Show>(&op)) {
            if (auto it = records.find(s->id); it != records.end()) {
                it->second.shown = SpriteShown{s->x, s->y, s->alpha};
            }
        } else if (const auto* h = std::get_if<sprite_op::Hide>(&op)) {
            if (auto it = records.find(h->id); it != records.end()) {
                it->second.shown.reset();
            }
        } else if (const auto* d = std::get_if<sprite_op::Destroy>(&op)) {
            records.erase(d->id);
        }
    }
}

float overlay_scale(std::optional<uint32_t> dpi) {
    if (!dpi) {
        return 1.0F;
    }
    return std::clamp(static_cast<float>(*dpi) / 96.0F, 1.0F, 4.0F);
}

} // namespace kt_render
