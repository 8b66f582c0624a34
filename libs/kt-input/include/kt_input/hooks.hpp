#pragma once
// What happens at the host's own desk: the hook thread "kt-host-hooks" watches the X server's raw
// input on the root window and publishes when the host user last touched mouse or keyboard, so
// that the host session engine lets the host's user take control back from a guest. Our own
// injected input never counts (see ledger.hpp).

#include "kt_core/thread.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kt_input {

// 0 until the first real input; then the milliseconds from the input time base to the last real
// input, plus 1. Written by the hook thread, read by anyone.
uint64_t last_host_input_ms();
// Milliseconds since the input time base (fixed on first use).
uint64_t input_clock_ms();
// The host user's idle time, or none before any real input.
std::optional<uint64_t> host_idle_ms();

// The hook thread's decisions, apart from X so that tests drive them.
struct HookState {
    std::optional<std::pair<int32_t, int32_t>> last_position;
};
enum class RawKind : uint8_t { Motion, Button, Key };
// Whether this event is the host user's input; keeps the last pointer position. A motion of 3
// pixels or less from the last stored point is drift, and injected motion only moves the point.
bool note_raw_event(HookState& state, RawKind kind, bool injected, int32_t x, int32_t y);

class HookThread;
// Starts watching the display (null: $DISPLAY). Fails when the display or its XInput2 cannot be
// had ("low-level hooks unavailable: …"), or no thread can be started ("spawn hook thread").
std::expected<HookThread, std::string> start_hook_thread(const char* display_name = nullptr);

class HookThread {
public:
    HookThread(HookThread&&) noexcept;
    HookThread& operator=(HookThread&&) noexcept;
    // Stops and joins the thread.
    ~HookThread();

private:
    friend std::expected<HookThread, std::string> start_hook_thread(const char*);
    HookThread() = default;
    int quit_fd_ = -1;
    kt_core::JoinHandle thread_;
};

} // namespace kt_input
