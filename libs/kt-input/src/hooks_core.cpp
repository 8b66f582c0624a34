#include "kt_input/hooks.hpp"
#include "kt_rt/clock.hpp"

#include <cstdlib>

namespace kt_input {
namespace {

constexpr int32_t kDriftPixels = 3;

std::atomic<uint64_t> g_last_input_ms{0};

uint64_t time_base_us() {
    static const uint64_t base = kt_rt::now_us();
    return base;
}

} // namespace

uint64_t input_clock_ms() {
    return (kt_rt::now_us() - time_base_us()) / 1000;
}

uint64_t last_host_input_ms() {
    return g_last_input_ms.load(std::memory_order_relaxed);
}

std::optional<uint64_t> host_idle_ms() {
    const uint64_t last = last_host_input_ms();
    if (last == 0) {
        return std::nullopt;
    }
    const uint64_t now = input_clock_ms() + 1;
    return now > last ? now - last : 0;
}

namespace detail {
void note_input() {
    g_last_input_ms.store(input_clock_ms() + 1, std::memory_order_relaxed);
}
} // namespace detail

bool note_raw_event(HookState& state, RawKind kind, bool injected, int32_t x, int32_t y) {
    if (injected) {
        if (kind == RawKind::Motion) {
            state.last_position = {x, y};
        }
        return false;
    }
    if (kind != RawKind::Motion) {
        return true;
    }
    if (!state.last_position) {
        state.last_position = {x, y};
        return false;
    }
    const auto [lx, ly] = *state.last_position;
    if (std::abs(x - lx) <= kDriftPixels && std::abs(y - ly) <= kDriftPixels) {
        return false;
    }
    state.last_position = {x, y};
    return true;
}

} // namespace kt_input
