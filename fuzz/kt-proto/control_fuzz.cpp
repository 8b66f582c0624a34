// Control messages and "midi" lane packets from a peer: a decode either fails with an error or
// gives a value whose encoding decodes to the same encoding again.
#include "fuzz_check.hpp"
#include "kt_proto/control.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kt_proto::ByteView input(data, size);
    if (auto message = kt_proto::decode_control_message(input)) {
        const kt_proto::Bytes once = kt_proto::encode_control_message(*message);
        KT_FUZZ_CHECK(once.size() <= size);
        auto again = kt_proto::decode_control_message(once);
        KT_FUZZ_CHECK(again.has_value());
        KT_FUZZ_CHECK(kt_proto::encode_control_message(*again) == once);
    }
    if (auto packet = kt_proto::decode_midi_lane_packet(input)) {
        KT_FUZZ_CHECK(packet->bytes.size() <= size);
        auto again = kt_proto::decode_midi_lane_packet(kt_proto::encode_midi_lane_packet(*packet));
        KT_FUZZ_CHECK(again.has_value() && *again == *packet);
    }
    return 0;
}
