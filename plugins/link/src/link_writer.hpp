#pragma once
// The Vido plug-in's side of the Vido section: one writer per active instance, of which exactly
// one owns the section at a time. Everything here runs on the host's audio thread except open,
// and none of it allocates, locks or calls into the kernel.

#include "kt_link_shm/section.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kt_link {

class LinkWriter {
public:
    static LinkWriter open(kt_link_shm::LinkRing ring) noexcept;

    // Appends min(left_count, right_count) frames when this instance owns the section, taking it
    // over first when it has no owner or its owner went silent. Returns whether it wrote.
    bool write(const float* left, size_t left_count, const float* right,
               size_t right_count) noexcept;
    void heartbeat() noexcept;
    void set_transport(bool playing, int64_t position, double tempo) noexcept;
    void set_sample_rate(uint32_t rate) noexcept;
    void release() noexcept;

    uint64_t id() const noexcept { return id_; }
    uint32_t rate() const noexcept { return rate_; }
    const kt_link_shm::LinkRing& ring() const noexcept { return ring_; }

private:
    LinkWriter(kt_link_shm::LinkRing ring, uint64_t id) noexcept
        : ring_(std::move(ring)), id_(id) {}
    bool owns() const noexcept;
    bool take_over() noexcept;

    kt_link_shm::LinkRing ring_;
    uint64_t id_;
    uint32_t rate_ = 48'000;
};

// What a Vido instance keeps, shared by the CLAP and VST3 front ends.
struct VidoState {
    std::optional<LinkWriter> writer;
    uint32_t activation_rate = 48'000;
    double host_rate = 48'000.0;
};

// The host's rate rounded half away from zero and clamped to u32 (NaN gives 0).
uint32_t round_rate(double rate) noexcept;

// Opens the section on the first activation (an instance that cannot open it passes audio
// through without a writer) and announces the activation rate.
void link_activate(VidoState& state, double host_rate) noexcept;
// Gives up ownership at once and drops the section.
void link_close(VidoState& state) noexcept;

// CLAP positions are seconds in 31-bit fixed point; converted at the host rate, saturating.
int64_t clap_position_samples(int64_t song_pos_seconds, double host_rate) noexcept;

} // namespace kt_link
