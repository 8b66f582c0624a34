#pragma once
// What the capture thread's tests share: a link section of their own with a writer that behaves
// like the plug-in, and a process-capture platform whose sessions and captures the test sets.

#include "kt_audio/loopback.hpp"
#include "kt_link_shm/section.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#ifdef _WIN32
#include <process.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif
#include <utility>
#include <vector>

namespace kt_audio::testing {

// The plug-in's side of the section, reduced to what the capture reads.
class VidoWriter {
public:
    VidoWriter() {
        static std::atomic<int> counter{0};
        name_ = "KtTestCapture." + std::to_string(getpid()) + "." +
                std::to_string(counter.fetch_add(1));
        remove();
        ring_.emplace(kt_link_shm::LinkRing::open(name_).value());
    }
    VidoWriter(const VidoWriter&) = delete;
    VidoWriter& operator=(const VidoWriter&) = delete;
    ~VidoWriter() { remove(); }

    const std::string& name() const { return name_; }

    // A new stream at `rate`, alive as of `heartbeat_ns`.
    void start(std::uint32_t rate, std::uint64_t heartbeat_ns) {
        auto& h = ring_->header();
        kt_link_shm::store_shared(h.sample_rate, rate);
        kt_link_shm::store_shared(h.frames_written, std::uint64_t{0});
        std::atomic_ref<std::uint32_t>(h.generation).fetch_add(1);
        kt_link_shm::store_shared(h.owner, std::uint64_t{4242});
        beat(heartbeat_ns);
    }
    void beat(std::uint64_t heartbeat_ns) {
        kt_link_shm::store_shared(ring_->header().heartbeat_ns, heartbeat_ns);
    }
    void write(const std::vector<float>& interleaved) {
        auto& h = ring_->header();
        const std::uint64_t base = kt_link_shm::load_shared(h.frames_written);
        for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
            kt_link_shm::store_shared(ring_->frame_cell(base + i / 2),
                                      kt_link_shm::pack_frame(interleaved[i], interleaved[i + 1]));
        }
        kt_link_shm::store_shared(h.frames_written, base + interleaved.size() / 2);
    }

private:
    // POSIX objects outlive their users; the Windows build's test sections are the process's.
    void remove() const {
#ifndef _WIN32
        shm_unlink(kt_link_shm::section_object_name(name_).c_str());
#endif
    }

    std::string name_;
    std::optional<kt_link_shm::LinkRing> ring_;
};

class FakePlatform final : public LoopbackPlatform {
public:
    struct Started {
        std::uint32_t pid;
        std::uint32_t rate;
    };

    SessionMeterReading reading;
    std::optional<std::string> refuse; // the error text of every start while set
    std::vector<Started> starts;
    std::vector<std::uint32_t> meter_reads;
    // The running capture's shared part: the test writes its ring and sets its ended flag.
    std::shared_ptr<LoopbackCapture::Shared> current;
    std::shared_ptr<std::atomic<int>> stopped = std::make_shared<std::atomic<int>>(0);

    SessionMeterReading read_daw_session_meter(std::span<const std::uint32_t> pids) override {
        meter_reads.push_back(static_cast<std::uint32_t>(pids.size()));
        return reading;
    }
    std::expected<std::unique_ptr<LoopbackCapture>, std::string>
    start_process_loopback(std::uint32_t pid, std::uint32_t rate, WakeSender) override {
        if (refuse) {
            return std::unexpected(*refuse);
        }
        starts.push_back({pid, rate});
        current = std::make_shared<LoopbackCapture::Shared>(rate);
        return std::make_unique<LoopbackCapture>(current, rate, pid,
                                                 [stopped = stopped] { ++*stopped; });
    }
};

} // namespace kt_audio::testing
