/*
 * Decodes numbered audio blocks to float samples and recovers lost ones from repeats and XOR
 * parity. push sorts packets by kind: those that carry blocks go to insert, which keeps the raw
 * bytes in a slot chosen by the sequence number, and parity goes to repair, which rebuilds a
 * single missing block from those bytes and hands it to insert as well. Lossless parity that lacks
 * two blocks waits in pending_. insert counts new blocks in blocks_, and push_with_retry watches
 * that count to know when waiting parity is worth another try.
 */
#include "kt_audio/block_table.hpp"

#include "kt_audio/lossless_codec.hpp"
#include "kt_core/arith.hpp"
#include "kt_core/log.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::codec";

// Reads a little-endian sample. Bytes 00 00 80 make 0x800000, which the XOR turns into 0 and the
// subtraction into -8388608, so the result is -1.0; FF FF FF becomes -1 before scaling.
float pcm24_float(const std::uint8_t* p) {
    std::uint32_t v =
        std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    // Sign-extend from 24 bits without relying on signed shifts.
    std::int32_t s = static_cast<std::int32_t>(v ^ 0x800000u) - 0x800000;
    return static_cast<float>(s) * (1.0f / 8388608.0f);
}

} // namespace

void BlockTable::push(const kt_proto::AudioBlock& packet, std::vector<BlockChunk>& out) {
    namespace bk = kt_proto::block_kind;
    std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, bk::Pcm>) {
                insert(packet.seq, packet.pos, packet.frames, packet.data, false, Mark::Primary,
                       out);
            } else if constexpr (std::is_same_v<K, bk::PcmRunParity>) {
                // The run is the blocks just before this packet: seq 10 with 4 blocks covers 6 to
                // 9.
                repair(packet, packet.seq - kind.blocks, 1, kind.blocks, false, out);
            } else if constexpr (std::is_same_v<K, bk::PcmParity>) {
                repair(packet, kind.first, kind.stride, kind.count, false, out);
            } else if constexpr (std::is_same_v<K, bk::Packed>) {
                // The last prev_len bytes repeat the block before this one, and the packet's own
                // block comes first. A length beyond the data would make own wrap, so such a
                // packet is dropped whole.
                const std::size_t tail = kind.prev_len;
                if (tail > packet.data.size()) {
                    return;
                }
                std::span<const std::uint8_t> bytes(packet.data);
                const std::size_t own = bytes.size() - tail;
                if (tail > 0) {
                    const std::uint64_t prev_position =
                        kt_core::sat_sub<std::uint64_t>(packet.pos, packet.frames);
                    // The older block goes in first, which keeps out in time order. If it is
                    // already held, insert ignores the copy.
                    insert(packet.seq - 1, prev_position, packet.frames, bytes.subspan(own), true,
                           Mark::Copy, out);
                }
                insert(packet.seq, packet.pos, packet.frames, bytes.first(own), true, Mark::Primary,
                       out);
            } else if constexpr (std::is_same_v<K, bk::PackedRepeat>) {
                insert(packet.seq, packet.pos, packet.frames, packet.data, true, Mark::Copy, out);
            } else {
                static_assert(std::is_same_v<K, bk::PackedParity>);
                repair(packet, kind.first, kind.stride, kind.count, true, out);
            }
        },
        packet.kind);
}

void BlockTable::push_with_retry(const kt_proto::AudioBlock& packet, std::vector<BlockChunk>& out) {
    std::uint64_t before = blocks_;
    push(packet, out);
    // A new block may complete a parity group that was waiting for it; each repair may in
    // turn complete another, so go on while a pass still adds blocks.
    while (blocks_ > before && !pending_.empty()) {
        before = blocks_;
        // The queue is emptied before the pass because push may put a packet that still lacks two
        // blocks back into pending_ while this loop runs.
        for (const kt_proto::AudioBlock& waiting : take_pending()) {
            push(waiting, out);
        }
    }
}

// Forgets the held blocks and the waiting parity; the repair counters and blocks_ go on.
void BlockTable::reset() {
    for (Slot& slot : slots_) {
        slot.filled = false;
    }
    pending_.clear();
}

std::deque<kt_proto::AudioBlock> BlockTable::take_pending() {
    return std::exchange(pending_, {});
}

BlockTable BlockTable::fresh_keeping_repairs() const {
    BlockTable table;
    table.repaired_ = repaired_;
    table.repaired_by_copy_ = repaired_by_copy_;
    return table;
}

// Ids that are kSlots apart share a slot, so a filled slot counts only if its id matches too.
bool BlockTable::holds(std::uint32_t id) const {
    const Slot& s = slot(id);
    return s.filled && s.id == id;
}

void BlockTable::insert(std::uint32_t id, std::uint64_t position, std::uint16_t frames,
                        std::span<const std::uint8_t> bytes, bool lossless, Mark mark,
                        std::vector<BlockChunk>& out) {
    // The mask picks a slot by the low bits of the id, which needs kSlots to be a power of two. A
    // newer block overwrites the older one in its slot.
    Slot& slot = slots_[id & (kSlots - 1)];
    if (slot.filled && slot.id == id) {
        // The block itself came after its repair, so it was late and not lost, and the repair is
        // taken out of the counts. Its samples went out with the repair; the chunk sent now is
        // empty and just marks the position as primary.
        if (mark == Mark::Primary && slot.mark != Mark::Primary) {
            repaired_ = repaired_ > 0 ? repaired_ - 1 : 0;
            if (slot.mark == Mark::Copy) {
                repaired_by_copy_ = repaired_by_copy_ > 0 ? repaired_by_copy_ - 1 : 0;
            }
            slot.mark = Mark::Primary;
            out.push_back({{}, position, true});
        }
        return;
    }
    scratch_.clear();
    if (lossless) {
        // A failed decode returns before the slot is touched, so the block held there stays usable
        // for parity.
        if (!decode_lossless_packet(bytes, frames, scratch_)) {
            KT_LOG_DEBUG(kTarget, "lossless packet {}: undecodable", id);
            return;
        }
    } else {
        // One or two bytes left over after the last whole sample are ignored.
        const std::size_t samples = bytes.size() / 3;
        scratch_.resize(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            scratch_[i] = pcm24_float(bytes.data() + 3 * i);
        }
    }
    slot.filled = true;
    slot.id = id;
    slot.mark = mark;
    // Parity is taken over the packet bytes, so these are kept and not the decoded samples.
    slot.bytes.assign(bytes.begin(), bytes.end());
    ++blocks_;
    if (mark == Mark::Copy) {
        ++repaired_;
        ++repaired_by_copy_;
    } else if (mark == Mark::Parity) {
        ++repaired_;
    }
    out.push_back({scratch_, position, mark == Mark::Primary});
}

// XOR of the parity with the blocks that are present leaves the missing one, so this works with
// exactly one block missing. packet.pos is here the position of the group's first block.
void BlockTable::repair(const kt_proto::AudioBlock& packet, std::uint32_t first,
                        std::uint8_t stride, std::uint8_t count, bool lossless,
                        std::vector<BlockChunk>& out) {
    if (count == 0) {
        return;
    }
    std::size_t missing = 0;
    std::uint32_t lost = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!holds(first + k * stride)) {
            if (missing == 0) {
                lost = k;
            }
            ++missing;
        }
    }
    if (missing == 0) {
        return;
    }
    if (missing == 2 && lossless) {
        // With two blocks missing, one more arrival can make the group solvable. The same packet
        // is not queued twice, and a full queue gives up its oldest entry.
        if (std::find(pending_.begin(), pending_.end(), packet) != pending_.end()) {
            return;
        }
        if (pending_.size() >= kPendingLimit) {
            pending_.pop_front();
        }
        pending_.push_back(packet);
        return;
    }
    if (missing != 1) {
        return;
    }
    std::vector<std::uint8_t> rebuilt = packet.data;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (k == lost) {
            continue;
        }
        const std::vector<std::uint8_t>& block = slot(first + k * stride).bytes;
        if (!lossless) {
            // PCM parity carries no lengths, so its blocks must match it in size.
            if (block.size() != rebuilt.size()) {
                return;
            }
            for (std::size_t i = 0; i < block.size(); ++i) {
                rebuilt[i] ^= block[i];
            }
            continue;
        }
        const std::size_t w = block.size();
        // Lossless blocks differ in length, so the parity begins with two bytes that hold the XOR
        // of the lengths, low byte first, and shorter blocks count as padded with zeros. Lengths
        // 300 and 200 give 0x01E4; taking out 200 (0x00C8) leaves 0x012C, the missing 300.
        if (rebuilt.size() < w + 2) {
            return;
        }
        rebuilt[0] ^= static_cast<std::uint8_t>(w & 0xFF);
        rebuilt[1] ^= static_cast<std::uint8_t>((w >> 8) & 0xFF);
        for (std::size_t i = 0; i < w; ++i) {
            rebuilt[i + 2] ^= block[i];
        }
    }
    if (lossless) {
        if (rebuilt.size() < 2) {
            return;
        }
        const std::size_t u = std::size_t{rebuilt[0]} | (std::size_t{rebuilt[1]} << 8);
        // A recovered length that runs past the data means the blocks and the parity do not belong
        // together, and nothing is inserted.
        if (rebuilt.size() < u + 2) {
            return;
        }
        rebuilt = std::vector<std::uint8_t>(rebuilt.begin() + 2,
                                            rebuilt.begin() + static_cast<std::ptrdiff_t>(u + 2));
    }
    // The peer chooses the position; saturate rather than wrap into the past.
    const std::uint64_t offset =
        kt_core::sat_mul<std::uint64_t>(std::uint64_t{stride} * lost, std::uint64_t{packet.frames});
    // With stride 2, lost 3 and 240 frames a block, the id is first + 6 and the position is 1440
    // frames after packet.pos.
    insert(first + stride * lost, kt_core::sat_add(packet.pos, offset), packet.frames, rebuilt,
           lossless, Mark::Parity, out);
}

} // namespace kt_audio
