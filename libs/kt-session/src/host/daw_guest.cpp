// Bounds of guests' DAW command values.

#include "daw_guest.hpp"

#include <algorithm>
#include <cmath>

namespace kt_session::host {

namespace dc = kt_proto::daw_command;

bool clamp_guest_daw_command(kt_proto::DawCommand& command) {
    return std::visit(
        [](auto& c) -> bool {
            using C = std::decay_t<decltype(c)>;
            // The test asks for the member, not the type, so a command that carries a track is
            // checked without being named here. The limit is inclusive: track 4096 passes, 4097
            // drops the command.
            if constexpr (requires { c.track; }) {
                if (c.track > kMaxTrack) {
                    return false;
                }
            }
            if constexpr (std::is_same_v<C, dc::SetTempo>) {
                if (!std::isfinite(c.value)) {
                    return false;
                }
                c.value = std::clamp(c.value, kMinTempo, kMaxTempo);
            } else if constexpr (std::is_same_v<C, dc::SetPosition>) {
                if (!std::isfinite(c.value)) {
                    return false;
                }
                c.value = std::max(c.value, 0.0);
            } else if constexpr (std::is_same_v<C, dc::SetVolume>) {
                // NaN has to be caught first, because `std::clamp` would hand it back unchanged.
                // An infinite volume is let through to the clamp, which turns it into 0 or 1.
                if (std::isnan(c.value)) {
                    return false;
                }
                c.value = std::clamp(c.value, 0.0F, 1.0F);
            } else if constexpr (std::is_same_v<C, dc::SetPan>) {
                if (std::isnan(c.value)) {
                    return false;
                }
                c.value = std::clamp(c.value, -1.0F, 1.0F);
            }
            // Commands without a branch above carry no value to bound and pass as they came.
            return true;
        },
        command);
}

} // namespace kt_session::host
