// The special members of the 60-way message variant, compiled once here (and apart from the
// codec, so that a parallel build splits the two costly halves).
#include "kt_proto/control.hpp"

namespace kt_proto {

ControlMessage::ControlMessage() noexcept = default;
ControlMessage::ControlMessage(const ControlMessage& other) = default;
ControlMessage::ControlMessage(ControlMessage&& other) noexcept = default;
ControlMessage& ControlMessage::operator=(const ControlMessage& other) = default;
ControlMessage& ControlMessage::operator=(ControlMessage&& other) noexcept = default;
ControlMessage::~ControlMessage() = default;

bool operator==(const ControlMessage& a, const ControlMessage& b) {
    return static_cast<const ControlMessage::Variant&>(a) ==
           static_cast<const ControlMessage::Variant&>(b);
}

} // namespace kt_proto
