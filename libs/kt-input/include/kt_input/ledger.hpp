#pragma once
// How the hooks tell our own injected input from the host user's. X delivers every synthetic
// event through the XTest device, ours and those of other local tools alike (a VNC server, a
// macro tool, xdotool), and only ours must be ignored. So the injector notes each event before it
// sends it, and the hook thread claims a noted event for each matching XTest event it sees; an
// XTest event nobody noted is the host user's. Shared by the injection and hook threads; every
// operation takes one short lock.

#include <cstdint>
#include <deque>
#include <mutex>

namespace kt_input {

enum class InjectedKind : uint8_t { Motion, Button, Key };

class InjectionLedger {
public:
    // `detail`: the X button number or keycode, and the press flag in bit 8 (0 for motion).
    void expect(InjectedKind kind, uint32_t detail, uint64_t now_ms);
    // True when this XTest event was noted (and forgets that note).
    bool claim(InjectedKind kind, uint32_t detail, uint64_t now_ms);
    size_t pending() const;
    // Forgets every note: for a hook that starts listening, which never sees the events injected
    // before it did, so their notes could only swallow the user's own input.
    void clear();

private:
    struct Entry {
        InjectedKind kind;
        uint32_t detail;
        uint64_t at_ms;
    };
    void expire(uint64_t now_ms);

    mutable std::mutex m_;
    std::deque<Entry> entries_;
};

// The process's ledger, shared by every injector and the hook thread.
InjectionLedger& injection_ledger();

} // namespace kt_input
