// Once DTLS is up, whatever the peer encrypts reaches the SCTP association as a packet: chunks,
// data-channel messages and the DCEP opens among them. Only the checksum, the verification tag
// and the TSNs stand between a mutated packet and the association's state machine, so the harness
// supplies those: the input's first byte chooses whether the rest is a whole packet (only its
// checksum is set) or a list of chunks behind the connection's own common header, with each
// DATA or I-DATA chunk's TSN counted from the next one the host expects.
#include "../fresh_process.hpp"
#include "connected_pair.hpp"
#include "kt_webrtc/rtc_test_access.hpp"
#include "sctp/association.hpp"
#include "sctp_packet.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace kt_webrtc;
using namespace kt_fuzzing;

struct Target {
    kt_fuzzing::ConnectedPair pair;
    sctp::Association* host = nullptr;
    std::array<uint8_t, 8> header{}; // ports and the host's verification tag
    uint32_t next_tsn = 0;
    bool little_endian_checksum = false;

    // One guest message, taken as the guest's association wrote it, gives the header, the TSN
    // count and how the checksum is laid out; it is then delivered, so the TSN after it is next.
    Target() : pair(kt_fuzzing::connect_pair(7)) {
        host = RtcTestAccess::sctp(*pair.host);
        sctp::Association* guest = RtcTestAccess::sctp(*pair.guest);
        if (host == nullptr || guest == nullptr) {
            std::abort();
        }
        const std::array<uint8_t, 5> hello{'h', 'e', 'l', 'l', 'o'};
        (void)guest->write(*pair.guest_ctrl, hello);
        while (auto packet = guest->poll_packet()) {
            bool found = false;
            for_each_chunk(*packet, [&](size_t at, size_t length) {
                if ((*packet)[at] == 0 && length >= 16) {
                    next_tsn = load32(packet->data() + at + 4) + 1;
                    found = true;
                }
            });
            if (found) {
                std::copy(packet->begin(), packet->begin() + 8, header.begin());
                const uint32_t stored = load32(packet->data() + 8);
                std::vector<uint8_t> zeroed = *packet;
                store32(zeroed.data() + 8, 0);
                const uint32_t crc = crc32c(zeroed);
                little_endian_checksum = stored == __builtin_bswap32(crc);
                if (!little_endian_checksum && stored != crc) {
                    std::abort();
                }
            }
            host->handle_packet(*packet, pair.now);
            if (found) {
                return;
            }
        }
        std::abort();
    }

    void seal(std::vector<uint8_t>& packet) const {
        store32(packet.data() + 8, 0);
        const uint32_t crc = crc32c(packet);
        store32(packet.data() + 8, little_endian_checksum ? __builtin_bswap32(crc) : crc);
    }

    void feed(std::span<const uint8_t> input, bool whole) {
        std::vector<uint8_t> packet;
        if (whole) {
            if (input.size() < 12) {
                return;
            }
            packet.assign(input.begin(), input.end());
        } else {
            packet.assign(header.begin(), header.end());
            packet.resize(12);
            packet.insert(packet.end(), input.begin(), input.end());
            for_each_chunk(packet, [&](size_t at, size_t length) {
                if (is_data(packet[at]) && length >= 8) {
                    store32(packet.data() + at + 4, next_tsn + load32(packet.data() + at + 4));
                }
            });
        }
        seal(packet);
        host->handle_packet(packet, pair.now);
        pair.now += std::chrono::milliseconds(10);
        pair.host->handle_timeout(pair.now);
        for (int i = 0; i < 256; ++i) {
            if (std::holds_alternative<Timeout>(pair.host->poll_output())) {
                break;
            }
        }
    }

    bool usable() const { return pair.host->is_alive() && host->established(); }
};

} // namespace

// Connected pairs made ahead, on the first call, which under AFL++ comes before the fork server
// starts. Most inputs end the association (usrsctp aborts on an ABORT chunk, a reused stream
// sequence number, a chunk the association did not negotiate), and a new handshake for each kept
// the target at a few inputs a second; a fork of this process per lost association still costs
// tens of milliseconds in page copies. A spare costs nothing, and only once they are all spent
// does the process end for a fresh copy of the set.
constexpr size_t kSpares = 32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<std::unique_ptr<Target>> spares = [] {
        std::vector<std::unique_ptr<Target>> made;
        for (size_t i = 0; i < kSpares; ++i) {
            made.push_back(std::make_unique<Target>());
        }
        return made;
    }();
    static std::unique_ptr<Target> target;
    if (!target) {
        if (spares.empty()) {
            target = std::make_unique<Target>();
        } else {
            target = std::move(spares.back());
            spares.pop_back();
        }
    }
    if (size > 0) {
        target->feed({data + 1, size - 1}, (data[0] & 1) != 0);
    }
    if (!target->usable()) {
        target.reset();
        if (spares.empty()) {
            (void)kt_fuzz_fresh_process();
        }
    }
    return 0;
}
