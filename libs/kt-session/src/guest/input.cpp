#include "input.hpp"

#include "kt_core/log.hpp"
#include "kt_rt/clock.hpp"
#include "kt_session/shared/rt_lane.hpp"
#include "state.hpp"

#include <limits>

namespace kt_session::guest {

namespace {

namespace rm = kt_proto::rt_message;
namespace pm = kt_proto::pointer_motion;
namespace we = window_event;
using kt_transport::Lane;

constexpr const char* kTarget = "kt_session::guest";

// Left, Right, Middle, X1, X2 as bits 1, 2, 4, 8, 16; other numbers hold nothing.
std::uint8_t button_bit(std::uint8_t button) {
    return button < 5 ? static_cast<std::uint8_t>(1U << button) : 0;
}

kt_proto::MouseButton wire_button(std::uint8_t button) {
    return button < 5 ? static_cast<kt_proto::MouseButton>(button) : kt_proto::MouseButton::Left;
}

kt_proto::PointerMotion raw_motion(const we::PointerMotion& m) {
    switch (m.mode) {
    case 1:
        return pm::Relative{static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y)};
    case 2:
        return pm::AbsoluteOn{m.display, m.x, m.y};
    default:
        return pm::Absolute{m.x, m.y};
    }
}

} // namespace

bool GuestInputBatcher::pointer_slot_free(std::uint64_t now_us) const {
    return !pointer_sent_ ||
           (now_us >= last_pointer_us_ && now_us - last_pointer_us_ >= kPointerGapUs);
}

void GuestInputBatcher::emit_pointer(Messages& out, std::uint64_t t_us) {
    mseq_ += 1;
    out.emplace_back(rm::Pointer{iseq_, mseq_, t_us, *pending_motion_});
    pointer_sent_ = true;
    last_pointer_us_ = t_us;
    pointers_out_ += 1;
    pending_motion_.reset();
}

void GuestInputBatcher::flush(Messages& out) {
    if (pending_motion_) {
        emit_pointer(out, pending_motion_us_);
    }
}

void GuestInputBatcher::held_check(Messages& out, std::uint64_t now_us) {
    if (!held_due_ || now_us < held_deadline_us_) {
        return;
    }
    out.emplace_back(rm::Held{iseq_, held_buttons_, {held_keys_.begin(), held_keys_.end()}});
    held_due_ = held_buttons_ != 0 || !held_keys_.empty();
    held_deadline_us_ = now_us + kHeldRepeatUs;
}

void GuestInputBatcher::schedule_held(std::uint64_t now_us) {
    const std::uint64_t deadline = now_us + kFirstHeldUs;
    held_deadline_us_ = held_due_ ? std::min(held_deadline_us_, deadline) : deadline;
    held_due_ = true;
}

GuestInputBatcher::Messages GuestInputBatcher::motion(const we::PointerMotion& m,
                                                      std::uint64_t now_us) {
    Messages out;
    motions_in_ += 1;
    kt_proto::PointerMotion next = raw_motion(m);
    if (pending_motion_) {
        const auto* old_rel = std::get_if<pm::Relative>(&*pending_motion_);
        const auto* new_rel = std::get_if<pm::Relative>(&next);
        if (old_rel != nullptr && new_rel != nullptr) {
            const std::int32_t dx = std::int32_t{old_rel->dx} + new_rel->dx;
            const std::int32_t dy = std::int32_t{old_rel->dy} + new_rel->dy;
            constexpr std::int32_t lo = std::numeric_limits<std::int16_t>::min();
            constexpr std::int32_t hi = std::numeric_limits<std::int16_t>::max();
            if (dx >= lo && dx <= hi && dy >= lo && dy <= hi) {
                next = pm::Relative{static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy)};
            } else {
                flush(out);
            }
        } else if (old_rel == nullptr && new_rel == nullptr) {
            // Only the latest position matters.
        } else {
            flush(out);
        }
    }
    pending_motion_ = next;
    pending_motion_us_ = now_us;
    if (pointer_slot_free(now_us)) {
        emit_pointer(out, now_us);
    }
    return out;
}

GuestInputBatcher::Messages GuestInputBatcher::button(std::uint32_t display_tag,
                                                      std::uint32_t display_index,
                                                      std::uint8_t button, bool down,
                                                      std::uint16_t x, std::uint16_t y,
                                                      std::uint64_t now_us) {
    Messages out;
    const std::uint8_t bit = button_bit(button);
    held_buttons_ =
        down ? (held_buttons_ | bit) : (held_buttons_ & static_cast<std::uint8_t>(~bit));
    schedule_held(now_us);
    flush(out);
    iseq_ += 1;
    inputs_out_ += 1;
    out.emplace_back(rm::Button{iseq_, now_us,
                                display_tag == 1 ? std::optional(display_index) : std::nullopt,
                                wire_button(button), down, x, y});
    held_check(out, now_us);
    return out;
}

GuestInputBatcher::Messages GuestInputBatcher::wheel(std::int16_t dx, std::int16_t dy,
                                                     std::uint64_t now_us) {
    Messages out;
    if (dx == 0 && dy == 0) {
        return out;
    }
    flush(out);
    iseq_ += 1;
    inputs_out_ += 1;
    out.emplace_back(rm::Wheel{iseq_, now_us, dx, dy});
    held_check(out, now_us);
    return out;
}

GuestInputBatcher::Messages GuestInputBatcher::key(const we::Key& k, std::uint64_t now_us) {
    Messages out;
    const bool down = k.down != 0;
    const bool changed = down ? held_keys_.insert(k.vk).second : held_keys_.erase(k.vk) > 0;
    if (changed) {
        schedule_held(now_us);
    }
    flush(out);
    iseq_ += 1;
    inputs_out_ += 1;
    out.emplace_back(
        rm::Key{iseq_, now_us, kt_proto::KeyEvent{k.vk, k.scancode, k.extended != 0, down}});
    held_check(out, now_us);
    return out;
}

GuestInputBatcher::Messages GuestInputBatcher::tick(std::uint64_t now_us) {
    Messages out;
    if (pending_motion_ && pointer_slot_free(now_us)) {
        flush(out);
    }
    held_check(out, now_us);
    return out;
}

GuestInputBatcher::Messages GuestInputBatcher::release_all() {
    Messages out;
    held_buttons_ = 0;
    held_keys_.clear();
    held_due_ = false;
    flush(out);
    iseq_ += 1;
    inputs_out_ += 1;
    out.emplace_back(rm::ReleaseAll{iseq_});
    return out;
}

kt_proto::PointerMotion to_motion(const we::PointerMotion& motion, std::uint32_t display_tag,
                                  std::uint32_t display_index) {
    if (motion.mode == 0 && display_tag == 1) {
        return pm::AbsoluteOn{static_cast<std::uint8_t>(display_index & 0xFF), motion.x, motion.y};
    }
    return raw_motion(motion);
}

std::vector<std::uint8_t> encode_input_lane_message(std::uint32_t number,
                                                    const kt_proto::PointerMotion& motion) {
    kt_proto::Bytes out;
    kt_proto::encode(number, out);
    kt_proto::encode(motion, out);
    return out;
}

void send_rt_tick(GuestState& s, std::uint64_t now_us) {
    if (!s.rt_lane || !s.rt_lane->sending) {
        return;
    }
    for (auto& packet : kt_proto::rt_send_tick(*s.rt_lane, now_us)) {
        s.out.sends.push_back({Lane::Rt, std::move(packet)});
    }
}

namespace {

bool rt_live(const GuestState& s) {
    return s.rt_lane && lane_live(*s.rt_lane);
}

// The batcher's messages go out at once; each click pressed is the start of a latency sample.
void queue_rt(GuestState& s, GuestInputBatcher::Messages messages, std::uint64_t now_us) {
    std::optional<std::uint32_t> pressed;
    for (auto& m : messages) {
        if (const auto* press = std::get_if<rm::Button>(&m); press != nullptr && press->down) {
            s.click_latency.record_click(press->display, press->t_us, press->iseq);
            pressed = press->iseq;
        }
        s.rt_lane->sender.push(std::move(m));
    }
    const std::size_t before = s.out.sends.size();
    send_rt_tick(s, now_us);
    if (pressed) {
        KT_LOG_DEBUG(kLatencyTarget, "press {}: from the window at {} us, {} rt packets at {} us",
                     *pressed, now_us, s.out.sends.size() - before, kt_rt::now_us());
    }
}

} // namespace

bool forward_guest_input(GuestState& s, const WindowEvent& event, const InputRoute& route,
                         std::uint64_t now_us) {
    const bool live = rt_live(s);
    return std::visit(
        [&](const auto& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, we::PointerMotion>) {
                if (!route.control_held && !route.motion_allowed) {
                    return true;
                }
                we::PointerMotion tagged = e;
                if (e.mode == 0 && route.display_tag == 1) {
                    tagged.mode = 2;
                    tagged.display = static_cast<std::uint8_t>(route.display_index & 0xFF);
                }
                if (live) {
                    queue_rt(s, s.batcher.motion(tagged, now_us), now_us);
                } else {
                    s.lane_input_counter += 1;
                    s.out.sends.push_back(
                        {Lane::Input, encode_input_lane_message(
                                          s.lane_input_counter,
                                          to_motion(e, route.display_tag, route.display_index))});
                }
                return true;
            } else if constexpr (std::is_same_v<E, we::MouseButton>) {
                if (!route.control_held) {
                    return true;
                }
                s.files.last_live_input = kt_core::Clock::now();
                if (live) {
                    queue_rt(s,
                             s.batcher.button(route.display_tag, route.display_index, e.button,
                                              e.down, e.x, e.y, now_us),
                             now_us);
                } else if (route.display_tag == 1) {
                    s.out.ctrl(kt_proto::cm::ButtonOn{route.display_index, wire_button(e.button),
                                                      e.down, e.x, e.y});
                } else {
                    s.out.ctrl(kt_proto::cm::Button{wire_button(e.button), e.down, e.x, e.y});
                }
                return true;
            } else if constexpr (std::is_same_v<E, we::Wheel>) {
                if (!route.control_held) {
                    return true;
                }
                s.files.last_live_input = kt_core::Clock::now();
                if (live) {
                    queue_rt(s, s.batcher.wheel(e.dx, e.dy, now_us), now_us);
                } else {
                    s.out.ctrl(kt_proto::cm::Wheel{e.dx, e.dy});
                }
                return true;
            } else if constexpr (std::is_same_v<E, we::Key>) {
                if (!route.control_held) {
                    return true;
                }
                s.files.last_live_input = kt_core::Clock::now();
                if (live) {
                    queue_rt(s, s.batcher.key(e, now_us), now_us);
                } else {
                    s.out.ctrl(kt_proto::cm::Key{
                        kt_proto::KeyEvent{e.vk, e.scancode, e.extended != 0, e.down != 0}});
                }
                return true;
            } else if constexpr (std::is_same_v<E, we::FocusLost>) {
                if (!route.control_held) {
                    return true;
                }
                if (live) {
                    queue_rt(s, s.batcher.release_all(), now_us);
                } else {
                    s.out.ctrl(kt_proto::cm::ReleaseAll{});
                }
                return true;
            } else {
                return false;
            }
        },
        event);
}

void release_rt_input(GuestState& s, std::uint64_t now_us) {
    if (rt_live(s)) {
        queue_rt(s, s.batcher.release_all(), now_us);
    }
}

void on_repeat_tick(GuestState& s, std::uint64_t now_us) {
    send_rt_tick(s, now_us);
}

void on_input_tick(GuestState& s, std::uint64_t now_us) {
    if (!rt_live(s)) {
        return;
    }
    queue_rt(s, s.batcher.tick(now_us), now_us);
}

void on_rt_open(GuestState& s, std::uint64_t now_us) {
    s.rt_lane = kt_proto::RtLane::create();
    s.batcher = GuestInputBatcher{};
    send_rt_tick(s, now_us);
}

void on_rt_data(GuestState& s, kt_proto::ByteView bytes, std::uint64_t now_us) {
    if (!s.rt_lane) {
        return;
    }
    for (auto& delivery : kt_proto::rt_receive(*s.rt_lane, bytes, now_us)) {
        if (auto* pointers = std::get_if<rm::Pointers>(&delivery.message)) {
            if (s.host.show_pointers) {
                s.host.pointer_list = std::move(pointers->list);
                update_pointer_overlays(s);
            }
        } else {
            KT_LOG_TRACE(kTarget, "rt event {}", delivery.message.index());
        }
    }
    send_rt_tick(s, now_us);
}

} // namespace kt_session::guest
