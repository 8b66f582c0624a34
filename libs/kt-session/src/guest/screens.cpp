// g++ 12 at -O2 reports the decoder message variant built for a send as maybe-uninitialized, a
// known false positive of its variant storage; every alternative is fully initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "screens.hpp"

#include "kt_core/log.hpp"
#include "kt_rt/mmcss.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace kt_session::guest {

namespace {

constexpr const char* kTarget = "kt_session::guest";

void stream_window_input_main(kt_core::Sender<std::pair<std::uint32_t, WindowEvent>> out,
                              kt_core::Receiver<WindowEvent> in, std::uint32_t display) {
    // The clicks and keys of a display's window pass here: in the class of the rest of the
    // guest's input path, not behind ordinary busy threads.
    const auto registration = kt_rt::join_mmcss("Pro Audio", false);
    for (;;) {
        auto event = in.recv();
        if (!event) {
            return;
        }
        if (!out.send({display, std::move(*event)})) {
            return;
        }
    }
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
    return std::ranges::find(list, value) != list.end();
}

} // namespace

StreamFormat format_of(const kt_proto::cm::StreamInfo& description) {
    const auto codec = static_cast<kt_video::VideoCodec>(static_cast<uint8_t>(description.codec));
    return StreamFormat{codec, description.layout.value != 0};
}

void send_format(StreamReceiveState& stream, const StreamFormat& format) {
    if (stream.format_sent == format) {
        return;
    }
    stream.format_sent = format;
    (void)stream.decoder.send(decoder_message::SetFormat{format});
}

bool Screens::listed(std::uint32_t display) const {
    return std::ranges::any_of(displays, [&](const auto& d) { return d.index == display; });
}

std::vector<std::uint32_t> Screens::wanted_displays() const {
    if (!per_display_windows) {
        return {selected_display};
    }
    std::vector<std::uint32_t> wanted;
    for (std::size_t i = 0; i < displays.size() && i < kMaxShownDisplays; ++i) {
        wanted.push_back(displays[i].index);
    }
    if (!contains(wanted, selected_display)) {
        wanted.insert(wanted.begin(), selected_display);
        if (wanted.size() > kMaxShownDisplays) {
            wanted.resize(kMaxShownDisplays);
        }
    }
    return wanted;
}

kt_proto::ControlMessage Screens::wanted_message() const {
    return kt_proto::cm::WatchDisplays{wanted_displays(), selected_display};
}

WindowRef Screens::window_for(std::uint32_t display) const {
    if (display == main_display) {
        return single_window;
    }
    const auto it = windows.find(display);
    return it == windows.end() ? nullptr : it->second;
}

std::vector<std::pair<std::uint32_t, WindowRef>> Screens::window_list() const {
    std::vector<std::pair<std::uint32_t, WindowRef>> list;
    if (single_window) {
        list.emplace_back(main_display, single_window);
    }
    for (const auto& [display, window] : windows) {
        list.emplace_back(display, window);
    }
    return list;
}

std::string Screens::window_title(std::uint32_t display) const {
    const auto it =
        std::ranges::find_if(displays, [&](const auto& d) { return d.index == display; });
    const uint64_t position = it != displays.end()
                                  ? static_cast<uint64_t>(it - displays.begin()) + 1
                                  : static_cast<uint64_t>(display) + 1;
    return fmt::format("{} — Écran {}", host_name, position);
}

void Screens::open_stream_windows() {
    per_display_windows = true;
    main_display = selected_display;
    std::vector<kt_render::DisplayOrigin> origins;
    origins.reserve(displays.size());
    for (const auto& d : displays) {
        origins.push_back({d.index, d.x, d.y});
    }
    const std::vector<kt_render::Monitor> monitors =
        list_monitors ? list_monitors() : std::vector<kt_render::Monitor>{};
    const std::vector<kt_render::StreamPlacement> placements =
        kt_render::place_stream_windows(origins, monitors);
    fullscreen_placement = std::ranges::any_of(placements, [](const auto& p) { return p.alone; });
    const auto placement_of = [&](std::uint32_t display) -> const kt_render::StreamPlacement* {
        const auto it = std::ranges::find_if(
            placements, [&](const auto& p) { return p.display_index == display; });
        return it != placements.end() ? &*it : nullptr;
    };
    for (const std::uint32_t display : wanted_displays()) {
        const kt_render::StreamPlacement* place = placement_of(display);
        const std::optional<WindowRect> rect =
            place ? std::optional(WindowRect{place->x, place->y, place->width, place->height})
                  : std::nullopt;
        const bool alone = place != nullptr && place->alone;
        if (display == main_display) {
            if (single_window && rect) {
                if (single_window->fullscreen()) {
                    single_window->set_fullscreen(false);
                }
                single_window->set_placement(rect);
                if (alone) {
                    single_window->set_fullscreen(true);
                }
            }
            continue;
        }
        if (!windows_allowed || windows.contains(display) || !open_window) {
            continue;
        }
        StreamWindowConfig config = window_config;
        config.title = window_title(display);
        config.position = rect;
        config.start_maximized = false;
        auto opened = open_window(config);
        if (!opened) {
            KT_LOG_WARN(kTarget, "window for host display {}: {}", display, opened.error());
            continue;
        }
        WindowRef window = opened->window;
        if (shortcuts) {
            window->set_shortcuts(*shortcuts);
        }
        if (view_option) {
            window->set_view_option(*view_option);
        }
        if (sharpening) {
            window->set_sharpening(*sharpening);
        }
        window->set_control_held(control_mirror);
        window->set_pointers_shown(pointers_mirror);
        if (cursor_image) {
            window->set_cursor_shape(*cursor_image);
        }
        if (alone) {
            window->set_fullscreen(true);
        }
        if (auto forward = kt_core::spawn("kt-stream-window-input",
                                          [out = window_events, in = opened->events, display] {
                                              stream_window_input_main(out, in, display);
                                          })) {
            forward->detach();
        }
        windows.emplace(display, std::move(window));
    }
}

void Screens::close_stream_windows() {
    per_display_windows = false;
    for (auto& [display, stream] : decoders) {
        if (stream.slot) {
            stream.slot->set(nullptr);
        }
    }
    windows.clear();
    if (fullscreen_placement && single_window) {
        single_window->set_fullscreen(false);
    }
    fullscreen_placement = false;
    main_display = selected_display;
}

std::optional<kt_proto::ControlMessage>
Screens::set_display_list(std::vector<kt_proto::DisplayLayoutEntry> list, Instant now) {
    const std::size_t before = displays.size();
    displays = std::move(list);
    if (displays.size() < 2) {
        if (before >= 2) {
            close_stream_windows();
        }
        return std::nullopt;
    }
    if (before < 2) {
        std::uint32_t chosen = displays.front().index;
        if (single_display_hint && listed(*single_display_hint)) {
            chosen = *single_display_hint;
        } else if (auto primary =
                       std::ranges::find_if(displays, [](const auto& d) { return d.primary; });
                   primary != displays.end()) {
            chosen = primary->index;
        }
        selected_display = chosen;
        main_display = chosen;
        if (per_display_windows) {
            open_stream_windows();
        }
    } else if (!listed(selected_display)) {
        selected_display = displays.front().index;
        if (!per_display_windows) {
            main_display = selected_display;
        }
    }
    std::erase_if(windows, [&](const auto& entry) { return !listed(entry.first); });
    std::erase_if(descriptions, [&](const auto& entry) { return !listed(entry.first); });
    frame_numbers.clear();
    sync_decoders(now);
    return wanted_message();
}

std::optional<kt_proto::ControlMessage>
Screens::set_live_displays(std::vector<std::uint32_t> live_list, std::vector<std::uint32_t> gone) {
    live = std::move(live_list);
    unavailable = std::move(gone);
    if (per_display_windows || live.empty() || contains(live, selected_display) ||
        !contains(unavailable, selected_display)) {
        return std::nullopt;
    }
    selected_display = live.front();
    main_display = selected_display;
    sync_decoders(kt_core::Clock::now());
    return wanted_message();
}

void Screens::set_stream_description(const kt_proto::cm::StreamInfo& description) {
    const std::uint32_t display = description.display;
    const StreamFormat format = format_of(description);
    if (!multi()) {
        single_display_hint = display;
        if (single_stream) {
            send_format(*single_stream, format);
        }
        return;
    }
    // Kept only for listed displays: a host naming display after display cannot grow the map.
    if (listed(display)) {
        descriptions[display] = description;
    }
    if (single_stream) {
        send_format(*single_stream, format);
    }
    if (contains(wanted_displays(), display)) {
        send_format(decoder_for(display), format);
    }
}

void Screens::set_cursor(const CursorState& state) {
    if (!multi()) {
        if (single_window) {
            single_window->set_cursor_state(state);
        }
        return;
    }
    for (const auto& [display, window] : window_list()) {
        CursorState copy = state;
        if (display != selected_display) {
            copy.visible = false;
            copy.captured = false;
        }
        window->set_cursor_state(copy);
    }
}

StreamReceiveState& Screens::decoder_for(std::uint32_t display) {
    if (auto it = decoders.find(display); it != decoders.end()) {
        return it->second;
    }
    StreamReceiveState state = spawn_decoder(window_for(display), display);
    if (auto it = descriptions.find(display); it != descriptions.end()) {
        send_format(state, format_of(it->second));
    }
    return decoders.emplace(display, std::move(state)).first->second;
}

void Screens::sync_decoders(Instant now) {
    const std::vector<std::uint32_t> wanted = wanted_displays();
    for (auto it = decoders.begin(); it != decoders.end();) {
        if (contains(wanted, it->first)) {
            ++it;
            continue;
        }
        StreamReceiveState& stream = it->second;
        stream.close_episode(now);
        retired_totals.lost_total += stream.lost_total;
        retired_totals.episodes += stream.episodes;
        retired_totals.recoveries += stream.recoveries;
        if (auto thread = shutdown_decoder(stream)) {
            retired.push_back(std::move(*thread));
        }
        frame_numbers.erase(it->first);
        it = decoders.erase(it);
    }
    for (auto& [display, stream] : decoders) {
        if (stream.slot) {
            stream.slot->set(window_for(display));
        }
    }
    if (single_stream && single_stream->slot) {
        single_stream->slot->set(single_window);
    }
    std::erase_if(retired, [](kt_core::JoinHandle& handle) {
        if (!handle.finished()) {
            return false;
        }
        (void)handle.join();
        return true;
    });
}

void Screens::shutdown(Instant now) {
    std::vector<kt_core::JoinHandle> threads = std::move(retired);
    retired.clear();
    for (auto& [display, stream] : decoders) {
        stream.close_episode(now);
        if (auto thread = shutdown_decoder(stream)) {
            threads.push_back(std::move(*thread));
        }
    }
    if (single_stream) {
        if (auto thread = shutdown_decoder(*single_stream)) {
            threads.push_back(std::move(*thread));
        }
    }
    // The windows go before the wait: a decoder still works through what was queued for it,
    // which on a slow machine takes seconds, and its window would meanwhile stay on screen on a
    // picture that no longer moves, after the user was told the session is over. Their slots
    // are empty, so no decoder brings a window back.
    windows.clear();
    single_window.reset();
    for (auto& thread : threads) {
        (void)thread.join();
    }
    decoders.clear();
}

} // namespace kt_session::guest
