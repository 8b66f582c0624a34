#pragma once
// Checks on an SCTP packet made before it reaches usrsctp.

#include <cstdint>
#include <span>

namespace kt_webrtc::sctp {

// False when an INIT or INIT ACK chunk holds a parameter whose length is under 4 or runs past
// its chunk. usrsctp (0.9.5) loops forever building its answer to such an INIT when the
// parameter's type is one it does not know, which would let a connected peer hang the
// connection's thread; no conforming peer sends one, so the packet is dropped whole.
bool init_parameters_well_formed(std::span<const uint8_t> packet);

} // namespace kt_webrtc::sctp
