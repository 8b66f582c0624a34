#pragma once
// What the host's capture thread needs to record the DAW without its plug-in: the DAW's
// processes (from the DAW integration's locator), the sound sessions those processes own, and a
// capture of one process tree that runs on a thread of its own and hands samples over a
// wait-free ring. The platform supplies the meter and the capture; the capture thread owns them
// and calls them only from itself.

#include "kt_core/channel.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_audio {

// The DAW as its locator found it: the main process and its helpers (plug-in hosts, engines).
struct DawTarget {
    std::vector<std::uint32_t> pids;
    std::uint32_t root = 0;
    std::uint8_t flags = 0; // the locator's own; the audio capture does not use it

    bool operator==(const DawTarget&) const = default;
};

// Takes a fresh look at the system's processes on every call; nothing when no DAW runs.
using DawLocator = std::function<std::optional<DawTarget>()>;

struct SessionEntry {
    std::uint32_t pid = 0;
    bool active = false;
    bool operator==(const SessionEntry&) const = default;
};

struct SessionMeterReading {
    std::vector<SessionEntry> sessions; // distinct (pid, active) pairs in the order met
    std::optional<std::uint32_t> rate;  // of the device that plays the DAW
    float peak = 0;
    bool session_found = false;
    bool active_found = false;
};

// Processes with active sessions first, then those with idle ones, then the rest, each group in
// the order of pids; no process twice.
std::vector<std::uint32_t> order_capture_candidates(std::span<const std::uint32_t> pids,
                                                    std::span<const SessionEntry> sessions);

// Single-producer single-consumer ring of interleaved stereo floats. Positions count modulo
// twice the capacity so that a full ring and an empty one differ.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity_floats);

    // Producer: writes the whole batch or nothing, so a packet is never split. Never allocates
    // or waits.
    bool write(std::span<const float> samples);
    bool write_silence(std::size_t floats);
    // Consumer: appends every whole frame held, in at most two copies.
    void drain(std::vector<float>& out);

    std::size_t capacity() const { return storage_.size(); }
    std::size_t held() const;

private:
    std::size_t free_space(std::uint64_t write) const;
    std::uint64_t advance(std::uint64_t position, std::size_t n) const;

    std::vector<float> storage_;
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

// The owner's handle of one running process capture. Destroying it stops the capture's thread
// and joins it (through `stop`, given by whoever started it).
class LoopbackCapture {
public:
    struct Shared {
        explicit Shared(std::size_t capacity_floats) : ring(capacity_floats) {}
        SampleRing ring;
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        std::atomic<std::uint64_t> dropped_frames{0};
    };

    LoopbackCapture(std::shared_ptr<Shared> shared, std::uint32_t rate, std::uint32_t pid,
                    std::move_only_function<void()> join);
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;
    ~LoopbackCapture();

    void drain(std::vector<float>& out) { shared_->ring.drain(out); }
    bool ended() const { return shared_->ended.load(std::memory_order_acquire); }
    std::uint32_t rate() const { return rate_; }
    std::uint32_t pid() const { return pid_; }

private:
    std::shared_ptr<Shared> shared_;
    std::uint32_t rate_;
    std::uint32_t pid_;
    std::move_only_function<void()> join_;
};

struct Wake {};
using WakeSender = kt_core::Sender<Wake>;

// The platform side of the fallback. Both calls run on the capture thread.
class LoopbackPlatform {
public:
    virtual ~LoopbackPlatform() = default;
    // Never fails: whatever cannot be read is left out of the reading.
    virtual SessionMeterReading read_daw_session_meter(std::span<const std::uint32_t> pids) = 0;
    // Float stereo of the process and its children at `rate`; `wake` is nudged after every
    // batch. An error text when it cannot start.
    virtual std::expected<std::unique_ptr<LoopbackCapture>, std::string>
    start_process_loopback(std::uint32_t pid, std::uint32_t rate, WakeSender wake) = 0;
};

// On this system's sound server.
std::shared_ptr<LoopbackPlatform> system_loopback_platform();

} // namespace kt_audio
