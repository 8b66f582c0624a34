#pragma once
// The guest's table of the last 64 PCM24 or lossless blocks of the "audio-hq" stream: decodes
// each block once, repairs a lost one from a copy or from XOR parity, and hands back the audio
// with its position.

#include "kt_proto/audio.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace kt_audio {

struct BlockChunk {
    std::vector<float> samples; // interleaved stereo; empty when a repaired block is confirmed
    std::uint64_t position = 0;
    bool primary = false; // arrived as itself, not rebuilt
};

class BlockTable {
public:
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kPendingLimit = 4;

    enum class Mark : std::uint8_t { Primary = 0, Copy = 1, Parity = 2 };

    struct Slot {
        bool filled = false;
        std::uint32_t id = 0;
        Mark mark = Mark::Primary;
        std::vector<std::uint8_t> bytes; // kept for parity repair
    };

    void push(const kt_proto::AudioBlock& packet, std::vector<BlockChunk>& out);
    // push, then the waiting parity packets again for as long as that adds blocks.
    void push_with_retry(const kt_proto::AudioBlock& packet, std::vector<BlockChunk>& out);
    // Every slot counts as missing afterwards; the statistics stay.
    void reset();
    // Hands the waiting lossless parity packets over, oldest first, and leaves none.
    std::deque<kt_proto::AudioBlock> take_pending();

    std::uint64_t blocks() const { return blocks_; }
    std::uint64_t repaired() const { return repaired_; }
    std::uint64_t repaired_by_copy() const { return repaired_by_copy_; }
    std::size_t pending_count() const { return pending_.size(); }
    const Slot& slot(std::uint32_t id) const { return slots_[id & (kSlots - 1)]; }

    // A table for a new stream that keeps the repair statistics of the old one.
    BlockTable fresh_keeping_repairs() const;

private:
    void insert(std::uint32_t id, std::uint64_t position, std::uint16_t frames,
                std::span<const std::uint8_t> bytes, bool lossless, Mark mark,
                std::vector<BlockChunk>& out);
    void repair(const kt_proto::AudioBlock& packet, std::uint32_t first, std::uint8_t stride,
                std::uint8_t count, bool lossless, std::vector<BlockChunk>& out);
    bool holds(std::uint32_t id) const;

    std::array<Slot, kSlots> slots_{};
    std::vector<float> scratch_;
    std::deque<kt_proto::AudioBlock> pending_;
    std::uint64_t blocks_ = 0;
    std::uint64_t repaired_ = 0;
    std::uint64_t repaired_by_copy_ = 0;
};

} // namespace kt_audio
